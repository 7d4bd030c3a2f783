// quorrin-headless driven from outside through its driver socket.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ombrel/db.hpp"
#include "support/fake_http_server.hpp"
#include "support/headless_process.hpp"
#include "support/posix_calls.hpp"
#include "support/sanitizer.hpp"
#include "support/sync.hpp"

namespace {

using testing_support::DriverClient;
using testing_support::HeadlessProcess;
using Json = nlohmann::json;

class Headless : public ::testing::Test {
protected:
  void SetUp() override { client_ = process_.connect(); }
  void TearDown() override {
    client_.reset();
    process_.stop();
  }

  HeadlessProcess process_{QUORRIN_HEADLESS_BIN};
  std::unique_ptr<DriverClient> client_;
};

TEST_F(Headless, StartsWithOneWindowAtTheStartUrlAndAPrivateSocket) {
  auto reply = client_->verb("windows");
  ASSERT_TRUE(reply.contains("ok")) << reply;
  const Json &windows = reply["ok"];
  ASSERT_EQ(windows.size(), 1u);
  const Json &w = windows[0];
  EXPECT_EQ(w["url"], "quorrin://localhost");
  EXPECT_EQ(w["label"].get<std::string>().size(), 36u);
  EXPECT_EQ(w["visible"], true);
  EXPECT_EQ(w["focused"], true);
  EXPECT_EQ(w["minimized"], false);
  EXPECT_EQ(w["maximized"], false);
  EXPECT_EQ(w["fullscreen"], false);

  struct stat st {};
  ASSERT_EQ(::stat(process_.socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::exists(process_.data_dir() / "vantorel.sqlite"));
  EXPECT_TRUE(
      std::filesystem::exists(process_.data_dir() / "logs" / "quorrin.log"));

  // The embedded web UI is served through the asset scheme.
  auto fetched =
      client_->verb("fetch", {{"url", "quorrin://localhost/index.html"}});
  EXPECT_EQ(fetched["ok"]["status"], 200) << fetched;
  EXPECT_EQ(fetched["ok"]["headers"]["content-type"], "text/html");
  auto missing = client_->verb("fetch", {{"url", "quorrin://localhost/x.js"}});
  EXPECT_EQ(missing["ok"]["headers"]["content-type"], "text/html") << missing;
}

TEST_F(Headless, StoreCommandsAndRejections) {
  auto set =
      client_->invoke("store_set", {{"key", "app_config"},
                                    {"value", {{"api", {{"baseUrl", "u"}}}}}});
  EXPECT_EQ(set, (Json{{"id", set["id"]}, {"ok", nullptr}}));
  auto got = client_->invoke("store_get", {{"key", "app_config"}});
  EXPECT_EQ(got["ok"], (Json{{"api", {{"baseUrl", "u"}}}}));

  struct Case {
    const char *cmd;
    Json args;
    Json err;
  };
  const Case cases[] = {
      {"store_get", Json::object(),
       "invalid args `key` for command `store_get`: command store_get missing "
       "required key key"},
      {"store_set",
       {{"key", "k"}},
       "invalid args `value` for command `store_set`: command store_set "
       "missing required key value"},
      {"store_get",
       {{"key", 1}},
       "invalid args `key` for command `store_get`: invalid type: integer `1`, "
       "expected a string"},
      {"nope", Json::object(), "Command nope not found"},
      {"Store_get", {{"key", "app_config"}}, "Command Store_get not found"},
  };
  for (const auto &c : cases) {
    auto reply = client_->invoke(c.cmd, c.args);
    EXPECT_EQ(reply["err"], c.err) << c.cmd << " " << c.args;
    EXPECT_FALSE(reply.contains("ok"));
  }
}

TEST_F(Headless, UiQueryAnsweredByTheClient) {
  const int64_t asked = client_->send(
      {{"cmd", "missivo_query"},
       {"args",
        {{"queryType", "getToolDefinitions"}, {"params", {{"a", 1}}}}}});
  const Json query = client_->wait_event("missivo-query");
  EXPECT_EQ(query["queryType"], "getToolDefinitions");
  EXPECT_EQ(query["params"], (Json{{"a", 1}}));
  EXPECT_EQ(query["queryId"], 1);
  auto answered = client_->invoke(
      "missivo_query_response",
      {{"queryId", query["queryId"]}, {"result", {{"tools", {"x"}}}}});
  EXPECT_EQ(answered["ok"], nullptr);
  auto reply = client_->wait_reply(asked);
  EXPECT_EQ(reply["ok"], (Json{{"tools", {"x"}}}));
}

TEST_F(Headless, DriverErrors) {
  struct Case {
    Json request;
    Json err;
  };
  const Case cases[] = {
      {{{"driver", "nope"}}, "unknown driver verb `nope`"},
      {{{"driver", "fetch"}}, "missing field `url`"},
      {{{"attach", "no-such-window"}}, "unknown window label `no-such-window`"},
      {{{"what", 1}}, "unknown request: expected `cmd`, `driver` or `attach`"},
  };
  for (const auto &c : cases) {
    auto reply = client_->wait_reply(client_->send(c.request));
    EXPECT_EQ(reply["err"], c.err) << c.request;
  }
  client_->send_line(R"({"cmd":"store_get"})");
  EXPECT_EQ(client_->wait_unnumbered(), (Json{{"err", "missing field `id`"}}));
  // The connection still serves after the errors.
  EXPECT_TRUE(client_->verb("windows").contains("ok"));
}

// --- several clients at once ------------------------------------------------

// The Base64 text in each large answer: 4 MiB.
constexpr std::size_t kBigValueBytes = std::size_t{4} << 20;

// A file of 3 MiB in the data folder, read whole into a large answer.
std::filesystem::path big_file(const HeadlessProcess &p) {
  return p.data_dir() / "big.txt";
}

void put_big_value(const HeadlessProcess &p) {
  std::filesystem::create_directories(p.data_dir());
  std::ofstream(big_file(p)) << std::string(kBigValueBytes / 4 * 3, 'v');
}

// A large answer whole: {"id":N,"ok":{"dataUrl":"data:text/plain;base64,
// <4 MiB>","success":true}}.
std::size_t big_answer_bytes(int id) {
  return std::string(R"({"id":)" + std::to_string(id) +
                     R"(,"ok":{"dataUrl":"data:text/plain;base64,",)"
                     R"("success":true}})")
             .size() +
         kBigValueBytes;
}

// `count` requests each answered with 4 MiB (the big file as a data URL),
// run on the main thread one after another as store_get would be.
std::string big_requests(const HeadlessProcess &p, int count) {
  const std::string args = Json{{"filePath", big_file(p).string()}}.dump();
  std::string out;
  for (int i = 1; i <= count; ++i) {
    out += R"({"id":)" + std::to_string(i) +
           R"(,"cmd":"dialog_read_file_as_data_url","args":)" + args + "}\n";
  }
  return out;
}

// A bare socket to the driver, closed with the object.
struct RawSocket {
  explicit RawSocket(const std::filesystem::path &path)
      : fd(testing_support::connect_unix(path.string())) {}
  ~RawSocket() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  RawSocket(const RawSocket &) = delete;
  RawSocket &operator=(const RawSocket &) = delete;
  int fd;
};

// Reads answers of 4 MiB from a socket on a thread of its own, counting
// each whole line as it arrives (nothing is parsed but the id, so that the
// reader keeps up with the writer).
class AnswerCounter {
public:
  explicit AnswerCounter(int fd) : thread_([this, fd] { run(fd); }) {}
  ~AnswerCounter() { thread_.join(); }

  // Waits until at least `n` lines arrived or the socket ended (a safety
  // limit of 120 s against a hung peer); the number of lines.
  std::size_t wait_for(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(120),
                 [&] { return lines_ >= n || ended_; });
    return lines_;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::set<int> ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }
  std::size_t bad_lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bad_;
  }

private:
  void run(int fd) {
    // A safety net against a peer that stops writing, not a measurement.
    timeval limit{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<char> chunk(1 << 20);
    std::string head;       // the start of the line being read
    std::size_t length = 0; // its bytes so far
    for (;;) {
      const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) {
        break;
      }
      const char *p = chunk.data();
      const char *end = p + n;
      while (p < end) {
        const char *nl =
            static_cast<const char *>(std::memchr(p, '\n', end - p));
        const char *stop = nl ? nl : end;
        if (head.size() < 32) {
          head.append(p, std::min<std::size_t>(stop - p, 32 - head.size()));
        }
        length += stop - p;
        p = stop;
        if (nl) {
          line_done(head, length);
          head.clear();
          length = 0;
          ++p;
        }
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }

  // {"id":N,"ok":{"dataUrl":…}} (see big_answer_bytes)
  void line_done(const std::string &head, std::size_t length) {
    int id = 0;
    char ok[8] = {};
    const bool good =
        std::sscanf(head.c_str(), R"({"id":%d,"%2[ok]")", &id, ok) == 2 &&
        std::string(ok) == "ok" && length == big_answer_bytes(id);
    std::lock_guard<std::mutex> lock(mutex_);
    ++lines_;
    if (good) {
      ids_.insert(id);
    } else {
      ++bad_;
    }
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<int> ids_;
  std::size_t lines_ = 0;
  std::size_t bad_ = 0;
  bool ended_ = false;
  std::thread thread_;
};

class SharedDriver : public ::testing::Test {
protected:
  HeadlessProcess process_{QUORRIN_HEADLESS_BIN, {}, {}, put_big_value};
};

// One connection asks for 600 MiB of answers in one write and reads them;
// another connection's call is answered while they still come, and the
// reading client gets every one of them (more than its cap of 256 MiB).
TEST_F(SharedDriver, ABurstOfLargeAnswersDoesNotHoldUpAnotherConnection) {
  auto other = process_.connect();
#if defined(QUORRIN_UNDER_ASAN)
  // The same order on fewer answers: there an answer of 4 MiB takes many
  // times longer.
  constexpr int kAnswers = 10;
#else
  constexpr int kAnswers = 150;
#endif
  RawSocket burst(process_.socket_path());
  ASSERT_GE(burst.fd, 0);
  ASSERT_TRUE(
      testing_support::send_all(burst.fd, big_requests(process_, kAnswers)));
  AnswerCounter counter(burst.fd);
  ASSERT_GE(counter.wait_for(1), 1u);

  const auto reply = other->invoke("app_get_version");
  const std::size_t before_other = counter.count();
  EXPECT_TRUE(reply.contains("ok")) << reply;
  EXPECT_LT(before_other, std::size_t{kAnswers});

  EXPECT_EQ(counter.wait_for(kAnswers), std::size_t{kAnswers});
  ::shutdown(burst.fd, SHUT_RDWR);
  EXPECT_EQ(counter.bad_lines(), 0u);
  const auto ids = counter.ids();
  ASSERT_EQ(ids.size(), std::size_t{kAnswers});
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), kAnswers);
}

// Six connections that do not read their answers, then eighteen that each
// send 60 MB of a line without its end: more than the driver's budget of
// 512 MiB in sum. The unfinished lines that hold the most are refused in
// words (and the rest of them dropped as read) before the process reaches
// 1 GiB, and another connection is served meanwhile.
TEST_F(SharedDriver, TheBudgetRefusesLinesBeforeMemoryRunsAway) {
  auto other = process_.connect();
  std::vector<std::unique_ptr<RawSocket>> unread;
  for (int i = 0; i < 6; ++i) {
    unread.push_back(std::make_unique<RawSocket>(process_.socket_path()));
    // More than the 32 MiB of unwritten answers at which the driver stops
    // running this connection's requests.
    ASSERT_TRUE(testing_support::send_all(unread.back()->fd,
                                          big_requests(process_, 12)));
  }
  const std::string line_part = R"({"id":1,"cmd":"store_get","args":{"key":")" +
                                std::string(60'000'000, 'k');
  std::vector<std::unique_ptr<RawSocket>> long_lines;
  for (int i = 0; i < 18; ++i) {
    long_lines.push_back(std::make_unique<RawSocket>(process_.socket_path()));
    ASSERT_GE(long_lines.back()->fd, 0);
    // A connection closed while its line is sent fails the send.
    (void)testing_support::send_all(long_lines.back()->fd, line_part);
  }
  // Served while the long lines that were not cut off are still open.
  EXPECT_TRUE(other->invoke("app_get_version").contains("ok"));

