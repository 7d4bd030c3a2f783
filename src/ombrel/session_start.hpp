// The start of a co-worker session: the session with its first user
// message, and the turn that answers it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/cancel.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace shell {
class App;
}

namespace ombrel {

class DbPool;

// Command: stores the session ("running") and its user message (sequence 1)
// in one transaction, reports the message, starts the turn on a thread of
// its own and answers at once with {"session", "success": true}.
util::Result<util::Json> cowork_start_session(
    shell::App &app, const std::string &prompt, const std::string &title,
    const std::optional<std::string> &cwd,
    const std::optional<std::string> &systemPrompt,
    const std::optional<std::vector<std::string>> &activeSkillIds,
    const std::optional<std::string> &agentId,
    const util::Json *imageAttachments, std::shared_ptr<DbPool> state);

// The start turn: placeholder (sequence 2), settings, the model loop with
// base sequence 2, the reply, "completed" and the end events. Once `stop`
// is requested the turn ends as stopped (see run_agent_loop, finish_turn).
void start_session_turn_task(shell::App &app, std::shared_ptr<DbPool> pool,
                             const std::string &session_id,
                             const std::string &prompt,
                             const std::string &system_prompt,
                             const util::CancelToken &stop = {});

} // namespace ombrel
