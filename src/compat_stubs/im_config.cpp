#include "compat_stubs/im_config.hpp"

#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The sections the application itself knows (those of the defaults):
// kept first when a document past its bound is split.
const std::vector<std::string_view> &own_sections() {
  static const std::vector<std::string_view> names = {
      "dingtalk",    "discord", "dovaro",   "feishu", "kestrin", "missivo",
      "pavreth-bee", "qq",      "settings", "wecom",  "weixin"};
  return names;
}

// What a document past its bound keeps.
struct KeptDocument {
  util::OwnedJson object{Json::object()};
  // The file its other sections went to, when any did.
  std::optional<std::filesystem::path> aside;
};

// Splits a stored document past the bound: the sections that fit are
// stored again, the rest goes whole into a new file beside the database
// (the whole text, when it is no JSON object). Only the sections kept are
// built. Runs under edit_mutex.
util::Result<KeptDocument> set_aside_document(ombrel::DbPool &pool,
                                              std::string stored) {
  const std::size_t bytes = stored.size();
  const auto beside = pool.path().parent_path() / kImConfigKey;
  auto split = split_settings(stored, kImConfigSizeLimit, own_sections());
  if (!split) {
    return util::err(fmt::format("The IM settings hold {} bytes, past their "
                                 "bound of {}, and could not be set aside: {}",
                                 bytes, kImConfigSizeLimit, split.error()));
  }
  KeptDocument kept;
  std::size_t set_aside = 1;
  util::Result<std::filesystem::path> written = util::err("");
  if (!*split) {
    // No sections to keep: the text goes aside whole, as stored.
    written = write_set_aside(beside, stored);
  } else {
    kept.object = std::move((*split)->kept);
    set_aside = (*split)->aside.size();
    if (set_aside > 0) {
      written = write_set_aside(beside, (*split)->aside);
    }
  }
  if (set_aside > 0 && !written) {
    return std::move(written).take_error();
  }
  std::string().swap(stored);
  // The sections are in the file before the document loses them.
  const std::string text = util::dump_json(*kept.object);
  auto saved = ombrel::kv_set(pool, kImConfigKey, text);
  if (!saved) {
    return std::move(saved).take_error();
  }
  if (set_aside > 0) {
    util::log::warn("app_lib",
                    "[im] the IM settings held {} bytes, past the bound of "
                    "{}: {} section(s) set aside whole in {}; the settings "
                    "keep the other {}",
                    bytes, kImConfigSizeLimit, set_aside, written->string(),
                    kept.object->size());
    kept.aside = std::move(*written);
  }
  return kept;
}

// The stored document laid over the defaults. A stored document found
// past the bound is split first, as at start. Runs under edit_mutex.
util::Result<Json> load_document(ombrel::DbPool &pool) {
  Json document = im_config_defaults();
  auto stored = ombrel::kv_get(pool, kImConfigKey);
  if (!stored) {
    return std::move(stored).take_error();
  }
  if (!*stored) {
    return document;
  }
  if ((*stored)->size() > kImConfigSizeLimit) {
    auto kept = set_aside_document(pool, std::move(**stored));
    if (!kept) {
      return std::move(kept).take_error();
    }
    util::deep_merge_json(document, *kept->object);
    return document;
  }
  util::JsonBuild built = build_settings_value(**stored);
  if (built.ok()) {
    util::deep_merge_json(document, *built.value);
    return document;
  }
  if (!failed_for_its_text(built)) {
    // No room in the budget now.
    return util::err("The IM settings could not be read: " + built.error);
  }
  if (built.failure == util::JsonBuild::Failure::TooLarge) {
    // Its value would pass what a settings document may hold: treated as
    // a document past the bound.
    auto kept = set_aside_document(pool, std::move(**stored));
    if (!kept) {
      return std::move(kept).take_error();
    }
    util::deep_merge_json(document, *kept->object);
  }
  return document;
}

// The refusal of a document text of `bytes`: past the bound. (A stored
// document found past it is split before any change reads it.)
std::optional<std::string> oversized_document_refusal(std::size_t bytes) {
  if (bytes <= kImConfigSizeLimit) {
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
  std::lock_guard<std::mutex> lock(edit_mutex());
  return load_document(pool);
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
  auto document = load_document(pool);
  if (!document) {
    return document;
  }
  auto changed = change(*document);
  if (!changed) {
    return std::move(changed).take_error();
  }
  const std::string text = util::dump_json(*document);
  if (auto refused = oversized_document_refusal(text.size())) {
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
  auto kept = set_aside_document(pool, std::move(**stored));
  if (!kept) {
    return std::move(kept).take_error();
  }
  return Answer(std::move(kept->aside));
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
