// Co-worker commands kept beside the run function: the continue of a
// session with its turn, stop, and the delete of several sessions.
#pragma once

#include <cstdint>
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
}

namespace quorrin {

// Command: waits while a turn of the session runs (one turn per session at
// a time; a stopped one ends within about a second), then sets the session
// "running", stores the user message after the session's highest sequence,
// reports it, starts the turn on a thread of its own and answers {"success":
// true}. Runs on a thread of its own. Blank sessionId or prompt answer "Missing
// sessionId" / "Missing prompt" and write nothing.
util::Result<util::Json> cowork_continue_session(
    shell::App &app, const std::string &sessionId, const std::string &prompt,
    const std::optional<std::string> &systemPrompt,
    const std::optional<std::vector<std::string>> &activeSkillIds,
    const util::Json *imageAttachments, std::shared_ptr<ombrel::DbPool> state,
    const util::CancelToken &cancel = {});

// The continue turn: placeholder at user_sequence + 1 (kept after tool
// calls), the strict tool list with its "[DEBUG]" lines, the model loop
// with the placeholder's sequence as base, the reply and the end events.
// Once `stop` is requested the turn ends as stopped (see run_agent_loop,
// finish_turn).
void continue_session_turn_task(
    shell::App &app, std::shared_ptr<ombrel::DbPool> pool,
    const std::string &session_id, const std::string &prompt,
    const std::string &system_prompt, int64_t user_sequence,
    const std::string &api_key, const std::string &base_url,
    const std::string &model, const util::CancelToken &stop = {});

// The continue turn's tool list: only a list under "data" counts, through
// the strict conversion; writes the "[DEBUG]" lines to standard output. A
// requested `stop` ends the query at once (an error line, no tools).
util::Json continue_turn_tool_definitions(shell::App &app,
                                          const util::CancelToken &stop = {});

// Command: sets the session "idle" and asks its running turn, if any, to
// end: the turn cuts its model request or the UI query it waits on short,
// stores nothing more of it, shows "Stopped" as its reply and sends its end
// events, so the session's next message runs at once.
util::Result<util::Json>
cowork_stop_session(const std::string &sessionId,
                    std::shared_ptr<ombrel::DbPool> state);

// Command: deletes each session with its messages; failures are ignored.
// Then "cowork_sessions_changed" {} tells every page, unless the list was
// empty.
util::Result<util::Json>
cowork_delete_sessions(shell::App &app,
                       const std::vector<std::string> &sessionIds,
                       std::shared_ptr<ombrel::DbPool> state);

} // namespace quorrin
