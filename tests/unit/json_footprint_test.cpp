// The charge of a JSON text (measure_json) against what the allocator holds
// while parse_json builds its value and while free_in_place frees it.
#include <gtest/gtest.h>

#include <chrono>

#include <rapidcheck/gtest.h>
#include <thread>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "support/sanitizer.hpp"
#include "util/json.hpp"
#include "util/json_footprint.hpp"
#include "util/reclaimer.hpp"

namespace {

using util::Json;

// While set, every allocation of the test binary samples the allocator's
// bytes in use: the moment a container has its new block and still holds
// the one it outgrew is the peak of its growth.
std::atomic<bool> g_watching{false};
std::size_t g_peak = 0;

std::size_t in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

void sample() { g_peak = std::max(g_peak, in_use()); }

// Until the reclaimer has nothing queued and has freed nothing for a while.
void reclaimer_idle() {
  auto &reclaimer = util::Reclaimer::process();
  std::uint64_t freed = reclaimer.freed();
  for (int quiet = 0; quiet < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::uint64_t now = reclaimer.freed();
    quiet = reclaimer.queued() == 0 && now == freed ? quiet + 1 : 0;
    freed = now;
  }
}

} // namespace

#if !defined(QUORRIN_UNDER_ASAN)
// Under the address sanitizer its own allocator serves the blocks and
// mallinfo2 says nothing of them: the heap is measured without it only.
void *operator new(std::size_t n) {
  void *p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  if (g_watching.load(std::memory_order_relaxed)) {
    sample();
  }
  return p;
}
// The library's operator delete frees with free(), as these blocks need.
#endif

namespace {

// Builds the value of `text` as the driver does and frees it, measuring
// the heap against its charge: while the text is counted (reader_bytes),
// at the build, once built and at the free; the value is checked against
// the library's own reader. A text that is no JSON (cut short, containers
// left open) fails in the count's words, and holds no more than its count
// until the reader stops. What failed, or nothing. Under the address
// sanitizer only the value and the words are checked.
std::string check_charge(const std::string &text) {
  const std::size_t reading = util::reader_bytes(text);
  std::size_t start = in_use();
  g_peak = start;
  g_watching.store(true);
  const util::JsonFootprint counted = util::measure_json(text, SIZE_MAX);
  sample();
  g_watching.store(false);
  const std::size_t count = g_peak - std::min(g_peak, start);
  if (counted.past_limit || counted.held_bytes > counted.build_bytes) {
    return "the count stopped, or holds more built than while built";
  }
  std::optional<Json> expected;
  if (counted.error.empty()) {
    expected = Json::parse(text);
  }
  start = in_use();
  g_peak = start;
  g_watching.store(true);
  auto parsed = util::parse_json(text, counted.array_sizes);
  sample();
  g_watching.store(false);
  [[maybe_unused]] const std::size_t build = g_peak - std::min(g_peak, start);
  const std::size_t built = in_use() - std::min(in_use(), start);
#if !defined(QUORRIN_UNDER_ASAN)
  if (count > reading || build > counted.build_bytes) {
    return "held " + std::to_string(count) + " while counted (charged " +
           std::to_string(reading) + "), " + std::to_string(build) +
           " while built (charged " + std::to_string(counted.build_bytes) + ")";
  }
#else
  (void)count;
  (void)reading;
#endif
  if (!expected) {
    if (parsed) {
      return "read a text the count found broken: " + counted.error;
    }
    if (parsed.error() != counted.error) {
      return "the count says `" + counted.error + "`, the reader `" +
             parsed.error() + "`";
    }
    return "";
  }
  if (!parsed) {
    return "not read: " + parsed.error();
  }
  if (*parsed != *expected) {
    return "read otherwise than the library reads it";
  }
  g_peak = in_use();
  g_watching.store(true);
  util::free_in_place(*parsed);
  sample();
  g_watching.store(false);
  const std::size_t freed = g_peak - std::min(g_peak, start);
  if (!parsed->is_null()) {
    return "not null once freed";
  }
#if !defined(QUORRIN_UNDER_ASAN)
  if (built > counted.held_bytes || freed > counted.held_bytes) {
    return std::to_string(built) + " built and " + std::to_string(freed) +
           " while freed (charged " + std::to_string(counted.held_bytes) + ")";
  }
#else
  (void)built;
  (void)freed;
#endif
  return "";
}

// --- generated texts -----------------------------------------------------

// Lengths and sizes around the places where the allocator's and the
// containers' sizes change: short strings held inline, blocks of the
// allocator's cache, powers of two, mapped blocks.
const std::vector<std::size_t> kEdgeSizes = {
    0,   1,   2,   3,   7,   8,   9,    14,   15,   16,   17,   23,
    24,  25,  31,  32,  33,  63,  64,   65,   66,   127,  128,  129,
    255, 256, 257, 511, 512, 513, 1023, 1024, 1025, 4095, 4096, 4097};

std::size_t draw_size(std::size_t most) {
  if (*rc::gen::inRange(0, 3) == 0) {
    return static_cast<std::size_t>(*rc::gen::inRange<int>(0, 6));
  }
  std::size_t n = *rc::gen::elementOf(kEdgeSizes);
  if (*rc::gen::inRange(0, 8) == 0) {
    // Past the point where the allocator maps blocks of their own.
    n += std::size_t{128} << 10;
  }
  return std::min(n, most);
}

// One character of a string's text as written: plain, escaped or
// non-ASCII.
std::string draw_char() {
  static const std::vector<std::string> kChars = {"a",
                                                  "Z",
                                                  " ",
                                                  "\\\"",
                                                  "\\\\",
                                                  "\\/",
                                                  "\\n",
                                                  "\\t",
                                                  "\\u0000",
                                                  "\\u00e9",
                                                  "\\ud83d\\ude00",
                                                  "\xc3\xa9",
                                                  "\xe2\x80\xa2",
                                                  "\xf0\x9f\x98\x80",
                                                  "\\u2022"};
  return *rc::gen::elementOf(kChars);
}

std::string draw_string(std::size_t most) {
  const std::size_t n = draw_size(most);
  std::string out = "\"";
  if (*rc::gen::arbitrary<bool>()) {
    out += std::string(n, 'x'); // long runs, quickly
  } else {
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 300); ++i) {
      out += draw_char();
    }
  }
  return out + "\"";
}

