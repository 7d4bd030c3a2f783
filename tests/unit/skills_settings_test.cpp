/*
 * Checks the skill commands that keep per-skill state in the kv table, and the commands that read
 * or remove skill folders. Enabled flags live under "skills.enabled.<id>" as "1" or "0", and
 * configs live under "skills.config.<id>" as JSON text. The fixture's kv helper reads those rows
 * back directly. Table-driven tests empty the kv table before each case, so a row check sees only
 * that case's write. The failures checked here come back as an ok result holding {"error": ...,
 * "success": false}, not as a failed result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skills/skill_scan.hpp"
#include "skills/skill_settings.hpp"
#include "support/skills_fixture.hpp"

namespace {

using testing_support::write_skill;
using testing_support::write_text;
using util::Json;
namespace fs = std::filesystem;

class SkillSettingsTest : public testing_support::SkillsTest {
protected:
  // Gives nullopt when no row exists. A failed read yields "<error>", so it can never pass for an
  // absent row or a stored value.
  std::optional<std::string> kv(const std::string &key) {
    auto value = ombrel::kv_get(*pool_, key);
    return value ? *value : std::optional<std::string>("<error>");
  }
  // A successful set_enabled is expected to answer with exactly this listing.
  Json listing() { return skills::list_skills_reply(app_, *pool_); }
  // The shape of every refusal compared below: error text plus success false.
  static Json failure(const std::string &text) {
    return Json{{"error", text}, {"success", false}};
  }
};

// Only JSON true stores "1". A missing flag, the string "true" or the number 1 all store "0". The
// id need not name an existing skill ("ghost"), and a blank " " is accepted. An empty or
// non-string id, no id, or options that are not an object answer "Missing id" and write nothing.
TEST_F(SkillSettingsTest, SetEnabledStoresOneOrZero) {
  write_skill(user_skills() / "x");
  struct Case {
    const char *options;
    std::optional<std::string> stored; // nothing: answers "Missing id"
  };
  const std::vector<Case> cases = {
      {R"({"id":"x","enabled":true})", "1"},
      {R"({"id":"x"})", "0"},
      {R"({"id":"x","enabled":"true"})", "0"},
      {R"({"id":"x","enabled":1})", "0"},
      {R"({"id":"ghost","enabled":true})", "1"},
      {R"({"id":" ","enabled":true})", "1"},
      {R"({"id":""})", std::nullopt},
      {R"({"id":5})", std::nullopt},
      {R"({"enabled":true})", std::nullopt},
      {"null", std::nullopt},
      {R"(["x"])", std::nullopt},
  };
  for (const auto &c : cases) {
    // Clearing first keeps a previous case's row from satisfying this case's check.
    ASSERT_TRUE(pool_->execute("DELETE FROM kv"));
    const Json options = Json::parse(c.options);
    auto reply = skills::skills_set_enabled(app_, options, pool_);
    ASSERT_TRUE(reply) << c.options;
    if (!c.stored) {
      EXPECT_EQ(*reply, failure("Missing id")) << c.options;
      // No row of any key may appear, not just the one the id would name.
      EXPECT_EQ(pool_->query("SELECT key FROM kv")->size(), 0u) << c.options;
      continue;
    }
    // Reached only for cases whose id is a string, so get<std::string> cannot throw.
    EXPECT_EQ(kv("skills.enabled." + options["id"].get<std::string>()),
              c.stored)
        << c.options;
    EXPECT_EQ(*reply, listing()) << c.options;
  }
  // A set without "enabled" disables "x", the only skill, which lists first with enabled false.
  ASSERT_TRUE(skills::skills_set_enabled(app_, Json{{"id", "x"}}, pool_));
  EXPECT_EQ(listing()["skills"][0]["enabled"], false);
}

// Configs are stored as compact JSON with sorted keys and read back parsed. A missing row reads as
// an empty object. A non-string or empty skillId is refused with "Missing skillId" and leaves no
// row.
TEST_F(SkillSettingsTest, ConfigIsStoredCompactAndReadBack) {
  struct Case {
    const char *name;
    Json skill_id;
    std::optional<std::string> config; // JSON text; nothing: read only
    std::optional<std::string> row;    // the row as the test leaves it
    Json read;                         // skills_get_config's reply
  };
  const std::vector<Case> cases = {
      {"keys sorted, no blanks", "a", R"({"b":1, "a":[1, 2]})",
       R"({"a":[1,2],"b":1})",
       Json{{"config", Json::parse(R"({"a":[1,2],"b":1})")},
            {"success", true}}},
      {"null is a value", "a", "null", "null",
       Json{{"config", nullptr}, {"success", true}}},
      {"a blank id is an id", " ", "[1,2]", "[1,2]",
       Json{{"config", Json::array({1, 2})}, {"success", true}}},
      {"no row", "fresh", std::nullopt, std::nullopt,
       Json{{"config", Json::object()}, {"success", true}}},
      {"a number is no id", 5, "{}", std::nullopt,
       Json{{"error", "Missing skillId"}, {"success", false}}},
      {"empty id", "", "{}", std::nullopt,
       Json{{"error", "Missing skillId"}, {"success", false}}},
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(pool_->execute("DELETE FROM kv"));
    // Cases without a config only exercise the read path on an empty table.
    if (c.config) {
      auto set =
          skills::skills_set_config(c.skill_id, Json::parse(*c.config), pool_);
      ASSERT_TRUE(set) << c.name;
      // The set succeeds exactly when a row is expected to exist afterwards.
      const Json expected =
          c.row ? Json{{"success", true}} : failure("Missing skillId");
      EXPECT_EQ(*set, expected) << c.name;
    }
    // Only a string id forms a row key; the number case has none to inspect.
    if (c.skill_id.is_string()) {
      EXPECT_EQ(kv("skills.config." + c.skill_id.get<std::string>()), c.row)
          << c.name;
    }
    EXPECT_EQ(*skills::skills_get_config(c.skill_id, pool_), c.read) << c.name;
  }
  // A row that is not JSON reads back as an empty object, not as an error.
  ASSERT_TRUE(ombrel::kv_set(*pool_, "skills.config.t", "not json"));
  EXPECT_EQ(*skills::skills_get_config("t", pool_),
            (Json{{"config", Json::object()}, {"success", true}}));
}

// The stored apiKey is "k", and the incoming value is a dotted mask. The set is refused with an
// error naming the field, and the stored row keeps the real key.
TEST_F(SkillSettingsTest, ConfigHoldingAMaskedPlaceholderIsRefused) {
  ASSERT_TRUE(ombrel::kv_set(*pool_, "skills.config.a", R"({"apiKey":"k"})"));
  auto set = skills::skills_set_config(
      "a", Json::parse(R"({"apiKey":"••••1234"})"), pool_);
  ASSERT_TRUE(set);
  EXPECT_EQ((*set)["success"], false);
  EXPECT_NE((*set)["error"].get<std::string>().find("apiKey"),
            std::string::npos);
  EXPECT_EQ(kv("skills.config.a"), R"({"apiKey":"k"})");
}

// Dropping the table makes every query fail. The database message is passed through as the reply's
// error, and the call itself still succeeds.
TEST_F(SkillSettingsTest, DatabaseErrorsResolve) {
  ASSERT_TRUE(pool_->execute("DROP TABLE kv"));
  const Json broken =
      failure("error returned from database: (code: 1) no such table: kv");
  EXPECT_EQ(*skills::skills_get_config("a", pool_), broken);
  EXPECT_EQ(*skills::skills_set_config("a", Json::object(), pool_), broken);
  EXPECT_EQ(*skills::skills_set_enabled(app_, Json{{"id", "a"}}, pool_),
            broken);
}

// Skills are listed by header name in sorted order, not by folder (folders b, a, c give alpha,
// beta, gamma). A skill without a description still gets its "- gamma: " line.
TEST_F(SkillSettingsTest, RoutingPromptListsEnabledSkills) {
  EXPECT_EQ(*skills::skills_auto_routing_prompt(app_, pool_),
            failure("SKILLs root not found"));
  write_skill(user_skills() / "b", "beta", "Does b");
  write_skill(user_skills() / "a", "alpha", "Does a");
  write_skill(user_skills() / "c", "gamma");
  const auto prompt = [&] {
    return (*skills::skills_auto_routing_prompt(app_, pool_))["prompt"];
  };
  EXPECT_EQ(prompt(),
            "Available skills:\n- alpha: Does a\n- beta: Does b\n- gamma: ");
  // The enabled key uses the header name "beta", not the folder name "b".
  ASSERT_TRUE(ombrel::kv_set(*pool_, "skills.enabled.beta", "0"));
  ASSERT_TRUE(ombrel::kv_set(*pool_, "skills.enabled.gamma", "0"));
  EXPECT_EQ(*skills::skills_auto_routing_prompt(app_, pool_),
            (Json{{"prompt", "Available skills:\n- alpha: Does a"},
                  {"success", true}}));
  ASSERT_TRUE(ombrel::kv_set(*pool_, "skills.enabled.alpha", "0"));
  // With every skill disabled, only the heading and its newline remain.
  EXPECT_EQ(prompt(), "Available skills:\n");
}

// Id "web" matches the folder whose header is named web ("web-folder"), not "web-search", which
// merely shares the prefix. Only the deleted skill's enabled and config rows are removed.
TEST_F(SkillSettingsTest, DeleteFindsTheFolderByIdAndKeepsOthersRows) {
  write_skill(user_skills() / "web-folder", "web");
  write_skill(user_skills() / "web-search");
  // Bytes that are not valid UTF-8 make this SKILL.md unreadable when the skills are listed again.
  write_text(user_skills() / "broken/SKILL.md", "\xFF\xFE");
  for (const char *id : {"web", "web-search"}) {
    ASSERT_TRUE(
        ombrel::kv_set(*pool_, std::string("skills.enabled.") + id, "0"));
    ASSERT_TRUE(
        ombrel::kv_set(*pool_, std::string("skills.config.") + id, "{}"));
  }
  auto reply = skills::skills_delete(app_, "web", pool_);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(fs::exists(user_skills() / "web-folder"));
  EXPECT_TRUE(fs::exists(user_skills() / "web-search"));
  EXPECT_EQ(kv("skills.enabled.web"), std::nullopt);
  EXPECT_EQ(kv("skills.config.web"), std::nullopt);
  EXPECT_EQ(kv("skills.enabled.web-search"), "0");
  EXPECT_EQ(kv("skills.config.web-search"), "{}");
  // The folder that cannot be read makes the listing fail, not the delete.
  EXPECT_EQ(*reply, failure("stream did not contain valid UTF-8"));
  fs::remove_all(user_skills() / "broken");
  // With no skill left there is no root to list.
  EXPECT_EQ(*skills::skills_delete(app_, "web-search", pool_),
            failure("SKILLs root not found"));
}

// Refusals are checked before and after a built-in skill exists. Every refused id leaves the files
// on disk untouched.
TEST_F(SkillSettingsTest, DeleteRefusals) {
  struct Case {
    const char *name;
    Json id;
    std::string error;
  };
  EXPECT_EQ(*skills::skills_delete(app_, "x", pool_),
            failure("SKILLs root not found"));
  // "outside" sits under home, beyond the skills root, so a relative id that climbs out of the
  // root must not reach it.
  write_skill(builtin_skills() / "docx", "docx");
  write_skill(home_.path() / "outside", "outside");
  const std::vector<Case> cases = {
      {"number", 3, "Missing id"},
      {"empty", "", "Missing id"},
      {"null", nullptr, "Missing id"},
      {"unknown", "pdf", "Skill not found"},
      {"folder name of a header-named skill", "DOCX", "Skill not found"},
      {"a path out of the root", "../../outside", "Skill not found"},
      {"built in", "docx", "Built-in skills cannot be deleted"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(*skills::skills_delete(app_, c.id, pool_), failure(c.error))
        << c.name;
  }
  EXPECT_TRUE(fs::exists(builtin_skills() / "docx/SKILL.md"));
  EXPECT_TRUE(fs::exists(home_.path() / "outside/SKILL.md"));
}

// Deleting a skill folder that is a directory symlink unlinks it. The target folder and its
// SKILL.md stay, and the reply lists only "keep".
TEST_F(SkillSettingsTest, DeleteOfALinkedFolderRemovesTheLinkOnly) {
  write_skill(home_.path() / "elsewhere/linked", "linked");
  write_skill(user_skills() / "keep", "keep");
  fs::create_directory_symlink(home_.path() / "elsewhere/linked",
                               user_skills() / "linked");
  auto reply = skills::skills_delete(app_, "linked", pool_);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["skills"].size(), 1u);
  // symlink_status checks the link itself, so a link left dangling would still count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(user_skills() / "linked")));
  EXPECT_TRUE(fs::exists(home_.path() / "elsewhere/linked/SKILL.md"));
}

// With no skill anywhere there is no root. A built-in skill makes the built-in folder the root.
// SKILLS_ROOT overrides that and comes back exactly as set, trailing slash included.
TEST_F(SkillSettingsTest, GetRoot) {
  EXPECT_EQ(*skills::skills_get_root(app_), failure("SKILLs root not found"));
  write_skill(builtin_skills() / "docx");
  EXPECT_EQ(*skills::skills_get_root(app_),
            (Json{{"path", builtin_skills().string()}, {"success", true}}));
  fs::create_directories(home_.path() / "rel/one");
  write_skill(home_.path() / "rel/one");
  env_.set("SKILLS_ROOT", (home_.path() / "rel").string() + "/");
  EXPECT_EQ(*skills::skills_get_root(app_),
            (Json{{"path", (home_.path() / "rel").string() + "/"},
                  {"success", true}}));
}

} // namespace
