// quorrin-headless through its driver socket: a call's large value goes
// whichever way the call ends, and another client's calls are answered,
// one after another, meanwhile. One row per way a call ends; each measures
// the other client's worst call while the value goes (the order itself, the
// value waiting in the reclaimer while others are answered, is shown in
// process, where the reclaimer can be held).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/lane_clients.hpp"
#include "support/posix_calls.hpp"
#include "support/sanitizer.hpp"
#include "support/sync.hpp"

namespace {

using testing_support::before_the_limit;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

#if defined(QUORRIN_UNDER_ASAN)
// The same order of events on fewer numbers: there parsing and freeing
// take many times longer.
constexpr std::size_t kNumbers = 2'000'000;
#else
constexpr std::size_t kNumbers = 20'000'000;
#endif
// What a number holds once built.
constexpr std::size_t kNumberBytes = 16;
// Calls of the other client at least, the value gone or not.
constexpr std::size_t kSeveral = 3;
// Replies a client leaves unread, past the 32 MiB at which its next
// requests wait: a settings value under the store's bound, read often.
constexpr std::size_t kUnreadValueBytes = 200'000;
constexpr std::size_t kUnreadReplies = 250;

// A line of `cmd` whose arguments are `args` with `key` set to the many
// numbers.
std::string line_with_many_numbers(const Json &id, const std::string &cmd,
                                   Json args, const std::string &key) {
  return testing_support::line_with_many_numbers(id, cmd, std::move(args), key,
                                                 kNumbers);
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// What the other client saw from the moment the call ended until its value
// was freed.
struct Measured {
  std::size_t calls = 0; // its calls, every one answered
  double worst = 0;      // its longest call, seconds
  double window = 0;     // from the call's end until the value went
  bool freed = false;
};

// A raw connection that reads nothing until it closes its socket: closing
// it with its replies unread resets the connection.
class Unread {
public:
  explicit Unread(const std::filesystem::path &socket)
      : fd_(testing_support::connect_unix(socket.string())) {}
  ~Unread() { reset(); }
  bool connected() const { return fd_ >= 0; }
  bool write(const std::string &text) {
    return testing_support::send_all(fd_, text);
  }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

private:
  int fd_;
};

// The rows reach the fixture through a reference: its members are public.
class ReclaimedValue : public testing_support::LaneClients {
public:
  // Sends the line and waits (a safety limit longer than the client's own)
  // for its answer.
  Json answer_of(const std::string &line, const Json &id) {
    client_->send_line(line);
    const std::string key = id.dump();
    EXPECT_TRUE(testing_support::holds_within(std::chrono::minutes(2), [&] {
      const auto seen = client_->reply_order();
      return std::find(seen.begin(), seen.end(), key) != seen.end();
    })) << "the line was never answered";
    return client_->wait_reply(id);
  }

  // The other client's calls, one after another, from now until the value
  // is gone (until the resident memory falls below `freed_below`; under
  // the address sanitizer, whose allocator keeps freed memory, not
  // measured), kSeveral of them at least.
  Measured measure(std::size_t freed_below) {
    Measured m;
    const auto start = Clock::now();
    while ((!m.freed || m.calls < kSeveral) && before_the_limit(start)) {
      const auto t0 = Clock::now();
      const Json reply = other_->invoke("app_get_version");
      m.worst = std::max(m.worst, seconds_since(t0));
      EXPECT_EQ(reply["ok"], version_) << reply;
      ++m.calls;
#if defined(QUORRIN_UNDER_ASAN)
      m.freed = true;
      (void)freed_below;
#else
      if (!m.freed && resident() < freed_below) {
        m.freed = true;
        m.window = seconds_since(start);
      }
#endif
    }
    return m;
  }
};

// One row per way a call ends. `arrange` builds the large value (it waits
// where the row says) and gives the resident memory before it was built;
// `end` ends the call. The other client's calls go on while the value is
// freed, each answered; the value goes.
TEST_F(ReclaimedValue, AnyWayACallEndsItsValueGoesAndOthersAreAnswered) {
  struct Row {
    const char *name;
    std::function<std::size_t(ReclaimedValue &)> arrange;
    std::function<void(ReclaimedValue &)> end;
  };
  std::unique_ptr<Unread> unread;
  const Row rows[] = {
      {"the client closes with its call queued on the waiting lane",
       [](ReclaimedValue &t) {
         t.fill_the_share();
         const std::size_t before = t.resident();
         t.queue({line_with_many_numbers(
             1001, "api_fetch",
             {{"url", t.silent_.base_url() + "/big"}, {"method", "POST"}},
             "body")});
         return before;
       },
       [](ReclaimedValue &t) { t.client_.reset(); }},
      {"a connection reset with a parked line of many numbers",
       [&unread](ReclaimedValue &t) {
         EXPECT_EQ(t.other_->invoke(
                       "store_set",
                       {{"key", "unread"},
                        {"value", std::string(kUnreadValueBytes, 'u')}})["ok"],
                   nullptr);
         unread = std::make_unique<Unread>(t.process_->socket_path());
         EXPECT_TRUE(unread->connected());
         std::string gets;
         for (std::size_t i = 0; i < kUnreadReplies; ++i) {
           gets += R"({"id":0,"cmd":"store_get","args":{"key":"unread"}})"
                   "\n";
         }
         EXPECT_TRUE(unread->write(gets));
         // Until the replies are written for it (the memory stays put).
         std::size_t before = t.resident();
         for (bool settled = false; !settled;) {
           std::this_thread::sleep_for(std::chrono::milliseconds(300));
           const std::size_t now = t.resident();
           settled = std::max(now, before) - std::min(now, before) < (1u << 20);
           before = now;
         }
         EXPECT_TRUE(unread->write(
             line_with_many_numbers(1, "app_get_version", Json::object(), "n") +
             "\n"));
         // Parsed, then parked behind the replies its client has not read:
         // its value is resident and the memory stays put (while it is
         // built, the array's last growth holds it twice for a moment).
         std::size_t last = t.resident();
         EXPECT_TRUE(testing_support::holds_within(
             std::chrono::minutes(2),
             [&] {
               std::this_thread::sleep_for(std::chrono::seconds(1));
               const std::size_t now = t.resident();
               const bool settled =
                   std::max(now, last) - std::min(now, last) < (1u << 20);
               last = now;
               return settled &&
                      now > before + kNumbers * kNumberBytes * 9 / 10;
             }))
             << "the line was never parsed";
         return before;
       },
       [&unread](ReclaimedValue &) { unread->reset(); }},
      {"a cancel of its queued stream",
       [](ReclaimedValue &t) {
         t.fill_the_share();
         const std::size_t before = t.resident();
         t.queue(
             {line_with_many_numbers(1001, "api_stream",
                                     {{"requestId", "big"},
                                      {"url", t.silent_.base_url() + "/big"},
                                      {"method", "POST"}},
                                     "body")});
         return before;
       },
       [](ReclaimedValue &t) {
         // Answered first, then freed.
         EXPECT_EQ(t.client_->invoke("api_cancel_stream",
                                     {{"requestId", "big"}})["ok"],
                   (Json{{"success", true}}));
         EXPECT_EQ(t.client_->wait_reply(1001)["ok"],
                   (Json{{"error", "Request cancelled"},
                         {"ok", false},
                         {"status", 0}}));
       }},
      {"an error answer", [](ReclaimedValue &t) { return t.resident(); },
       [](ReclaimedValue &t) {
         const Json reply = t.answer_of(
             line_with_many_numbers(7, "store_get", Json::object(), "key"), 7);
         EXPECT_TRUE(reply.contains("err")) << reply.dump().substr(0, 200);
       }},
      {"a normal answer", [](ReclaimedValue &t) { return t.resident(); },
       [](ReclaimedValue &t) {
         const Json reply = t.answer_of(
             line_with_many_numbers(8, "app_get_version", Json::object(), "n"),
             8);
         EXPECT_EQ(reply["ok"], t.version_);
       }},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    start();
    const std::size_t before = row.arrange(*this);
    ASSERT_FALSE(HasFatalFailure());
    row.end(*this);
    // Half of what the value takes: below it, the value has gone.
    const Measured m = measure(before + kNumbers * kNumberBytes / 2);
    std::printf("[ %s ] another client's calls: %zu, worst %.3f s; the "
                "value gone after %.2f s\n",
                row.name, m.calls, m.worst, m.window);
    ASSERT_TRUE(m.freed) << "the value was never freed";
    EXPECT_GE(m.calls, kSeveral);
    unread.reset();
    stop();
  }
}

} // namespace
