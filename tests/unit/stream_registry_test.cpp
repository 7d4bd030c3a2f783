// The registry of open streams: ids per caller, one stream per id of a
// caller, and who owes the abort event of a cancel.
#include <gtest/gtest.h>

#include <string>

#include "compat_stubs/stream_registry.hpp"

namespace {

using compat_stubs::kStreamIdInUseText;
using compat_stubs::StreamRegistry;
using util::CancelToken;

// The same id names one stream of each caller; within one caller a second
// stream of an open id is refused, queued or started, while the stream
// that holds it may start.
TEST(StreamRegistry, AnIdNamesOneStreamOfEachCaller) {
  StreamRegistry registry;
  const CancelToken x = CancelToken::make();
  const CancelToken y = CancelToken::make();
  const CancelToken again = CancelToken::make();
  ASSERT_TRUE(registry.queue("pid 1", "s", x));
  ASSERT_TRUE(registry.open("pid 2", "s", y));
  EXPECT_TRUE(registry.open("pid 1", "s", x)); // its own queued entry

  struct Case {
    const char *what;
    bool queue; // queue() rather than open()
    const char *process;
  };
  const Case refused[] = {
      {"queued, id of a stream queued first", true, "pid 1"},
      {"started, id of a stream queued first", false, "pid 1"},
      {"queued, id of a started stream", true, "pid 2"},
      {"started, id of a started stream", false, "pid 2"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.what);
    auto status = c.queue ? registry.queue(c.process, "s", again)
                          : registry.open(c.process, "s", again);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), kStreamIdInUseText);
  }
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_FALSE(again.cancelled());

  // Another caller, or another id of the same caller, is free.
  EXPECT_TRUE(registry.open("pid 3", "s", again));
  EXPECT_TRUE(registry.open("pid 1", "t", CancelToken::make()));
  EXPECT_EQ(registry.size(), 4u);
}

// A cancel reaches only the caller's own stream of that id, and says
// whether a stream took it (then the stream owes the abort event, once,
// however many cancels come); a stream's close says whether it owes it.
TEST(StreamRegistry, ACancelReachesOnlyTheCallersOwnStream) {
  StreamRegistry registry;
  const CancelToken x = CancelToken::make();
  const CancelToken y = CancelToken::make();
  ASSERT_TRUE(registry.queue("pid 1", "s", x));
  ASSERT_TRUE(registry.open("pid 2", "s", y));

  EXPECT_FALSE(registry.cancel("pid 3", "s"));
  EXPECT_FALSE(registry.cancel("pid 1", "other"));
  EXPECT_FALSE(x.cancelled());
  EXPECT_FALSE(y.cancelled());

  EXPECT_TRUE(registry.cancel("pid 1", "s"));
  EXPECT_TRUE(x.cancelled());
  EXPECT_FALSE(y.cancelled());
  EXPECT_TRUE(registry.cancel("pid 1", "s")); // its abort is owed already

  // Only the token that holds the entry closes it.
  EXPECT_FALSE(registry.close("pid 1", "s", y));
  EXPECT_TRUE(registry.holds("pid 1", "s"));
  EXPECT_TRUE(registry.close("pid 1", "s", x));  // owes the abort
  EXPECT_FALSE(registry.close("pid 2", "s", y)); // no cancel reached it
  EXPECT_EQ(registry.size(), 0u);
  // Closed, a stream takes no cancel: the command sends its own abort.
  EXPECT_FALSE(registry.cancel("pid 2", "s"));
}

// A cancel's wakers run outside the registry's lock: a waker that ends the
// stream (closes its entry, as a dropped queued call does) does not wait
// on the registry.
TEST(StreamRegistry, AWakerThatClosesTheEntryEnds) {
  StreamRegistry registry;
  const CancelToken token = CancelToken::make();
  ASSERT_TRUE(registry.queue("pid 1", "s", token));
  bool closed_owing = false;
  auto waker = token.on_cancel(
      [&] { closed_owing = registry.close("pid 1", "s", token); });
  EXPECT_TRUE(registry.cancel("pid 1", "s"));
  EXPECT_TRUE(closed_owing);
  EXPECT_EQ(registry.size(), 0u);
}

// A queued call that is gone without starting (no thread could be had for
// it) takes its entry with it; a started stream's entry stays until it
// closes.
TEST(StreamRegistry, AnUnstartedCallTakesItsEntryWithIt) {
  struct Case {
    const char *what;
    bool started;
    bool stays;
  };
  const Case cases[] = {{"never started", false, false},
                        {"started", true, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    StreamRegistry registry;
    const CancelToken token = CancelToken::make();
    ASSERT_TRUE(registry.queue("pid 1", "s", token));
    if (c.started) {
      ASSERT_TRUE(registry.open("pid 1", "s", token));
    }
    registry.forget_unstarted("pid 1", "s", CancelToken::make()); // not its
    EXPECT_TRUE(registry.holds("pid 1", "s"));
    registry.forget_unstarted("pid 1", "s", token);
    EXPECT_EQ(registry.holds("pid 1", "s"), c.stays);
  }
}

} // namespace
