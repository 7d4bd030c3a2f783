/*
 * Serves a fixed catalogue of agent presets and installs one of them into the agents table. The
 * catalogue JSON is rebuilt on each call from a static table plus preset_prompt.
 * install_preset_agent looks the id up in that JSON and returns any agent already stored under
 * that id. Otherwise it inserts a row whose id and preset_id are both the preset id, then reads
 * the row back. agents_presets marks an entry installed when some row with source 'preset' names
 * its id in preset_id, and agents_add_preset only forwards to install_preset_agent.
 */
#include "agents/agent_presets.hpp"

#include <set>
#include <string_view>
#include <vector>

#include "agents/agent_records.hpp"
#include "agents/preset_prompts.hpp"
#include "ombrel/db.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace agents {

namespace {

// Only rows with source 'preset' count toward "installed"; blank preset_id values are filtered out
// after the query.
constexpr const char *kInstalledSql =
    "SELECT preset_id FROM agents WHERE source = 'preset'";
constexpr const char *kSelectByIdSql = "SELECT * FROM agents WHERE id = ?";
// Eleven placeholders; enabled = 1, is_default = 0 and source = 'preset' are fixed, and the preset
// id is bound twice, once as id and once as preset_id.
constexpr const char *kInsertSql =
    "INSERT INTO agents (id, name, description, system_prompt, identity, "
    "model, icon, skill_ids, enabled, is_default, source, preset_id, "
    "created_at, updated_at)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, 0, 'preset', ?, ?, ?)";

// The text the database layer gives when a row that must exist is missing.
constexpr const char *kRowNotFound =
    "no rows returned by a query that expected to return at least one row";

// All views point at string literals, which have static storage, so they stay valid for the whole
// run; the order of skill_ids is kept in the catalogue.
struct Preset {
  std::string_view id;
  std::string_view name;
  std::string_view name_en;
  std::string_view icon;
  std::string_view description;
  std::string_view description_en;
  std::vector<std::string_view> skill_ids;
};

// A function-local static, built once on first use; the language makes that first initialisation
// thread-safe.
const std::vector<Preset> &presets() {
  // clang-format off
  static const std::vector<Preset> all = {
      {"stockexpert", "股票助手", "Stock Expert", "📈",
       "A 股公告追踪、个股深度分析、交易复盘；支持美港股行情、基本面、技术指标与风险评估。",
       "A-share announcements, in-depth stock analysis, and trade review; supports US/HK quotes, fundamentals, technicals, and risk assessment.",
       {"stock-analyzer", "stock-announcements", "stock-explorer", "web-search"}},
      {"content-writer", "内容创作", "Content Writer", "✍️",
       "一站式内容创作：选题、撰写、排版、润色，适用于文章、营销文案和社交媒体帖子。",
       "All-in-one content creation: topic planning, writing, formatting, and polishing for articles, marketing copy, and social media posts.",
       {"content-planner", "article-writer", "daily-trending", "web-search"}},
      {"lesson-planner", "备课出卷专家", "Lesson Planner", "📚",
       "阅读教材和教学参考资料，生成教案、试卷、答案解析或英语听力原文。",
       "Read textbooks and teaching references to generate lesson plans, exams, answer keys, or English listening scripts.",
       {"docx", "xlsx", "web-search"}},
      {"content-summarizer", "内容总结助手", "Content Summarizer", "📋",
       "支持音视频、链接、文档摘要。自动识别会议、讲座、访谈等内容类型。",
       "Summarize audio, video, links, and documents. Automatically detects content types like meetings, lectures, and interviews.",
       {"web-search"}},
      {"health-interpreter", "医疗健康解读", "Health Interpreter", "🏥",
       "体检报告、化验单、医学指标的通俗解读，帮你看懂每一项数值的含义和注意事项。",
       "Plain-language interpretation of medical reports, lab results, and health indicators — understand every value and what to watch for.",
       {"web-search"}},
      {"pet-care", "萌宠管家", "Pet Care", "🐾",
       "猫狗日常饲养、异常行为分析、食品配料解读，做你身边有温度的宠物百科。",
       "Daily cat & dog care, behavior analysis, and food ingredient guides — your warm and knowledgeable pet encyclopedia.",
       {"web-search"}},
  };
  // clang-format on
  return all;
}

// A member of the entry when it is a string, else the empty text.
std::string text_of(const util::Json &entry, const char *key) {
  // A missing key or a non-string value both give "", so callers cannot tell the two apart.
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

} // namespace

// Every call copies the views into owned strings and fetches both prompt languages through
// preset_prompt, so the returned JSON can be changed freely.
util::Json agent_preset_catalogue() {
  util::Json list = util::Json::array();
  for (const Preset &p : presets()) {
    const PresetPrompt prompt = preset_prompt(p.id);
    util::Json skills = util::Json::array();
    for (auto skill : p.skill_ids) {
      skills.push_back(std::string(skill));
    }
    util::Json entry = util::Json::object();
    entry["description"] = std::string(p.description);
    entry["descriptionEn"] = std::string(p.description_en);
    entry["icon"] = std::string(p.icon);
    entry["id"] = std::string(p.id);
    entry["name"] = std::string(p.name);
    entry["nameEn"] = std::string(p.name_en);
    entry["skillIds"] = std::move(skills);
    entry["systemPrompt"] = std::string(prompt.zh);
    entry["systemPromptEn"] = std::string(prompt.en);
    list.push_back(std::move(entry));
  }
  return list;
}

util::Result<util::Json> install_preset_agent(ombrel::DbPool &pool,
                                              const std::string &preset_id) {
  // The lookup searches the JSON catalogue rather than presets(), so the inserted values are
  // exactly the ones the catalogue reports.
  const util::Json catalogue = agent_preset_catalogue();
  const util::Json *preset = nullptr;
  for (const auto &entry : catalogue) {
    auto id = entry.find("id");
    if (id != entry.end() && id->is_string() &&
        id->get_ref<const std::string &>() == preset_id) {
      preset = &entry;
      break;
    }
  }
  // An unknown preset is not an error: the result is null and the database is not touched.
  if (!preset) {
    return util::Json(nullptr);
  }
  const std::string id = text_of(*preset, "id");
  auto skills = preset->find("skillIds");
  // The skill list is stored as compact JSON text, for example ["docx","xlsx","web-search"]; [] is
  // used if the key is missing.
  const std::string skill_ids =
      util::dump_json(skills != preset->end() ? *skills : util::Json::array());

  // The check is by agent id. Any agent already stored under the preset's id, whatever its source,
  // is returned unchanged, so a second install inserts nothing.
  auto existing = get_agent_by_id(pool, id);
  if (!existing) {
    return std::move(existing).take_error();
  }
  if (*existing) {
    return std::move(**existing);
  }

  const int64_t now = util::now_ms();
  // The parameters follow kInsertSql in order: id, name, description, system_prompt, identity "",
  // model "", icon, skill_ids, preset_id (again the id), then the same now for created_at and
  // updated_at.
  auto inserted = pool.execute(
      kInsertSql,
      {id, text_of(*preset, "name"), text_of(*preset, "description"),
       text_of(*preset, "systemPrompt"), std::string(), std::string(),
       text_of(*preset, "icon"), skill_ids, id, now, now});
  if (!inserted) {
    return std::move(inserted).take_error();
  }
  // The row is read back so that the answer goes through agent_record_from_row, the same shape
  // every other agent command returns.
  auto row = pool.query_one(kSelectByIdSql, {id});
  if (!row) {
    return std::move(row).take_error();
  }
  // The insert succeeded but the select found nothing; this is reported with the database layer's
  // own missing-row text.
  if (!*row) {
    return util::err(kRowNotFound);
  }
  return agent_record_from_row(**row);
}

util::Result<util::Json> agents_presets(std::shared_ptr<ombrel::DbPool> state) {
  auto rows = state->query(kInstalledSql);
  if (!rows) {
    return std::move(rows).take_error();
  }
  std::set<std::string> installed;
  for (const auto &row : *rows) {
    auto preset_id = row.text("preset_id");
    // A preset_id that cannot be read as text fails the whole command rather than being skipped.
    if (!preset_id) {
      return std::move(preset_id).take_error();
    }
    if (!util::is_blank(*preset_id)) {
      installed.insert(std::move(*preset_id));
    }
  }
  util::Json catalogue = agent_preset_catalogue();
  for (auto &entry : catalogue) {
    // The flag comes from membership in the set of stored preset ids, one lookup per catalogue
    // entry.
    entry["installed"] = installed.count(text_of(entry, "id")) > 0;
  }
  return catalogue;
}

util::Result<util::Json>
agents_add_preset(const std::string &presetId,
                  std::shared_ptr<ombrel::DbPool> state) {
  // Only forwards: the pool is taken by reference for the whole call.
  return install_preset_agent(*state, presetId);
}

} // namespace agents
