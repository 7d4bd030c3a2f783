/*
 * Implements the per-skill commands: reading and writing the enabled flag and the configuration
 * JSON in the kv table (keyed by enabled_key and config_key of the skill id), the routing prompt,
 * deletion of a skill folder, and reporting the root path. Each command checks its id first and
 * returns expected failures as a successful Result holding a failure object. set_enabled and
 * delete end with a fresh listing from list_skills_reply. find_skill_folder uses the same id rule
 * as scan_skills, so a folder is found by the id the listing shows.
 */
#include "skills/skill_settings.hpp"

#include <fmt/format.h>

#include "ombrel/db.hpp"
#include "skills/skill_files.hpp"
#include "skills/skill_scan.hpp"
#include "skills/skills_root.hpp"
#include "util/secret_mask.hpp"

namespace skills {

namespace {

// Removes one kv row, and skills_delete runs it once for each of a skill's two keys.
constexpr const char *kKvDeleteSql = "DELETE FROM kv WHERE key = ?";

util::Json failure(const std::string &text) {
  util::Json reply = util::Json::object();
  reply["error"] = text;
  reply["success"] = false;
  return reply;
}

// The value when it is a non-empty string, else the empty text.
std::string id_text(const util::Json &value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// The folder under the root whose skill id is `id`, or nothing. Entries
// whose "SKILL.md" cannot be read are passed over.
std::optional<fs::path> find_skill_folder(const fs::path &root,
                                          const std::string &id) {
  // A listing failure becomes nothing here, which skills_delete reports as "Skill not found".
  auto entries = list_dir(root);
  if (!entries) {
    return std::nullopt;
  }
  for (const auto &dir : *entries) {
    const fs::path skill_md = dir / "SKILL.md";
    if (!is_dir_following(dir) || !exists_following(skill_md)) {
      continue;
    }
    auto text = read_utf8_file(skill_md);
    if (!text) {
      continue;
    }
    // When two folders share a header "name", the first one in listing order wins.
    if (skill_id_of(parse_skill_front_matter(*text), dir) == id) {
      return dir;
    }
  }
  return std::nullopt;
}

} // namespace

util::Result<util::Json>
skills_set_enabled(shell::App &app, const util::Json &options,
                   std::shared_ptr<ombrel::DbPool> state) {
  std::string id;
  bool enabled = false;
  // Options that are not an object leave id empty and give "Missing id".
  if (options.is_object()) {
    auto it = options.find("id");
    if (it != options.end()) {
      id = id_text(*it);
    }
    auto flag = options.find("enabled");
    // Anything but JSON true disables the skill, including a missing key, the string "true" or the
    // number 1.
    enabled = flag != options.end() && flag->is_boolean() && flag->get<bool>();
  }
  if (id.empty()) {
    return failure("Missing id");
  }
  // Stores "1" or "0", the texts scan_skills reads back through enabled_value. The id is not
  // checked against existing folders.
  auto stored = ombrel::kv_set(*state, enabled_key(id), enabled ? "1" : "0");
  if (!stored) {
    return failure(stored.error());
  }
  return list_skills_reply(app, *state);
}

util::Result<util::Json>
skills_get_config(const util::Json &skillId,
                  std::shared_ptr<ombrel::DbPool> state) {
  const std::string id = id_text(skillId);
  if (id.empty()) {
    return failure("Missing skillId");
  }
  auto stored = ombrel::kv_get(*state, config_key(id));
  if (!stored) {
    return failure(stored.error());
  }
  util::Json config = util::Json::object();
  // A missing row and stored text that fails to parse both give the empty object.
  if (*stored) {
    if (auto parsed = util::parse_json(**stored)) {
      config = std::move(*parsed);
    }
  }
  util::Json reply = util::Json::object();
  reply["config"] = std::move(config);
  reply["success"] = true;
  return reply;
}

util::Result<util::Json>
skills_set_config(const util::Json &skillId, const util::Json &config,
                  std::shared_ptr<ombrel::DbPool> state) {
  const std::string id = id_text(skillId);
  if (id.empty()) {
    return failure("Missing skillId");
  }
  // A masked value is tied to the configuration as stored now, in the
  // transaction that writes it.
  auto stored = ombrel::kv_edit(
      *state, config_key(id), [&](const std::optional<std::string> &now) {
        // now is the stored text as the edit sees it, an empty optional when no row exists, and
        // the returned text is what kv_edit stores.
        return util::keep_masked_secrets_text(config, now);
      });
  if (!stored) {
    return failure(stored.error());
  }
  return util::Json{{"success", true}};
}

util::Result<util::Json>
skills_auto_routing_prompt(shell::App &app,
                           std::shared_ptr<ombrel::DbPool> state) {
  auto records = scan_skills(app, *state);
  if (!records) {
    return failure(records.error());
  }
  std::string prompt = "Available skills:\n";
  bool first = true;
  for (const auto &record : *records) {
    auto enabled = record.find("enabled");
    auto id = record.find("id");
    // Skips records that are not enabled and records whose id is missing, not a string or empty.
    if (enabled == record.end() || *enabled != true || id == record.end() ||
        !id->is_string() || id->get_ref<const std::string &>().empty()) {
      continue;
    }
    auto description = record.find("description");
    const std::string text =
        description != record.end() && description->is_string()
            ? description->get<std::string>()
            : std::string();
    // A newline goes between entries, with none at the end. Example: enabled "a" described as "x"
    // and "b" with no description give "Available skills:\n- a: x\n- b: ". With no enabled skill
    // the prompt is just "Available skills:\n".
    if (!first) {
      prompt += "\n";
    }
    first = false;
    prompt += fmt::format("- {}: {}", id->get_ref<const std::string &>(), text);
  }
  util::Json reply = util::Json::object();
  reply["prompt"] = prompt;
  reply["success"] = true;
  return reply;
}

util::Result<util::Json> skills_delete(shell::App &app, const util::Json &id,
                                       std::shared_ptr<ombrel::DbPool> state) {
  const std::string skill_id = id_text(id);
  if (skill_id.empty()) {
    return failure("Missing id");
  }
  auto root = find_skills_root(skill_root_candidates(app));
  if (!root) {
    return failure("SKILLs root not found");
  }
  std::optional<fs::path> builtin;
  if (auto dir = builtin_skills_dir(app)) {
    builtin = canonical_or_none(*dir);
  }
  auto folder = find_skill_folder(*root, skill_id);
  if (!folder) {
    return failure("Skill not found");
  }
  // When either canonical path cannot be resolved, the built-in guard does not apply.
  if (builtin) {
    if (auto canonical = canonical_or_none(*folder)) {
      if (path_starts_with(*canonical, *builtin)) {
        return failure("Built-in skills cannot be deleted");
      }
    }
  }
  // A folder reached through a link: only the link goes.
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing.
  fs::remove_all(*folder, ec);
  if (ec) {
    return failure(os_error_text(ec));
  }
  (void)state->execute(kKvDeleteSql, {enabled_key(skill_id)});
  (void)state->execute(kKvDeleteSql, {config_key(skill_id)});
  // The kv rows are dropped after the folder, so the returned listing no longer shows the skill.
  return list_skills_reply(app, *state);
}

util::Result<util::Json> skills_get_root(shell::App &app) {
  auto root = find_skills_root(skill_root_candidates(app));
  if (!root) {
    return failure("SKILLs root not found");
  }
  util::Json reply = util::Json::object();
  reply["path"] = path_text(*root);
  reply["success"] = true;
  return reply;
}

} // namespace skills
