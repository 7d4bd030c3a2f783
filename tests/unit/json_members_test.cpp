// The members of an object's text found in one pass, nothing built: the
// spans of names and values, and the grammar checked as the JSON reader
// checks it.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/json_members.hpp"

namespace {

using util::Json;
using Members = std::vector<std::pair<std::string, std::string>>;

// The members found, as (name as written, value as written).
std::optional<Members> scan(std::string_view text) {
  // scan_json_members yields nothing for any text that is not exactly one object, and that becomes
  // nullopt here so each case can compare the whole outcome with a single EXPECT_EQ.
  auto found = util::scan_json_members(text);
  if (!found) {
    return std::nullopt;
  }
  Members out;
  for (const auto &m : *found) {
    // Names keep their quotes and escapes and values are their raw spans, so every expectation is
    // an exact substring of the input.
    out.emplace_back(m.name_text, m.value_text);
  }
  return out;
}

TEST(JsonMembers, FindsEachMemberAsWritten) {
  struct Case {
    const char *name;
    std::string text;
    std::optional<Members> members; // none: not one JSON object
  };
  // The prefix {"d": is 5 bytes and the closing } is 1, so substr(5, size - 6) is exactly the
  // 200,000 brackets; the case expects the scan to take this depth rather than refuse it.
  const std::string deep =
      "{\"d\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  // The repeated-name case expects one entry per name, placed where its last occurrence stands:
  // "b" comes first because the first "a" is dropped.
  const Case cases[] = {
      {"empty", "{}", Members{}},
      {"white space around and inside",
       " \t\n{ \"a\" : 1 ,\r\"b\":[ 1, {} ] } ",
       Members{{"\"a\"", "1"}, {"\"b\"", "[ 1, {} ]"}}},
      {"every kind of value",
       R"({"s":"x\"}\\","n":-0.5e+3,"t":true,"f":false,"z":null,"o":{"k":[]}})",
       Members{{"\"s\"", R"("x\"}\\")"},
               {"\"n\"", "-0.5e+3"},
               {"\"t\"", "true"},
               {"\"f\"", "false"},
               {"\"z\"", "null"},
               {"\"o\"", R"({"k":[]})"}}},
      {"names with escapes and other scripts", "{\"\\u00e9\\n\":1,\"é\":2}",
       Members{{"\"\\u00e9\\n\"", "1"}, {"\"é\"", "2"}}},
      {"a name written again: the later value", R"({"a":1,"b":2,"a":[3]})",
       Members{{"\"b\"", "2"}, {"\"a\"", "[3]"}}},
      {"nesting far past any reader's cap", deep,
       Members{{"\"d\"", deep.substr(5, deep.size() - 6)}}},
      {"not an object", "[1]", std::nullopt},
      {"nothing", "", std::nullopt},
      {"white space only", "  ", std::nullopt},
      {"something after it", "{} {}", std::nullopt},
      {"a container left open", R"({"a":[1,2)", std::nullopt},
      {"an object left open", R"({"a":1)", std::nullopt},
      {"a string left open", R"({"a":"x)", std::nullopt},
      {"a name without its value", R"({"a"})", std::nullopt},
      {"a name that is no string", R"({a:1})", std::nullopt},
      {"a comma too many", R"({"a":[1,]})", std::nullopt},
      {"a trailing comma", R"({"a":1,})", std::nullopt},
      {"a missing comma", R"({"a":1 "b":2})", std::nullopt},
      {"closed by the wrong kind", R"({"a":[1}})", std::nullopt},
      {"a leading zero", R"({"a":01})", std::nullopt},
      {"a bare minus", R"({"a":-})", std::nullopt},
      {"a point without digits", R"({"a":1.})", std::nullopt},
      {"an exponent without digits", R"({"a":1e+})", std::nullopt},
      {"a cut word", R"({"a":tru})", std::nullopt},
      {"an unknown escape", R"({"a":"\x"})", std::nullopt},
      {"a short unicode escape", R"({"a":"\u12"})", std::nullopt},
      {"a control character in a string", "{\"a\":\"\x01\"}", std::nullopt},
      {"invalid UTF-8 in a string", "{\"a\":\"\xff\"}", std::nullopt},
      {"a byte past ASCII outside strings", "{\"a\":1\xc3\xa9}", std::nullopt},
  };
  // All cases share one EXPECT, so SCOPED_TRACE is what names the failing case in the output.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan(c.text), c.members);
  }
}

TEST(JsonMembers, NamesHaveTheirEscapesUndoneUpToALength) {
  struct Case {
    std::string written;
    std::size_t max_bytes;
    std::optional<std::string> name;
  };
  const std::string long_plain = "\"" + std::string(5000, 'p') + "\"";
  // The cap does not bind names without escapes: 5 and 5000 plain bytes pass caps of 4 and 10. The
  // escaped name, 4 bytes once decoded, is refused at 5 and taken at 100.
  const Case cases[] = {
      {R"("plain")", 4, "plain"},
      {long_plain, 10, std::string(5000, 'p')},
      {R"("\u00e9\n\"")", 100, "é\n\""},
      {R"("\u00e9\n\"")", 5, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.written);
    // Only the name span is read by json_member_name here, so the value and the last field are
    // fixed.
    const util::JsonMemberText member{c.written, "1", 0};
    EXPECT_EQ(util::json_member_name(member, c.max_bytes), c.name);
  }
}