std::string draw_number() {
  switch (*rc::gen::inRange(0, 5)) {
  case 0:
    return std::to_string(*rc::gen::arbitrary<std::int64_t>());
  case 1:
    return std::to_string(*rc::gen::arbitrary<std::uint64_t>());
  case 2:
    return "-1.5e" + std::to_string(*rc::gen::inRange(-300, 300));
  case 3:
    // Too long for an integer: read as a floating-point number.
    return std::string(static_cast<std::size_t>(*rc::gen::inRange(20, 300)),
                       '7');
  default:
    return std::to_string(*rc::gen::inRange(0, 10));
  }
}

// A value of every shape; `budget` bounds the elements drawn below it so
// that a case stays small.
std::string draw_value(int depth, std::size_t &budget) {
  const int kind = *rc::gen::inRange(0, depth > 0 ? 7 : 4);
  switch (kind) {
  case 0:
    return *rc::gen::elementOf(
        std::vector<std::string>{"null", "true", "false"});
  case 1:
    return draw_number();
  case 2:
  case 3:
    return draw_string(budget);
  case 4:
  case 5: {
    const std::size_t n = draw_size(budget);
    budget -= std::min(budget, n);
    // Large arrays hold one element many times over (a number, or a value
    // of its own, large arrays in large arrays among them), small ones
    // anything.
    const bool repeats = n > 64;
    std::size_t inner = std::min<std::size_t>(budget / (n + 1), 200);
    std::string element = *rc::gen::arbitrary<bool>() || depth == 0
                              ? draw_number()
                              : draw_value(depth - 1, inner);
    if (element.size() * n > (32u << 10) || element.size() * n / 8 > budget) {
      element = draw_number(); // a case stays small
    } else if (n > 64) {
      budget -= element.size() * n / 8;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
      out += i == 0 ? "" : ",";
      out += repeats ? element : draw_value(depth - 1, budget);
    }
    return out + "]";
  }
  default: {
    const std::size_t n = std::min<std::size_t>(draw_size(budget), 40);
    budget -= std::min(budget, n);
    std::string out = "{";
    for (std::size_t i = 0; i < n; ++i) {
      out += i == 0 ? "" : ",";
      // Names from a few, so that some repeat.
      out += *rc::gen::arbitrary<bool>()
                 ? "\"k" + std::to_string(*rc::gen::inRange(0, 4)) + "\""
                 : draw_string(64);
      out += ":" + draw_value(depth - 1, budget);
    }
    return out + "}";
  }
  }
}

} // namespace

