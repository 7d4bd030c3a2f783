// The pieces that the start and the continue of a session share: the user
// message, the assistant placeholder and the end of a turn.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/agent_loop.hpp"
#include "ombrel/cowork_messages.hpp"
#include "util/cancel.hpp"
#include "util/json.hpp"

namespace shell {
class App;
}

namespace ombrel {

class DbPool;

inline constexpr std::string_view kApiConfigMissingReply =
    "API config missing. Please open Settings -> Model and set your API key.";

// The reply of a turn that Stop ended.
inline constexpr std::string_view kStoppedReply = "Stopped";

// The metadata of a turn's user message: as stored (compact JSON text,
// "imageAttachments" only when given and not null) and as reported
// ("imageAttachments" always, null when absent). The images are nullptr
// when absent.
struct UserMessageMetadata {
  std::string stored;
  util::Json event;
};
UserMessageMetadata
user_message_metadata(const std::optional<std::vector<std::string>> &skill_ids,
                      const util::Json *image_attachments);

// One turn per session at a time. A hold is taken before a turn's user
// message is numbered and dropped when the turn has ended; a second hold of
// the same session waits until the first is dropped (holds are granted in
// the order they were asked for). A hold may be dropped on another thread
// than the one that took it.
//
// The turn of a granted hold can be asked to end (stop_session_turn): its
// stop signal is then requested, which cuts its model request short and
// wakes the UI query it waits on. The stop signal is linked to the tokens
// the hold is taken with (its call's token, the application's end): it is
// requested as well once any of them is cancelled.
class SessionTurnHold {
public:
  SessionTurnHold(std::string session_id, util::CancelToken stop)
      : session_id_(std::move(session_id)), stop_(std::move(stop)) {}
  ~SessionTurnHold();
  SessionTurnHold(const SessionTurnHold &) = delete;
  SessionTurnHold &operator=(const SessionTurnHold &) = delete;

  // Requested once the turn of this hold was asked to end; usable from any
  // thread, also after the hold is gone.
  const util::CancelToken &stop_signal() const { return stop_; }

private:
  std::string session_id_;
  util::CancelToken stop_;
};
std::shared_ptr<SessionTurnHold>
hold_session_turn(const std::string &session_id,
                  std::initializer_list<util::CancelToken> ends = {});

// Asks the turn that holds the session now to end. Holds asked for but not
// yet granted are not touched: a message sent after Stop runs. Nothing
// happens when no turn of the session runs.
void stop_session_turn(const std::string &session_id);

// The holds of the session taken or asked for (tests).
std::size_t session_turn_queue_length(const std::string &session_id);

// Runs a turn on a thread of its own with the session's hold, which it
// drops when the turn has ended. Nothing the turn throws (out of memory,
// say) ends the process: the session is then marked "completed" and the
// end events are sent, as for any other end. Throws when no thread can be
// had.
void spawn_session_turn(shell::App &app, std::shared_ptr<DbPool> pool,
                        std::shared_ptr<SessionTurnHold> hold,
                        const std::string &session_id,
                        std::function<void()> turn);

// The outcome of a turn without model settings: kApiConfigMissingReply, a
// failure, no tool message.
AgentLoopOutcome api_config_missing_outcome();

// The outcome of a loop that threw: "Error: " and the exception's text, a
// failure, no tool message (rows the loop stored before keep their
// numbers).
AgentLoopOutcome failed_turn_outcome(const std::exception &e);

// Makes the outcome that of a stopped turn when `stop` was requested: the
// reply is kStoppedReply, whatever the loop brought; tool messages already
// stored keep their numbers.
void apply_stop(AgentLoopOutcome &outcome, const util::CancelToken &stop);

// Stores the empty assistant placeholder (outcome ignored) and reports it
// with {"isStreaming": true}.
MessageRecord store_placeholder(shell::App &app, DbPool &pool,
                                const std::string &session_id,
                                int64_t sequence);

// Ends a turn: the reply goes into the placeholder when no tool message was
// stored, else into a new assistant message numbered after the tool
// messages (with remove_placeholder, that insert and the placeholder's
// removal are one transaction); when the new message cannot be stored the
// reply goes into the placeholder instead, so what was shown is kept. Then
// the session becomes "completed" ("failed" when the turn failed) and
// "cowork_stream_complete" and "cowork_sessions_changed" follow. Other
// database errors are ignored.
// A stopped turn's reply is stored with the metadata {"stopped": true}, so
// it reads as the same note when the session is opened again, and reported
// as stopped (the update with "stopped": true, a new message with that
// metadata); the status is left as Stop wrote it. A failed turn's reply is
// stored and reported the same way with {"failure": {"reason", "status"}}
// (model_failure_json), and "cowork_stream_complete" carries the failure.
void finish_turn(shell::App &app, DbPool &pool,
                 const MessageRecord &placeholder,
                 const AgentLoopOutcome &outcome, bool remove_placeholder);

} // namespace ombrel
