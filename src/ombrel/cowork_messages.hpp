// Co-worker messages: the rows of `cowork_messages`, their JSON forms, the
// message events and the three message commands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel/db.hpp"
#include "util/json.hpp"

namespace shell {
class App;
}

namespace ombrel {

inline constexpr std::string_view kStreamMessageEvent = "cowork_stream_message";
inline constexpr std::string_view kStreamMessageUpdateEvent =
    "cowork_stream_message_update";
inline constexpr std::string_view kStreamCompleteEvent =
    "cowork_stream_complete";
inline constexpr std::string_view kSessionsChangedEvent =
    "cowork_sessions_changed";

// One row of `cowork_messages` as a writer stores it.
struct MessageRecord {
  std::string id;
  std::string session_id;
  std::string type;
  std::string content;
  std::optional<std::string> metadata; // compact JSON text, or NULL
  int64_t created_at = 0;
  std::optional<int64_t> sequence;
};

// The one INSERT of every writer.
util::Status insert_message(Connection &conn, const MessageRecord &message);
util::Status insert_message(DbPool &pool, const MessageRecord &message);

// "UPDATE cowork_messages SET content = ? WHERE id = ?".
util::Status set_message_content(DbPool &pool, const std::string &message_id,
                                 const std::string &content);

// "UPDATE cowork_messages SET content = ?, metadata = ? WHERE id = ?".
util::Status set_message_content_and_metadata(DbPool &pool,
                                              const std::string &message_id,
                                              const std::string &content,
                                              const std::string &metadata);

// "DELETE FROM cowork_messages WHERE id = ?".
util::Status delete_message(Connection &conn, const std::string &message_id);
util::Status delete_message(DbPool &pool, const std::string &message_id);

// The largest `sequence` of a session, 0 when it has none.
util::Result<int64_t> max_message_sequence(DbPool &pool,
                                           const std::string &session_id);

// A session's messages in list order (sequence, then created_at).
util::Result<std::vector<Row>>
session_message_rows(DbPool &pool, const std::string &session_id);

// The event form, built from the values just stored; without "metadata"
// when event_metadata is empty.
util::Json message_event_form(const MessageRecord &message,
                              const std::optional<util::Json> &event_metadata);

// Emits "cowork_stream_message" {message, sessionId}; a failed emit is
// ignored.
void emit_stream_message(shell::App &app, const std::string &session_id,
                         const util::Json &message);

// Emits "cowork_sessions_changed" {}: the list of sessions changed (a turn
// ended, a session was renamed, pinned or deleted); a failed emit is
// ignored.
void emit_sessions_changed(shell::App &app);

// The list form (element of `cowork_list_messages`): metadata parsed, {}
// when NULL or not JSON.
util::Result<util::Json> message_list_form(const Row &row);

// The session view (element of `messages` in `cowork_get_session`):
// metadata parsed, null when NULL or not JSON.
util::Result<util::Json> message_session_view(const Row &row);

// Commands. The listing is written straight into its JSON text, row by
// row: a long conversation is never held as a tree of values.
util::Result<util::JsonText>
cowork_list_messages(const std::string &sessionId,
                     std::shared_ptr<DbPool> state);
util::Result<util::Json> cowork_add_message(const std::string &sessionId,
                                            const util::Json &message,
                                            std::shared_ptr<DbPool> state);
util::Result<util::Json> cowork_update_message(const std::string &messageId,
                                               const util::Json &updates,
                                               std::shared_ptr<DbPool> state);

// The error of a command whose database pool is not managed.
util::Error missing_db_error();

} // namespace ombrel