// A value nested `levels` deep in arrays and objects, past the reader's
// limit at times.
std::string draw_deep(std::size_t &budget) {
  const int levels = *rc::gen::inRange(1, util::kMaxJsonDepth + 3);
  std::string open;
  std::string close;
  for (int i = 0; i < levels; ++i) {
    const bool array = *rc::gen::arbitrary<bool>();
    open += array ? "[" : "{\"k\":";
    close.insert(0, array ? "]" : "}");
  }
  return open + draw_value(1, budget) + close;
}

// An object of many members, some names repeated.
std::string draw_wide(std::size_t &budget) {
  const int n = *rc::gen::inRange(0, 3000);
  std::string out = "{";
  for (int i = 0; i < n; ++i) {
    out += i == 0 ? "" : ",";
    out += "\"m" + std::to_string(*rc::gen::inRange(0, n + 1)) + "\":";
    out +=
        *rc::gen::inRange(0, 50) == 0 ? draw_value(1, budget) : draw_number();
  }
  return out + "}";
}

// Values of every shape (long strings, wide objects, deep nesting), whole
// or cut short at any point (containers left open, a text or a number
// broken off), parsed as the driver parses them: the heap in use while
// the text is counted, while the value is built and while it is freed
// never passes its charge.
RC_GTEST_PROP(JsonCharge, HeldAtBuildAndFreeNeverPassesTheCharge, ()) {
  std::size_t budget = 20'000;
  const int shape = *rc::gen::inRange(0, 6);
  std::string text = shape == 0   ? draw_deep(budget)
                     : shape == 1 ? draw_wide(budget)
                                  : draw_value(4, budget);
  if (*rc::gen::inRange(0, 3) == 0) {
    text.resize(*rc::gen::inRange<std::size_t>(0, text.size() + 1));
  }
  std::string failed = check_charge(text);
  if (!failed.empty()) {
    // The heap is the whole process's: a value of an earlier case that the
    // reclaimer frees meanwhile moves it. Measured again once it is idle, a
    // charge that is too small still fails.
    reclaimer_idle();
    failed = check_charge(text);
  }
  RC_LOG() << text.substr(0, 300) << ": " << failed << "\n";
  RC_ASSERT(failed.empty());
}

// Ids of every shape, on top of an object with other members, inner ids
// and a repeated name: the count of the id's text is never below what an
// answer writes out for the id (dump_json), nor far above it for the
// usual shapes, many numbers among them.
RC_GTEST_PROP(JsonCharge, TheIdsTextIsNeverMoreThanItsCount, ()) {
  std::size_t budget = 5'000;
  const std::string id = draw_value(3, budget);
  const bool inner = *rc::gen::arbitrary<bool>();
  const std::string text =
      R"({"cmd":"x",)" + std::string(inner ? R"("args":{"id":[1,2,3]},)" : "") +
      R"("id":)" + id + R"(,"after":{"id":"not this"}})";
  const auto parsed = util::parse_json(text);
  RC_PRE(parsed.ok()); // a number out of range
  const auto counted = util::measure_json(text, 1'000'000);
  const std::size_t written = util::dump_json((*parsed)["id"]).size();
  RC_LOG() << text.substr(0, 300) << ": counted " << counted.id_text_bytes
           << ", written " << written << "\n";
  RC_ASSERT(counted.id_text_bytes >= written);
}

