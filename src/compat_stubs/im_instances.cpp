/*
 * Keeps DingTalk, Feishu and QQ instance entries in the "instances" array under each platform's
 * section of the settings document. Each platform is an ImInstancePlatform value pairing its
 * section key, a default name and a factory for a new entry. The per-platform commands only pass
 * the matching constant to im_add_instance, im_set_instance_config or im_delete_instance. Those
 * three check the pool and their arguments, change the document inside an im_config_edit callback,
 * and answer with the edited document under "config". Entries are located by their string
 * "instanceId", which util::new_uuid_v4 supplies when an instance is added.
 */
#include "compat_stubs/im_instances.hpp"

#include "compat_stubs/im_config.hpp"
#include "ombrel/cowork_messages.hpp"
#include "util/secret_mask.hpp"
#include "util/uuid.hpp"

namespace compat_stubs {

using util::Json;

// The factory pointers must match the section keys, because im_add_instance pushes whatever the
// factory builds into that key's list.
const ImInstancePlatform kImDingTalk{"dingtalk", "DingTalk",
                                     &ImDingTalkInstance};
const ImInstancePlatform kImFeishu{"feishu", "Feishu", &ImFeishuInstance};
const ImInstancePlatform kImQq{"qq", "QQ", &ImQqInstance};

namespace {

// The platform's instance list, when the document has one.
Json *instance_list(Json &document, const ImInstancePlatform &platform) {
  if (!document.is_object()) {
    return nullptr;
  }
  auto section = document.find(platform.key);
  if (section == document.end() || !section->is_object()) {
    return nullptr;
  }
  auto list = section->find("instances");
  if (list == section->end() || !list->is_array()) {
    return nullptr;
  }
  return &*list;
}

// Elements that are not objects, or whose "instanceId" is missing or not a string, never match.
// Delete therefore keeps them and update skips them.
bool has_instance_id(const Json &element, const std::string &id) {
  if (!element.is_object()) {
    return false;
  }
  auto found = element.find("instanceId");
  return found != element.end() && found->is_string() &&
         found->get_ref<const std::string &>() == id;
}

// The instanceId argument when it is non-empty text.
const std::string *instance_id_text(const Json &instanceId) {
  // Empty text counts as missing, just like null or a number.
  if (!instanceId.is_string() ||
      instanceId.get_ref<const std::string &>().empty()) {
    return nullptr;
  }
  return &instanceId.get_ref<const std::string &>();
}

// The whole edited document is returned, not only the changed platform.
Json config_reply(Json document) {
  Json out = Json::object();
  out["config"] = std::move(document);
  out["success"] = true;
  return out;
}

} // namespace

// Every factory builds an entry with "enabled" false and empty credential strings. Only
// "instanceId" and "instanceName" come from the arguments.
Json ImDingTalkInstance(const std::string &id, const std::string &name) {
  return Json{
      {"allowFrom", Json::array()},
      {"clientId", ""},
      {"clientSecret", ""},
      {"debug", false},
      {"dmPolicy", "open"},
      {"enabled", false},
      {"gatewayBaseUrl", ""},
      {"groupPolicy", "open"},
      {"groupSessionScope", "group"},
      {"instanceId", id},
      {"instanceName", name},
      {"separateSessionByConversation", true},
      {"sessionTimeout", 1800000},
      {"sharedMemoryAcrossConversations", false},
  };
}

Json ImFeishuInstance(const std::string &id, const std::string &name) {
  return Json{
      {"allowFrom", Json::array()},
      {"appId", ""},
      {"appSecret", ""},
      {"blockStreaming", false},
      {"debug", false},
      {"dmPolicy", "open"},
      {"domain", "feishu"},
      {"enabled", false},
      {"footer", Json{{"elapsed", true}, {"status", true}}},
      {"groupAllowFrom", Json::array()},
      {"groupPolicy", "open"},
      {"groups", Json{{"*", Json{{"requireMention", true}}}}},
      {"historyLimit", 50},
      {"instanceId", id},
      {"instanceName", name},
      {"mediaMaxMb", 30},
      {"replyMode", "auto"},
      {"streaming", true},
  };
}

Json ImQqInstance(const std::string &id, const std::string &name) {
  return Json{
      {"allowFrom", Json::array()},
      {"appId", ""},
      {"appSecret", ""},
      {"debug", false},
      {"dmPolicy", "open"},
      {"enabled", false},
      {"groupAllowFrom", Json::array()},
      {"groupPolicy", "open"},
      {"historyLimit", 50},
      {"imageServerBaseUrl", ""},
      {"instanceId", id},
      {"instanceName", name},
      {"markdownSupport", true},
  };
}

util::Result<Json> im_add_instance(const ImInstancePlatform &platform,
                                   const Json &name,
                                   std::shared_ptr<ombrel::DbPool> state) {
  if (!state) {
    return ombrel::missing_db_error();
  }
  // A new instance has no stored value a masked name could stand for.
  if (auto kept = util::keep_masked_secrets(name, Json(nullptr)); !kept) {
    return im_failure_reply(kept.error());
  }
  // A non-string name such as null or 5 falls back to the platform's default, for example "QQ". An
  // empty string is kept as the name.
  const std::string instance_name =
      name.is_string() ? name.get<std::string>() : platform.default_name;
  const std::string id = util::new_uuid_v4();
  auto document = im_config_edit(*state, [&](Json &document) -> util::Status {
    // The list is looked up again after im_config_ensure_instances. If it is still absent, the
    // edit fails instead of losing the new entry.
    im_config_ensure_instances(document, platform.key);
    Json *list = instance_list(document, platform);
    if (!list) {
      // The new id would name an instance that exists nowhere.
      return util::err(im_section_shape_error(platform.key));
    }
    // Entries are appended at the end. Duplicate names are allowed, since only the id tells
    // entries apart.
    list->push_back(platform.new_instance(id, instance_name));
    return {};
  });
  if (!document) {
    return im_failure_reply(document.error());
  }
  Json out = config_reply(std::move(*document));
  // The new id sits beside "config" so the caller can address the entry in later update or delete
  // commands.
  out["instanceId"] = id;
  return out;
}

util::Result<Json>
im_set_instance_config(const ImInstancePlatform &platform,
                       const Json &instanceId, const Json &config,
                       std::shared_ptr<ombrel::DbPool> state) {
  if (!state) {
    return ombrel::missing_db_error();
  }
  const std::string *id = instance_id_text(instanceId);
  if (!id) {
    return im_failure_reply(kMissingInstanceId);
  }
  // Anything but an object would replace the instance whole, its id with
  // it, and leave an entry no command can reach again.
  if (!config.is_object()) {
    return im_failure_reply(kInvalidImConfig);
  }
  auto document = im_config_edit(*state, [&](Json &document) -> util::Status {
    // A missing list or an unknown id still ends the edit successfully, and the document comes
    // back unchanged. The loop does not stop at the first match: every entry carrying the id is
    // merged.
    if (Json *list = instance_list(document, platform)) {
      for (Json &element : *list) {
        if (has_instance_id(element, *id)) {
          // A masked value is tied to the instance as stored now.
          auto kept = util::keep_masked_secrets(config, element);
          if (!kept) {
            // The first failing match ends the edit with that error; entries merged before it were
            // changed only in this edit's copy of the document.
            return std::move(kept).take_error();
          }
          util::deep_merge_json(element, *kept);
        }
      }
    }
    return {};
  });
  if (!document) {
    return im_failure_reply(document.error());
  }
  return config_reply(std::move(*document));
}

util::Result<Json> im_delete_instance(const ImInstancePlatform &platform,
                                      const Json &instanceId,
                                      std::shared_ptr<ombrel::DbPool> state) {
  if (!state) {
    return ombrel::missing_db_error();
  }
  const std::string *id = instance_id_text(instanceId);
  if (!id) {
    return im_failure_reply(kMissingInstanceId);
  }
  auto document = im_config_edit(*state, [&](Json &document) -> util::Status {
    if (Json *list = instance_list(document, platform)) {
      // The array is rebuilt from the non-matching entries, so every entry with the id goes and
      // the order of the rest is kept. Moving elements out of `list` is harmless because `list` is
      // replaced right after.
      Json kept = Json::array();
      for (Json &element : *list) {
        if (!has_instance_id(element, *id)) {
          kept.push_back(std::move(element));
        }
      }
      *list = std::move(kept);
    }
    return {};
  });
  if (!document) {
    return im_failure_reply(document.error());
  }
  return config_reply(std::move(*document));
}

// The add, update and delete wrappers differ only in the platform constant passed on.
util::Result<Json>
im_add_dingtalk_instance(const Json &name,
                         std::shared_ptr<ombrel::DbPool> state) {
  return im_add_instance(kImDingTalk, name, std::move(state));
}

util::Result<Json>
im_add_feishu_instance(const Json &name,
                       std::shared_ptr<ombrel::DbPool> state) {
  return im_add_instance(kImFeishu, name, std::move(state));
}

util::Result<Json> im_add_qq_instance(const Json &name,
                                      std::shared_ptr<ombrel::DbPool> state) {
  return im_add_instance(kImQq, name, std::move(state));
}

// `options` is accepted and ignored by all three update commands.
util::Result<Json>
im_set_dingtalk_instance_config(const Json &instanceId, const Json &config,
                                const Json & /*options*/,
                                std::shared_ptr<ombrel::DbPool> state) {
  return im_set_instance_config(kImDingTalk, instanceId, config,
                                std::move(state));
}

util::Result<Json>
im_set_feishu_instance_config(const Json &instanceId, const Json &config,
                              const Json & /*options*/,
                              std::shared_ptr<ombrel::DbPool> state) {
  return im_set_instance_config(kImFeishu, instanceId, config,
                                std::move(state));
}

util::Result<Json>
im_set_qq_instance_config(const Json &instanceId, const Json &config,
                          const Json & /*options*/,
                          std::shared_ptr<ombrel::DbPool> state) {
  return im_set_instance_config(kImQq, instanceId, config, std::move(state));
}

util::Result<Json>
im_delete_dingtalk_instance(const Json &instanceId,
                            std::shared_ptr<ombrel::DbPool> state) {
  return im_delete_instance(kImDingTalk, instanceId, std::move(state));
}

util::Result<Json>
im_delete_feishu_instance(const Json &instanceId,
                          std::shared_ptr<ombrel::DbPool> state) {
  return im_delete_instance(kImFeishu, instanceId, std::move(state));
}

util::Result<Json>
im_delete_qq_instance(const Json &instanceId,
                      std::shared_ptr<ombrel::DbPool> state) {
  return im_delete_instance(kImQq, instanceId, std::move(state));
}

} // namespace compat_stubs
