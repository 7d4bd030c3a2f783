/*
 * Creates a co-worker session from a first prompt and launches the model turn that answers it. The
 * command first takes the session's turn hold, then stores the session and its user message
 * atomically, reports the message and builds the session object it returns. The turn later runs on
 * its own thread. It stores an assistant placeholder, runs the agent loop or falls back to a fixed
 * outcome, applies any stop, and closes the turn through finish_turn, which also writes the final
 * status and sends the end events.
 */
#include "ombrel/session_start.hpp"

#include "ombrel/agent_loop.hpp"
#include "ombrel/cowork_messages.hpp"
#include "ombrel/cowork_sessions.hpp"
#include "ombrel/db.hpp"
#include "ombrel/session_turn.hpp"
#include "shell/shell.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace ombrel {

using util::Json;

namespace {

// A new session has no earlier messages, so these fixed numbers cannot collide with stored rows.
// The loop's own rows are numbered from the placeholder's sequence onward.
constexpr int64_t kStartUserSequence = 1;
constexpr int64_t kStartPlaceholderSequence = 2;

} // namespace

util::Result<Json> cowork_start_session(
    shell::App &app, const std::string &prompt, const std::string &title,
    const std::optional<std::string> &cwd,
    const std::optional<std::string> &systemPrompt,
    const std::optional<std::vector<std::string>> &activeSkillIds,
    const std::optional<std::string> &agentId, const Json *imageAttachments,
    std::shared_ptr<DbPool> state) {
  if (!state) {
    return missing_db_error();
  }
  const int64_t now = util::now_ms();
  SessionRecord session;
  session.id = util::new_uuid_v4();
  // A new id: taken at once. Held until the turn has ended.
  // Its Stop comes as well with the application's end.
  auto hold = hold_session_turn(session.id, {app.shutdown_token()});
  // A blank title is treated as absent and stored as "New Session".
  session.title = util::is_blank(title) ? std::string("New Session") : title;
  session.status = std::string(kStatusRunning);
  session.cwd = cwd.value_or("");
  session.system_prompt = systemPrompt.value_or("");
  session.execution_mode = "local";
  session.created_at = now;
  session.updated_at = now;

  const UserMessageMetadata metadata =
      user_message_metadata(activeSkillIds, imageAttachments);
  MessageRecord user;
  user.id = util::new_uuid_v4();
  user.session_id = session.id;
  user.type = "user";
  user.content = prompt;
  user.metadata = metadata.stored;
  user.created_at = now;
  user.sequence = kStartUserSequence;

  // The session and the user message are stored together, so a failure leaves neither row. The
  // hold is then released when it goes out of scope on the error return.
  auto stored = state->transaction_void([&](Connection &conn) -> util::Status {
    auto s = insert_session(conn, session);
    if (!s) {
      return s;
    }
    return insert_message(conn, user);
  });
  if (!stored) {
    return std::move(stored).take_error();
  }
  emit_stream_message(app, session.id,
                      message_event_form(user, metadata.event));

  Json skills = Json::array();
  if (activeSkillIds) {
    for (const auto &id : *activeSkillIds) {
      skills.push_back(id);
    }
  }
  Json object = Json::object();
  object["activeSkillIds"] = std::move(skills);
  object["agentId"] = agentId.value_or("");
  object["claudeSessionId"] = nullptr;
  object["createdAt"] = now;
  object["cwd"] = session.cwd;
  object["executionMode"] = session.execution_mode;
  object["id"] = session.id;
  object["messages"] = Json::array();
  object["pinned"] = false;
  object["status"] = session.status;
  object["systemPrompt"] = session.system_prompt;
  object["title"] = session.title;
  object["updatedAt"] = now;

  try {
    // The stop signal is copied out before the hold is moved into the thread, so the turn can
    // check it without owning the hold.
    auto stop = hold->stop_signal();
    spawn_session_turn(
        app, state, std::move(hold), session.id,
        [&app, pool = state, id = session.id, prompt,
         system_prompt = session.system_prompt, stop = std::move(stop)] {
          start_session_turn_task(app, pool, id, prompt, system_prompt, stop);
        });
  } catch (const std::exception &e) {
    // No turn runs: the session must not stay "running".
    (void)set_session_status(*state, session.id, kStatusCompleted,
                             util::now_ms());
    return util::err(e.what());
  }

  Json reply = Json::object();
  reply["session"] = std::move(object);
  reply["success"] = true;
  return reply;
}

void start_session_turn_task(shell::App &app, std::shared_ptr<DbPool> pool,
                             const std::string &session_id,
                             const std::string &prompt,
                             const std::string &system_prompt,
                             const util::CancelToken &stop) {
  const MessageRecord placeholder =
      store_placeholder(app, *pool, session_id, kStartPlaceholderSequence);
  AgentLoopOutcome outcome;
  // Without settings no request is made. The outcome then carries the fixed missing-settings
  // reply, marked as a failure.
  if (auto config = read_api_config(app)) {
    try {
      outcome = run_agent_loop(app, *pool, session_id, prompt, system_prompt,
                               *config, kStartPlaceholderSequence, stop);
    } catch (const std::exception &e) {
      // An exception from the loop becomes an "Error: ..." reply marked as a failed turn, so the
      // turn still ends through finish_turn instead of through spawn_session_turn's catch.
      outcome = failed_turn_outcome(e);
    }
  } else {
    outcome = api_config_missing_outcome();
  }
  // Applied after the loop, so a stop requested at any point, even one the loop did not notice,
  // turns the reply into the stopped note and drops any failure.
  apply_stop(outcome, stop);
  // With remove_placeholder set, the empty placeholder is deleted in the same transaction that
  // inserts the final answer whenever tool messages were stored.
  finish_turn(app, *pool, placeholder, outcome, /*remove_placeholder=*/true);
}

} // namespace ombrel
