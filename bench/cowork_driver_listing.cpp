// Listing a long conversation and many sessions as the web UI does it:
// through the driver socket of a running quorrin-headless, the reply taken
// as bytes. The rows are written straight into the binary's database file
// with SQLite once the binary has created its schema; they match those of
// bench_cowork_listing (in process), so the two sets of figures compare.
//
// Before the benchmarks proper, in the same run and taking turns:
//   - the listing of 10,000 and of 100,000 messages beside its floor, the
//     same SELECT in the sqlite3 shell plus Python's json.dumps of the same
//     rows in their list form, and beside a second one, Python's sqlite3
//     module reading the rows into dicts and json.dumps of the list, both
//     timed together (BENCH_ROUNDS rounds, default 5);
//   - the resident memory of quorrin-headless before and after 8 listings
//     of 100,000 messages (at once on 8 connections, then one by one).
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "raw_driver.hpp"
#include "support/headless_process.hpp"

namespace {

using testing_support::DriverClient;
using testing_support::HeadlessProcess;
using Json = nlohmann::json;

constexpr int kSessions = 1'000;
constexpr int kMessages = 10'000;     // all in "session-0"
constexpr int kBigMessages = 100'000; // all in "session-1"

[[noreturn]] void die(const std::string &what, sqlite3 *db = nullptr) {
  std::fprintf(stderr, "%s%s%s\n", what.c_str(), db ? ": " : "",
               db ? sqlite3_errmsg(db) : "");
  std::exit(1);
}

struct Statement {
  sqlite3 *db;
  sqlite3_stmt *stmt = nullptr;
  Statement(sqlite3 *d, const char *sql) : db(d) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      die("prepare", db);
    }
  }
  ~Statement() { sqlite3_finalize(stmt); }
  void text(int i, const std::string &v) {
    sqlite3_bind_text(stmt, i, v.c_str(), static_cast<int>(v.size()),
                      SQLITE_TRANSIENT);
  }
  void i64(int i, int64_t v) { sqlite3_bind_int64(stmt, i, v); }
  void null(int i) { sqlite3_bind_null(stmt, i); }
  void run() {
    if (sqlite3_step(stmt) != SQLITE_DONE) {
      die("insert", db);
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

void exec(sqlite3 *db, const char *sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    die(sql, db);
  }
}

void fill(const std::filesystem::path &file) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    die("open " + file.string(), db);
  }
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> holder(db, sqlite3_close);
  sqlite3_busy_timeout(db, 5000);
  exec(db, "BEGIN IMMEDIATE");
  {
    Statement s(db, "INSERT INTO cowork_sessions (id, title, status, cwd, "
                    "system_prompt, execution_mode, created_at, updated_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    for (int i = 0; i < kSessions; ++i) {
      const int64_t created = 1'700'000'000'000 + i;
      s.text(1, "session-" + std::to_string(i));
      s.text(2, "Session " + std::to_string(i));
      s.text(3, "completed");
      s.text(4, "/home/user/work");
      s.text(5, "");
      s.text(6, "local");
      s.i64(7, created);
      s.i64(8, created + 1'000);
      s.run();
    }
  }
  {
    Statement s(db, "INSERT INTO cowork_messages (id, session_id, type, "
                    "content, metadata, created_at, sequence) VALUES (?, ?, "
                    "?, ?, ?, ?, ?)");
    for (int i = 0; i < kMessages + kBigMessages; ++i) {
      const bool big = i >= kMessages;
      const int m = big ? i - kMessages : i;
      s.text(1, (big ? "big-message-" : "message-") + std::to_string(m));
      s.text(2, big ? "session-1" : "session-0");
      s.text(3, m % 2 == 0 ? "user" : "assistant");
      s.text(4, "A message of moderate length, about a hundred bytes long, "
                "as people write them: " +
                    std::to_string(m));
      if (m % 2 == 0) {
        s.text(5, R"({"skillIds":[]})");
      } else {
        s.null(5);
      }
      s.i64(6, 1'700'000'000'000 + m);
      s.i64(7, m + 1);
      s.run();
    }
  }
  exec(db, "COMMIT");
}

