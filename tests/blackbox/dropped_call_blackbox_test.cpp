// quorrin-headless through its driver socket: a large call dropped while it
// waits in its client's queue on the waiting lane is answered there and
// freed by the reclaimer, so other clients go on being answered while its
// value goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/lane_clients.hpp"
#include "support/sanitizer.hpp"
#include "support/sync.hpp"

namespace {

using testing_support::before_the_limit;
using Json = nlohmann::json;

#if defined(QUORRIN_UNDER_ASAN)
// The same order of events on fewer numbers: there parsing and freeing
// take many times longer.
constexpr std::size_t kNumbers = 3'000'000;
#else
constexpr std::size_t kNumbers = 30'000'000;
#endif
// Answers of the other client that show the order; far fewer than the
// calls that fit in the time that freeing the value takes.
constexpr std::size_t kSeveral = 3;

// A line of `cmd` whose arguments are `args` with "body" set to the many
// numbers, 60 MB (6 MB under ASan).
std::string line_with_many_numbers(int64_t id, const std::string &cmd,
                                   Json args) {
  return testing_support::line_with_many_numbers(id, cmd, std::move(args),
                                                 "body", kNumbers);
}

class DroppedCall : public testing_support::LaneClients {
protected:
  void SetUp() override { start(); }

  // One call of the other client; it must be answered as always.
  void other_call() {
    const Json reply = other_->invoke("app_get_version");
    ASSERT_EQ(reply["ok"], version_) << reply;
  }
};

// The client closes its socket while its call of many numbers waits in its
// queue, with a short stream queued behind it. The value is freed by the
// reclaimer, not on the driver's thread: the other client's calls go on
// being answered, one after another, while it goes (the process's resident
// memory falls back once it is freed), and the stream behind it is dropped
// too (its id is free again). Under the address sanitizer,
// whose allocator keeps freed memory, the answers and the drop alone.
TEST_F(DroppedCall, AClientThatClosesCostsOthersNothingWhileItsValueGoes) {
  fill_the_share();
  const std::size_t before = testing_support::resident_bytes(process_->pid());
  queue({line_with_many_numbers(
             1001, "api_fetch",
             {{"url", silent_.base_url() + "/big"}, {"method", "POST"}}),
         Json{{"id", 1002},
              {"cmd", "api_stream"},
              {"args",
               {{"requestId", "behind"}, {"url", silent_.base_url() + "/s"}}}}
             .dump()});
  const std::size_t held = testing_support::resident_bytes(process_->pid());
  ASSERT_GT(held, before);
  // Half of what the value took: below it, the value has gone.
  const std::size_t freed_below = before + (held - before) / 2;
  client_.reset();
  const auto start = std::chrono::steady_clock::now();
  std::size_t answered = 0; // the other client's, until the value went
  bool freed = false;
  bool dropped = false;
  while (!(freed && dropped) && before_the_limit(start)) {
    other_call();
    // The stream's events went with its client; its id, which the other
    // connection of the same process shares, is free once it is dropped
    // (a probe without a url never reaches the network).
    const Json probe =
        other_->invoke("api_stream", {{"requestId", "behind"}, {"url", " "}});
    dropped = dropped ||
              probe.value("ok", Json()) ==
                  Json{{"error", "Missing url"}, {"ok", false}, {"status", 0}};
#if defined(QUORRIN_UNDER_ASAN)
    freed = answered >= kSeveral;
    (void)freed_below;
#else
    freed = testing_support::resident_bytes(process_->pid()) < freed_below;
#endif
    answered += freed ? 0 : 1;
  }
  ASSERT_TRUE(dropped) << "the stream behind the call was never dropped";
  ASSERT_TRUE(freed) << "the value was never freed";
  EXPECT_GE(answered, kSeveral);
  // Neither of the queued calls reached the server.
  EXPECT_EQ(silent_.requests().size(), kShare);
}

// The queued call of many numbers is a stream, ended by api_cancel_stream
// (run on the main thread). The cancel is answered at once and the stream
// is answered as cancelled before its value is freed (by the reclaimer);
// the other client's calls are answered, one after another, meanwhile.
TEST_F(DroppedCall, ACancelledQueuedStreamIsFreedOffTheMainThread) {
  fill_the_share();
  constexpr int64_t kStream = 1001;
  queue({line_with_many_numbers(kStream, "api_stream",
                                {{"requestId", "big"},
                                 {"url", silent_.base_url() + "/big"},
                                 {"method", "POST"}})});
  for (std::size_t i = 0; i < kSeveral; ++i) {
    other_call();
  }
#if !defined(QUORRIN_UNDER_ASAN)
  const std::size_t held = testing_support::resident_bytes(process_->pid());
#endif

  const int64_t cancel = client_->send(
      Json{{"cmd", "api_cancel_stream"}, {"args", {{"requestId", "big"}}}});
  const std::string cancel_key = Json(cancel).dump();
  const std::string stream_key = Json(kStream).dump();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> order; // "cancel", "stream", "other"
  const auto arrived = [&](const std::string &key) {
    const auto seen = client_->reply_order();
    return std::find(seen.begin(), seen.end(), key) != seen.end();
  };
  bool cancel_seen = false;
  bool stream_seen = false;
  while (before_the_limit(start)) {
    // What arrived for the client before this check arrived before the
    // other client's next call was even sent.
    if (!cancel_seen && arrived(cancel_key)) {
      cancel_seen = true;
      order.push_back("cancel");
    }
    if (arrived(stream_key)) {
      stream_seen = true;
      order.push_back("stream");
      break;
    }
    other_call();
    order.push_back("other");
  }
  ASSERT_TRUE(stream_seen) << "the cancelled stream was never answered";
#if !defined(QUORRIN_UNDER_ASAN)
  // Answered before its value went: the memory it holds is still there.
  EXPECT_GT(testing_support::resident_bytes(process_->pid()),
            held - kNumbers * 8);
#endif
  EXPECT_EQ(client_->wait_reply(cancel)["ok"], (Json{{"success", true}}));
  EXPECT_EQ(
      client_->wait_reply(kStream)["ok"],
      (Json{{"error", "Request cancelled"}, {"ok", false}, {"status", 0}}));
  EXPECT_EQ(silent_.requests().size(), kShare);
  for (std::size_t i = 0; i < kSeveral; ++i) {
    other_call();
  }
}

} // namespace
