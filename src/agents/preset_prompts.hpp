// The system prompts of the six built-in agent presets.
#pragma once

#include <string_view>

namespace agents {

struct PresetPrompt {
  std::string_view zh; // stored as the installed agent's system prompt
  std::string_view en;
};

// The two prompts of the preset with that id; empty texts for any other id.
PresetPrompt preset_prompt(std::string_view id);

} // namespace agents