  const std::size_t peak = testing_support::peak_resident_bytes(process_.pid());
  const std::string log = process_.output();
  EXPECT_NE(log.find("refused the unparsed lines of the connection"),
            std::string::npos)
      << log.substr(0, 4000);
  EXPECT_GT(peak, 0u);
#if !defined(QUORRIN_UNDER_ASAN)
  // Under the address sanitizer its shadow memory and the quarantine of
  // freed blocks are counted too; they are not the driver's.
  EXPECT_LT(peak, std::size_t{1} << 30);
#endif
}

// A long line: 60 MB, which takes the reader seconds. Under the address
// sanitizer, where reading is many times slower, the same order of events
// on 8 MB.
#if defined(QUORRIN_UNDER_ASAN)
constexpr std::size_t kLongLineBytes = 8'000'000;
#else
constexpr std::size_t kLongLineBytes = 60'000'000;
#endif

// The start of a store_get whose key is a long text, without its end.
std::string long_line_start() {
  return R"({"id":1,"cmd":"store_get","args":{"key":")" +
         std::string(kLongLineBytes, 'k');
}

// The next line from a socket (a safety limit of 120 s against a peer that
// never answers); empty when the socket ends first.
std::string read_line(int fd) {
  timeval limit{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string line;
  char c = 0;
  while (::recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') {
      return line;
    }
    line += c;
  }
  return "";
}

