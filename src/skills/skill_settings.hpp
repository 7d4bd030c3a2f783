// Skill settings and removal: the enabled flag and the configuration in the
// kv table, the routing prompt, deletion of a skill folder and the root.
//
// Every expected failure resolves with {"error": text, "success": false};
// none of these commands rejects.
#pragma once

#include <memory>

#include "util/json.hpp"
#include "util/result.hpp"

namespace shell {
class App;
}
namespace ombrel {
class DbPool;
}

namespace skills {

// options: {"id": text, "enabled": bool}; answers the listing reply.
util::Result<util::Json>
skills_set_enabled(shell::App &app, const util::Json &options,
                   std::shared_ptr<ombrel::DbPool> state);

// {"config": stored value or {}, "success": true}.
util::Result<util::Json>
skills_get_config(const util::Json &skillId,
                  std::shared_ptr<ombrel::DbPool> state);

// Stores the configuration as compact JSON text; {"success": true}.
util::Result<util::Json>
skills_set_config(const util::Json &skillId, const util::Json &config,
                  std::shared_ptr<ombrel::DbPool> state);

// {"prompt": "Available skills:\n- id: description...", "success": true}.
util::Result<util::Json>
skills_auto_routing_prompt(shell::App &app,
                           std::shared_ptr<ombrel::DbPool> state);

// Removes the folder of the skill with that id (not a built-in one) and its
// two kv rows; answers the listing reply.
util::Result<util::Json> skills_delete(shell::App &app, const util::Json &id,
                                       std::shared_ptr<ombrel::DbPool> state);

// {"path": root, "success": true}.
util::Result<util::Json> skills_get_root(shell::App &app);

} // namespace skills
