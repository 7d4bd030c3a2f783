// util::CancelToken: wakers that hold wakers of their own token, and
// cancels that come from two threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/sync.hpp"
#include "util/cancel.hpp"

namespace {

using testing_support::Gate;
using util::CancelToken;

// Runs `work` on a thread of its own and waits for it a generous while: a
// deadlocked thread is left behind (detached, holding what it uses) and
// the case fails instead of hanging.
bool ends(std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread([done, work = std::move(work)] {
    work();
    done->set_value();
  }).detach();
  return ended.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
}

// A waker whose function owns the holder of another waker of the same
// token (an object that holds its waker while the waker holds the object):
// cancelling the token, or dropping the owning holder, ends, whichever of
// the two was registered first.
TEST(CancelToken, AWakerThatOwnsAWakerOfItsOwnTokenNeverDeadlocks) {
  enum class End { Cancel, DropHolder };
  struct Case {
    const char *name;
    End end;
    bool owned_first; // the owned waker was registered before its owner
  };
  const Case cases[] = {
      {"cancel, the owner registered first", End::Cancel, false},
      {"cancel, the owned one registered first", End::Cancel, true},
      {"drop, the owner registered first", End::DropHolder, false},
      {"drop, the owned one registered first", End::DropHolder, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const CancelToken token = CancelToken::make();
    auto owned_ran = std::make_shared<std::atomic<int>>(0);
    auto owner_ran = std::make_shared<std::atomic<int>>(0);
    // The owned holder sits in a slot that, once filled, only the owner's
    // function holds.
    auto slot = std::make_shared<CancelToken::Waker>();
    const auto register_owned = [&] {
      *slot = token.on_cancel([owned_ran] { owned_ran->fetch_add(1); });
    };
    if (c.owned_first) {
      register_owned();
    }
    CancelToken::Waker owner =
        token.on_cancel([owner_ran, slot] { owner_ran->fetch_add(1); });
    if (!c.owned_first) {
      register_owned();
    }
    slot.reset();

    switch (c.end) {
    case End::Cancel:
      ASSERT_TRUE(ends([token] { token.cancel(); }));
      EXPECT_EQ(owner_ran->load(), 1);
      // Registered first, the owned waker ran before its holder went; else
      // it went with the owner, before it could run.
      EXPECT_EQ(owned_ran->load(), c.owned_first ? 1 : 0);
      break;
    case End::DropHolder: {
      auto held = std::make_shared<CancelToken::Waker>(std::move(owner));
      ASSERT_TRUE(ends([held] { held->reset(); }));
      ASSERT_TRUE(ends([token] { token.cancel(); }));
      EXPECT_EQ(owner_ran->load(), 0);
      EXPECT_EQ(owned_ran->load(), 0);
      break;
    }
    }
    // Registration and cancelling still work on the token.
    std::atomic<bool> late{false};
    CancelToken::Waker after = token.on_cancel([&] { late = true; });
    EXPECT_TRUE(late.load());
  }
}

// Two threads cancel one token: the second cancel() returns only after
// the wakers that the first one runs have returned; a waker that cancels
// its own token again does not wait for itself.
TEST(CancelToken, ASecondCancelReturnsAfterTheWakersRan) {
  const CancelToken token = CancelToken::make();
  std::mutex mutex;
  std::vector<std::string> order;
  const auto note = [&](std::string what) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(std::move(what));
  };
  Gate waking;
  Gate release;
  struct Open {
    Gate &gate;
    ~Open() { gate.open(); }
  } open_at_end{release};
  CancelToken::Waker first = token.on_cancel([&] {
    waking.open();
    release.wait();
    note("first waker returns");
  });
  CancelToken::Waker second = token.on_cancel([&] {
    token.cancel(); // its own token: returns at once
    note("second waker returns");
  });

  std::thread one([&] { token.cancel(); });
  waking.wait();
  Gate calling;
  std::thread two([&] {
    calling.open();
    token.cancel();
    note("second cancel returns");
  });
  calling.wait();
  // A second cancel that returned early would show here, before the
  // wakers are let go (a poll that only gives it the time to do so).
  (void)testing_support::holds_within(std::chrono::milliseconds(200), [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !order.empty();
  });
  release.open();
  one.join();
  two.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first waker returns",
                                             "second waker returns",
                                             "second cancel returns"}));
}

} // namespace
