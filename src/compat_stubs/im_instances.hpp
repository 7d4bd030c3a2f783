// The instances of the three IM platforms that hold a list of them
// (DingTalk, Feishu, QQ): add, update and delete, each a load, change and
// save of the whole settings document.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace ombrel {
class DbPool;
}

namespace compat_stubs {

inline constexpr const char *kMissingInstanceId = "Missing instanceId";

// A platform with an instance list.
struct ImInstancePlatform {
  const char *key;          // section of the document; its "instances"
                            // member is the list
  const char *default_name; // when the add command gets no text name
  util::Json (*new_instance)(const std::string &id, const std::string &name);
};

extern const ImInstancePlatform kImDingTalk;
extern const ImInstancePlatform kImFeishu;
extern const ImInstancePlatform kImQq;

// New instances, every setting at its default.
util::Json ImDingTalkInstance(const std::string &id, const std::string &name);
util::Json ImFeishuInstance(const std::string &id, const std::string &name);
util::Json ImQqInstance(const std::string &id, const std::string &name);

// The shared behaviour of the add, update and delete commands.
util::Result<util::Json> im_add_instance(const ImInstancePlatform &platform,
                                         const util::Json &name,
                                         std::shared_ptr<ombrel::DbPool> state);
util::Result<util::Json>
im_set_instance_config(const ImInstancePlatform &platform,
                       const util::Json &instanceId, const util::Json &config,
                       std::shared_ptr<ombrel::DbPool> state);
util::Result<util::Json>
im_delete_instance(const ImInstancePlatform &platform,
                   const util::Json &instanceId,
                   std::shared_ptr<ombrel::DbPool> state);

// Commands.
util::Result<util::Json>
im_add_dingtalk_instance(const util::Json &name,
                         std::shared_ptr<ombrel::DbPool> state);
util::Result<util::Json>
im_add_feishu_instance(const util::Json &name,
                       std::shared_ptr<ombrel::DbPool> state);
util::Result<util::Json>
im_add_qq_instance(const util::Json &name,
                   std::shared_ptr<ombrel::DbPool> state);

util::Result<util::Json> im_set_dingtalk_instance_config(
    const util::Json &instanceId, const util::Json &config,
    const util::Json &options, std::shared_ptr<ombrel::DbPool> state);
util::Result<util::Json> im_set_feishu_instance_config(
    const util::Json &instanceId, const util::Json &config,
    const util::Json &options, std::shared_ptr<ombrel::DbPool> state);
util::Result<util::Json>
im_set_qq_instance_config(const util::Json &instanceId,
                          const util::Json &config, const util::Json &options,
                          std::shared_ptr<ombrel::DbPool> state);

util::Result<util::Json>
im_delete_dingtalk_instance(const util::Json &instanceId,
                            std::shared_ptr<ombrel::DbPool> state);
util::Result<util::Json>
im_delete_feishu_instance(const util::Json &instanceId,
                          std::shared_ptr<ombrel::DbPool> state);
util::Result<util::Json>
im_delete_qq_instance(const util::Json &instanceId,
                      std::shared_ptr<ombrel::DbPool> state);

} // namespace compat_stubs