// One binary for every benchmark of the run, filled once.
struct Running {
  HeadlessProcess process{QUORRIN_HEADLESS_BIN};
  std::unique_ptr<bench::RawDriver> client;
  Running() {
    process.connect(); // the schema exists once the socket is up
    fill(process.data_dir() / "vantorel.sqlite");
    client = std::make_unique<bench::RawDriver>(process.socket_path());
  }
  std::filesystem::path db() const {
    return process.data_dir() / "vantorel.sqlite";
  }
};

Running *g_running = nullptr; // started by the first benchmark that runs

Running &running() {
  if (!g_running) {
    g_running = new Running();
  }
  return *g_running;
}

std::string invoke_line(int64_t id, const char *cmd, const Json &args) {
  return Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump();
}

// Lists and checks the reply: the first time by reading it, afterwards by
// its length (the same rows give the same bytes).
class Lister {
public:
  Lister(bench::RawDriver &client, const char *cmd, Json args,
         const char *array_key, std::size_t expected)
      : client_(client), cmd_(cmd), args_(std::move(args)),
        array_key_(array_key), expected_(expected) {}

  // Gives the reply's size; throws on an unexpected reply.
  std::size_t list() {
    const int64_t id = next_id_++;
    const std::string line = client_.request(invoke_line(id, cmd_, args_));
    const std::string head = "{\"id\":" + std::to_string(id) + ",\"ok\":";
    if (line.rfind(head, 0) != 0) {
      throw std::runtime_error("unexpected reply to " + std::string(cmd_) +
                               ": " + line.substr(0, 200));
    }
    const std::size_t body = line.size() - head.size();
    if (checked_size_ == 0) {
      const Json reply = Json::parse(line);
      const Json *list = &reply["ok"];
      if (array_key_) {
        list = &(*list)[array_key_];
      }
      if (list->size() != expected_) {
        throw std::runtime_error("unexpected reply to " + std::string(cmd_));
      }
      checked_size_ = body;
    } else if (body != checked_size_) {
      throw std::runtime_error("the reply to " + std::string(cmd_) +
                               " changed");
    }
    return line.size();
  }

private:
  bench::RawDriver &client_;
  const char *cmd_;
  Json args_;
  const char *array_key_;
  std::size_t expected_;
  std::size_t checked_size_ = 0;
  static inline int64_t next_id_ = 1;
};

