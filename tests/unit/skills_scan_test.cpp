/*
 * Tests how skills are found and listed: parsing the front-matter header of a SKILL.md, choosing a
 * skills root from two environment variables and fixed folders, building one JSON record per skill
 * from its file and its enabled flag in the kv table, and sorting and failing the whole listing.
 * The fixtures supply a temporary home, environment control (env_), an app and a database pool.
 * The tests also check the diagnostic lines written to stderr while the root is searched. The
 * final test checks that the same reply comes back through the dispatcher's "skills_list" command.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "dispatcher.hpp"
#include "skills/skill_scan.hpp"
#include "skills/skills_root.hpp"
#include "support/headless_fixture.hpp"
#include "support/skills_fixture.hpp"

namespace {

using skills::SkillFrontMatter;
using testing_support::write_skill;
using testing_support::write_text;
using util::Json;
namespace fs = std::filesystem;

// A header is recognised only when the first line is exactly "---", so a trailing blank or a
// leading byte-order mark yields no keys. The closing line may carry blanks. Without a closing
// line, parsing runs to the end of the text and skips lines that have no colon. A key that appears
// again replaces the earlier value, and key comparison is case-sensitive.
TEST(SkillFrontMatter, HeaderGrammar) {
  struct Case {
    const char *name;
    std::string text;
    SkillFrontMatter expected;
  };
  const std::vector<Case> cases = {
      {"plain",
       "---\nname: pdf\ndescription: Reads PDFs\n---\nbody: x\n",
       {{"name", "pdf"}, {"description", "Reads PDFs"}}},
      {"no header", "# pdf\nname: x\n", {}},
      {"empty text", "", {}},
      {"first line with a trailing blank", "--- \nname: x\n---\n", {}},
      {"byte-order mark", "\xEF\xBB\xBF---\nname: x\n---\n", {}},
      {"CRLF lines", "---\r\nname: x\r\n---\r\nbody: y\r\n", {{"name", "x"}}},
      {"no closing line runs to the end",
       "---\nname: x\n\n# Title\nnote: y",
       {{"name", "x"}, {"note", "y"}}},
      {"closing line with blanks",
       "---\nname: x\n  ---  \nafter: y\n",
       {{"name", "x"}}},
      {"empty value", "---\nname:\n---\n", {{"name", ""}}},
      {"double quotes stripped, single kept",
       "---\nname: \"a b\"\ndescription: 'c'\nversion: \"\"\"\"\n---\n",
       {{"name", "a b"}, {"description", "'c'"}, {"version", ""}}},
      {"inner blanks of quoted value stay",
       "---\nname: \" x \"\n---\n",
       {{"name", " x "}}},
      {"first colon splits",
       "---\nurl: http://x:1\n---\n",
       {{"url", "http://x:1"}}},
      {"later key wins, case matters, empty key kept",
       "---\nname: a\nName: b\nname: c\n: v\nno colon\n---\n",
       {{"name", "c"}, {"Name", "b"}, {"", "v"}}},
      {"trimmed keys",
       "---\n  official :  true  \n---\n",
       {{"official", "true"}}},
  };
  for (const auto &c : cases) {
    // The case name is streamed into the failure message so a failing row can be identified.
    EXPECT_EQ(skills::parse_skill_front_matter(c.text), c.expected) << c.name;
  }
}

// An empty subclass gives the root tests their own suite name while reusing the shared skills
// fixture.
class SkillsRootTest : public testing_support::SkillsTest {};

// Candidates are tried in order: VANTOREL_SKILLS_ROOT, then SKILLS_ROOT, then the user folder,
// then the built-in folder. A candidate is chosen only if it holds at least one skill, so an
// existing folder whose only subfolder lacks a SKILL.md is passed over.
TEST_F(SkillsRootTest, SearchOrderAndDiagnostics) {
  const fs::path env_a = home_.path() / "env-a";
  const fs::path env_b = home_.path() / "env-b";
  const fs::path empty = home_.path() / "empty";
  fs::create_directories(empty / "no-skill-here");
  struct Case {
    const char *name;
    std::vector<fs::path> skill_roots; // folders that get one skill
    std::optional<std::string> vantorel, skills_root;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {"nothing anywhere", {}, std::nullopt, std::nullopt, std::nullopt},
      {"built-in only",
       {builtin_skills()},
       std::nullopt,
       std::nullopt,
       builtin_skills()},
      {"user folder beats built-in",
       {builtin_skills(), user_skills()},
       std::nullopt,
       std::nullopt,
       user_skills()},
      {"first variable beats everything",
       {builtin_skills(), user_skills(), env_a, env_b},
       env_a.string(),
       env_b.string(),
       env_a},
      {"blank first variable is skipped",
       {user_skills(), env_b},
       "  \t",
       env_b.string(),
       env_b},
      {"a variable naming a folder without skills is passed over",
       {user_skills()},
       empty.string(),
       std::nullopt,
       user_skills()},
  };
  for (const auto &c : cases) {
    // All four folders are removed before each case so skills written for an earlier case cannot
    // decide a later one.
    fs::remove_all(env_a);
    fs::remove_all(env_b);
    fs::remove_all(user_skills());
    fs::remove_all(builtin_skills());
    for (const auto &root : c.skill_roots) {
      // write_skill puts one skill named "one" into each folder this case lists.
      write_skill(root / "one");
    }
    // Unsetting the variable when the case gives none stops a value set by the previous case from
    // carrying over.
    c.vantorel ? env_.set("VANTOREL_SKILLS_ROOT", *c.vantorel)
               : env_.unset("VANTOREL_SKILLS_ROOT");
    c.skills_root ? env_.set("SKILLS_ROOT", *c.skills_root)
                  : env_.unset("SKILLS_ROOT");
    ::testing::internal::CaptureStderr();
    // Stderr is captured around the search so the "Found" or "No valid root" line can be checked
    // and shown when a case fails.
    auto root = skills::find_skills_root(skills::skill_root_candidates(app_));
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(root, c.expected) << c.name << "\n" << diagnostics;
    if (c.expected) {
      EXPECT_NE(diagnostics.find("[SKILLs] Found valid root: " +
                                 c.expected->string() + "\n"),
                std::string::npos)
          << c.name;
    } else {
      EXPECT_NE(diagnostics.find("[SKILLs] No valid root found!\n"),
                std::string::npos)
          << c.name;
    }
  }
}

// The variable's value is kept untrimmed in the candidate list, and the empty SKILLS_ROOT adds no
// entry. That leaves four candidates, the last one relative to the current directory.
TEST_F(SkillsRootTest, CandidateListAndItsLines) {
  env_.set("VANTOREL_SKILLS_ROOT", "  /x/y  ");
  env_.set("SKILLS_ROOT", "");
  const auto candidates = skills::skill_root_candidates(app_);
  const fs::path cwd = fs::current_path();
  EXPECT_EQ(candidates,
            (std::vector<fs::path>{"  /x/y  ", user_skills(), builtin_skills(),
                                   cwd / "src/ombrel/SKILLs"}));
  // The user folder now exists but holds no skill. It logs exists=true is_dir=true and still is
  // not chosen, so the search ends with "No valid root found!".
  fs::create_directories(user_skills());
  ::testing::internal::CaptureStderr();
  (void)skills::find_skills_root(candidates);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[SKILLs] Searching in 4 candidate roots\n"
            "[SKILLs] Checking:   /x/y   exists=false is_dir=false\n"
            "[SKILLs] Checking: " +
                user_skills().string() +
                " exists=true is_dir=true\n"
                "[SKILLs] Checking: " +
                builtin_skills().string() +
                " exists=false is_dir=false\n"
                "[SKILLs] Checking: " +
                (cwd / "src/ombrel/SKILLs").string() +
                " exists=false is_dir=false\n"
                "[SKILLs] No valid root found!\n");
}

class SkillScanTest : public testing_support::SkillsTest {
protected:
  Json reply() { return skills::list_skills_reply(app_, *pool_); }
  // Each call rebuilds the whole reply. It returns a null Json when no record has the id, so a
  // later field check on a missing id fails instead of crashing.
  Json record(const std::string &id) {
    const Json listed = reply();
    for (const auto &r : listed["skills"]) {
      if (r["id"] == id) {
        return r;
      }
    }
    return nullptr;
  }
};

// A record's id and name come from the header's name, or from the folder name when there is no
// header. An empty name stays empty and does not fall back to the folder name. Only "true" and "1"
// mark a skill as official, so "True" does not. Folders without a SKILL.md and loose files are
// ignored.
TEST_F(SkillScanTest, RecordsFromHeadersAndFlags) {
  const fs::path root = user_skills();
  write_text(root / "plain/SKILL.md", "# no header\n");
  write_text(root / "named/SKILL.md",
             "---\nname: Beta\ndescription: \"Does b\"\nversion: 1.2\n"
             "official: true\n---\n");
  write_text(root / "blank/SKILL.md", "---\nname:\nofficial: True\n---\n");
  write_text(root / "one/SKILL.md", "---\nname: gamma\nofficial: 1\n---\n");
  fs::create_directories(root / "no-skill-md");
  write_text(root / "stray-file.md", "x");
  // UTIME_OMIT leaves the access time unchanged. The modification time is set to 1700000000 s plus
  // 123456789 ns, which the check below expects as 1700000000123 ms: the nanoseconds are cut to
  // whole milliseconds.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "one/SKILL.md").c_str(), times, 0),
            0);

  const Json r = reply();
  ASSERT_EQ(r["success"], true) << r.dump();
  std::vector<std::string> ids;
  for (const auto &s : r["skills"]) {
    ids.push_back(s["id"]);
  }
  // Sorted by lower-cased name: "", "beta", "gamma", "plain".
  EXPECT_EQ(ids, (std::vector<std::string>{"", "Beta", "gamma", "plain"}));

  const Json plain = record("plain");
  // Without a header, prompt holds the whole file text, description is empty and version is null.
  // updatedAt is copied from the record itself because it depends on when the file was written.
  EXPECT_EQ(plain, (Json{{"description", ""},
                         {"enabled", true},
                         {"id", "plain"},
                         {"isBuiltIn", false},
                         {"isOfficial", false},
                         {"name", "plain"},
                         {"prompt", "# no header\n"},
                         {"skillPath", (root / "plain/SKILL.md").string()},
                         {"updatedAt", plain["updatedAt"]},
                         {"version", nullptr}}));
  // updatedAt is in milliseconds, so a freshly written file must be past 1600000000000.
  EXPECT_GT(plain["updatedAt"].get<int64_t>(), 1600000000000);
  const Json beta = record("Beta");
  EXPECT_EQ(beta["description"], "Does b");
  EXPECT_EQ(beta["version"], "1.2");
  EXPECT_EQ(beta["isOfficial"], true);
  EXPECT_EQ(record("")["isOfficial"], false);
  EXPECT_EQ(record("")["name"], "");
  EXPECT_EQ(record("gamma")["isOfficial"], true);
  EXPECT_EQ(record("gamma")["updatedAt"], 1700000000123);
}

// The flag is read from the kv key "skills.enabled.<id>". A missing row means enabled. Only "1" or
// "true" in any letter case, with nothing around it, counts as true, so "true " and "01" are
// false.
TEST_F(SkillScanTest, EnabledFlagValues) {
  write_skill(user_skills() / "s");
  struct Case {
    std::optional<std::string> stored;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true}, {"1", true},   {"true", true}, {"TRUE", true},
      {"True", true},       {"0", false},  {"yes", false}, {"", false},
      {"true ", false},     {"01", false},
  };
  for (const auto &c : cases) {
    // The kv table is emptied so each case sees only its own stored row.
    ASSERT_TRUE(pool_->execute("DELETE FROM kv"));
    if (c.stored) {
      ASSERT_TRUE(ombrel::kv_set(*pool_, "skills.enabled.s", *c.stored));
    }
    EXPECT_EQ(record("s")["enabled"], c.enabled)
        << (c.stored ? *c.stored : "<no row>");
  }
}

TEST_F(SkillScanTest, SortIsStableAndUnicodeLowerCased) {
  const fs::path root = user_skills();
  write_skill(root / "a", "gamma");
  write_skill(root / "b", "Beta");
  write_skill(root / "c", "alpha");
  write_skill(root / "d", "ÉCOLE");
  write_skill(root / "e", "école");
  std::vector<std::string> names;
  const Json listed = reply();
  for (const auto &s : listed["skills"]) {
    names.push_back(s["name"]);
  }
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"alpha", "Beta", "gamma"}));
  // Both lower-case to "école" and sort after ASCII; their order is the
  // listing order, whichever it is.
  EXPECT_TRUE((names[3] == "ÉCOLE" && names[4] == "école") ||
              (names[3] == "école" && names[4] == "ÉCOLE"));
  // "b" and "B" compare equal in both directions, so the comparison ignores case. A non-string
  // name (5) sorts before a string one.
  const Json x{{"name", "b"}}, y{{"name", "B"}}, z{{"name", 5}};
  EXPECT_FALSE(skills::skill_name_less(x, y));
  EXPECT_FALSE(skills::skill_name_less(y, x));
  EXPECT_TRUE(skills::skill_name_less(z, x));
}

// Each failure replaces the whole listing with an error reply rather than skipping one skill. The
// cause is removed before the next check so only one failure applies at a time.
TEST_F(SkillScanTest, FailuresOfTheWholeListing) {
  EXPECT_EQ(reply(),
            (Json{{"error", "SKILLs root not found"}, {"success", false}}));

  write_skill(user_skills() / "good");
  // A directory named SKILL.md makes reading fail, and the operating system's error text comes
  // back as the error.
  fs::create_directories(user_skills() / "folder/SKILL.md");
  EXPECT_EQ(reply(), (Json{{"error", "Is a directory (os error 21)"},
                           {"success", false}}));
  fs::remove_all(user_skills() / "folder");

  write_text(user_skills() / "bad/SKILL.md", "---\nname: \xFF\n---\n");
  EXPECT_EQ(reply(), (Json{{"error", "stream did not contain valid UTF-8"},
                           {"success", false}}));
  fs::remove_all(user_skills() / "bad");

  // Dropping the kv table makes the enabled-flag lookup fail, and the database error text comes
  // back in the reply.
  ASSERT_TRUE(pool_->execute("DROP TABLE kv"));
  EXPECT_EQ(reply(),
            (Json{{"error",
                   "error returned from database: (code: 1) no such table: kv"},
                  {"success", false}}));
}

// isBuiltIn follows the root's resolved location, so a symlink into the built-in folder still
// marks the skill built in. Only the first valid root is listed, so adding a user skill hides the
// built-in "docx".
TEST_F(SkillScanTest, BuiltInFlagAndOnlyTheFirstRootListed) {
  write_skill(builtin_skills() / "docx", "docx");
  EXPECT_EQ(record("docx")["isBuiltIn"], true);
  EXPECT_EQ(record("docx")["skillPath"],
            (builtin_skills() / "docx/SKILL.md").string());

  // A root named by a variable that links into the built-in folder still
  // lists the skill as built in.
  fs::create_directory_symlink(builtin_skills(), home_.path() / "linked");
  env_.set("VANTOREL_SKILLS_ROOT", (home_.path() / "linked").string());
  EXPECT_EQ(record("docx")["isBuiltIn"], true);
  env_.unset("VANTOREL_SKILLS_ROOT");

  write_skill(user_skills() / "mine", "mine");
  const Json r = reply();
  ASSERT_EQ(r["skills"].size(), 1u);
  EXPECT_EQ(r["skills"][0]["id"], "mine");
  EXPECT_EQ(r["skills"][0]["isBuiltIn"], false);
}

// The enabled key uses the skill name, not the folder, so two folders with the same name share one
// flag.
TEST_F(SkillScanTest, DuplicateNamesShareTheFlag) {
  write_skill(user_skills() / "x", "same");
  write_skill(user_skills() / "y", "same");
  ASSERT_TRUE(ombrel::kv_set(*pool_, "skills.enabled.same", "0"));
  const Json r = reply();
  ASSERT_EQ(r["skills"].size(), 2u);
  EXPECT_EQ(r["skills"][0]["enabled"], false);
  EXPECT_EQ(r["skills"][1]["enabled"], false);
}

TEST_F(SkillScanTest, SkillsListThroughTheDispatcher) {
  // manage hands the test pool to the running app so the command can reach the kv table. ok
  // reports that the call itself went through, even when the reply has success set to false.
  testing_support::RunningApp running(2);
  running.app().manage<ombrel::DbPool>(pool_);
  auto answer = running.call("skills_list", Json::object());
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value,
            (Json{{"error", "SKILLs root not found"}, {"success", false}}));
  write_skill(user_skills() / "pdf", "pdf");
  answer = running.call("skills_list", Json::object());
  EXPECT_TRUE(answer.ok);
  ASSERT_EQ(answer.value["skills"].size(), 1u);
  EXPECT_EQ(answer.value["skills"][0]["id"], "pdf");
}

} // namespace
