#include "ombrel/session_turn.hpp"

#include "ombrel/cowork_sessions.hpp"
#include "ombrel/db.hpp"
#include "shell/shell.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace ombrel {

using util::Json;

UserMessageMetadata
user_message_metadata(const std::optional<std::vector<std::string>> &skill_ids,
                      const std::optional<Json> &image_attachments) {
  Json skills = Json::array();
  if (skill_ids) {
    for (const auto &id : *skill_ids) {
      skills.push_back(id);
    }
  }
  const bool has_images = image_attachments && !image_attachments->is_null();
  Json stored = Json::object();
  if (has_images) {
    stored["imageAttachments"] = *image_attachments;
  }
  stored["skillIds"] = skills;
  Json event = Json::object();
  event["imageAttachments"] = has_images ? *image_attachments : Json(nullptr);
  event["skillIds"] = std::move(skills);
  return {util::dump_json(stored), std::move(event)};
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
  if (outcome.tool_message_count == 0) {
    (void)set_message_content(pool, placeholder.id, outcome.reply);
    Json update = Json::object();
    update["content"] = outcome.reply;
    update["messageId"] = placeholder.id;
    update["sessionId"] = session_id;
    (void)app.emit(kStreamMessageUpdateEvent, update);
  } else {
    if (remove_placeholder) {
      (void)delete_message(pool, placeholder.id);
    }
    MessageRecord final_message;
    final_message.id = util::new_uuid_v4();
    final_message.session_id = session_id;
    final_message.type = "assistant";
    final_message.content = outcome.reply;
    final_message.created_at = util::now_ms();
    final_message.sequence =
        add_sequence(add_sequence(placeholder.sequence.value_or(0), 10),
                     outcome.tool_message_count);
    (void)insert_message(pool, final_message);
    emit_stream_message(app, session_id,
                        message_event_form(final_message, std::nullopt));
  }
  (void)set_session_status(pool, session_id, kStatusCompleted, util::now_ms());
  Json complete = Json::object();
  complete["sessionId"] = session_id;
  (void)app.emit(kStreamCompleteEvent, complete);
  (void)app.emit(kSessionsChangedEvent, Json::object());
}

} // namespace ombrel
