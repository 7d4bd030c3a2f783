/*
 * Serializes turns per session and provides the steps that starting and continuing a session
 * share. A process-wide map, guarded by one mutex and condition variable, keeps a ticket queue per
 * session. hold_session_turn takes the next ticket and blocks until it is served, the hold's
 * destructor advances the queue, and stop_session_turn cancels the token of whichever hold is
 * being served. A turn runs store_placeholder, the agent loop, apply_stop and finish_turn in that
 * order. finish_turn decides whether the reply fills the placeholder or becomes a new message
 * numbered after the tool messages.
 */
#include "ombrel/session_turn.hpp"

#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "ombrel/cowork_sessions.hpp"
#include "ombrel/db.hpp"
#include "shell/shell.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace ombrel {

using util::Json;

namespace {

constexpr std::string_view kLogTarget = "app_lib::ombrel";

// The holds of one session: tickets are handed out in order and served in
// order.
struct TurnQueue {
  // The tickets handed out minus those served give the queue length. For example, next_ticket 3
  // and serving 1 mean one hold granted and one still waiting.
  uint64_t next_ticket = 0;
  uint64_t serving = 0;
  // The stop of the hold now served; none between two holds.
  util::CancelToken stop;
};

std::mutex g_turns_mutex;
std::condition_variable g_turns_cv;

std::unordered_map<std::string, TurnQueue> &turn_queues() {
  // Never destroyed: turn threads may outlive static destruction.
  static auto *queues = new std::unordered_map<std::string, TurnQueue>();
  return *queues;
}

// Advancing serving grants the next ticket. When no ticket is outstanding the entry is erased, so
// the map holds only sessions with live or pending holds. notify_all wakes every waiter, and each
// one rechecks its own ticket.
void release_turn(const std::string &session_id) {
  {
    std::lock_guard<std::mutex> lock(g_turns_mutex);
    auto &queues = turn_queues();
    auto it = queues.find(session_id);
    if (it != queues.end()) {
      // Cleared before advancing, so a stop arriving between two holds finds no token belonging to
      // a turn that has already ended.
      it->second.stop = util::CancelToken();
      ++it->second.serving;
      if (it->second.serving == it->second.next_ticket) {
        queues.erase(it);
      }
    }
  }
  g_turns_cv.notify_all();
}

void emit_end_events(shell::App &app, const std::string &session_id,
                     const std::optional<ModelFailure> &failure = {}) {
  Json complete = Json::object();
  if (failure) {
    complete["failure"] = model_failure_json(*failure);
  }
  complete["sessionId"] = session_id;
  (void)app.emit(kStreamCompleteEvent, complete);
  emit_sessions_changed(app);
}

} // namespace

SessionTurnHold::~SessionTurnHold() { release_turn(session_id_); }

std::shared_ptr<SessionTurnHold>
hold_session_turn(const std::string &session_id,
                  std::initializer_list<util::CancelToken> ends) {
  // The hold's own token is linked to the given ones, so cancelling the caller's token or the
  // application's shutdown token also requests it.
  const util::CancelToken stop = util::CancelToken::linked(ends);
  uint64_t ticket = 0;
  {
    std::unique_lock<std::mutex> lock(g_turns_mutex);
    // operator[] creates the queue on first use. The reference stays valid while waiting because
    // unordered_map nodes do not move on rehash. The entry cannot be erased meanwhile, because
    // this outstanding ticket keeps serving below next_ticket.
    TurnQueue &queue = turn_queues()[session_id]; // nodes stay put
    ticket = queue.next_ticket++;
    g_turns_cv.wait(lock, [&] { return queue.serving == ticket; });
    // The token is published only once the ticket is granted, so stop_session_turn never reaches a
    // hold that is still waiting.
    queue.stop = stop;
  }
  try {
    return std::make_shared<SessionTurnHold>(session_id, stop);
  } catch (...) {
    release_turn(session_id); // the next one in line goes on
    throw;
  }
}

void stop_session_turn(const std::string &session_id) {
  util::CancelToken stop;
  {
    std::lock_guard<std::mutex> lock(g_turns_mutex);
    auto &queues = turn_queues();
    auto it = queues.find(session_id);
    if (it != queues.end()) {
      stop = it->second.stop;
    }
  }
  stop.cancel(); // wakes the UI query the turn waits on
}

std::size_t session_turn_queue_length(const std::string &session_id) {
  std::lock_guard<std::mutex> lock(g_turns_mutex);
  auto &queues = turn_queues();
  auto it = queues.find(session_id);
  return it == queues.end() ? 0
                            : static_cast<std::size_t>(it->second.next_ticket -
                                                       it->second.serving);
}

void spawn_session_turn(shell::App &app, std::shared_ptr<DbPool> pool,
                        std::shared_ptr<SessionTurnHold> hold,
                        const std::string &session_id,
                        std::function<void()> turn) {
  app.spawn_thread([&app, pool = std::move(pool), hold = std::move(hold),
                    session_id, turn = std::move(turn)]() mutable {
    // An exception from the turn is logged, and the session is closed as completed with its end
    // events. A second exception raised while doing so is swallowed, so the thread always reaches
    // hold.reset.
    try {
      turn();
    } catch (const std::exception &e) {
      try {
        util::log::error(kLogTarget, "[cowork] turn of {} failed: {}",
                         session_id, e.what());
        (void)set_session_status(*pool, session_id, kStatusCompleted,
                                 util::now_ms());
        emit_end_events(app, session_id);
      } catch (const std::exception &) {
      }
    }
    // Dropping the hold at the end of the thread is what lets the next queued turn of the session
    // proceed.
    hold.reset();
  });
}

