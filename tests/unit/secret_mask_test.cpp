// The masker's native half and the guard every storing command runs: a
// masked value is stored only as the one secret it stands for.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include "util/secret_mask.hpp"

namespace {

using Json = nlohmann::json;

// The native mask must be the pages' mask character for character, or a
// mask the page wrote would never tie here; lengths count UTF-16 units.
TEST(SecretMask, ShowsAtMostTheLastFourUnits) {
  struct Case {
    const char *secret;
    const char *shown;
  };
  const Case cases[] = {
      {"", ""},
      {"k", "••••••••"},
      {"12345678", "••••••••"},
      {"123456789", "••••6789"},
      {"sk-live-0123456789-7781", "••••7781"},
      {"abcdefgé123", "••••é123"},
      // Four characters of two units each: eight units, so none is shown.
      {"😀😀😀😀", "••••••••"},
      {"abcdefg😀😀", "••••😀😀"},
      {"abcdefgh😀12", "••••😀12"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(util::mask_secret(c.secret), c.shown) << c.secret;
  }
  for (const auto &[text, holds] :
       std::initializer_list<std::pair<const char *, bool>>{
           {"••••", true},
           {"x••y", true},
           {"https://u:••••cdef@h", true},
           {"•7781", true},
           {"• item", true},
           {"•", true},
           {"·∙◦‣ bullets that are not the dot", false},
           {"plain", false},
           {"", false}}) {
    EXPECT_EQ(util::holds_mask(text), holds) << text;
  }
}

TEST(SecretMask, KeepsOnlyWholeMasksOfWhatIsStoredAtTheirPlace) {
  const Json stored = Json::parse(R"({
    "api": {"key": "sk-live-0123456789-7781", "baseUrl": "https://u:pw-long-secret@h/v1"},
    "env": {"TOKEN": "short", "PIN": 1234567890},
    "args": ["--token", "tok-123456789"],
    "masked": "••••7781"
  })");
  struct Case {
    const char *what;
    const char *value;
    const char *kept;    // what is stored, when it is accepted
    const char *refused; // else the key the refusal names
  };
  const Case cases[] = {
      {"no mask at all", R"({"api": {"key": "sk-new"}, "x": "◦ bullet"})",
       R"({"api": {"key": "sk-new"}, "x": "◦ bullet"})", nullptr},
      {"whole masks of the values at their place",
       R"({"api": {"key": "••••7781"}, "env": {"TOKEN": "••••••••", "PIN": "••••7890"},
           "args": ["--token", "••••6789"]})",
       R"({"api": {"key": "sk-live-0123456789-7781"}, "env": {"TOKEN": "short", "PIN": 1234567890},
           "args": ["--token", "tok-123456789"]})",
       nullptr},
      {"cut short", R"({"api": {"key": "••••778"}})", nullptr, "key"},
      {"cut to one dot", R"({"api": {"key": "•7781"}})", nullptr, "key"},
      {"one dot and other text", R"({"api": {"key": "•abc"}})", nullptr, "key"},
      {"a bullet where nothing is secret", R"({"x": "• bullet"})",
       R"({"x": "• bullet"})", nullptr},
      {"bare", R"({"api": {"key": "••••"}})", nullptr, "key"},
      {"typed after", R"({"api": {"key": "••••7781x"}})", nullptr, "key"},
      {"typed before", R"({"api": {"key": "x••••7781"}})", nullptr, "key"},
      {"the mask of another secret", R"({"api": {"key": "••••0000"}})", nullptr,
       "key"},
      {"moved to a place where it stands for nothing",
       R"({"env": {"OTHER": "••••7781"}})", nullptr, "OTHER"},
      {"inside an address",
       R"({"api": {"baseUrl": "https://u:••••cret@h/v1"}})", nullptr,
       "baseUrl"},
      {"the value of a flag", R"({"args": ["--token=••••6789"]})", nullptr,
       "args"},
      {"a bearer line", R"({"headers": {"Authorization": "Bearer ••••cdef"}})",
       nullptr, "Authorization"},
      {"a stored value that is itself a mask", R"({"masked": "••••7781"})",
       nullptr, "masked"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const auto kept = util::keep_masked_secrets(Json::parse(c.value), stored);
    if (!c.refused) {
      ASSERT_TRUE(kept) << kept.error();
      EXPECT_EQ(*kept, Json::parse(c.kept));
      continue;
    }
    ASSERT_FALSE(kept) << kept->dump();
    EXPECT_NE(kept.error().find(std::string("the value of ") + c.refused +
                                " holds a masked value"),
              std::string::npos)
        << kept.error();
  }
  // With nothing stored (a new record), every mask is refused; a long
  // value is quoted only in part.
  const std::string long_value = "••••" + std::string(500, 'a');
  const auto fresh =
      util::keep_masked_secrets(Json{{"k", long_value}}, Json(nullptr));
  ASSERT_FALSE(fresh);
  EXPECT_LT(fresh.error().size(), 200u) << fresh.error();
  EXPECT_FALSE(util::keep_masked_secrets(Json("••••••••"), Json(nullptr)));
}

