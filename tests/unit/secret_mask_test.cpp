// The masker's native half and the guard every storing command runs: a
// masked value is stored only as the one secret it stands for.
#include <string>

#include <gtest/gtest.h>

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
           {"• item", false},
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
      {"no mask at all", R"({"api": {"key": "sk-new"}, "x": "• bullet"})",
       R"({"api": {"key": "sk-new"}, "x": "• bullet"})", nullptr},
      {"whole masks of the values at their place",
       R"({"api": {"key": "••••7781"}, "env": {"TOKEN": "••••••••", "PIN": "••••7890"},
           "args": ["--token", "••••6789"]})",
       R"({"api": {"key": "sk-live-0123456789-7781"}, "env": {"TOKEN": "short", "PIN": 1234567890},
           "args": ["--token", "tok-123456789"]})",
       nullptr},
      {"cut short", R"({"api": {"key": "••••778"}})", nullptr, "key"},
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

} // namespace
