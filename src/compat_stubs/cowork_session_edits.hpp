// The session commands that change a session's pin flag and title.
#pragma once

#include <memory>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace ombrel {
class DbPool;
}
namespace shell {
class App;
}

namespace compat_stubs {

// Both commands emit "cowork_sessions_changed" when they changed a session,
// so that the lists of other windows follow.

// Command: sets `pinned` (1 or 0) and `updated_at`. A blank sessionId
// answers "Missing sessionId".
util::Result<util::Json>
cowork_set_session_pinned(shell::App &app, const std::string &sessionId,
                          bool pinned, std::shared_ptr<ombrel::DbPool> state);

// Command: stores the title without the white space around it. A blank
// sessionId answers "Missing sessionId", then a blank title "Missing
// title".
util::Result<util::Json>
cowork_rename_session(shell::App &app, const std::string &sessionId,
                      const std::string &title,
                      std::shared_ptr<ombrel::DbPool> state);

} // namespace compat_stubs