std::size_t count_of(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// A long line, valid or broken at its very end, is parsed beside the
// driver's thread: another connection that sends a call after it is
// answered before it. The broken line's error quotes a short excerpt only.
TEST_F(SharedDriver, ALongLineIsParsedBesideTheDriver) {
  auto other = process_.connect();
  struct Case {
    const char *name;
    std::string end;
  };
  const Case cases[] = {{"valid", "\"}}\n"}, {"broken", "\x01\"}}\n"}};
  const std::string start = long_line_start();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket one(process_.socket_path());
    ASSERT_GE(one.fd, 0);
    ASSERT_TRUE(testing_support::send_all(one.fd, start + c.end));
    EXPECT_TRUE(other->invoke("app_get_version").contains("ok"));
    pollfd ready{one.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 0), 0) << "the long line was answered first";

    const std::string answer = read_line(one.fd);
    EXPECT_LE(answer.size(), 4096u);
    const Json reply = Json::parse(answer, nullptr, false);
    if (c.end.front() == '"') {
      EXPECT_EQ(reply, (Json{{"id", 1}, {"ok", nullptr}})) << answer;
    } else {
      // The reader would quote the whole broken text in its error, several
      // times over: that is counted before it reads, and past what one
      // value may hold (the 60 MB line) the line is refused in words
      // unread; a shorter one (8 MB, under the sanitizer) is read and
      // answered with the reader's error, quoting a short excerpt.
      ASSERT_TRUE(reply.contains("err")) << answer;
      const std::string err = reply["err"].get<std::string>();
#if defined(QUORRIN_UNDER_ASAN)
      EXPECT_EQ(err.rfind("invalid JSON: ", 0), 0u) << answer;
      EXPECT_NE(err.find("at byte " + std::to_string(start.size())),
                std::string::npos)
          << answer;
#else
      EXPECT_EQ(
          err.rfind("request too large: its value would hold more than ", 0),
          0u)
          << answer;
#endif
    }
  }
}

// The lines a socket has received so far, taken without waiting; a line
// not yet whole stays in `partial`.
void take_ready_lines(int fd, std::string &partial,
                      std::vector<std::string> &lines) {
  std::vector<char> chunk(1 << 20);
  for (;;) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n <= 0) {
      return;
    }
    // Only the new bytes are searched: an answer may be tens of megabytes.
    std::size_t from = partial.size();
    partial.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto end = partial.find('\n', from); end != std::string::npos;
         end = partial.find('\n', start)) {
      lines.push_back(partial.substr(start, end - start));
      start = end + 1;
    }
    partial.erase(0, start);
  }
}

