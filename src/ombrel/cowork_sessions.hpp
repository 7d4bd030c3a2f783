// Co-worker sessions: the rows of `cowork_sessions`, their JSON form and the
// session commands that live beside the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ombrel/db.hpp"
#include "util/json.hpp"

namespace shell {
class App;
}

namespace ombrel {

inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCompleted = "completed";
// The end of a turn that brought no answer of the model (see ModelFailure).
inline constexpr std::string_view kStatusFailed = "failed";

// The reply of a turn cut off by the end of the program, where its answer
// would have been.
inline constexpr std::string_view kAppEndedReply =
    "Stopped: the application ended before the reply";

// The eight columns a creator writes.
struct SessionRecord {
  std::string id;
  std::string title;
  std::string status;
  std::string cwd;
  std::string system_prompt;
  std::string execution_mode = "local";
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

util::Status insert_session(Connection &conn, const SessionRecord &session);

// "UPDATE cowork_sessions SET status = ?, updated_at = ? WHERE id = ?".
util::Status set_session_status(DbPool &pool, const std::string &session_id,
                                std::string_view status, int64_t now);

// Every session still "running" (its turn cut off by the end of the
// program: at start-up, an earlier process's; as the program ends, its
// own) is "idle" again, and its reply is kAppEndedReply with the metadata
// {"stopped": true}, as a stopped turn's note: in the turn's empty
// placeholder when that is its last message, else in a new assistant
// message after its last one; a session whose last message is a reply
// already stored gets no note. Its time stamp stays. One transaction per
// session. The number of sessions closed.
util::Result<int64_t> close_interrupted_sessions(DbPool &pool);

// Deletes the session's messages, then the session, in one transaction.
util::Status delete_session_rows(DbPool &pool, const std::string &session_id);

// The session object of a row, with the given messages.
util::Result<util::Json> session_object(const Row &row, util::Json messages);

// {"success": true} and {"error": text, "success": false}.
util::Json success_reply();
util::Json failure_reply(std::string_view error);

// Commands.
util::Result<util::Json> cowork_get_session(const std::string &sessionId,
                                            std::shared_ptr<DbPool> state);
util::Result<util::Json>
cowork_list_sessions(const std::optional<std::string> &agentId,
                     std::shared_ptr<DbPool> state);
// Deletes the session and its messages; then "cowork_sessions_changed" {}
// tells every page (one open in another window may show the session).
util::Result<util::Json> cowork_delete_session(shell::App &app,
                                               const std::string &sessionId,
                                               std::shared_ptr<DbPool> state);

} // namespace ombrel