// Text of a JSON value with white space here and there: the shapes that a
// settings file holds, names repeated.
std::string gen_value(int depth);

std::string gen_space() {
  // Three of the six elements are empty, so half the draws add no white space and tight text is
  // common.
  return *rc::gen::element<std::string>("", "", "", " ", "\n  ", "\t\r");
}

std::string gen_string() {
  // The strings cover escapes, non-ASCII bytes and one made only of structural characters, which a
  // scan that lost track of being inside a string would misread.
  return *rc::gen::element<std::string>(
      R"("")", R"("x")", R"("a b")", R"("\"q\"")", R"("back\\slash")",
      R"("\u00e9\n\t\/")", "\"é中\"", R"("}],:{[")");
}

std::string gen_members(int depth) {
  // rapidcheck's inRange excludes its upper bound, so an object gets 0 to 4 members.
  const int n = *rc::gen::inRange(0, 5);
  std::string out = "{" + gen_space();
  for (int i = 0; i < n; ++i) {
    if (i > 0) {
      out += "," + gen_space();
    }
    // Names come from k0 to k3 only, so with up to 4 members a repeated name is frequent and the
    // later-value rule gets exercised.
    out += "\"k" + std::to_string(*rc::gen::inRange(0, 4)) + "\"" +
           gen_space() + ":" + gen_space() + gen_value(depth - 1) + gen_space();
  }
  return out + "}";
}

std::string gen_value(int depth) {
  // At depth 0 only 0 to 4 can be drawn, all scalars, which ends the recursion; above 0, 5 gives
  // an array and 6 falls to default, an object.
  switch (*rc::gen::inRange(0, depth > 0 ? 7 : 5)) {
  case 0:
    return gen_string();
  case 1:
    return *rc::gen::element<std::string>("true", "false", "null");
  case 2:
    // Any int64 in decimal, negatives included.
    return std::to_string(*rc::gen::arbitrary<std::int64_t>());
  case 3:
    return *rc::gen::element<std::string>("0", "-0", "0.25", "-12.5e-3",
                                          "3E+20", "1e2");
  case 4:
    // Runs of 1 to 39 sevens, many longer than any 64-bit integer, so both readers must take long
    // numbers.
    return std::string(static_cast<std::size_t>(*rc::gen::inRange(1, 40)), '7');
  case 5: {
    const int n = *rc::gen::inRange(0, 5);
    std::string out = "[" + gen_space();
    for (int i = 0; i < n; ++i) {
      out += (i > 0 ? "," : "") + gen_space() + gen_value(depth - 1);
    }
    return out + gen_space() + "]";
  }
  default:
    return gen_members(depth);
  }
}

// Whatever the text, whole or broken (cut short, a byte changed or put in):
// it is taken exactly when the JSON reader takes it as an object, and then
// each value as written reads as the reader's value of that member.
RC_GTEST_PROP(JsonMembers, TakesWhatTheReaderTakesAndSpansItsValues, ()) {
  std::string text = gen_space() + gen_members(3) + gen_space();
  // 0 leaves the text whole; 1 cuts it at `at`, 2 overwrites one byte, 3 inserts one.
  const int change = *rc::gen::inRange(0, 4);
  if (change > 0 && !text.empty()) {
    const auto at = static_cast<std::size_t>(
        *rc::gen::inRange<int>(0, static_cast<int>(text.size())));
    const char c =
        *rc::gen::element('{', '}', '[', ']', ',', ':', '"', '\\', ' ', '0',
                          '-', '.', 't', '\x01', '\xff', 'x');
    if (change == 1) {
      text.resize(at);
    } else if (change == 2 && at < text.size()) {
      text[at] = c;
    } else {
      text.insert(at, 1, c);
    }
  }
  // Logged so a failing, shrunk case shows the exact text.
  RC_LOG() << text << "\n";
  // accept alone also takes arrays and scalars, so the parsed value must be an object too.
  const bool reader_takes = Json::accept(text) && Json::parse(text).is_object();
  const auto members = util::scan_json_members(text);
  RC_ASSERT(members.has_value() == reader_takes);
  if (!reader_takes) {
    return;
  }
  const Json object = Json::parse(text);
  // Matching the reader's member count, and each value below, ties the scan's handling of repeated
  // names to the reader's.
  RC_ASSERT(members->size() == object.size());
  for (const auto &m : *members) {
    // Parsing the name text undoes its escapes, giving the key the reader stores.
    const std::string name = Json::parse(m.name_text).get<std::string>();
    RC_ASSERT(object.contains(name));
    // Parsed values are compared, not text, so white space inside a value span does not matter.
    RC_ASSERT(Json::parse(m.value_text) == object[name]);
  }
}

} // namespace
