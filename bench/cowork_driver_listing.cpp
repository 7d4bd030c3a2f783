// Listing a long conversation and many sessions as the web UI does it:
// through the driver socket of a running quorrin-headless, reply parsed by
// the client. The rows are written straight into the binary's database
// file with SQLite once the binary has created its schema; they match those
// of bench_cowork_listing (in process), so the two sets of figures compare.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "support/headless_process.hpp"

namespace {

using testing_support::DriverClient;
using testing_support::HeadlessProcess;
using Json = nlohmann::json;

constexpr int kSessions = 1'000;
constexpr int kMessages = 10'000; // all in "session-0"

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
    for (int m = 0; m < kMessages; ++m) {
      s.text(1, "message-" + std::to_string(m));
      s.text(2, "session-0");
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
  std::unique_ptr<DriverClient> client;
  Running() {
    client = process.connect(); // the schema exists once the socket is up
    fill(process.data_dir() / "vantorel.sqlite");
  }
};

Running *g_running = nullptr; // started by the first benchmark that runs

Running &running() {
  if (!g_running) {
    g_running = new Running();
  }
  return *g_running;
}

void list_and_check(benchmark::State &state, const char *cmd, const Json &args,
                    const char *array_key, std::size_t expected) {
  DriverClient &client = *running().client;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const Json reply = client.invoke(cmd, args);
    const Json *list = reply.contains("ok") ? &reply["ok"] : nullptr;
    if (list && array_key) {
      list = list->contains(array_key) ? &(*list)[array_key] : nullptr;
    }
    if (!list || list->size() != expected) {
      state.SkipWithError(("unexpected reply to " + std::string(cmd)).c_str());
      break;
    }
    if (bytes == 0) {
      state.PauseTiming();
      bytes = reply.dump().size();
      state.ResumeTiming();
    }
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

void BM_DriverListSessions1k(benchmark::State &state) {
  list_and_check(state, "cowork_list_sessions", Json::object(), "sessions",
                 kSessions);
}
BENCHMARK(BM_DriverListSessions1k)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_running; // kills the child and removes its home
  return 0;
}
