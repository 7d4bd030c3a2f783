// The one way in: a text is counted and its count taken of the budget
// before its value is built; the value comes back owned with its charge,
// which ends once the value is freed, wherever that is.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/sync.hpp"
#include "util/json_budget.hpp"
#include "util/text.hpp"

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

// A value written out as text through a budget: the text is byte for byte
// what dump_json writes, and what it holds of the budget is the room the
// text takes (a string's capacity, a chunked text's chunks), counted before
// the room is taken; a budget without that room stops the writing in words
// and never holds more than its size. The hold goes with the text, moved
// or not, and ends when the text goes.
TEST(HeldWriting, TheTextIsWhatDumpWritesAndItsRoomIsHeld) {
  util::Json doubles = util::Json::array();
  for (int i = 0; i < 50'000; ++i) {
    doubles.push_back(1e14); // written as 100000000000000.0
  }
  const struct {
    const char *name;
    util::Json value;
  } values[] = {
      {"small object", util::Json{{"b", {1, 2.5, nullptr}}, {"a", "x"}}},
      {"long numbers", doubles},
      {"escapes", util::Json(std::string(100'000, '\x01') + "\"\\\n")},
  };
  constexpr std::size_t kThen = 40;
  for (const auto &v : values) {
    SCOPED_TRACE(v.name);
    const std::string expected = util::dump_json(v.value);
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(chunked ? "chunked text" : "string");
      for (const std::size_t size :
           {std::size_t{64} << 20, expected.size() / 2}) {
        JsonBudget budget(size);
        auto held = std::make_unique<util::HeldBytes>(budget);
        std::string text;
        util::JsonText chunks;
        const util::Status written =
            chunked ? util::append_json_held(chunks, v.value, *held,
                                             "it would hold", kThen)
                    : util::append_json_held(text, v.value, *held,
                                             "it would hold", kThen);
        EXPECT_LE(budget.held(), size);
        if (!written) {
          EXPECT_LT(size, expected.size());
          EXPECT_EQ(written.error().rfind("it would hold ", 0), 0u)
              << written.error();
          EXPECT_NE(written.error().find(util::size_words(size)),
                    std::string::npos)
              << written.error();
          continue;
        }
        EXPECT_GE(size, expected.size());
        EXPECT_EQ(chunked ? chunks.str() : text, expected);
        EXPECT_EQ(held->bytes(),
                  chunked ? util::JsonText::room_for(expected.size() + kThen)
                          : text.capacity());
        EXPECT_EQ(budget.held(), held->bytes());
        if (chunked) {
          const std::size_t room = held->bytes();
          chunks.keep_held(std::move(held));
          util::JsonText moved = std::move(chunks);
          chunks = util::JsonText();
          EXPECT_EQ(budget.held(), room);
          moved = util::JsonText();
        } else {
          held.reset();
        }
        EXPECT_EQ(budget.held(), 0u);
      }
    }
  }
}

// What a string is written as is never more than its count says: exactly
// that for valid UTF-8 (so that room taken for it beforehand is right).
RC_GTEST_PROP(HeldWriting, AStringsCountBoundsWhatIsWritten, ()) {
  const auto text = *rc::gen::oneOf(
      rc::gen::arbitrary<std::string>(),
      rc::gen::map(rc::gen::arbitrary<std::string>(), [](std::string s) {
        return util::dump_json(util::Json(s)); // valid UTF-8 with quotes
      }));
  std::string written;
  util::append_json_string(written, text);
  if (util::is_valid_utf8(text)) {
    RC_ASSERT(util::json_string_bytes(text) == written.size());
  } else {
    RC_ASSERT(util::json_string_bytes(text) >= written.size());
  }
}

} // namespace
