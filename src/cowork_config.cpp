/*
 * Reads and writes the co-worker configuration kept as JSON text under one key of the database's
 * key-value store. cowork_get_config parses the stored text, takes missing or unparsable text as
 * an empty object, creates the default working folder and fills defaults through
 * with_cowork_config_defaults. cowork_set_config writes the new document inside kv_edit, where
 * masked secrets are settled against the text already stored.
 */
#include "cowork_config.hpp"

#include "compat_stubs/cowork_bootstrap.hpp"
#include "ombrel/cowork_messages.hpp"
#include "ombrel/cowork_sessions.hpp"
#include "ombrel/db.hpp"
#include "shell/shell.hpp"
#include "util/secret_mask.hpp"
#include "util/text.hpp"

namespace quorrin {

using util::Json;

namespace {

// The defaults of every key but "workingDirectory", in this order.
const std::vector<std::pair<const char *, Json>> &config_defaults() {
  // Built once on first call; the pairs are added in this order, and only for keys the document
  // lacks.
  static const std::vector<std::pair<const char *, Json>> defaults = {
      {"systemPrompt", ""},
      {"executionMode", "local"},
      {"agentEngine", "ombrel"},
      {"memoryEnabled", true},
      {"memoryImplicitUpdateEnabled", true},
      {"memoryLlmJudgeEnabled", false},
      {"memoryGuardLevel", "standard"},
      {"memoryUserMemoriesMaxItems", 200},
      {"skipMissedJobs", true},
      {"ombrelSessionPolicy", Json{{"keepAlive", "30d"}}},
  };
  return defaults;
}

} // namespace

Json with_cowork_config_defaults(Json document,
                                 const std::filesystem::path &default_folder) {
  // Arrays, strings and other non-object values come back unchanged, without even a working
  // directory.
  if (!document.is_object()) {
    return document;
  }
  // Unlike the other keys, workingDirectory is replaced also when present but blank or not a
  // string; e.g. "memoryEnabled": null stays null, while "workingDirectory": "" becomes the
  // default folder.
  auto wd = document.find("workingDirectory");
  if (wd == document.end() || !wd->is_string() ||
      util::is_blank(wd->get_ref<const std::string &>())) {
    document["workingDirectory"] = default_folder.string();
  }
  for (const auto &[key, value] : config_defaults()) {
    if (!document.contains(key)) {
      document[key] = value;
    }
  }
  return document;
}

util::Result<Json> cowork_get_config(shell::App &app,
                                     std::shared_ptr<ombrel::DbPool> state) {
  if (!state) {
    return ombrel::missing_db_error();
  }
  auto stored = ombrel::kv_get(*state, compat_stubs::kCoworkConfigKey);
  if (!stored) {
    return std::move(stored).take_error();
  }
  Json document = Json::object();
  // Stored text that fails to parse counts as an empty object, so every default applies and no
  // error is answered.
  if (*stored) {
    if (auto parsed = util::parse_json(**stored)) {
      document = std::move(*parsed);
    }
  }
  // A failure to find or create the default folder fails the whole command, even when the document
  // names its own working directory.
  auto folder = compat_stubs::default_working_directory(app.paths());
  if (!folder) {
    return std::move(folder).take_error();
  }
  auto made = compat_stubs::ensure_folder(*folder);
  if (!made) {
    return std::move(made).take_error();
  }
  return Json{
      {"success", true},
      {"config", with_cowork_config_defaults(std::move(document), *folder)}};
}

util::Result<Json> cowork_set_config(const Json &config,
                                     std::shared_ptr<ombrel::DbPool> state) {
  if (!state) {
    return ombrel::missing_db_error();
  }
  // Each masked value is tied to the document as stored now, in the
  // transaction that writes it.
  auto stored =
      ombrel::kv_edit(*state, compat_stubs::kCoworkConfigKey,
                      [&](const std::optional<std::string> &now) {
                        // keep_masked_secrets_text receives the incoming config and the currently
                        // stored text, absent when none is stored, and returns the text handed
                        // back to kv_edit.
                        return util::keep_masked_secrets_text(config, now);
                      });
  if (!stored) {
    return std::move(stored).take_error();
  }
  return ombrel::success_reply();
}

} // namespace quorrin