// A lone dot with white space after it is a bullet of prose, stored as
// given in any field; a lone dot against other text, or followed by what
// the screen shows of the secret stored there, is what is left of a mask.
TEST(SecretMask, BulletsOfProseAreNotMasks) {
  const Json stored{{"prompt", "Answer in short lines."},
                    {"key", "sk-live-0123456789 7781"}};
  struct Case {
    const char *name;
    const char *key;
    const char *text;
    bool kept;
  };
  const Case cases[] = {
      {"a bulleted list", "prompt", "Rules:\n• be brief\n• cite sources", true},
      {"a bullet and a tab", "prompt", "•\tone", true},
      {"a bullet where nothing is stored", "fresh", "• first\r\n• second",
       true},
      {"dots deleted", "key", "•7781", false},
      {"typed over", "key", "•abc", false},
      {"a dot at the end", "key", "7781•", false},
      {"a dot, blanks, the shown tail", "key", "•  7781", false},
      {"a dot before the tail with its space", "key", "• 7781", false},
      {"a dot run in prose", "prompt", "•• not a bullet", false},
      {"a lone dot against text in prose", "prompt", "•item", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Json value{{c.key, c.text}};
    const auto kept = util::keep_masked_secrets(value, stored);
    EXPECT_EQ(kept.ok(), c.kept);
    if (kept.ok()) {
      EXPECT_EQ(*kept, value);
    }
  }
}

// Texts a person may type or a secret may hold: printable ASCII and
// characters of two, three and four bytes (one of them two UTF-16 units),
// and characters that look like the mask's dot but are not it.
rc::Gen<std::string> gen_piece() {
  return rc::gen::oneOf(
      rc::gen::map(rc::gen::inRange<int>(0x20, 0x7F),
                   [](int c) { return std::string(1, static_cast<char>(c)); }),
      rc::gen::element<std::string>("é", "中", "😀", "·", "∙", "◦", "‣", "\n"));
}

// A text of `min` to `max` pieces.
std::string gen_text(std::size_t min, std::size_t max) {
  const auto count = *rc::gen::inRange<std::size_t>(min, max + 1);
  std::string text;
  for (const std::string &piece :
       *rc::gen::container<std::vector<std::string>>(count, gen_piece())) {
    text += piece;
  }
  return text;
}

constexpr std::string_view kDot = "•";

// Text typed into a field: at times with the dot in it too.
std::string gen_typed() {
  return *rc::gen::element<std::string>("", std::string(kDot)) + gen_text(1, 6);
}

// The start of each character of `text`.
std::vector<std::size_t> char_starts(const std::string &text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      starts.push_back(i);
    }
  }
  return starts;
}

// A secret stored under a generated key, its mask left as shown: the
// stored secret stays.
RC_GTEST_PROP(SecretMask, TheWholeMaskKeepsItsSecret, ()) {
  const std::string secret = gen_text(1, 40);
  const std::string key = "k" + gen_text(0, 8);
  const Json stored{{"other", "x"}, {key, secret}};
  const auto kept =
      util::keep_masked_secrets(Json{{key, util::mask_secret(secret)}}, stored);
  RC_ASSERT(kept.ok());
  RC_ASSERT(*kept == (Json{{key, secret}}));
}

// Every edit of a secret's mask that leaves a dot in it (dots deleted, but
// not all; text typed before, after or inside, dots included) is refused
// in words, and so is the mask where nothing is stored.
RC_GTEST_PROP(SecretMask, AnyEditOfTheMaskThatKeepsADotIsRefused, ()) {
  const std::string secret = gen_text(1, 40);
  const std::string mask = util::mask_secret(secret);
  const std::size_t dots = mask.rfind(kDot) / kDot.size() + 1;
  std::string edited = mask;
  const int edit = *rc::gen::inRange(0, 4);
  switch (edit) {
  case 0: { // dots deleted, at least one left
    const auto deleted = *rc::gen::inRange<std::size_t>(1, dots);
    edited.erase(0, deleted * kDot.size());
    break;
  }
  case 1: // typed before
    edited = gen_typed() + edited;
    break;
  case 2: // typed after
    edited += gen_typed();
    break;
  case 3: { // typed inside
    const auto starts = char_starts(mask);
    const auto at = *rc::gen::inRange<std::size_t>(1, starts.size());
    edited.insert(starts[at], gen_typed());
    break;
  }
  }
  RC_TAG(edit);
  RC_ASSERT(edited != mask);
  RC_ASSERT(util::holds_mask(edited));
  const Json stored{{"api", {{"key", secret}}}};
  const auto kept =
      util::keep_masked_secrets(Json{{"api", {{"key", edited}}}}, stored);
  RC_ASSERT(!kept.ok());
  RC_ASSERT(kept.error().find("the value of key holds a masked value") !=
            std::string::npos);
  RC_ASSERT(
      !util::keep_masked_secrets(Json{{"api", {{"key", mask}}}}, Json(nullptr))
           .ok());
}

// A value without the dot is stored as given, whatever is stored and
// whatever shape it has.
RC_GTEST_PROP(SecretMask, TextsWithoutTheDotAreNeverRefused, ()) {
  const auto members = *rc::gen::inRange(0, 6);
  Json value = Json::object();
  Json stored = Json::object();
  for (int i = 0; i < members; ++i) {
    const std::string key = gen_text(0, 6);
    const std::string text = gen_text(0, 20);
    switch (*rc::gen::inRange(0, 3)) {
    case 0:
      value[key] = text;
      break;
    case 1:
      value[key] = Json::array({text, gen_text(0, 5), 7});
      break;
    case 2:
      value[key] = Json{{"token", text}, {"n", nullptr}};
      break;
    }
    // What is stored there: the same, another text, or a mask.
    stored[key] = *rc::gen::element(std::string(text), gen_text(0, 20),
                                    util::mask_secret(gen_text(1, 20)));
  }
  const auto kept = util::keep_masked_secrets(value, stored);
  RC_ASSERT(kept.ok());
  RC_ASSERT(*kept == value);
}

} // namespace