// A valid line of many small numbers (60 MB, 30 million of them), followed
// by a short request on the same connection: once as the arguments of a
// command that ignores them, once as the id of a verb, which its answer
// echoes. The value is built on a parse lane and freed there, and the
// verb's answer is started there too, so another connection's calls go on
// being answered one after another: while the line is parsed, before its
// answer, and, for the arguments, while their value is freed, between its
// answer and the answer of the request after it, which runs only once that
// value is gone; for the id, once the line is read (the log says so) and
// while its answer is written out and the id freed, before that answer
// arrives. The id is 24 million numbers: its value and the answer that
// echoes it are held together until the value is freed, and both must fit
// the driver's budget with room for the other connection's calls (30
// million, 515 MiB of a budget of 512, are refused in words). Under the address
// sanitizer, where parsing is many times slower, the same order of events
// on a tenth of each.
TEST_F(SharedDriver, ALineOfManySmallValuesCostsOnlyItsOwnClient) {
#if defined(QUORRIN_UNDER_ASAN)
  constexpr std::size_t kScale = 10;
#else
  constexpr std::size_t kScale = 1;
#endif
  // Answers of the other connection that show the order; far fewer than
  // the calls that fit in the time that parsing and freeing take.
  constexpr std::size_t kSeveral = 3;
  struct Case {
    const char *name;
    const char *before; // the line up to the numbers
    const char *after;  // and from them on
    std::size_t numbers;
    bool freed_between; // the value is freed between the two answers
    bool answer_made;   // the answer is made after the line is read
  };
  const Case cases[] = {
      {"the arguments of an invoke",
       R"({"id":1,"cmd":"app_get_version","args":{"n":[)", "]}}",
       30'000'000 / kScale, true, false},
      {"the id of a verb", R"({"id":[)", R"(],"driver":"windows"})",
       24'000'000 / kScale, false, true},
  };
  const std::string read_text = "read a line of ";
  auto other = process_.connect();
  const std::string version = other->invoke("app_get_version")["ok"];
  const Json windows = other->verb("windows")["ok"];
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string numbers(2 * c.numbers - 1, '0');
    for (std::size_t i = 1; i < numbers.size(); i += 2) {
      numbers[i] = ',';
    }
    const std::size_t read_before = count_of(process_.output(), read_text);
    RawSocket one(process_.socket_path());
    ASSERT_GE(one.fd, 0);
    ASSERT_TRUE(testing_support::send_all(
        one.fd, c.before + numbers + c.after + "\n" +
                    R"({"id":2,"cmd":"app_get_version"})" + "\n"));
    std::string().swap(numbers);

    std::string partial;
    std::vector<std::string> answers; // of the long line's connection
    std::size_t before_answer = 0;    // other's answers before the first
    [[maybe_unused]] std::size_t between = 0; // and between the two
    std::size_t made = 0; // before the first, once the line was read
    bool line_read = false;
    // A safety limit against a hung process, not a measurement.
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (answers.size() < 2 && std::chrono::steady_clock::now() < give_up) {
      const std::size_t seen = answers.size();
      // Read before the call: the call below was made after it.
      if (c.answer_made && !line_read && answers.empty()) {
        line_read = count_of(process_.output(), read_text) > read_before;
      }
      const Json reply = other->invoke("app_get_version");
      ASSERT_EQ(reply["ok"], version) << reply;
      // Whatever arrives after this answer arrived after it too.
      take_ready_lines(one.fd, partial, answers);
      if (answers.empty()) {
        ++before_answer;
        made += line_read ? 1 : 0;
      } else if (seen == 1 && answers.size() == 1) {
        ++between;
      }
    }
    ASSERT_EQ(answers.size(), 2u)
        << "no answer to the long line in 300 s; the program's log:\n"
        << process_.output();
    const Json first = Json::parse(answers[0], nullptr, false);
    std::string().swap(answers[0]);
    if (c.freed_between) {
      EXPECT_EQ(first, (Json{{"id", 1}, {"ok", version}}));
#if !defined(QUORRIN_UNDER_ASAN)
      // A tenth of the value frees in a few milliseconds under the
      // sanitizer, less than a busy machine may keep this thread waiting:
      // there the order of the answers is what is checked.
      EXPECT_GE(between, kSeveral);
#endif
    } else {
      ASSERT_TRUE(first.is_object() && first.contains("id"));
      EXPECT_EQ(first["id"].size(), c.numbers);
      EXPECT_EQ(first["ok"], windows);
    }
    if (c.answer_made) {
      EXPECT_GE(made, kSeveral);
    }
    EXPECT_EQ(Json::parse(answers[1]), (Json{{"id", 2}, {"ok", version}}));
    EXPECT_GE(before_answer, kSeveral);
  }
}

using testing_support::resident_bytes;

// The lines a socket sends until `n` have arrived or the socket ends (a
// safety limit of 300 s against a hung peer), each cut to its first 4 KiB.
std::vector<std::string> read_lines(int fd, std::size_t n) {
  timeval limit{300, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<std::string> lines(1);
  std::vector<char> chunk(1 << 20);
  while (lines.size() <= n) {
    const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (got <= 0) {
      break;
    }
    for (ssize_t i = 0; i < got && lines.size() <= n; ++i) {
      if (chunk[i] == '\n') {
        lines.emplace_back();
      } else if (lines.back().size() < 4096) {
        lines.back() += chunk[i];
      }
    }
  }
  lines.pop_back();
  return lines;
}

// A line of app_get_version whose arguments hold `n` copies of `item`.
std::string line_of(const std::string &item, std::size_t n) {
  std::string out = R"({"id":1,"cmd":"app_get_version","args":{"n":[)";
  out.reserve(out.size() + n * (item.size() + 1) + 8);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) {
      out += ',';
    }
    out += item;
  }
  return out + "]}}\n";
}