UserMessageMetadata
user_message_metadata(const std::optional<std::vector<std::string>> &skill_ids,
                      const Json *image_attachments) {
  Json skills = Json::array();
  if (skill_ids) {
    for (const auto &id : *skill_ids) {
      skills.push_back(id);
    }
  }
  // A JSON null counts as no attachment, the same as a null pointer.
  const bool has_images = image_attachments && !image_attachments->is_null();
  Json stored = Json::object();
  if (has_images) {
    stored["imageAttachments"] = *image_attachments;
  }
  stored["skillIds"] = skills;
  Json event = Json::object();
  event["imageAttachments"] = has_images ? *image_attachments : Json(nullptr);
  event["skillIds"] = std::move(skills);
  // The same skills array goes into both forms: the stored form becomes compact text, and the
  // event form stays a Json value.
  return {util::dump_json(stored), std::move(event)};
}

AgentLoopOutcome api_config_missing_outcome() {
  AgentLoopOutcome outcome;
  outcome.reply = std::string(kApiConfigMissingReply);
  outcome.failure = ModelFailure{std::string(kFailureSettings), {}};
  return outcome;
}

AgentLoopOutcome failed_turn_outcome(const std::exception &e) {
  AgentLoopOutcome outcome;
  outcome.reply = std::string("Error: ") + e.what();
  outcome.failure = ModelFailure{std::string(kFailureTurn), {}};
  return outcome;
}

void apply_stop(AgentLoopOutcome &outcome, const util::CancelToken &stop) {
  // This covers both a stop the loop reported itself and a token cancelled after the loop
  // returned. In either case any send error and failure are dropped, so the session is not marked
  // failed.
  if (outcome.stopped || stop.cancelled()) {
    outcome.stopped = true;
    outcome.reply = std::string(kStoppedReply);
    outcome.send_error.reset();
    outcome.failure.reset();
  }
}

MessageRecord store_placeholder(shell::App &app, DbPool &pool,
                                const std::string &session_id,
                                int64_t sequence) {
  MessageRecord placeholder;
  placeholder.id = util::new_uuid_v4();
  placeholder.session_id = session_id;
  placeholder.type = "assistant";
  placeholder.content = "";
  placeholder.created_at = util::now_ms();
  placeholder.sequence = sequence;
  (void)insert_message(pool, placeholder);
  Json metadata = Json::object();
  metadata["isStreaming"] = true;
  emit_stream_message(app, session_id,
                      message_event_form(placeholder, metadata));
  return placeholder;
}

void finish_turn(shell::App &app, DbPool &pool,
                 const MessageRecord &placeholder,
                 const AgentLoopOutcome &outcome, bool remove_placeholder) {
  const std::string &session_id = placeholder.session_id;
  // A turn that the program's end cut off says so where its reply would be.
  const std::string reply = outcome.stopped && app.shutdown_token().cancelled()
                                ? std::string(kAppEndedReply)
                                : outcome.reply;
  // What the reply is, kept with it so that it reads the same when the
  // session is opened again: a stopped turn's note, or a failure.
  std::optional<Json> reply_metadata;
  if (outcome.stopped) {
    reply_metadata = Json{{"stopped", true}};
  } else if (outcome.failure) {
    reply_metadata = Json{{"failure", model_failure_json(*outcome.failure)}};
  }
  const auto reply_into_placeholder = [&] {
    if (reply_metadata) {
      (void)set_message_content_and_metadata(pool, placeholder.id, reply,
                                             util::dump_json(*reply_metadata));
    } else {
      (void)set_message_content(pool, placeholder.id, reply);
    }
    Json update = Json::object();
    update["content"] = reply;
    if (reply_metadata) {
      update.update(*reply_metadata);
    }
    update["messageId"] = placeholder.id;
    update["sessionId"] = session_id;
    (void)app.emit(kStreamMessageUpdateEvent, update);
  };
  // Without tool messages the placeholder is still the last row and simply takes the reply.
  // Otherwise the answer has to come after the tool rows.
  if (outcome.tool_message_count == 0) {
    reply_into_placeholder();
  } else {
    MessageRecord final_message;
    final_message.id = util::new_uuid_v4();
    final_message.session_id = session_id;
    final_message.type = "assistant";
    final_message.content = reply;
    if (reply_metadata) {
      final_message.metadata = util::dump_json(*reply_metadata);
    }
    final_message.created_at = util::now_ms();
    // For example, a placeholder at sequence 2 with three tool messages gives 2 + 10 + 3 = 15.
    // Each addition goes through add_sequence rather than a plain +.
    final_message.sequence =
        add_sequence(add_sequence(placeholder.sequence.value_or(0), 10),
                     outcome.tool_message_count);
    // The placeholder goes only together with the answer's own row.
    const util::Status stored =
        remove_placeholder
            ? pool.transaction_void([&](Connection &conn) -> util::Status {
                auto inserted = insert_message(conn, final_message);
                if (!inserted) {
                  return inserted;
                }
                return delete_message(conn, placeholder.id);
              })
            : insert_message(pool, final_message);
    if (stored) {
      emit_stream_message(app, session_id,
                          message_event_form(final_message, reply_metadata));
    } else {
      reply_into_placeholder();
    }
  }
  // A stopped turn leaves its session "idle", whatever stopped it: Stop
  // (which wrote it already), its call's cancel or the application's end.
  // The next turn of the session waits for this one's hold, so nothing
  // newer is overwritten.
  (void)set_session_status(pool, session_id,
                           outcome.stopped   ? kStatusIdle
                           : outcome.failure ? kStatusFailed
                                             : kStatusCompleted,
                           util::now_ms());
  // Any failure rides on the completion event; an outcome that apply_stop marked as stopped
  // carries none.
  emit_end_events(app, session_id, outcome.failure);
}

} // namespace ombrel
