#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace {

using util::Json;

TEST(Clock, EpochToMsAtKnownInstants) {
  struct Case {
    int64_t seconds;
    int64_t nanos;
    int64_t expected;
  };
  const Case cases[] = {
      {0, 999'000'000, 999},                 // 1970-01-01T00:00:00.999Z
      {1'000'000'000, 0, 1'000'000'000'000}, // 2001-09-09T01:46:40Z
      {1'000'000'000, 1'999'999, 1'000'000'000'001},
      {-1, 500'000'000, -500},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(util::epoch_to_ms(c.seconds, c.nanos), c.expected)
        << c.seconds << "s " << c.nanos << "ns";
  }
}

TEST(Clock, TestClockOverridesAndRestores) {
  util::set_test_clock([] { return int64_t{42}; });
  EXPECT_EQ(util::now_ms(), 42);
  util::set_test_clock({});
  EXPECT_GT(util::now_ms(), 1'700'000'000'000);
}

TEST(Uuid, Version4LowerCaseHyphenated) {
  const std::string a = util::new_uuid_v4();
  const std::string b = util::new_uuid_v4();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i])) &&
                  !std::isupper(static_cast<unsigned char>(a[i])));
    }
  }
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

TEST(DeepMergeJson, Cases) {
  struct Case {
    const char *target;
    const char *source;
    const char *expected;
  };
  const Case cases[] = {
      {R"({"a":{"b":1,"c":2},"d":[1,2]})", R"({"a":{"b":3},"d":[9]})",
       R"({"a":{"b":3,"c":2},"d":[9]})"},
      {R"({"a":{"b":1}})", R"({"a":null})", R"({"a":null})"},
      {R"("text")", R"({"k":1})", R"({"k":1})"},
      {R"({"k":1})", "5", "5"},
      {R"({"k":1,"m":{"n":true}})", "{}", R"({"k":1,"m":{"n":true}})"},
      {R"({"k":{"x":1}})", R"({"k":"flat","new":{"y":2}})",
       R"({"k":"flat","new":{"y":2}})"},
  };
  for (const auto &c : cases) {
    Json target = Json::parse(c.target);
    const Json source = Json::parse(c.source);
    const Json source_before = source;
    util::deep_merge_json(target, source);
    EXPECT_EQ(target, Json::parse(c.expected))
        << c.target << " <- " << c.source;
    EXPECT_EQ(source, source_before);
  }
}

TEST(Json, ParseDepthCapAndDumpReplacesInvalidUtf8) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(util::parse_json(deep).ok());
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_TRUE(util::parse_json(ok).ok());
  EXPECT_FALSE(util::parse_json("{} x").ok());
  EXPECT_EQ(util::dump_json(Json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

// A parse error names the reason, the byte offset and a short excerpt
// around it, as valid UTF-8, however long the text or its tokens are.
TEST(Json, ParseErrorsQuoteAShortExcerpt) {
  const std::string accents = [] {
    std::string out;
    for (int i = 0; i < 60; ++i) {
      out += "\xC3\xA9";
    }
    return out;
  }();
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"not json", "syntax error while parsing value - invalid literal at "
                   "byte 1, near 'not json'"},
      {"", "syntax error while parsing value - unexpected end of input; "
           "expected '[', '{', or a literal at byte 0"},
      {"{} 1", "syntax error while parsing value - unexpected number "
               "literal; expected end of input at byte 3, near '{} 1'"},
      // A string token of 100,000 bytes is not quoted whole.
      {"[\"" + std::string(100000, 'a') + "\x01\"]",
       "syntax error while parsing value - invalid string: control "
       "character U+0001 (SOH) must be escaped to \\u0001 at byte 100002, "
       "near '" +
           std::string(37, 'a') + "<U+0001>\"]'"},
      // Broken UTF-8 is replaced; the excerpt is cut between characters.
      {R"({"k":")" + std::string(50, 'b') + "\xC3\xA9\xC3\xA9\xFF zz\"}",
       "syntax error while parsing value - invalid string: ill-formed "
       "UTF-8 byte at byte 60, near '" +
           std::string(30, 'b') + "\xC3\xA9\xC3\xA9\xEF\xBF\xBD zz\"}'"},
      {"\"" + accents + "\x02" + accents + "\"",
       "syntax error while parsing value - invalid string: control "
       "character U+0002 (STX) must be escaped to \\u0002 at byte 121, "
       "near '" +
           accents.substr(0, 30) + "<U+0002>" + accents.substr(0, 8) + "'"},
      // A number token is not quoted either.
      {"[1e" + std::string(100000, '9') + "]",
       "number out of range at byte 100002, near '" + std::string(39, '9') +
           "]'"},
      {std::string(200, '['), "recursion limit exceeded"},
  };
  for (const auto &c : cases) {
    const auto parsed = util::parse_json(c.text);
    ASSERT_FALSE(parsed.ok()) << c.error;
    EXPECT_EQ(parsed.error(), c.error);
    EXPECT_LE(parsed.error().size(), 200u) << c.error;
    EXPECT_TRUE(util::is_valid_utf8(parsed.error())) << c.error;
  }
}