const std::string kTooLarge = "request too large: its value would hold ";
const std::string kNoRoomLeft = "more than the driver has left";

// Three connections each send a valid line of empty objects; each is
// charged what its value holds before it is built: a line past the budget
// alone is refused in words and never built; lines that each fit alone but
// not all three together are charged against one another, each client
// having left its earlier answers unread so that its line's value stays
// until it reads them: at least one is built and answered, and at least one
// is refused for the room the others took. The process grows less than
// 768 MiB and shrinks back afterwards; another connection is answered
// throughout. Under the address sanitizer, fewer objects in the first row.
TEST_F(SharedDriver, LinesAreChargedWhatTheirValuesHold) {
#if defined(QUORRIN_UNDER_ASAN)
  constexpr std::size_t kPastTheBudget = 2'000'000;
#else
  constexpr std::size_t kPastTheBudget = 21'000'000;
#endif
  struct Case {
    const char *name;
    std::size_t objects; // per line
    int unread;          // answers of 4 MiB each client leaves unread
    bool across;         // the budget is reached across connections
  };
  // About 96 bytes each once built: 2.27 million hold about 218 MB, and
  // take about 9% more while they are built. The answers a client leaves
  // unread are queued beside its line's build, early or late: two values
  // fit beside all of them (up to 38 MB per client) with 40 MB to spare,
  // and a third is refused with none of them queued, with 70 MB to spare,
  // so that the driver never has to close a connection for them.
  const Case cases[] = {
      {"each past the budget alone", kPastTheBudget, 0, false},
      {"two fit, a third does not", 2'270'000, 9, true}};
  constexpr std::size_t kConnections = 3;
  auto other = process_.connect();
  const std::string version = other->invoke("app_get_version")["ok"];
  [[maybe_unused]] const std::size_t start = resident_bytes(process_.pid());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = line_of("{}", c.objects);
    const auto counted = [&] {
      const std::string log = process_.output();
      return count_of(log, "read a line of ") +
             count_of(log, "refused a line of ");
    };
    const std::size_t counted_before = counted();
    // One after another, each once the line before is read or refused;
    // no client reads before all are.
    std::vector<std::unique_ptr<RawSocket>> sockets;
    for (std::size_t i = 1; i <= kConnections; ++i) {
      sockets.push_back(std::make_unique<RawSocket>(process_.socket_path()));
      ASSERT_GE(sockets.back()->fd, 0);
      ASSERT_TRUE(testing_support::send_all(
          sockets.back()->fd, big_requests(process_, c.unread) + line));
      EXPECT_TRUE(testing_support::poll_until([&] {
        return counted() >= counted_before + i;
      })) << process_.output().substr(0, 4000);
    }
    EXPECT_EQ(other->invoke("app_get_version")["ok"], version);
    int answered = 0;
    int no_room = 0;
    for (auto &s : sockets) {
      const auto lines =
          read_lines(s->fd, static_cast<std::size_t>(c.unread) + 1);
      ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.unread) + 1)
          << process_.output().substr(0, 4000);
      // The answers of 4 MiB come cut, and do not parse; the line's
      // answer or refusal, in whatever place, does.
      Json reply;
      for (const auto &l : lines) {
        if (Json parsed = Json::parse(l, nullptr, false);
            !parsed.is_discarded()) {
          reply = std::move(parsed);
        }
      }
      if (reply.contains("ok")) {
        EXPECT_EQ(reply, (Json{{"id", 1}, {"ok", version}}));
        ++answered;
      } else {
        ASSERT_TRUE(reply.contains("err")) << reply;
        const std::string why = reply["err"];
        EXPECT_EQ(why.rfind(kTooLarge, 0), 0u) << why;
        no_room += why.find(kNoRoomLeft) != std::string::npos ? 1 : 0;
      }
    }
    if (c.across) {
      EXPECT_GE(answered, 1);
      EXPECT_GE(no_room, 1);
    }
#if !defined(QUORRIN_UNDER_ASAN)
    else {
      EXPECT_EQ(answered, 0);
      EXPECT_EQ(no_room, 0);
    }
#endif
  }
  const std::size_t peak = testing_support::peak_resident_bytes(process_.pid());
  EXPECT_GT(peak, 0u);
#if !defined(QUORRIN_UNDER_ASAN)
  // Under the address sanitizer its shadow memory and the quarantine of
  // freed blocks are counted too; they are not the driver's.
  EXPECT_LT(peak - start, std::size_t{768} << 20);
  std::size_t resident = 0;
  EXPECT_TRUE(testing_support::poll_until([&] {
    resident = resident_bytes(process_.pid());
    return resident < (std::size_t{256} << 20);
  })) << resident
      << " bytes resident";
#endif
  EXPECT_EQ(other->invoke("app_get_version")["ok"], version);
}