void list_and_check(benchmark::State &state, const char *cmd, const Json &args,
                    const char *array_key, std::size_t expected) {
  Lister lister(*running().client, cmd, args, array_key, expected);
  std::size_t bytes = 0;
  try {
    for (auto _ : state) {
      bytes = lister.list();
    }
  } catch (const std::exception &e) {
    state.SkipWithError(e.what());
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// The fixed cost of a listing: an id without messages.
void BM_DriverListMessagesEmpty(benchmark::State &state) {
  list_and_check(state, "cowork_list_messages", {{"sessionId", "none"}},
                 nullptr, 0);
}
BENCHMARK(BM_DriverListMessagesEmpty)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_DriverListMessages10k(benchmark::State &state) {
  list_and_check(state, "cowork_list_messages", {{"sessionId", "session-0"}},
                 nullptr, kMessages);
}
BENCHMARK(BM_DriverListMessages10k)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_DriverListMessages100k(benchmark::State &state) {
  list_and_check(state, "cowork_list_messages", {{"sessionId", "session-1"}},
                 nullptr, kBigMessages);
}
BENCHMARK(BM_DriverListMessages100k)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_DriverListSessions1k(benchmark::State &state) {
  list_and_check(state, "cowork_list_sessions", Json::object(), "sessions",
                 kSessions);
}
BENCHMARK(BM_DriverListSessions1k)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// --- the floor, side by side -----------------------------------------------

constexpr const char *kSelect =
    "SELECT * FROM cowork_messages WHERE session_id = '{}' ORDER BY sequence "
    "ASC, created_at ASC;\n";

// The rows in their list form, then json.dumps of them `k` times; prints the
// median time of one dumps in seconds.
constexpr const char *kDumpsScript = R"(import json, sqlite3, sys, time
db, session, k = sys.argv[1], sys.argv[2], int(sys.argv[3])
rows = []
for id_, sid, typ, content, metadata, created_at, sequence in sqlite3.connect(db).execute(
        "SELECT id, session_id, type, content, metadata, created_at, sequence "
        "FROM cowork_messages WHERE session_id = ? ORDER BY sequence ASC, created_at ASC",
        (session,)):
    try:
        md = {} if metadata is None else json.loads(metadata)
    except ValueError:
        md = {}
    rows.append({"content": content, "createdAt": created_at, "id": id_,
                 "metadata": md, "sequence": sequence, "sessionId": sid, "type": typ})
times = []
for _ in range(k):
    t0 = time.perf_counter()
    json.dumps(rows)
    times.append(time.perf_counter() - t0)
times.sort()
print(times[len(times) // 2])
)";

// The whole of a listing in Python: the query read through the sqlite3
// module into dicts of the list form, then json.dumps of the list, `k`
// times on one connection; prints the median time of one in seconds.
constexpr const char *kPythonListingScript = R"(import json, sqlite3, sys, time
db, session, k = sys.argv[1], sys.argv[2], int(sys.argv[3])
conn = sqlite3.connect(db)
def listing():
    rows = []
    for id_, sid, typ, content, metadata, created_at, sequence in conn.execute(
            "SELECT id, session_id, type, content, metadata, created_at, sequence "
            "FROM cowork_messages WHERE session_id = ? ORDER BY sequence ASC, created_at ASC",
            (session,)):
        try:
            md = {} if metadata is None else json.loads(metadata)
        except ValueError:
            md = {}
        rows.append({"content": content, "createdAt": created_at, "id": id_,
                     "metadata": md, "sequence": sequence, "sessionId": sid, "type": typ})
    return json.dumps(rows)
listing()
times = []
for _ in range(k):
    t0 = time.perf_counter()
    listing()
    times.append(time.perf_counter() - t0)
times.sort()
print(times[len(times) // 2])
)";

struct TempFiles {
  std::filesystem::path dir;
  TempFiles() {
    char tmpl[] = "/tmp/quorrin-floor-XXXXXX";
    if (!mkdtemp(tmpl)) {
      die("mkdtemp");
    }
    dir = tmpl;
  }
  ~TempFiles() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// One SELECT in the sqlite3 shell, its start-up taken off: k SELECTs in one
// shell less a shell that runs none, over k.
double shell_select_seconds(const TempFiles &tmp,
                            const std::filesystem::path &db,
                            const std::string &session, int k) {
  std::string script = ".output /dev/null\n";
  const std::string none = tmp.dir / "none.sql";
  std::ofstream(none) << script;
  std::string select = kSelect;
  select.replace(select.find("{}"), 2, session);
  for (int i = 0; i < k; ++i) {
    script += select;
  }
  const std::string many = tmp.dir / "many.sql";
  std::ofstream(many) << script;
  const double t_many = bench::run_timed({"sqlite3", "-batch", db}, many);
  const double t_none = bench::run_timed({"sqlite3", "-batch", db}, none);
  return std::max(0.0, (t_many - t_none) / k);
}

double python_dumps_seconds(const TempFiles &tmp,
                            const std::filesystem::path &db,
                            const std::string &session, int k) {
  const std::string script = tmp.dir / "dumps.py";
  std::ofstream(script) << kDumpsScript;
  const std::string out = tmp.dir / "dumps.out";
  bench::run_timed({"python3", script, db, session, std::to_string(k)},
                   "/dev/null", out);
  return std::stod(bench::read_file(out));
}

double python_listing_seconds(const TempFiles &tmp,
                              const std::filesystem::path &db,
                              const std::string &session, int k) {
  const std::string script = tmp.dir / "listing.py";
  std::ofstream(script) << kPythonListingScript;
  const std::string out = tmp.dir / "listing.out";
  bench::run_timed({"python3", script, db, session, std::to_string(k)},
                   "/dev/null", out);
  return std::stod(bench::read_file(out));
}

struct Figures {
  std::vector<double> driver, select, dumps, ratio, python, python_ratio;
};

void compare_with_floor() {
  const char *rounds_env = std::getenv("BENCH_ROUNDS");
  const int rounds = rounds_env ? std::atoi(rounds_env) : 5;
  Running &run = running();
  TempFiles tmp;
  struct Size {
    const char *name;
    std::string session;
    std::size_t messages;
    int calls; // per round, for the driver and for each floor
    Figures figures;
  };
  Size sizes[] = {{"10,000", "session-0", kMessages, 10, {}},
                  {"100,000", "session-1", kBigMessages, 3, {}}};
  for (int r = 0; r < rounds; ++r) {
    for (auto &size : sizes) {
      Lister lister(*run.client, "cowork_list_messages",
                    {{"sessionId", size.session}}, nullptr, size.messages);
      lister.list(); // checked, not timed
      std::vector<double> calls;
      for (int i = 0; i < size.calls; ++i) {
        const auto t0 = bench::Clock::now();
        lister.list();
        calls.push_back(bench::seconds_since(t0));
      }
      const double driver = bench::median(calls);
      const double select =
          shell_select_seconds(tmp, run.db(), size.session, size.calls);
      const double dumps =
          python_dumps_seconds(tmp, run.db(), size.session, size.calls);
      size.figures.driver.push_back(driver);
      size.figures.select.push_back(select);
      size.figures.dumps.push_back(dumps);
      size.figures.ratio.push_back(driver / (select + dumps));
      const double python =
          python_listing_seconds(tmp, run.db(), size.session, size.calls);
      size.figures.python.push_back(python);
      size.figures.python_ratio.push_back(driver / python);
    }
  }
  std::printf("cowork_list_messages through the driver beside its floor "
              "(sqlite3 shell SELECT + Python json.dumps), %d rounds:\n",
              rounds);
  for (const auto &size : sizes) {
    const Figures &f = size.figures;
    std::printf("  %8s messages: driver %7.2f ms   floor %7.2f ms (SELECT "
                "%6.2f + dumps %6.2f)   ratio median %.2f, per round",
                size.name, bench::median(f.driver) * 1e3,
                (bench::median(f.select) + bench::median(f.dumps)) * 1e3,
                bench::median(f.select) * 1e3, bench::median(f.dumps) * 1e3,
                bench::median(f.ratio));
    for (double ratio : f.ratio) {
      std::printf(" %.2f", ratio);
    }
    std::printf("\n");
  }
  std::printf("the same beside Python's sqlite3 rows as dicts plus json.dumps, "
              "timed together:\n");
  for (const auto &size : sizes) {
    const Figures &f = size.figures;
    std::printf("  %8s messages: driver %7.2f ms   Python %7.2f ms   ratio "
                "median %.2f, per round",
                size.name, bench::median(f.driver) * 1e3,
                bench::median(f.python) * 1e3, bench::median(f.python_ratio));
    for (double ratio : f.python_ratio) {
      std::printf(" %.2f", ratio);
    }
    std::printf("\n");
  }
}

void memory_after_large_listings() {
  Running &run = running();
  const pid_t pid = run.client->peer_pid();
  Lister warm(*run.client, "cowork_list_messages", {{"sessionId", "session-0"}},
              nullptr, kMessages);
  warm.list();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = bench::rss_mib(pid);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        bench::RawDriver client(run.process.socket_path());
        Lister(client, "cowork_list_messages", {{"sessionId", "session-1"}},
               nullptr, kBigMessages)
            .list();
      });
    }
    for (auto &t : threads) {
      t.join();
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double after_parallel = bench::rss_mib(pid);
  Lister one(*run.client, "cowork_list_messages", {{"sessionId", "session-1"}},
             nullptr, kBigMessages);
  for (int i = 0; i < 8; ++i) {
    one.list();
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double after_serial = bench::rss_mib(pid);
  std::printf("resident memory of quorrin-headless: %.1f MiB before, %.1f MiB "
              "after 8 listings of 100,000 messages at once (%+.1f), %.1f MiB "
              "after 8 more one by one (%+.1f)\n",
              before, after_parallel, after_parallel - before, after_serial,
              after_serial - before);
}

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  try {
    memory_after_large_listings();
    compare_with_floor();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "comparison failed: %s\n", e.what());
    delete g_running;
    return 1;
  }
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_running; // kills the child and removes its home
  return 0;
}
