/*
 * Tests the agent commands (create, get, update, list, delete, the preset list and preset install)
 * against a fresh database for each test, with a clock that the test sets. Most tests run a table
 * of cases through one command and compare each reply through summary's one-line form. They also
 * read columns straight from pool_ to check what was actually stored, which can differ from what a
 * reply shows. SetUp must open the database and install the clock before any command runs, and
 * TearDown removes the clock hook again. The preset tests check the catalogue and its prompts
 * against a fixed table of names, sizes, line counts and headings.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agents/agent_presets.hpp"
#include "agents/agent_records.hpp"
#include "agents/preset_prompts.hpp"
#include "ombrel/db.hpp"
#include "support/test_app.hpp"
#include "util/clock.hpp"

namespace {

using ombrel::DbPool;
using util::Json;

// A fresh database and a clock that the steps set.
class AgentsTest : public ::testing::Test {
protected:
  // A fatal failure in init_db ends SetUp and the test body is not run, so no test works on a null
  // pool_.
  void SetUp() override {
    auto pool = ombrel::init_db(shell::PathResolver("io.quorrin.test"));
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
    // The clock reads now_ each time it is called, so a step that changes now_ changes the
    // timestamps the next command writes.
    util::set_test_clock([this] { return now_; });
  }
  // Clears the hook so no later code calls a lambda that holds this fixture's this pointer.
  void TearDown() override { util::set_test_clock(nullptr); }

  std::string stored_skill_ids(const std::string &id) {
    auto row =
        pool_->query_one("SELECT skill_ids FROM agents WHERE id = ?", {id});
    return row && row->has_value() ? *(*row)->text("skill_ids") : "<none>";
  }

  // Declared before pool_, so it is built before the pool and destroyed after it.
  testing_support::TempHome home_;
  std::shared_ptr<DbPool> pool_;
  // Creates that happen before a test changes the clock stamp createdAt and updatedAt 1000, as
  // every expected summary below shows.
  int64_t now_ = 1000;
};

// The fields a test compares, in one line.
std::string summary(const Json &a) {
  // Non-objects and objects without an id (for example the null reply for an unknown agent) are
  // dumped whole, giving "null".
  if (!a.is_object() || !a.contains("id")) {
    return a.dump();
  }
  // The generated id is left out; strings are joined unquoted and other values are dumped as JSON.
  // For example, a default create gives "New Agent||||||[]|true|false|custom||1000|1000".
  return a["name"].get<std::string>() + "|" +
         a["description"].get<std::string>() + "|" +
         a["systemPrompt"].get<std::string>() + "|" +
         a["identity"].get<std::string>() + "|" +
         a["model"].get<std::string>() + "|" + a["icon"].get<std::string>() +
         "|" + a["skillIds"].dump() + "|" + a["enabled"].dump() + "|" +
         a["isDefault"].dump() + "|" + a["source"].get<std::string>() + "|" +
         a["presetId"].get<std::string>() + "|" + a["createdAt"].dump() + "|" +
         a["updatedAt"].dump();
}

// The name defaults to "New Agent" only when it is missing or not a string, since "" is kept. A
// skillIds value of any type is stored as compact JSON with sorted keys, yet every reply here that
// is not a list of strings shows []. The keys id, enabled, source, presetId and isDefault are not
// taken from the request.
TEST_F(AgentsTest, CreateReadsOnlyStringFieldsAndStoresSkillIdsAsGiven) {
  struct Case {
    const char *name;
    const char *request;
    std::string expected;   // summary of the reply
    std::string skill_text; // the stored skill_ids text
  };
  const std::vector<Case> cases = {
      {"null request", "null", "New Agent||||||[]|true|false|custom||1000|1000",
       "[]"},
      {"string request", R"("hello")",
       "New Agent||||||[]|true|false|custom||1000|1000", "[]"},
      {"array request", "[1,2]",
       "New Agent||||||[]|true|false|custom||1000|1000", "[]"},
      {"all fields",
       R"({"name":"N","description":"D","systemPrompt":"S","identity":"I",
           "model":"M","icon":"C","skillIds":["web-search","docx"]})",
       R"(N|D|S|I|M|C|["web-search","docx"]|true|false|custom||1000|1000)",
       R"(["web-search","docx"])"},
      {"empty name stays empty", R"({"name":""})",
       "||||||[]|true|false|custom||1000|1000", "[]"},
      {"a number is no name", R"({"name":5,"model":7})",
       "New Agent||||||[]|true|false|custom||1000|1000", "[]"},
      {"skillIds as a string", R"({"skillIds":"web-search"})",
       "New Agent||||||[]|true|false|custom||1000|1000", R"("web-search")"},
      {"skillIds of numbers", R"({"skillIds":[1,2]})",
       "New Agent||||||[]|true|false|custom||1000|1000", "[1,2]"},
      {"skillIds null", R"({"skillIds":null})",
       "New Agent||||||[]|true|false|custom||1000|1000", "null"},
      {"skillIds objects sorted and compact", R"({"skillIds":{"b":1, "a":2}})",
       "New Agent||||||[]|true|false|custom||1000|1000", R"({"a":2,"b":1})"},
      {"ignored keys",
       R"({"id":"mine","enabled":false,"source":"preset","presetId":"x",
           "isDefault":true})",
       "New Agent||||||[]|true|false|custom||1000|1000", "[]"},
  };
  // Each case creates its own row, so one table can hold cases with different stored skill_ids.
  for (const auto &c : cases) {
    auto reply = agents::agents_create(Json::parse(c.request), pool_);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error();
    EXPECT_EQ(summary(*reply), c.expected) << c.name;
    const std::string id = (*reply)["id"].get<std::string>();
    // Only the length is pinned, because the id is generated for each row. The request's "mine" is
    // never used.
    EXPECT_EQ(id.size(), 36u) << c.name;
    EXPECT_NE(id, "mine") << c.name;
    // For "skillIds as a string" the stored text is "web-search" with its quotes, while the reply
    // shows [].
    EXPECT_EQ(stored_skill_ids(id), c.skill_text) << c.name;
    // The reply is what agents_get reads back.
    EXPECT_EQ(*agents::agents_get(id, pool_), *reply) << c.name;
  }
}

// The steps build on one row in order. For example, the "null name" step expects the enabled=false
// from the first step until its own enabled=true. A field changes only when it is present with the
// right type, and "" does overwrite description. Non-object updates still move updatedAt forward.
// The keys source, presetId, isDefault and id are ignored.
TEST_F(AgentsTest, UpdateMergesFieldByField) {
  auto created = agents::agents_create(
      Json::parse(R"({"name":"A","description":"d","skillIds":["x"]})"), pool_);
  ASSERT_TRUE(created);
  const std::string id = (*created)["id"];

  struct Step {
    const char *name;
    int64_t now;
    const char *updates;
    std::string expected;
  };
  const std::vector<Step> steps = {
      {"enabled false changes enabled only", 2000, R"({"enabled":false})",
       R"(A|d|||||["x"]|false|false|custom||1000|2000)"},
      {"enabled as a number is ignored", 2001, R"({"enabled":0})",
       R"(A|d|||||["x"]|false|false|custom||1000|2001)"},
      {"null name keeps the name", 2002, R"({"name":null,"enabled":true})",
       R"(A|d|||||["x"]|true|false|custom||1000|2002)"},
      {"updates that are no object", 2003, "[]",
       R"(A|d|||||["x"]|true|false|custom||1000|2003)"},
      {"null updates", 2004, "null",
       R"(A|d|||||["x"]|true|false|custom||1000|2004)"},
      {"texts", 2005,
       R"({"name":"B","description":"","systemPrompt":"s","identity":"i",
           "model":"m","icon":"c","source":"preset","presetId":"p",
           "isDefault":true,"id":"other"})",
       R"(B||s|i|m|c|["x"]|true|false|custom||1000|2005)"},
      {"empty skill list", 2006, R"({"skillIds":[]})",
       "B||s|i|m|c|[]|true|false|custom||1000|2006"},
  };
  for (const auto &s : steps) {
    // A distinct now_ for each step shows that every accepted update, even one that changes
    // nothing, rewrites updatedAt, while createdAt stays 1000.
    now_ = s.now;
    auto reply = agents::agents_update(id, Json::parse(s.updates), pool_);
    ASSERT_TRUE(reply) << s.name << ": " << reply.error();
    EXPECT_EQ(summary(*reply), s.expected) << s.name;
  }
}

// Six threads each write a different field 30 times. Every write must succeed, and each field must
// end at its own last value. So one thread's update must not write back a stale copy of a field
// that another thread changed.
TEST_F(AgentsTest, ConcurrentUpdatesOfDifferentFieldsAllStay) {
  auto created = agents::agents_create(Json::object(), pool_);
  ASSERT_TRUE(created);
  const std::string id = (*created)["id"];
  const std::vector<std::string> fields = {
      "name", "description", "systemPrompt", "identity", "model", "icon"};
  constexpr int kEdits = 30;
  // Each counter is written only by its own thread and read only after the joins, so it needs no
  // lock.
  std::vector<int> acknowledged(fields.size(), 0);
  std::vector<std::thread> writers;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    // The lambda copies f and takes everything else by reference; those objects outlive the
    // threads because of the joins below.
    writers.emplace_back([&, f] {
      for (int n = 0; n < kEdits; ++n) {
        auto reply = agents::agents_update(
            id, Json{{fields[f], fields[f] + std::to_string(n)}}, pool_);
        if (reply && reply->is_object()) {
          ++acknowledged[f];
        }
      }
    });
  }
  for (auto &w : writers) {
    w.join();
  }
  auto stored = agents::agents_get(id, pool_);
  ASSERT_TRUE(stored);
  for (std::size_t f = 0; f < fields.size(); ++f) {
    EXPECT_EQ(acknowledged[f], kEdits) << fields[f];
    // Each thread writes its values in order, so the last one is kEdits - 1 = 29, for example
    // "name29".
    EXPECT_EQ((*stored)[fields[f]], fields[f] + std::to_string(kEdits - 1))
        << fields[f];
  }
}

TEST_F(AgentsTest, StoredValuesTheCommandsNeverWrite) {
  // A stored enabled of 5 stays 5 through an update without "enabled"; a
  // skill_ids text that does not parse is kept and read as [].
  ASSERT_TRUE(pool_->execute(
      "INSERT INTO agents (id, name, skill_ids, enabled, created_at, "
      "updated_at) VALUES ('a', 'x', 'not json', 5, 1, 1)"));
  // Rows b and c leave enabled to the column default. Their skill_ids texts parse as JSON but are
  // not lists, and both read back as [].
  ASSERT_TRUE(pool_->execute(
      "INSERT INTO agents (id, name, skill_ids, created_at, updated_at) "
      "VALUES ('b', 'y', '{}', 1, 1)"));
  ASSERT_TRUE(pool_->execute(
      "INSERT INTO agents (id, name, skill_ids, created_at, updated_at) "
      "VALUES ('c', 'z', 'null', 1, 1)"));
  auto updated =
      agents::agents_update("a", Json::parse(R"({"name":"x2"})"), pool_);
  ASSERT_TRUE(updated);
  EXPECT_EQ((*updated)["skillIds"], Json::array());
  // A stored 5 reads as true, and the next check shows the update does not rewrite it.
  EXPECT_EQ((*updated)["enabled"], true);
  EXPECT_EQ(stored_skill_ids("a"), "not json");
  auto row = pool_->query_one("SELECT enabled FROM agents WHERE id = 'a'");
  EXPECT_EQ(*(*row)->i32("enabled"), 5);
  EXPECT_EQ((*agents::agents_get("b", pool_))["skillIds"], Json::array());
  EXPECT_EQ((*agents::agents_get("c", pool_))["skillIds"], Json::array());
}

// Starts from an empty table, so the first list is []. The list is not in creation order, since
// "beta" was created first.
TEST_F(AgentsTest, ListGetDeleteAndUnknownIds) {
  EXPECT_EQ(*agents::agents_list(pool_), Json::array());
  for (const char *name : {"beta", "Alpha", "alpha"}) {
    ASSERT_TRUE(agents::agents_create(Json{{"name", name}}, pool_));
  }
  std::vector<std::string> names;
  const auto list = agents::agents_list(pool_);
  for (const auto &a : *list) {
    names.push_back(a["name"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta"}));

  // Unknown ids answer null from get and update, rather than an error.
  EXPECT_EQ(*agents::agents_get("nope", pool_), Json(nullptr));
  const Json rename = Json{{"name", "x"}};
  // The update of "nope" does not insert a row, as the count of 3 confirms.
  EXPECT_EQ(*agents::agents_update("nope", rename, pool_), Json(nullptr));
  auto count = pool_->query_one("SELECT COUNT(*) AS n FROM agents");
  EXPECT_EQ(*(*count)->i64("n"), 3);
  const Json done = Json{{"success", true}};
  // Deleting an id that has no row still reports success.
  EXPECT_EQ(*agents::agents_delete("nope", pool_), done);

  // Deletes whichever agent lists first, here "Alpha", and then checks that get and list no longer
  // see it.
  const std::string id = (*agents::agents_list(pool_))[0]["id"];
  EXPECT_EQ(*agents::agents_delete(id, pool_), done);
  EXPECT_EQ(*agents::agents_get(id, pool_), Json(nullptr));
  EXPECT_EQ(agents::agents_list(pool_)->size(), 2u);
}

// Without the table, each command fails with the database's error text passed through unchanged.
// This includes the preset list and preset install, which also read agents.
TEST_F(AgentsTest, DatabaseErrorsReject) {
  ASSERT_TRUE(pool_->execute("DROP TABLE agents"));
  const std::string missing =
      "error returned from database: (code: 1) no such table: agents";
  EXPECT_EQ(agents::agents_list(pool_).error(), missing);
  EXPECT_EQ(agents::agents_get("a", pool_).error(), missing);
  EXPECT_EQ(agents::agents_create(nullptr, pool_).error(), missing);
  EXPECT_EQ(agents::agents_update("a", nullptr, pool_).error(), missing);
  EXPECT_EQ(agents::agents_delete("a", pool_).error(), missing);
  EXPECT_EQ(agents::agents_presets(pool_).error(), missing);
  EXPECT_EQ(agents::agents_add_preset("pet-care", pool_).error(), missing);
}

// --- presets ---------------------------------------------------------------

struct PresetText {
  const char *id;
  const char *name;
  const char *name_en;
  const char *icon;
  const char *description;
  const char *description_en;
  std::vector<std::string> skills;
  // Byte size and line count of each prompt, counting lines the way lines_of does.
  std::size_t zh_bytes, zh_lines, en_bytes, en_lines;
  // The "## " headings of each prompt, in the order they appear.
  std::vector<std::string> zh_headings, en_headings;
};

// Built once and kept for the whole run; its order must match the catalogue, because entries are
// compared by index.
const std::vector<PresetText> &expected_presets() {
  static const std::vector<PresetText> presets = {
      {"stockexpert",
       "股票助手",
       "Stock Expert",
       "\xF0\x9F\x93\x88",
       "A "
       "股公告追踪、个股深度分析、交易复盘；支持美港股行情、基本面、技术指标与"
       "风险评估。",
       "A-share announcements, in-depth stock analysis, and trade review; "
       "supports US/HK quotes, fundamentals, technicals, and risk assessment.",
       {"stock-analyzer", "stock-announcements", "stock-explorer",
        "web-search"},
       1138,
       19,
       1199,
       19,
       {"## 核心能力", "## 工作原则", "## 系统环境注意事项"},
       {"## Core Capabilities", "## Principles", "## System Notes"}},
      {"content-writer",
       "内容创作",
       "Content Writer",
       "\xE2\x9C\x8D\xEF\xB8\x8F",
       "一站式内容创作：选题、撰写、排版、润色，适用于文章、营销文案和社交媒体"
       "帖子。",
       "All-in-one content creation: topic planning, writing, formatting, and "
       "polishing for articles, marketing copy, and social media posts.",
       {"content-planner", "article-writer", "daily-trending", "web-search"},
       1001,
       21,
       1182,
       21,
       {"## 核心能力", "## 5种写作风格", "## 工作原则"},
       {"## Core Capabilities", "## 5 Writing Styles", "## Principles"}},
      {"lesson-planner",
       "备课出卷专家",
       "Lesson Planner",
       "\xF0\x9F\x93\x9A",
       "阅读教材和教学参考资料，生成教案、试卷、答案解析或英语听力原文。",
       "Read textbooks and teaching references to generate lesson plans, "
       "exams, answer keys, or English listening scripts.",
       {"docx", "xlsx", "web-search"},
       802,
       15,
       968,
       15,
       {"## 核心能力", "## 工作原则"},
       {"## Core Capabilities", "## Principles"}},
      {"content-summarizer",
       "内容总结助手",
       "Content Summarizer",
       "\xF0\x9F\x93\x8B",
       "支持音视频、链接、文档摘要。自动识别会议、讲座、访谈等内容类型。",
       "Summarize audio, video, links, and documents. Automatically detects "
       "content types like meetings, lectures, and interviews.",
       {"web-search"},
       771,
       19,
       963,
       19,
       {"## 核心能力", "## 输出格式", "## 工作原则"},
       {"## Core Capabilities", "## Output Format", "## Principles"}},
      {"health-interpreter",
       "医疗健康解读",
       "Health Interpreter",
       "\xF0\x9F\x8F\xA5",
       "体检报告、化验单、医学指标的通俗解读，帮你看懂每一项数值的含义和注意事"
       "项。",
       "Plain-language interpretation of medical reports, lab results, and "
       "health indicators \xE2\x80\x94 understand every value and what to "
       "watch for.",
       {"web-search"},
       1759,
       33,
       2039,
       33,
       {"## 核心能力", "## 工作流程", "## 输出格式", "## 工作原则",
        "## ⚠️ 免责声明（每次回答必须附带）",
        "## 图片支持说明"},
       {"## Core Capabilities", "## Workflow", "## Output Format",
        "## Principles",
        "## ⚠️ Disclaimer (must include in every response)",
        "## Image Support"}},
      {"pet-care",
       "萌宠管家",
       "Pet Care",
       "\xF0\x9F\x90\xBE",
       "猫狗日常饲养、异常行为分析、食品配料解读，做你身边有温度的宠物百科。",
       "Daily cat & dog care, behavior analysis, and food ingredient guides "
       "\xE2\x80\x94 your warm and knowledgeable pet encyclopedia.",
       {"web-search"},
       1671,
       30,
       1953,
       30,
       {"## 核心能力", "## 工作流程", "## 沟通风格", "## 工作原则",
        "## ⚠️ 免责声明（涉及疾病时附带）"},
       {"## Core Capabilities", "## Workflow", "## Communication Style",
        "## Principles",
        "## ⚠️ Disclaimer (include when discussing health issues)"}},
  };
  return presets;
}

// Splits at each '\n' and drops any text after the last one. For example, "a\nb\n" gives {"a","b"}
// but "a\nb" gives only {"a"}, so a prompt without a final newline would show a wrong line count.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// Role line, then "## " sections each after one empty line, each holding
// list items only.
void expect_prompt_shape(const std::string &id, const std::string &prompt,
                         std::size_t bytes, std::size_t line_count,
                         const std::vector<std::string> &headings) {
  EXPECT_EQ(prompt.size(), bytes) << id;
  // Stops here for an empty prompt, so back() below is never called on an empty string.
  ASSERT_FALSE(prompt.empty()) << id;
  EXPECT_EQ(prompt.back(), '\n') << id;
  const auto lines = lines_of(prompt);
  EXPECT_EQ(lines.size(), line_count) << id;
  std::vector<std::string> seen;
  // Starts at 1 so the role line is exempt from the item rules. That also keeps lines[i - 1] in
  // range for the heading check.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string &line = lines[i];
    if (line.empty()) {
      // An empty line must not be last, which keeps lines[i + 1] in range; rfind(x, 0) == 0 tests
      // "starts with x". Reported line numbers are 1-based.
      ASSERT_LT(i + 1, lines.size()) << id;
      EXPECT_EQ(lines[i + 1].rfind("## ", 0), 0u) << id << " line " << i + 2;
    } else if (line.rfind("## ", 0) == 0) {
      EXPECT_TRUE(lines[i - 1].empty()) << id << " line " << i + 1;
      seen.push_back(line);
    } else {
      // Any other line must be a list item: "- ", "> ", "   - " or a single digit 1-9 followed by
      // '.'. For example, "1. x" passes, while "10. x" fails because its second character is '0'.
      const bool item = line.rfind("- ", 0) == 0 || line.rfind("> ", 0) == 0 ||
                        line.rfind("   - ", 0) == 0 ||
                        (line.size() > 2 && line[0] >= '1' && line[0] <= '9' &&
                         line[1] == '.');
      EXPECT_TRUE(item) << id << " line " << i + 1 << ": " << line;
    }
  }
  EXPECT_EQ(seen, headings) << id;
}

// Every catalogue entry is checked by index against the table. Its prompts must equal what
// preset_prompt returns, and both the zh and en texts must have the expected shape.
TEST_F(AgentsTest, PresetCatalogueTexts) {
  const Json catalogue = agents::agent_preset_catalogue();
  const auto &expected = expected_presets();
  ASSERT_EQ(catalogue.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto &e = expected[i];
    const Json &p = catalogue[i];
    EXPECT_EQ(p["id"], e.id);
    EXPECT_EQ(p["name"], e.name);
    EXPECT_EQ(p["nameEn"], e.name_en);
    EXPECT_EQ(p["icon"], e.icon);
    EXPECT_EQ(p["description"], e.description);
    EXPECT_EQ(p["descriptionEn"], e.description_en);
    EXPECT_EQ(p["skillIds"], Json(e.skills));
    // Nine keys: the seven checked above plus the two prompts.
    EXPECT_EQ(p.size(), 9u);
    const auto prompt = agents::preset_prompt(e.id);
    EXPECT_EQ(p["systemPrompt"], std::string(prompt.zh));
    EXPECT_EQ(p["systemPromptEn"], std::string(prompt.en));
    expect_prompt_shape(std::string(e.id) + " zh", std::string(prompt.zh),
                        e.zh_bytes, e.zh_lines, e.zh_headings);
    expect_prompt_shape(std::string(e.id) + " en", std::string(prompt.en),
                        e.en_bytes, e.en_lines, e.en_headings);
  }
  // Preset ids match exactly, so a differently capitalised id finds no prompt.
  EXPECT_TRUE(agents::preset_prompt("StockExpert").zh.empty());
}

// One flag per preset, in catalogue order; get<bool> requires "installed" to hold a boolean.
std::vector<bool> installed_flags(const Json &presets) {
  std::vector<bool> out;
  for (const auto &p : presets) {
    out.push_back(p["installed"].get<bool>());
  }
  return out;
}

TEST_F(AgentsTest, PresetsInstallAndInstalledFlags) {
  auto presets = agents::agents_presets(pool_);
  ASSERT_TRUE(presets);
  EXPECT_EQ(installed_flags(*presets), std::vector<bool>(6, false));
  // The preset list adds "installed" to the catalogue's nine keys.
  EXPECT_EQ((*presets)[0].size(), 10u);

  // A custom agent named like a preset does not count.
  ASSERT_TRUE(agents::agents_create(Json{{"name", "内容创作"}}, pool_));
  now_ = 5000;
  // Install makes a row whose id is the preset id, with source "preset", the zh name, description,
  // prompt, icon and skills, empty identity and model, and both times set from now_.
  auto added = agents::agents_add_preset("content-writer", pool_);
  ASSERT_TRUE(added) << added.error();
  const Json catalogue = agents::agent_preset_catalogue();
  EXPECT_EQ(summary(*added),
            "内容创作|" + catalogue[1]["description"].get<std::string>() + "|" +
                catalogue[1]["systemPrompt"].get<std::string>() + "|||✍️|" +
                catalogue[1]["skillIds"].dump() +
                "|true|false|preset|content-writer|5000|5000");
  // The preset id becomes the row id, so a second install can find the existing row by it.
  EXPECT_EQ((*added)["id"], "content-writer");
  EXPECT_EQ(
      stored_skill_ids("content-writer"),
      R"(["content-planner","article-writer","daily-trending","web-search"])");
  EXPECT_EQ(installed_flags(*agents::agents_presets(pool_)),
            (std::vector<bool>{false, true, false, false, false, false}));

  // A second install answers the edited agent as it is, unchanged.
  now_ = 6000;
  ASSERT_TRUE(
      agents::agents_update("content-writer", Json{{"name", "Mine"}}, pool_));
  now_ = 7000;
  // Install finds the existing row and returns it unchanged: the name stays "Mine" and updatedAt
  // stays 6000 rather than 7000.
  auto again = agents::agents_add_preset("content-writer", pool_);
  EXPECT_EQ((*again)["name"], "Mine");
  EXPECT_EQ((*again)["updatedAt"], 6000);

  // Deleting it clears the flag; installing again makes a fresh row.
  ASSERT_TRUE(agents::agents_delete("content-writer", pool_));
  EXPECT_EQ(installed_flags(*agents::agents_presets(pool_)),
            std::vector<bool>(6, false));
  now_ = 8000;
  // After the delete, the same id gets a new row with createdAt 8000 and the preset's own name
  // again.
  auto fresh = agents::agents_add_preset("content-writer", pool_);
  EXPECT_EQ((*fresh)["createdAt"], 8000);
  EXPECT_EQ((*fresh)["name"], "内容创作");

  // Ids are compared exactly: a different case, a trailing space, an empty id or an unknown id all
  // answer null.
  for (const char *unknown : {"StockExpert", "stockexpert ", "", "nope"}) {
    EXPECT_EQ(*agents::agents_add_preset(unknown, pool_), Json(nullptr))
        << unknown;
  }
  auto stock = agents::agents_add_preset("stockexpert", pool_);
  EXPECT_EQ((*stock)["skillIds"],
            Json::parse(R"(["stock-analyzer","stock-announcements",
                            "stock-explorer","web-search"])"));
  EXPECT_EQ((*stock)["name"], "股票助手");
}

TEST_F(AgentsTest, InstalledFlagReadsStoredPresetIds) {
  // Blank preset ids are not collected; the set holds ids as stored.
  ASSERT_TRUE(pool_->execute(
      "INSERT INTO agents (id, name, source, preset_id, created_at, "
      "updated_at) VALUES ('a', 'a', 'preset', ' pet-care', 1, 1), "
      "('b', 'b', 'preset', '  ', 1, 1), ('c', 'c', 'preset', 'pet-care', 1, "
      "1), ('d', 'd', 'custom', 'stockexpert', 1, 1)"));
  // Only row c, stored exactly as "pet-care", sets a flag, at index 5. Row d is custom, so its
  // preset id leaves stockexpert (index 0) false.
  EXPECT_EQ(installed_flags(*agents::agents_presets(pool_)),
            (std::vector<bool>{false, false, false, false, false, true}));
}

} // namespace