// Connections that each send a line whose value holds half the driver's
// budget (three of them), or a quarter (four), while another connection
// pings: the lines are built one beside another only as far as the budget
// reaches, the others refused in words; the process grows less than
// 768 MiB, every line is answered or refused, and the pinger is answered
// throughout and never closed. Under the address sanitizer, the same
// order of events on lines a sixteenth of the size.
TEST(DriverBudget, LinesAtHalfAndAQuarterOfTheBudgetStayWithinIt) {
#if defined(QUORRIN_UNDER_ASAN)
  constexpr std::size_t kScale = 16;
#else
  constexpr std::size_t kScale = 1;
#endif
  // A number takes its place in its array, 16 bytes.
  constexpr std::size_t kHalf = (std::size_t{256} << 20) / 16 / kScale;
  struct Case {
    const char *name;
    int connections;
    std::size_t numbers;
  };
  const Case cases[] = {{"three at half the budget", 3, kHalf},
                        {"four at a quarter", 4, kHalf / 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessProcess process(QUORRIN_HEADLESS_BIN);
    auto pinger = process.connect();
    const std::string version = pinger->invoke("app_get_version")["ok"];
    const std::size_t start = resident_bytes(process.pid());
    const std::string line = line_of("0", c.numbers);
    std::vector<std::unique_ptr<RawSocket>> sockets;
    for (int i = 0; i < c.connections; ++i) {
      sockets.push_back(std::make_unique<RawSocket>(process.socket_path()));
      ASSERT_GE(sockets.back()->fd, 0);
    }
    std::vector<std::thread> senders;
    for (auto &s : sockets) {
      senders.emplace_back(
          [&line, fd = s->fd] { (void)testing_support::send_all(fd, line); });
    }
    std::vector<std::string> partial(sockets.size());
    std::vector<std::vector<std::string>> answers(sockets.size());
    const auto all_answered = [&] {
      return std::all_of(answers.begin(), answers.end(),
                         [](const auto &a) { return !a.empty(); });
    };
    int pings = 0;
    // A safety limit against a hung process, not a measurement.
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (!all_answered() && std::chrono::steady_clock::now() < give_up) {
      const Json pong = pinger->invoke("app_get_version");
      ASSERT_EQ(pong["ok"], version) << pong;
      ++pings;
      for (std::size_t i = 0; i < sockets.size(); ++i) {
        take_ready_lines(sockets[i]->fd, partial[i], answers[i]);
      }
    }
    for (auto &t : senders) {
      t.join();
    }
    ASSERT_TRUE(all_answered()) << "a line was not answered in 300 s";
    int answered = 0;
    for (const auto &a : answers) {
      ASSERT_EQ(a.size(), 1u);
      const Json reply = Json::parse(a.front(), nullptr, false);
      if (reply.contains("ok")) {
        EXPECT_EQ(reply, (Json{{"id", 1}, {"ok", version}}));
        ++answered;
      } else {
        ASSERT_TRUE(reply.contains("err")) << a.front();
        EXPECT_EQ(reply["err"].get<std::string>().rfind(kTooLarge, 0), 0u)
            << a.front();
      }
    }
    EXPECT_GE(answered, 1);
    EXPECT_GE(pings, 1);
    EXPECT_EQ(pinger->invoke("app_get_version")["ok"], version);
    const std::string log = process.output();
    EXPECT_EQ(log.find("closed the connection that holds the most memory"),
              std::string::npos)
        << log.substr(0, 4000);
#if !defined(QUORRIN_UNDER_ASAN)
    const std::size_t peak =
        testing_support::peak_resident_bytes(process.pid());
    EXPECT_LT(peak - start, std::size_t{768} << 20)
        << "peak " << (peak >> 20) << " MiB, start " << (start >> 20) << " MiB";
#else
    (void)start;
#endif
  }
}

// A line of 30 million numbers (60 MB) to a command that ignores them: it
// fits the budget, is built at its counted size and freed in place, without
// a copy of its elements: the process grows less than 768 MiB, the free
// included (the request after the line runs once the value is freed).
// Under the address sanitizer, 3 million numbers.
TEST(DriverBudget, ALineOfThirtyMillionNumbersIsFreedWithoutACopy) {
#if defined(QUORRIN_UNDER_ASAN)
  constexpr std::size_t kNumbers = 3'000'000;
#else
  constexpr std::size_t kNumbers = 30'000'000;
#endif
  HeadlessProcess process(QUORRIN_HEADLESS_BIN);
  auto other = process.connect();
  const std::string version = other->invoke("app_get_version")["ok"];
  const std::size_t start = resident_bytes(process.pid());
  RawSocket one(process.socket_path());
  ASSERT_GE(one.fd, 0);
  {
    const std::string line = line_of("0", kNumbers);
    ASSERT_TRUE(testing_support::send_all(
        one.fd, line + R"({"id":2,"cmd":"app_get_version"})" + "\n"));
  }
  const auto lines = read_lines(one.fd, 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Json::parse(lines[0], nullptr, false),
            (Json{{"id", 1}, {"ok", version}}))
      << lines[0];
  EXPECT_EQ(Json::parse(lines[1], nullptr, false),
            (Json{{"id", 2}, {"ok", version}}));
#if !defined(QUORRIN_UNDER_ASAN)
  const std::size_t peak = testing_support::peak_resident_bytes(process.pid());
  EXPECT_LT(peak - start, std::size_t{768} << 20)
      << "peak " << (peak >> 20) << " MiB, start " << (start >> 20) << " MiB";
#else
  (void)start;
#endif
}

// Connections that each send a long line without its end (a store_set that
// lacks only its line feed) and close: nobody can read the answers, so each
// line is dropped unparsed, or the budget refused it first. The log tells
// the two apart: within the budget every line is dropped, at its full
// length, and none is refused; past it, the two add up to the connections.
// Another connection is answered right after the closes, and none of the
// lines ever runs: the key it would set is not there once every line is
// accounted for.
TEST_F(SharedDriver, UnfinishedLinesOfClosedConnectionsAreDropped) {
  // 60 MB each: 8 of them fit in the budget of 512 MiB, 18 do not.
  const std::string line =
      R"({"id":1,"cmd":"store_set","args":{"key":"dropped","value":")" +
      std::string(60'000'000, 'k') + "\"}}";
  const std::string dropped_text =
      "dropped an unfinished line of " + std::to_string(line.size()) + " bytes";
  const std::string any_dropped = "dropped an unfinished line of";
  const std::string budget_refused =
      "refused the unparsed lines of the connection";
  struct Case {
    const char *name;
    std::size_t connections;
    bool within_budget;
  };
  const Case cases[] = {{"within the budget", 8, true},
                        {"past the budget", 18, false}};
  auto other = process_.connect();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log_before = process_.output();
    const std::size_t dropped_before = count_of(log_before, any_dropped);
    const std::size_t refused_before = count_of(log_before, budget_refused);
    const std::size_t whole_before = count_of(log_before, dropped_text);
    std::vector<std::unique_ptr<RawSocket>> long_lines;
    for (std::size_t i = 0; i < c.connections; ++i) {
      long_lines.push_back(std::make_unique<RawSocket>(process_.socket_path()));
      ASSERT_GE(long_lines.back()->fd, 0);
      // A send may fail once its client's line is refused.
      (void)testing_support::send_all(long_lines.back()->fd, line);
    }
    long_lines.clear();
    EXPECT_TRUE(other->invoke("app_get_version").contains("ok"));

    std::size_t dropped = 0;
    std::size_t refused = 0;
    EXPECT_TRUE(testing_support::poll_until([&] {
      const std::string log = process_.output();
      dropped = count_of(log, any_dropped) - dropped_before;
      refused = count_of(log, budget_refused) - refused_before;
      return dropped + refused >= c.connections;
    })) << process_.output().substr(0, 4000);
    const std::size_t whole =
        count_of(process_.output(), dropped_text) - whole_before;
    EXPECT_EQ(dropped + refused, c.connections);
    EXPECT_EQ(whole, dropped) << "a line dropped at less than its length";
    if (c.within_budget) {
      EXPECT_EQ(dropped, c.connections);
      EXPECT_EQ(refused, 0u);
    } else {
      EXPECT_GE(dropped, 1u);
      EXPECT_GE(refused, 1u);
    }
    const Json stored = other->invoke("store_get", Json{{"key", "dropped"}});
    ASSERT_TRUE(stored.contains("ok")) << stored;
    EXPECT_EQ(stored["ok"], nullptr);
  }
}

