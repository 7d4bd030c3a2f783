// util::CancelToken: wakers that hold wakers of their own token, cancels
// that come from two threads at once, and wakers that cancel each other's
// tokens.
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

#include "support/sanitizer.hpp"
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

// Wakers that cancel each other's tokens, cancelled on two threads at
// once: a child's waker that cancels its parent while the parent is
// cancelled, and two tokens whose wakers cancel each other. Each round
// meets both wakers in the middle (a short bounded wait for the other
// thread) so that each thread is inside a waker when it cancels the
// token the other is waking; no round deadlocks, each top-level cancel()
// returns after its own token's wakers ran, and every waker runs once.
TEST(CancelToken, WakersThatCancelEachOthersTokensNeverDeadlock) {
  enum class Shape { ChildCancelsParent, EachCancelsTheOther };
  struct Case {
    const char *name;
    Shape shape;
  };
  const Case cases[] = {
      {"a child's waker cancels its parent", Shape::ChildCancelsParent},
      {"two tokens' wakers cancel each other", Shape::EachCancelsTheOther},
  };
#ifdef QUORRIN_UNDER_ASAN
  constexpr int kRounds = 300;
#else
  constexpr int kRounds = 1000;
#endif

  // Both sides arrive before either goes on, unless the other one is
  // late (then the round runs without the race, which is fine too).
  struct Meet {
    std::atomic<int> arrived{0};
    void arrive() {
      arrived.fetch_add(1);
      const auto limit =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
      while (arrived.load() < 2 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
      }
    }
  };
  // One round: token [i] is cancelled on thread i, ran[i] counts its own
  // waker's runs, and seen[i] is what thread i saw of it once its cancel()
  // returned.
  struct Round {
    CancelToken tokens[2];
    std::atomic<int> ran[2] = {0, 0};
    int seen[2] = {-1, -1};
    Meet meet;
    std::vector<CancelToken::Waker> holders;
  };

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto failures = std::make_shared<std::vector<std::string>>();
    auto rounds_done = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    // A deadlocked round is left behind (detached, holding what it uses).
    std::thread([shape = c.shape, failures, rounds_done, done] {
      for (int round = 0; round < kRounds; ++round) {
        auto r = std::make_shared<Round>();
        Round *rp = r.get();
        switch (shape) {
        case Shape::ChildCancelsParent: {
          const CancelToken parent = CancelToken::make();
          // Registered before the child's link, so it runs first.
          r->holders.push_back(parent.on_cancel([rp] {
            rp->meet.arrive();
            rp->ran[0].fetch_add(1);
          }));
          const CancelToken child = CancelToken::linked({parent});
          r->holders.push_back(child.on_cancel([rp, parent] {
            rp->meet.arrive();
            parent.cancel();
            rp->ran[1].fetch_add(1);
          }));
          r->tokens[0] = parent;
          r->tokens[1] = child;
          break;
        }
        case Shape::EachCancelsTheOther: {
          const CancelToken one = CancelToken::make();
          const CancelToken other = CancelToken::make();
          r->holders.push_back(one.on_cancel([rp, other] {
            rp->meet.arrive();
            other.cancel();
            rp->ran[0].fetch_add(1);
          }));
          r->holders.push_back(other.on_cancel([rp, one] {
            rp->meet.arrive();
            one.cancel();
            rp->ran[1].fetch_add(1);
          }));
          r->tokens[0] = one;
          r->tokens[1] = other;
          break;
        }
        }
        Gate go;
        std::thread threads[2];
        for (int i = 0; i < 2; ++i) {
          threads[i] = std::thread([&go, rp, i] {
            go.wait();
            rp->tokens[i].cancel();
            rp->seen[i] = rp->ran[i].load();
          });
        }
        go.open();
        for (auto &t : threads) {
          t.join();
        }
        for (int i = 0; i < 2; ++i) {
          if (rp->seen[i] != 1 || rp->ran[i].load() != 1 ||
              !rp->tokens[i].cancelled()) {
            failures->push_back(
                "round " + std::to_string(round) + ", token " +
                std::to_string(i) + ": its cancel() returned after " +
                std::to_string(rp->seen[i]) + " runs of its waker, " +
                std::to_string(rp->ran[i].load()) + " in all");
          }
        }
        rounds_done->fetch_add(1);
      }
      done->set_value();
    }).detach();
    // The watchdog: a round that has not ended within a minute is a
    // deadlock (rounds take milliseconds, however slow the machine).
    int seen_done = -1;
    while (ended.wait_for(std::chrono::minutes(1)) !=
           std::future_status::ready) {
      const int now_done = rounds_done->load();
      ASSERT_NE(now_done, seen_done)
          << "two cancels deadlocked in round " << now_done;
      seen_done = now_done;
    }
    EXPECT_EQ(*failures, std::vector<std::string>{});
  }
}

} // namespace
