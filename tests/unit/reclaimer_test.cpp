// The reclaimer: what it is handed is freed on its own thread, in order,
// and nothing is left or waited for at its end; the owner of a call's value
// hands a large one to it, wherever the owner ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/sync.hpp"
#include "util/reclaimer.hpp"

namespace {

using util::Json;

// Records, when it ends (after its value is freed), its number and thread.
struct Freed {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::atomic<int> alive{0};
};

class Watch final : public util::FreeWatch {
public:
  Watch(Freed &freed, int number) : freed_(freed), number_(number) {
    freed_.alive.fetch_add(1);
  }
  ~Watch() override {
    std::lock_guard<std::mutex> lock(freed_.mutex);
    freed_.order.push_back(number_);
    freed_.threads.push_back(std::this_thread::get_id());
    freed_.alive.fetch_sub(1);
  }

private:
  Freed &freed_;
  int number_;
};

// An array of `n` small numbers.
Json numbers(std::size_t n) { return Json(std::vector<int>(n, 7)); }

TEST(Reclaimer, FreesWhatItIsHandedOnItsOwnThreadInOrder) {
  Freed freed;
  constexpr int kValues = 50;
  {
    util::Reclaimer reclaimer;
    for (int i = 0; i < kValues; ++i) {
      reclaimer.hand(numbers(10'000 + static_cast<std::size_t>(i)),
                     std::make_unique<Watch>(freed, i));
    }
    ASSERT_TRUE(testing_support::poll_until(
        [&] { return reclaimer.freed() == kValues; }));
  }
  std::vector<int> expected;
  for (int i = 0; i < kValues; ++i) {
    expected.push_back(i);
  }
  EXPECT_EQ(freed.order, expected);
  ASSERT_EQ(freed.threads.size(), static_cast<std::size_t>(kValues));
  for (const auto &id : freed.threads) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, freed.threads.front());
  }
}

