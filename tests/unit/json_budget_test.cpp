// The one way in: a text is counted and its count taken of the budget
// before its value is built; the value comes back owned with its charge,
// which ends once the value is freed, wherever that is.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/sync.hpp"
#include "util/json_budget.hpp"

namespace {

using util::JsonBudget;
using util::JsonBuild;

std::string numbers_text(std::size_t n) {
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) {
    text += i ? ",7" : "7";
  }
  return text + "]";
}

TEST(JsonBudget, ATextIsBuiltOnlyWhenItsCountFitsAndTheChargeEndsWithItsValue) {
  struct Case {
    const char *name;
    std::string text;
    std::size_t budget;
    std::size_t held_before; // taken by others already
    JsonBuild::Failure failure;
  };
  const std::string large = numbers_text(200'000); // past the reclaimer's size
  const std::vector<Case> cases = {
      {"small object", R"({"id":1,"cmd":"x"})", 1 << 20, 0,
       JsonBuild::Failure::None},
      {"large array, room left", large, 64 << 20, 0, JsonBuild::Failure::None},
      {"large array, budget too small", large, 1 << 20, 0,
       JsonBuild::Failure::TooLarge},
      {"large array, room taken by others", large, 64 << 20, 63 << 20,
       JsonBuild::Failure::TooLarge},
      {"invalid text", R"({"id":1,)", 1 << 20, 0, JsonBuild::Failure::Invalid},
      {"unfinished large array", large.substr(0, large.size() - 1), 64 << 20, 0,
       JsonBuild::Failure::Invalid},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    JsonBudget budget(c.budget);
    budget.add(c.held_before);
    {
      JsonBuild built = util::build_json(c.text, budget);
      EXPECT_EQ(built.failure, c.failure) << built.error;
      if (built.ok()) {
        // What the value holds stays charged while it is owned.
        EXPECT_EQ(budget.held(), c.held_before + built.counted.held_bytes);
        EXPECT_GE(built.counted.held_bytes,
                  util::held_bytes(*built.value, SIZE_MAX));
      } else {
        EXPECT_FALSE(built.error.empty());
        EXPECT_TRUE(built.value->is_null());
      }
    }
    // Small values end here; large ones once the reclaimer freed them.
    ASSERT_TRUE(testing_support::poll_until([&] {
      return budget.held() == c.held_before;
    })) << budget.held();
  }
}

TEST(JsonBudget, ARefusalSaysHowMuchInWords) {
  JsonBudget budget(1 << 20);
  const JsonBuild built = util::build_json(numbers_text(200'000), budget);
  ASSERT_EQ(built.failure, JsonBuild::Failure::TooLarge);
  EXPECT_NE(built.error.find("MiB"), std::string::npos) << built.error;
  EXPECT_EQ(budget.held(), 0u);
}

// Takers at once never hold more than the budget together.
RC_GTEST_PROP(JsonBudget, TakersAtOnceNeverPassTheBudget, ()) {
  const auto size = *rc::gen::inRange<std::size_t>(1, 1 << 20);
  const auto takes = *rc::gen::container<std::vector<std::size_t>>(
      *rc::gen::inRange<std::size_t>(1, 16),
      rc::gen::inRange<std::size_t>(0, 1 << 18));
  JsonBudget budget(size);
  std::vector<std::thread> threads;
  std::atomic<std::size_t> taken{0};
  for (const std::size_t bytes : takes) {
    threads.emplace_back([&, bytes] {
      if (budget.take(bytes)) {
        taken.fetch_add(bytes);
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  RC_ASSERT(budget.held() == taken.load());
  RC_ASSERT(budget.held() <= size);
}

TEST(JsonCharge, SettleOnlyLowersAndGivesBackOnce) {
  JsonBudget budget(1000);
  ASSERT_TRUE(budget.take(600));
  {
    util::JsonCharge charge(budget, 600);
    charge.settle(800); // never raised
    EXPECT_EQ(charge.bytes(), 600u);
    charge.settle(200);
    EXPECT_EQ(budget.held(), 200u);
    charge.settle(300);
    EXPECT_EQ(budget.held(), 200u);
  }
  EXPECT_EQ(budget.held(), 0u);
}

} // namespace