// One connection sends 100 downloads to a server that never answers: they
// take at most its share of the waiting lane (16 at a time), and another
// connection's fetch from a server that answers at once is answered while
// they hang. When the first connection closes, its running downloads stop
// and their connections close within a few seconds (not at the time limit
// of a minute); its queued ones never start, watched for a while after.
TEST(WaitingLaneTurns, AClientsHangingDownloadsHoldUpNoOneAndGoWithIt) {
  constexpr std::size_t kDownloads = 100;
  constexpr std::size_t kShare = 16;
  testing_support::ScopedEnv env;
  env.clear_proxies(); // the program inherits the environment
  std::atomic<std::size_t> closed{0};
  testing_support::FakeHttpServer silent;
  for (std::size_t i = 0; i < kDownloads; ++i) {
    silent.push_stream([&](testing_support::ReplyStream &out) {
      out.wait_for_close();
      closed.fetch_add(1);
    });
  }
  testing_support::FakeHttpServer prompt;
  prompt.set_handler([](const testing_support::RecordedRequest &) {
    return testing_support::ScriptedReply{
        200, {{"content-type", "text/plain"}}, "at once", std::nullopt};
  });
  HeadlessProcess process(QUORRIN_HEADLESS_BIN);
  auto downloads = process.connect();
  auto other = process.connect();

  for (std::size_t i = 0; i < kDownloads; ++i) {
    downloads->send(Json{
        {"cmd", "skills_download"},
        {"args",
         {{"source", silent.base_url() + "/d" + std::to_string(i) + ".zip"}}}});
  }
  ASSERT_TRUE(testing_support::poll_until(
      [&] { return silent.requests().size() == kShare; }));

  const Json fetched =
      other->invoke("api_fetch", Json{{"url", prompt.base_url() + "/now"}});
  ASSERT_TRUE(fetched.contains("ok")) << fetched;
  EXPECT_EQ(fetched["ok"]["status"], 200);
  EXPECT_EQ(fetched["ok"]["data"], "at once");
  EXPECT_EQ(closed.load(), 0u);
  EXPECT_EQ(silent.requests().size(), kShare);

  downloads.reset();
  EXPECT_TRUE(testing_support::holds_within(
      std::chrono::seconds(5), [&] { return closed.load() == kShare; }))
      << closed.load() << " of " << kShare << " connections closed";
  // None of the queued ones starts: watched for two seconds, while the
  // lane has every thread free for them and another client is served.
  const auto watch_until =
      std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < watch_until) {
    ASSERT_EQ(silent.requests().size(), kShare);
    EXPECT_TRUE(other->invoke("app_get_version").contains("ok"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(silent.requests().size(), kShare);
  EXPECT_EQ(closed.load(), kShare);
}

// At the application's end (the tray's Quit) every call of a connected
// client is answered before its connection closes: its fetches that hang on
// a silent server (its share of the waiting lane), those queued behind
// them, and the Quit itself.
TEST(ApplicationEnd, EveryOpenCallIsAnsweredBeforeTheConnectionCloses) {
  constexpr int kShare = 16;
  constexpr int kQueued = 4;
  constexpr int kFetches = kShare + kQueued;
  testing_support::ScopedEnv env;
  env.clear_proxies(); // the program inherits the environment
  testing_support::FakeHttpServer silent;
  for (int i = 0; i < kFetches; ++i) {
    silent.push_stream(
        [](testing_support::ReplyStream &out) { out.wait_for_close(); });
  }
  HeadlessProcess process(QUORRIN_HEADLESS_BIN);
  auto ready = process.connect(); // once the socket is there
  RawSocket client(process.socket_path());
  ASSERT_GE(client.fd, 0);
  std::string calls;
  for (int i = 1; i <= kFetches; ++i) {
    calls += Json{{"id", i},
                  {"cmd", "api_fetch"},
                  {"args", {{"url", silent.base_url() + "/hang"}}}}
                 .dump() +
             "\n";
  }
  ASSERT_TRUE(testing_support::send_all(client.fd, calls));
  ASSERT_TRUE(testing_support::poll_until(
      [&] { return silent.requests().size() == std::size_t{kShare}; }));
  ASSERT_TRUE(testing_support::send_all(
      client.fd, R"({"id":"quit","driver":"tray-item","item":"quit"})"
                 "\n"));

  std::map<std::string, int> answered; // id: answers
  for (std::string line = read_line(client.fd); !line.empty();
       line = read_line(client.fd)) {
    const Json reply = Json::parse(line, nullptr, false);
    ASSERT_TRUE(reply.contains("id")) << line;
    EXPECT_EQ(reply["err"], "Cancelled: the application is shutting down")
        << line;
    ++answered[reply["id"].dump()];
  }
  EXPECT_EQ(answered.size(), std::size_t{kFetches} + 1);
  for (int i = 1; i <= kFetches; ++i) {
    EXPECT_EQ(answered[std::to_string(i)], 1) << "call " << i;
  }
  EXPECT_EQ(answered["\"quit\""], 1);
  const int status = process.wait_exit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// SIGTERM and SIGINT end the headless program as its Quit does: 200 calls
// open on four connections (the waiting lane full with their fetches that
// hang on a silent server, the rest queued behind them) are each answered
// once before their connections close, the exit code is 0, and the
// database is closed cleanly (nothing of it is left beside its file).
TEST(ApplicationEnd, ASignalEndsTheHeadlessProgramAsQuitDoes) {
  constexpr int kConnections = 4;
  constexpr int kCallsEach = 50;
  constexpr std::size_t kRunning = 4 * 16; // each connection's share
  struct Case {
    const char *name;
    int signal;
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScopedEnv env;
    env.clear_proxies(); // the program inherits the environment
    testing_support::FakeHttpServer silent;
    for (int i = 0; i < kConnections * kCallsEach; ++i) {
      silent.push_stream(
          [](testing_support::ReplyStream &out) { out.wait_for_close(); });
    }
    HeadlessProcess process(QUORRIN_HEADLESS_BIN);
    auto ready = process.connect(); // once the socket is there
    std::vector<std::unique_ptr<RawSocket>> clients;
    for (int n = 0; n < kConnections; ++n) {
      clients.push_back(std::make_unique<RawSocket>(process.socket_path()));
      ASSERT_GE(clients.back()->fd, 0);
      std::string calls;
      for (int i = 1; i <= kCallsEach; ++i) {
        calls += Json{{"id", i},
                      {"cmd", "api_fetch"},
                      {"args", {{"url", silent.base_url() + "/hang"}}}}
                     .dump() +
                 "\n";
      }
      ASSERT_TRUE(testing_support::send_all(clients.back()->fd, calls));
    }
    ASSERT_TRUE(testing_support::poll_until([&] {
      return silent.requests().size() == kRunning;
    })) << silent.requests().size();
    ASSERT_EQ(::kill(process.pid(), c.signal), 0);

    for (int n = 0; n < kConnections; ++n) {
      SCOPED_TRACE("connection " + std::to_string(n));
      std::map<std::string, int> answered; // id: answers
      for (std::string line = read_line(clients[n]->fd); !line.empty();
           line = read_line(clients[n]->fd)) {
        const Json reply = Json::parse(line, nullptr, false);
        ASSERT_TRUE(reply.contains("id")) << line;
        EXPECT_EQ(reply["err"], "Cancelled: the application is shutting down")
            << line;
        ++answered[reply["id"].dump()];
      }
      EXPECT_EQ(answered.size(), std::size_t{kCallsEach});
      for (int i = 1; i <= kCallsEach; ++i) {
        EXPECT_EQ(answered[std::to_string(i)], 1) << "call " << i;
      }
    }
    const int status = process.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::filesystem::path db = process.data_dir() / ombrel::kDbFileName;
    EXPECT_TRUE(std::filesystem::exists(db));
    for (const char *left : {"-journal", "-wal", "-shm"}) {
      EXPECT_FALSE(std::filesystem::exists(db.string() + left)) << left;
    }
  }
}

} // namespace
