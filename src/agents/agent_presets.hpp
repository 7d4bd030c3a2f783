// The six built-in agent presets and the two commands that list and
// install them.
#pragma once

#include <memory>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace ombrel {
class DbPool;
}

namespace agents {

// The catalogue as a JSON array, built anew on every call. Each entry (keys
// sorted): description, descriptionEn, icon, id, name, nameEn, skillIds,
// systemPrompt, systemPromptEn.
util::Json agent_preset_catalogue();

// Installs the preset as an agent whose id is the preset's id, or answers
// the agent that already has that id unchanged; null for an unknown preset.
util::Result<util::Json> install_preset_agent(ombrel::DbPool &pool,
                                              const std::string &preset_id);

// Commands. Database errors reject with their text.

// The catalogue, each entry with "installed".
util::Result<util::Json> agents_presets(std::shared_ptr<ombrel::DbPool> state);
util::Result<util::Json>
agents_add_preset(const std::string &presetId,
                  std::shared_ptr<ombrel::DbPool> state);

} // namespace agents
