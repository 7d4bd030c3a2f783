// The parts of a page's long call: the joined text never holds more than
// what it took of the budget, while its parts arrive and once joined, and
// gives it all back; a call that does not fit, or whose parts do not match
// their size, is refused in words with nothing kept.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

#include "shell/page_call_parts.hpp"
#include "util/json_budget.hpp"

namespace {

using shell::CallPart;
using shell::CallParts;

CallPart part(std::string_view id, std::size_t size, std::string_view text,
              bool last) {
  CallPart p;
  p.last = last;
  p.key = "k";
  p.id = id;
  p.size = size;
  p.text = text;
  return p;
}

TEST(CallParts, TheBudgetHoldsWhatTheJoinedTextHoldsWhileItsPartsArrive) {
  struct Row {
    std::size_t size;
    std::size_t part_bytes;
  };
  const Row rows[] = {
      {1, 1},                       // one part, a short text
      {20, 7},                      // a short text's room rounded up
      {100'000, 4096},              // many parts, the last a short one
      {std::size_t{1} << 20, 1000}, // a thousand parts and more
      {(std::size_t{3} << 20) + 5, std::size_t{1} << 20},
      {std::size_t{2} << 20, std::size_t{1} << 20}, // parts of one size
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message()
                 << row.size << " bytes in parts of " << row.part_bytes);
    util::JsonBudget budget(std::size_t{64} << 20);
    CallParts parts(budget);
    std::string text(row.size, 'x');
    for (std::size_t i = 0; i < text.size(); ++i) {
      text[i] = static_cast<char>('a' + i % 26);
    }
    std::optional<CallParts::Joined> joined;
    for (std::size_t at = 0; at < text.size(); at += row.part_bytes) {
      const std::string_view piece =
          std::string_view(text).substr(at, row.part_bytes);
      const bool last = at + row.part_bytes >= text.size();
      auto added = parts.add(part("1", row.size, piece, last));
      ASSERT_TRUE(added) << added.error();
      ASSERT_EQ(added->has_value(), last);
      if (last) {
        joined = std::move(**added);
      } else {
        ASSERT_GE(budget.held(), parts.held_bytes());
        // Room for the whole text, taken with its first part.
        ASSERT_GT(parts.held_bytes(), row.size);
      }
    }
    ASSERT_TRUE(joined);
    EXPECT_EQ(parts.held_bytes(), 0u);
    EXPECT_EQ(joined->text, text);
    ASSERT_NE(joined->charge, nullptr);
    EXPECT_GT(joined->charge->bytes(), joined->text.capacity());
    EXPECT_EQ(budget.held(), joined->charge->bytes());
    joined.reset();
    EXPECT_EQ(budget.held(), 0u);
  }
}

TEST(CallParts, ACallThatDoesNotFitOrMatchItsSizeIsRefusedWithNothingKept) {
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  struct Row {
    const char *name;
    std::size_t held_by_others;
    std::size_t size;       // said by every part
    std::size_t first;      // bytes of the first part
    std::size_t second;     // of the second, refused (0: the first is)
    std::size_t size_later; // said by the second part
    const char *error;
  };
  const std::string too_large =
      shell::invoke_too_large(std::size_t{2} << 20, util::JsonBudget(kBudget));
  const Row rows[] = {
      {"past the budget", 0, std::size_t{2} << 20, 10, 0, 0, too_large.c_str()},
      {"past what others left", kBudget - 1000, 2000, 10, 0, 0,
       "invoke too large: its text of 1 MiB is more than is left of the 1 "
       "MiB kept for values read from outside"},
      {"its parts longer than said", 0, 100, 60, 41, 100, "not an invoke"},
      {"its size said otherwise later", 0, 100, 60, 10, 200, "not an invoke"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    util::JsonBudget budget(kBudget);
    budget.add(row.held_by_others);
    CallParts parts(budget);
    const std::string text(row.first + row.second, 'x');
    auto first = parts.add(part(
        "7", row.size, std::string_view(text).substr(0, row.first), false));
    if (row.second != 0) {
      ASSERT_TRUE(first) << first.error();
      first = parts.add(part("7", row.size_later,
                             std::string_view(text).substr(row.first), true));
    }
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), row.error);
    EXPECT_EQ(parts.held_bytes(), 0u);
    EXPECT_EQ(budget.held(), row.held_by_others);
    // The id is free again: a call that fits goes in under it.
    budget.give_back(row.held_by_others);
    auto again = parts.add(part("7", 3, "abc", true));
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(*again);
    EXPECT_EQ((*again)->text, "abc");
  }
}

TEST(CallParts, CallsLeftUnfinishedGiveTheirRoomBackWhenDropped) {
  util::JsonBudget budget(std::size_t{8} << 20);
  CallParts parts(budget);
  const std::string piece(1000, 'y');
  ASSERT_TRUE(parts.add(part("1", 5000, piece, false)));
  ASSERT_TRUE(parts.add(part("2", std::size_t{1} << 20, piece, false)));
  EXPECT_GE(budget.held(), parts.held_bytes());
  EXPECT_GT(parts.held_bytes(), (std::size_t{1} << 20) + 5000);
  parts.clear();
  EXPECT_EQ(parts.held_bytes(), 0u);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(CallParts, APartIsReadFromItsMessage) {
  struct Row {
    std::string message;
    std::optional<CallPart> part; // nothing: refused with `error`
    const char *error;
  };
  const Row rows[] = {
      {std::string("\x01key\x01"
                   "12\x01"
                   "5\x01{\"a\""),
       part("12", 5, "{\"a\"", false), ""},
      {std::string("\x02key\x01"
                   "12\x01"
                   "5\x01:1}"),
       part("12", 5, ":1}", true), ""},
      // The text may hold the separator itself.
      {std::string("\x02key\x01"
                   "1\x01"
                   "3\x01\x01\x01\x01"),
       part("1", 3, "\x01\x01\x01", true), ""},
      {"\x01key", std::nullopt, "invalid invoke key"},
      {"\x01key\x01"
       "12",
       std::nullopt, "invalid invoke key"},
      {"\x01key\x01"
       "12\x01"
       "5",
       std::nullopt, "not an invoke"},
      {"\x01key\x01"
       "12\x01\x01text",
       std::nullopt, "not an invoke"},
      {"\x01key\x01"
       "12\x01"
       "5x\x01text",
       std::nullopt, "not an invoke"},
      {"\x01key\x01"
       "12\x01-5\x01text",
       std::nullopt, "not an invoke"},
      {"\x01key\x01"
       "12\x01"
       "99999999999999999999999\x01text",
       std::nullopt, "not an invoke"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.message));
    ASSERT_TRUE(shell::is_call_part(row.message));
    const auto read = shell::read_call_part(row.message);
    if (!row.part) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), row.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->last, row.part->last);
    EXPECT_EQ(read->key, "key");
    EXPECT_EQ(read->id, row.part->id);
    EXPECT_EQ(read->size, row.part->size);
    EXPECT_EQ(read->text, row.part->text);
  }
  EXPECT_FALSE(shell::is_call_part("{\"key\":\"k\"}"));
  EXPECT_FALSE(shell::is_call_part(""));
}

} // namespace
