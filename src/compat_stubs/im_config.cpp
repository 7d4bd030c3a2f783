#include "compat_stubs/im_config.hpp"

#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <string>

#include "compat_stubs/settings_set_aside.hpp"
#include "ombrel/cowork_messages.hpp"
#include "ombrel/db.hpp"
#include "util/log.hpp"
#include "util/secret_mask.hpp"

namespace compat_stubs {

using util::Json;

namespace {

// {"*": {"requireMention": true}}
Json mention_required_everywhere() {
  return Json{{"*", Json{{"requireMention", true}}}};
}

// Serialises the load, change and save of every editing command.
std::mutex &edit_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The stored document laid over the defaults, with the length of the
// stored text (zero when there is none).
util::Result<Json> load_document(ombrel::DbPool &pool,
                                 std::size_t &stored_bytes) {
  Json document = im_config_defaults();
  stored_bytes = 0;
  auto stored = ombrel::kv_get(pool, kImConfigKey);
  if (!stored) {
    return std::move(stored).take_error();
  }
  if (!*stored) {
    return document;
  }
  stored_bytes = (*stored)->size();
  auto parsed = util::parse_json(**stored);
  if (!parsed) {
    return document;
  }
  util::deep_merge_json(document, *parsed);
  return document;
}

// The refusal of a document text of `bytes` in place of one of `before`:
// past the bound, unless it is no longer than it was.
std::optional<std::string> oversized_document_refusal(std::size_t bytes,
                                                      std::size_t before) {
  if (bytes <= kImConfigSizeLimit || bytes <= before) {
    return std::nullopt;
  }
  return fmt::format(
      "The IM settings would be too large: {} bytes (at most {})", bytes,
      kImConfigSizeLimit);
}

Json success_with_config(Json document) {
  Json out = Json::object();
  out["config"] = std::move(document);
  out["success"] = true;
  return out;
}

} // namespace

std::string im_section_shape_error(std::string_view platform) {
  return "Invalid IM config: the " + std::string(platform) +
         " settings are not an object";
}

Json im_config_defaults() {
  const Json empty_list = Json::array();
  Json d = Json::object();
  d["dingtalk"] = Json{{"instances", empty_list}};
  d["feishu"] = Json{{"instances", empty_list}};
  d["qq"] = Json{{"instances", empty_list}};
  d["discord"] = Json{
      {"allowFrom", empty_list},
      {"botToken", ""},
      {"debug", false},
      {"dmPolicy", "open"},
      {"enabled", false},
      {"groupAllowFrom", empty_list},
      {"groupPolicy", "allowlist"},
      {"guilds", mention_required_everywhere()},
      {"historyLimit", 50},
      {"mediaMaxMb", 25},
      {"proxy", ""},
      {"streaming", "off"},
  };
  d["dovaro"] = Json{
      {"aesKey", ""},
      {"allowFrom", empty_list},
      {"appKey", ""},
      {"appSecret", ""},
      {"connectionMode", "websocket"},
      {"debug", true},
      {"dmPolicy", "open"},
      {"enabled", false},
      {"groupAllowFrom", empty_list},
      {"groupPolicy", "open"},
      {"richTextChunkLimit", 5000},
      {"textChunkLimit", 3000},
      {"token", ""},
      {"webhookBaseUrl", ""},
      {"webhookPath", "/dovaro/callback"},
      {"webhookPort", 3100},
  };
  d["kestrin"] = Json{
      {"account", ""},
      {"appKey", ""},
      {"enabled", false},
      {"token", ""},
  };
  d["missivo"] = Json{
      {"allowFrom", empty_list},
      {"botToken", ""},
      {"debug", false},
      {"dmPolicy", "open"},
      {"enabled", false},
      {"groupAllowFrom", empty_list},
      {"groupPolicy", "allowlist"},
      {"groups", mention_required_everywhere()},
      {"historyLimit", 50},
      {"linkPreview", true},
      {"mediaMaxMb", 100},
      {"proxy", ""},
      {"replyToMode", "off"},
      {"streaming", "partial"},
      {"webhookSecret", ""},
      {"webhookUrl", ""},
  };
  d["pavreth-bee"] = Json{
      {"clientId", ""},
      {"debug", true},
      {"enabled", false},
      {"secret", ""},
  };
  d["settings"] = Json{
      {"skillsEnabled", true},
      {"systemPrompt", ""},
  };
  d["wecom"] = Json{
      {"allowFrom", empty_list},
      {"botId", ""},
      {"debug", true},
      {"dmPolicy", "open"},
      {"enabled", false},
      {"groupAllowFrom", empty_list},
      {"groupPolicy", "open"},
      {"secret", ""},
      {"sendThinkingMessage", true},
  };
  d["weixin"] = Json{
      {"accountId", ""},       {"allowFrom", empty_list},
      {"debug", true},         {"dmPolicy", "open"},
      {"enabled", false},      {"groupAllowFrom", empty_list},
      {"groupPolicy", "open"},
  };
  return d;
}

util::Result<Json> im_config_load(ombrel::DbPool &pool) {
  std::size_t stored_bytes = 0;
  return load_document(pool, stored_bytes);
}

util::Status im_config_save(ombrel::DbPool &pool, const Json &document) {
  return ombrel::kv_set(pool, kImConfigKey, util::dump_json(document));
}

void im_config_ensure_instances(Json &document, std::string_view platform) {
  if (!document.is_object()) {
    return;
  }
  const std::string key(platform);
  auto section = document.find(key);
  if (section == document.end()) {
    document[key] = Json{{"instances", Json::array()}};
    return;
  }
  if (!section->is_object()) {
    return;
  }
  auto instances = section->find("instances");
  if (instances != section->end() && instances->is_array()) {
    return;
  }
  (*section)["instances"] = Json::array();
}

util::Result<Json>
im_config_edit(ombrel::DbPool &pool,
               const std::function<util::Status(Json &document)> &change) {
  std::lock_guard<std::mutex> lock(edit_mutex());
  std::size_t before = 0;
  auto document = load_document(pool, before);
  if (!document) {
    return document;
  }
  auto changed = change(*document);
  if (!changed) {
    return std::move(changed).take_error();
  }
  const std::string text = util::dump_json(*document);
  if (auto refused = oversized_document_refusal(text.size(), before)) {
    return util::err(*refused);
  }
  auto saved = ombrel::kv_set(pool, kImConfigKey, text);
  if (!saved) {
    return std::move(saved).take_error();
  }
  return document;
}

util::Result<std::optional<std::filesystem::path>>
im_config_set_aside_oversized(ombrel::DbPool &pool) {
  using Answer = std::optional<std::filesystem::path>;
  std::lock_guard<std::mutex> lock(edit_mutex());
  auto stored = ombrel::kv_get(pool, kImConfigKey);
  if (!stored) {
    return std::move(stored).take_error();
  }
  if (!*stored || (*stored)->size() <= kImConfigSizeLimit) {
    return Answer();
  }
  const std::size_t bytes = (*stored)->size();
  const auto beside = pool.path().parent_path() / kImConfigKey;
  auto parsed = util::parse_json(**stored);
  SettingsSplit split;
  std::size_t set_aside = 1;
  util::Result<std::filesystem::path> written = util::err("");
  if (!parsed || !parsed->is_object()) {
    // No sections to keep: the text goes aside whole, as stored.
    written = write_set_aside(beside, **stored);
  } else {
    std::optional<std::string>().swap(*stored);
    split = split_settings(std::move(*parsed), kImConfigSizeLimit);
    set_aside = split.aside.size();
    if (set_aside == 0) {
      auto saved =
          ombrel::kv_set(pool, kImConfigKey, util::dump_json(split.kept));
      if (!saved) {
        return std::move(saved).take_error();
      }
      return Answer();
    }
    written = write_set_aside(beside, util::dump_json(split.aside));
  }
  if (!written) {
    return std::move(written).take_error();
  }
  // The sections are in the file before the document loses them.
  auto saved = ombrel::kv_set(pool, kImConfigKey, util::dump_json(split.kept));
  if (!saved) {
    return std::move(saved).take_error();
  }
  util::log::warn("app_lib",
                  "[im] the IM settings held {} bytes, past the bound of {}: "
                  "{} section(s) set aside whole in {}; the settings keep "
                  "the other {}",
                  bytes, kImConfigSizeLimit, set_aside, written->string(),
                  split.kept.size());
  return Answer(std::move(*written));
}

Json im_failure_reply(std::string_view error) {
  Json out = Json::object();
  out["error"] = std::string(error);
  out["success"] = false;
  return out;
}

util::Result<Json> im_get_config(std::shared_ptr<ombrel::DbPool> state) {
  if (!state) {
    return ombrel::missing_db_error();
  }
  auto document = im_config_load(*state);
  if (!document) {
    return im_failure_reply(document.error());
  }
  return success_with_config(std::move(*document));
}

util::Result<Json> im_set_config(const Json &config, const Json & /*options*/,
                                 std::shared_ptr<ombrel::DbPool> state) {
  if (!state) {
    return ombrel::missing_db_error();
  }
  // Laid over the document, anything but an object would replace the whole
  // settings document (every platform's credentials with it).
  if (!config.is_object()) {
    return im_failure_reply(kInvalidImConfig);
  }
  auto document = im_config_edit(*state, [&](Json &document) -> util::Status {
    // A masked value is tied to the document as stored now.
    auto kept = util::keep_masked_secrets(config, document);
    if (!kept) {
      return std::move(kept).take_error();
    }
    util::deep_merge_json(document, *kept);
    return {};
  });
  if (!document) {
    return im_failure_reply(document.error());
  }
  return success_with_config(std::move(*document));
}

util::Result<Json> im_sync_config(std::shared_ptr<ombrel::DbPool> /*state*/) {
  Json out = Json::object();
  out["success"] = true;
  return out;
}

} // namespace compat_stubs