TEST(Utf8Lossy, OneReplacementPerInvalidSequence) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xE2\x82", R}, // truncated 3-byte sequence
      {"\xE2\x82"
       "A",
       R + "A"},                           // maximal subpart, then ASCII
      {"\xF0\x9F\x98", R},                 // truncated 4-byte sequence
      {"\xED\xA0\x80", R + R + R},         // surrogate: each byte alone
      {"\xC0\xAF", R + R},                 // overlong
      {"\xF4\x90\x80\x80", R + R + R + R}, // above U+10FFFF
  };
  for (const auto &c : cases) {
    EXPECT_EQ(util::utf8_lossy(c.in), c.out);
    EXPECT_EQ(util::is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Trim, UnicodeWhiteSpaceBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\r\v\f x", "x"},
      {"\u00A0\u3000word\u2029", "word"},
      {"\u200Bzero-width", "\u200Bzero-width"}, // U+200B is not White_Space
      {"\u0085", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(util::trim_ws(c.in), c.out);
    EXPECT_EQ(util::is_blank(c.in), c.out.empty());
  }
}

// The writer of large replies writes strings and integers exactly as the
// JSON library does for the same (lossily decoded) text.
TEST(JsonWriter, StringsAndIntegersAsTheLibraryWritesThem) {
  std::vector<std::string> texts = {
      "",
      "plain text",
      "quote \" backslash \\ slash /",
      "\b\t\n\f\r\x01\x1f\x7f",
      "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xb8\xad", // é € 😀 中
      "\xc3",                                                // cut short
      "a\xe2\x82z",                                          // cut short inside
      "\xf0\x9f\x98",                                        // cut short at end
      "\xed\xa0\x80",                                        // a surrogate
      "\xc0\xaf",                                            // overlong
      "\xf4\x90\x80\x80",                                    // past U+10FFFF
      "\xff\xfe ok \x80",
      std::string(1 << 20, 'x') + "\n\xff",
  };
  for (int b = 0; b < 256; ++b) {
    texts.push_back(std::string(1, static_cast<char>(b)));
  }
  for (const auto &text : texts) {
    std::string out = "[";
    util::append_json_string(out, text);
    EXPECT_EQ(out, "[" + util::dump_json(Json(util::utf8_lossy(text))))
        << Json(util::utf8_lossy(text.substr(0, 40))).dump();
  }
  for (int64_t n : {int64_t{0}, int64_t{-1}, int64_t{42},
                    std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max()}) {
    std::string out;
    util::append_json_int(out, n);
    EXPECT_EQ(out, util::dump_json(Json(n)));
  }
}

} // namespace

// Text written in chunks holds the bytes the JSON library writes for the
// same value, wherever the chunk boundaries fall (inside an escape as well),
// and a chunk is never moved or regrown once begun.
TEST(JsonText, ChunksHoldTheWriterBytesWhereverTheyEnd) {
  const std::vector<std::string> escapes = {
      "\"",   "\\", "\n", "\x01", "\x1f", "\xc3\xa9", "\xf0\x9f\x98\x80",
      "\xff", // replaced by U+FFFD, three bytes
  };
  // Padding that puts the escape's first byte k bytes before the end of the
  // first chunk and of the second ("[" and the opening quote come first).
  std::vector<std::size_t> pads;
  for (std::size_t boundary :
       {util::JsonText::kFirstChunkBytes,
        util::JsonText::kFirstChunkBytes + util::JsonText::kChunkBytes}) {
    for (std::size_t k = 1; k <= 6; ++k) {
      pads.push_back(boundary - 2 - k);
    }
  }
  for (const auto &escape : escapes) {
    for (std::size_t pad : pads) {
      const std::string text = std::string(pad, 'x') + escape + "yz";
      util::JsonText out;
      out.push_back('[');
      util::append_json_string(out, text);
      out.push_back(',');
      util::append_json_int(out, -42);
      out.push_back(']');
      const Json value = {util::utf8_lossy(text), -42};
      ASSERT_EQ(out.str(), util::dump_json(value))
          << Json(util::utf8_lossy(escape)).dump() << " after " << pad;
      ASSERT_EQ(out.size(), out.str().size());
      for (const auto &chunk : out.chunks()) {
        ASSERT_FALSE(chunk.empty());
      }
    }
  }

  // Many small appends, as a listing makes them: the chunks keep where
  // they began, and the whole is the writer's text of the same list.
  util::JsonText out;
  Json list = Json::array();
  std::vector<const char *> begun;
  out.push_back('[');
  for (int i = 0; i < 40'000; ++i) {
    const std::string text = "row " + std::to_string(i) + " \"q\"\t";
    if (i > 0) {
      out.push_back(',');
    }
    util::append_json_string(out, text);
    list.push_back(text);
    if (out.chunks().size() > begun.size()) {
      begun.push_back(out.chunks().back().data());
    }
  }
  out.push_back(']');
  ASSERT_GT(out.chunks().size(), 2u);
  ASSERT_EQ(out.chunks().size(), begun.size());
  for (std::size_t i = 0; i < begun.size(); ++i) {
    EXPECT_EQ(out.chunks()[i].data(), begun[i]) << "chunk " << i;
  }
  EXPECT_EQ(out.str(), util::dump_json(list));

  // Nothing written, text given whole, and the text taken as one string.
  EXPECT_TRUE(util::JsonText().chunks().empty());
  EXPECT_EQ(util::JsonText().str(), "");
  EXPECT_EQ(util::JsonText("[]").str(), "[]");
  util::JsonText whole("{\"a\":1}");
  EXPECT_EQ(std::move(whole).take_string(), "{\"a\":1}");
  EXPECT_EQ(std::move(out).take_string(), util::dump_json(list));
}