// A value of another type (here, what holds a watch) is destroyed on the
// reclaimer's thread too, in its turn among the values.
TEST(Reclaimer, AValueOfAnotherTypeIsDestroyedInItsTurnOnItsThread) {
  Freed freed;
  {
    util::Reclaimer reclaimer;
    reclaimer.hand(numbers(10'000), std::make_unique<Watch>(freed, 0));
    std::vector<std::unique_ptr<Watch>> other;
    other.push_back(std::make_unique<Watch>(freed, 1));
    reclaimer.hand_other(std::move(other));
    reclaimer.hand(numbers(10'000), std::make_unique<Watch>(freed, 2));
    ASSERT_TRUE(
        testing_support::poll_until([&] { return reclaimer.freed() == 3; }));
  }
  EXPECT_EQ(freed.order, (std::vector<int>{0, 1, 2}));
  ASSERT_EQ(freed.threads.size(), 3u);
  for (const auto &id : freed.threads) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, freed.threads.front());
  }
}

// Its end frees everything still queued, on its thread, and returns.
TEST(Reclaimer, AtItsEndEverythingQueuedIsFreedAndNothingWaits) {
  Freed freed;
  constexpr int kValues = 200;
  auto ended = std::async(std::launch::async, [&] {
    util::Reclaimer reclaimer;
    for (int i = 0; i < kValues; ++i) {
      reclaimer.hand(numbers(100'000), std::make_unique<Watch>(freed, i));
    }
    reclaimer.trim_soon();
  });
  ASSERT_EQ(ended.wait_for(std::chrono::minutes(1)), std::future_status::ready)
      << "the reclaimer's end waits";
  EXPECT_EQ(freed.alive.load(), 0);
  EXPECT_EQ(freed.order.size(), static_cast<std::size_t>(kValues));
}

// The ways an owner lets go of its value: its end, a new value assigned
// over it, another owner moved over it.
enum class End { Destroyed, Assigned, MovedOver };

void let_go(End end, util::OwnedJson owner) {
  switch (end) {
  case End::Destroyed:
    break;
  case End::Assigned:
    owner = Json::object();
    break;
  case End::MovedOver:
    owner = util::OwnedJson(Json(nullptr));
    break;
  }
}

// The owner of a call's value, ended on a thread that others wait for:
// a large value goes to the reclaimer (its watch ends there, after it), a
// small one is freed where the owner ends. Whichever way the owner lets go
// (its end, a new value, another owner moved into it).
TEST(OwnedJson, HandsALargeValueToTheReclaimerWhereverItEnds) {
  struct Case {
    const char *name;
    Json value;
    End end;
    bool reclaimed;
  };
  const std::string long_text(100'000, 'x');
  Json nested = Json::object();
  for (int i = 0; i < 2000; ++i) {
    nested["key" + std::to_string(i)] = Json{{"a", i}};
  }
  const Case cases[] = {
      {"small object", Json{{"a", 1}, {"b", "text"}}, End::Destroyed, false},
      {"null", Json(), End::Destroyed, false},
      {"many numbers", numbers(1'000'000), End::Destroyed, true},
      {"a long text", Json(long_text), End::Destroyed, true},
      {"many small members", nested, End::Destroyed, true},
      {"many numbers, replaced", numbers(1'000'000), End::Assigned, true},
      {"many numbers, moved over", numbers(1'000'000), End::MovedOver, true},
      {"small, replaced", Json::array({1, 2}), End::Assigned, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Freed freed;
    std::thread::id ended_on;
    std::thread waited_for([&] {
      util::set_thread_role(util::ThreadRole::Main);
      ended_on = std::this_thread::get_id();
      util::OwnedJson owner(c.value);
      owner.watch(std::make_unique<Watch>(freed, 1));
      let_go(c.end, std::move(owner));
    });
    waited_for.join();
    ASSERT_TRUE(testing_support::poll_until([&] {
      std::lock_guard<std::mutex> lock(freed.mutex);
      return freed.threads.size() == 1;
    }));
    EXPECT_EQ(freed.threads.front() != ended_on, c.reclaimed);
  }
}

// What a text builds and then lets go while it is parsed (the value before
// a member named again, what was built of a text that fails) goes as an
// owner's value does: a large one to the reclaimer, never freed on the
// thread that parses, which others wait for.
TEST(OwnedJson, WhatAParseLetsGoGoesAsAnOwnersValueDoes) {
  std::string many = "[";
  for (int i = 0; i < 100'000; ++i) {
    many += i == 0 ? "7" : ",7";
  }
  many += "]";
  struct Case {
    const char *name;
    std::string text;
    bool parsed;
    std::uint64_t reclaimed;
  };
  const Case cases[] = {
      {"a large member named again", R"({"a":)" + many + R"(,"a":1})", true, 1},
      {"a large value, then the text fails", R"({"a":)" + many + R"(,"b":})",
       false, 1},
      {"a large value, then the text ends", R"({"a":)" + many, false, 1},
      {"a small member named again", R"({"a":[1,2],"a":1})", true, 0},
      {"a small value, then the text fails", R"({"a":[1,2],)", false, 0},
  };
  auto &reclaimer = util::Reclaimer::process();
  // Until what the reclaimer was given before is freed (in order).
  auto drained = [&] {
    Freed freed;
    reclaimer.hand(numbers(10'000), std::make_unique<Watch>(freed, 0));
    return testing_support::poll_until([&] {
      std::lock_guard<std::mutex> lock(freed.mutex);
      return freed.order.size() == 1;
    });
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(drained());
    const auto before = reclaimer.freed();
    std::thread parser([&] {
      util::set_thread_role(util::ThreadRole::Lane);
      const auto value = util::parse_json(c.text);
      EXPECT_EQ(value.ok(), c.parsed);
    });
    parser.join();
    ASSERT_TRUE(drained());
    // drained()'s own value counts too.
    EXPECT_EQ(reclaimer.freed(), before + c.reclaimed + 1);
  }
}

#ifndef NDEBUG
// A debug build stops when a large value would be freed on a thread that
// others wait for; elsewhere it is freed.
TEST(OwnedJsonDeathTest, ALargeFreeOnAThreadOthersWaitForStopsADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const util::ThreadRole waited[] = {util::ThreadRole::Main,
                                     util::ThreadRole::DriverIo,
                                     util::ThreadRole::Lane};
  for (const auto role : waited) {
    EXPECT_DEATH(
        {
          util::set_thread_role(role);
          util::free_json(numbers(100'000));
        },
        "belongs to the reclaimer");
  }
  util::set_thread_role(util::ThreadRole::Other);
  util::free_json(numbers(100'000));
  util::set_thread_role(util::ThreadRole::Main);
  util::free_json(numbers(10));
  util::set_thread_role(util::ThreadRole::Other);
}

// An owner whose large value cannot go to the reclaimer frees it through
// the same check, whichever way it lets go: its end, a value assigned over
// it, another owner moved over it.
TEST(OwnedJsonDeathTest, AnOwnerFreeingALargeValueHereStopsADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char *name;
    End end;
    util::ThreadRole role;
  };
  const Case cases[] = {
      {"destroyed on the main thread", End::Destroyed, util::ThreadRole::Main},
      {"assigned over on the I/O thread", End::Assigned,
       util::ThreadRole::DriverIo},
      {"moved over on a lane", End::MovedOver, util::ThreadRole::Lane},
  };
  auto &reclaimer = util::Reclaimer::process();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          reclaimer.decline_for_testing(true);
          util::set_thread_role(c.role);
          let_go(c.end, util::OwnedJson(numbers(100'000)));
        },
        "belongs to the reclaimer");
    // Freed here too, but on a thread nobody waits for; a small value
    // anywhere.
    reclaimer.decline_for_testing(true);
    util::set_thread_role(util::ThreadRole::Other);
    let_go(c.end, util::OwnedJson(numbers(100'000)));
    util::set_thread_role(c.role);
    let_go(c.end, util::OwnedJson(numbers(10)));
    util::set_thread_role(util::ThreadRole::Other);
    reclaimer.decline_for_testing(false);
  }
}
#endif

} // namespace
