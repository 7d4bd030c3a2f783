// The pieces that the start and the continue of a session share: the user
// message, the assistant placeholder and the end of a turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/agent_loop.hpp"
#include "ombrel/cowork_messages.hpp"
#include "util/json.hpp"

namespace shell {
class App;
}

namespace ombrel {

class DbPool;

inline constexpr std::string_view kApiConfigMissingReply =
    "API config missing. Please open Settings -> Model and set your API key.";

// The metadata of a turn's user message: as stored (compact JSON text,
// "imageAttachments" only when given and not null) and as reported
// ("imageAttachments" always, null when absent).
struct UserMessageMetadata {
  std::string stored;
  util::Json event;
};
UserMessageMetadata
user_message_metadata(const std::optional<std::vector<std::string>> &skill_ids,
                      const std::optional<util::Json> &image_attachments);

// Stores the empty assistant placeholder (outcome ignored) and reports it
// with {"isStreaming": true}.
MessageRecord store_placeholder(shell::App &app, DbPool &pool,
                                const std::string &session_id,
                                int64_t sequence);

// Ends a turn: the reply goes into the placeholder when no tool message was
// stored, else into a new assistant message numbered after the tool
// messages (the placeholder is removed first when remove_placeholder is
// set); then the session becomes "completed" and "cowork_stream_complete"
// and "cowork_sessions_changed" follow. Database errors are ignored.
void finish_turn(shell::App &app, DbPool &pool,
                 const MessageRecord &placeholder,
                 const AgentLoopOutcome &outcome, bool remove_placeholder);

} // namespace ombrel
