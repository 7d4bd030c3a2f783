// The co-worker configuration document: read with defaults for its missing
// keys, replaced whole when it is set.
#pragma once

#include <filesystem>
#include <memory>

#include "util/json.hpp"
#include "util/result.hpp"

namespace shell {
class App;
}
namespace ombrel {
class DbPool;
}

namespace quorrin {

// Fills the defaults into a stored document: an object gets
// "workingDirectory" (missing, not a string or blank) and each other key
// that it lacks; any other JSON value is left as it is.
util::Json
with_cowork_config_defaults(util::Json document,
                            const std::filesystem::path &default_folder);

// Command: {"success": true, "config": document}. Creates the default
// working folder on every call; the filled document is not stored.
util::Result<util::Json>
cowork_get_config(shell::App &app, std::shared_ptr<ombrel::DbPool> state);

// Command: stores the compact JSON text of config (any value) whole;
// {"success": true}.
util::Result<util::Json>
cowork_set_config(const util::Json &config,
                  std::shared_ptr<ombrel::DbPool> state);

} // namespace quorrin