TEST(JsonCharge, TheIdsTextCountFollowsWhatIsWrittenOut) {
  std::string numbers = "[";
  for (int i = 0; i < 10'000; ++i) {
    numbers += i == 0 ? "0" : ",0";
  }
  numbers += "]";
  const struct {
    const char *name;
    std::string text;
    std::size_t most; // what the count may be at most
  } cases[] = {
      {"no id", R"({"cmd":"x","args":{"id":[1,2,3]}})", 0},
      {"a small number", R"({"id":7})", 2},
      // Each number, its comma; the brackets and the comma after the id.
      {"many small numbers", R"({"id":)" + numbers + "}", 2 * 10'000 + 3},
      {"a plain text", R"({"id":"abc"})", 6},
      {"an object", R"({"id":{"a":1,"b":[true]}})", 23},
      {"a repeated id: both counted", R"({"id":12,"id":345})", 7},
  };
  for (const auto &c : cases) {
    EXPECT_LE(util::measure_json(c.text, 1'000'000).id_text_bytes, c.most)
        << c.name;
  }
}

// Shapes whose charge was once below what they held: an array just past a
// power of two, many arrays of 17 numbers, empty objects, strings of 24
// bytes, duplicate names whose values are large, and a large array of
// numbers freed without a copy of its elements.
TEST(JsonCharge, ShapesOnceHeldPastTheirCharge) {
  auto repeated = [](const std::string &item, std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
      out += (i == 0 ? "" : ",") + item;
    }
    return out + "]";
  };
  std::string seventeen = repeated("1", 17);
  std::string duplicates = "{";
  for (int i = 0; i < 20; ++i) {
    duplicates += (i == 0 ? "" : ",") + std::string("\"a\":") +
                  repeated(std::to_string(i), 1000);
  }
  duplicates += "}";
  const struct {
    const char *name;
    std::string text;
  } cases[] = {
      {"2^20+1 numbers", repeated("0", (1u << 20) + 1)},
      {"arrays of 17 numbers", repeated(seventeen, 2000)},
      {"empty objects", repeated("{}", 20000)},
      {"empty arrays", repeated("[]", 20000)},
      {"strings of 24 bytes",
       repeated("\"" + std::string(24, 's') + "\"", 20000)},
      {"a name repeated with large values", duplicates},
      {"one long escaped string",
       "[\"" + std::string(300000, 'q') + "\\u00e9\\n\"]"},
      // The reader keeps every byte from one string or number to the next.
      {"many literals", repeated("true", 100000)},
      {"large arrays in a large array", repeated(repeated("2", 100), 100)},
      // Cut short: what is built before the reader stops.
      {"2^20+1 numbers left open",
       repeated("0", (1u << 20) + 1).substr(0, 2 * (1u << 20))},
      {"many literals, one broken", repeated("true", 100000) + "x"},
      {"a long string left open", "[\"" + std::string(300000, 'q')},
      {"arrays left open", "[[[[[[" + std::string(3000, '[') + "1,2"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(check_charge(c.text), "") << c.name;
  }
}

// The count notes the top-level "id" when it is small, so that a line
// refused before it is built is answered with it; any other id (a
// container, a long text, a member of an inner object) is noted as none.
TEST(JsonCharge, TheCountNotesASmallTopLevelId) {
  const std::string long_text(util::kNotedIdBytes + 1, 'i');
  const std::string at_bound(util::kNotedIdBytes, 'i');
  const struct {
    const char *name;
    std::string text;
    std::optional<Json> id;
  } cases[] = {
      {"a number", R"({"id":7,"cmd":"x"})", Json(7)},
      {"a negative number", R"({"cmd":"x","id":-3})", Json(-3)},
      {"a large unsigned number", R"({"id":18446744073709551615})",
       Json(18446744073709551615u)},
      {"a fraction", R"({"id":1.5,"args":[1,2]})", Json(1.5)},
      {"a text with escapes", R"({"id":"a\"b\u00e9"})", Json("a\"b\u00e9")},
      {"a text at the bound", R"({"id":")" + at_bound + R"("})",
       Json(at_bound)},
      {"null", R"({"id":null})", Json(nullptr)},
      {"a boolean", R"({"id":true})", Json(true)},
      {"a text past the bound", R"({"id":")" + long_text + R"("})",
       std::nullopt},
      {"an array", R"({"id":[1],"cmd":"x"})", std::nullopt},
      {"an object", R"({"id":{"a":1}})", std::nullopt},
      {"no id", R"({"cmd":"x","args":{"id":3}})", std::nullopt},
      {"an inner id after the top-level one",
       R"({"id":2,"args":{"id":3,"x":[{"id":4}]}})", Json(2)},
      {"a repeated id: the last one", R"({"id":1,"id":"two"})", Json("two")},
      {"a repeated id whose last is an array", R"({"id":1,"id":[2]})",
       std::nullopt},
      {"a text that is no object", R"(["id",1])", std::nullopt},
      {"an id before the text breaks", R"({"id":5,"cmd":)", Json(5)},
  };
  for (const auto &c : cases) {
    const auto counted = util::measure_json(c.text, 1000);
    EXPECT_EQ(counted.id, c.id) << c.name;
  }
}
