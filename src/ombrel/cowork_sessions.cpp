/*
 * Keeps co-worker sessions in SQLite through a DbPool and turns rows of `cowork_sessions` into the
 * JSON objects that the session commands return. close_interrupted_sessions lists every "running"
 * row, then gives each one its own transaction, in which it is set back to "idle" and a stopped
 * note goes into its messages. cowork_get_session pairs a session row with its message rows
 * through session_message_rows and message_session_view, while cowork_list_sessions gives each
 * session an empty messages array. Deletion removes a session's messages before the session
 * itself, and only then emits the sessions-changed event.
 */
#include "ombrel/cowork_sessions.hpp"

#include "ombrel/agent_loop.hpp"
#include "ombrel/cowork_messages.hpp"
#include "shell/shell.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace ombrel {

using util::Json;

namespace {

// The eight placeholders are bound in SessionRecord's field order by insert_session;
// claude_session_id and pinned are left to their column defaults (NULL and 0).
constexpr const char *kInsertSessionSql =
    "INSERT INTO cowork_sessions (id, title, status, cwd, system_prompt, "
    "execution_mode, created_at, updated_at)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char *kSetStatusSql =
    "UPDATE cowork_sessions SET status = ?, updated_at = ? WHERE id = ?";
// The literal matches kStatusRunning; rows in any other status are never touched by the close-up
// at start or end.
constexpr const char *kRunningSessionsSql =
    "SELECT id FROM cowork_sessions WHERE status = 'running'";
// Its time stamp stays: the session was last changed by the cut-off turn.
constexpr const char *kCloseInterruptedSessionSql =
    "UPDATE cowork_sessions SET status = 'idle' WHERE id = ? AND "
    "status = 'running'";
// In SQLite a NULL sorts below every value, so under DESC a message with a NULL sequence comes
// after every numbered one; among equal sequences the later created_at wins.
constexpr const char *kLastMessageSql =
    "SELECT id, type, content, sequence FROM cowork_messages WHERE "
    "session_id = ? ORDER BY sequence DESC, created_at DESC LIMIT 1";
// The same statement as set_message_content_and_metadata, run here on the transaction's own
// connection because that helper takes the pool.
constexpr const char *kFillPlaceholderSql =
    "UPDATE cowork_messages SET content = ?, metadata = ? WHERE id = ?";
// Messages go before their session, both inside the one transaction of delete_session_rows.
constexpr const char *kDeleteSessionMessagesSql =
    "DELETE FROM cowork_messages WHERE session_id = ?";
constexpr const char *kDeleteSessionSql =
    "DELETE FROM cowork_sessions WHERE id = ?";
// SELECT * lets session_object pick every column by name.
constexpr const char *kGetSessionSql =
    "SELECT * FROM cowork_sessions WHERE id = ?";
constexpr const char *kListSessionsSql =
    "SELECT * FROM cowork_sessions ORDER BY updated_at DESC";

// A missing column or a non-TEXT cell passes its error through unchanged; a value that reads goes
// through util::utf8_lossy before it reaches JSON.
util::Result<std::string> text_column(const Row &row, std::string_view name) {
  auto v = row.text(name);
  if (!v) {
    return v;
  }
  return util::utf8_lossy(*v);
}

} // namespace

Json success_reply() {
  Json out = Json::object();
  out["success"] = true;
  return out;
}

Json failure_reply(std::string_view error) {
  Json out = Json::object();
  out["error"] = std::string(error);
  out["success"] = false;
  return out;
}

// Only success or the error comes back; the changed-row count of the INSERT is dropped.
util::Status insert_session(Connection &conn, const SessionRecord &s) {
  auto r = conn.execute(kInsertSessionSql,
                        {s.id, s.title, s.status, s.cwd, s.system_prompt,
                         s.execution_mode, s.created_at, s.updated_at});
  if (!r) {
    return std::move(r).take_error();
  }
  return {};
}

// An id that matches no row changes nothing and still returns success.
util::Status set_session_status(DbPool &pool, const std::string &session_id,
                                std::string_view status, int64_t now) {
  auto r = pool.execute(kSetStatusSql, {std::string(status), now, session_id});
  if (!r) {
    return std::move(r).take_error();
  }
  return {};
}

namespace {

// Writes the note of a turn cut off by the program's end into the session
// and marks it "idle"; false when it was no longer running.
util::Result<bool> close_interrupted_session(Connection &conn,
                                             const std::string &session_id) {
  // The status guard makes the check and the reset one step inside the transaction: a session that
  // stopped running after the listing changes 0 rows and gets no note.
  auto closed = conn.execute(kCloseInterruptedSessionSql, {session_id});
  if (!closed) {
    return std::move(closed).take_error();
  }
  if (*closed == 0) {
    return false;
  }
  // The compact text {"stopped":true} serves both placements, the filled placeholder and the new
  // note.
  const std::string metadata = util::dump_json(Json{{"stopped", true}});
  auto last = conn.query_one(kLastMessageSql, {session_id});
  if (!last) {
    return std::move(last).take_error();
  }
  std::optional<int64_t> last_sequence;
  if (*last) {
    const Row &row = **last;
    auto id = row.text("id");
    auto type = row.text("type");
    auto content = row.opt_text("content");
    auto sequence = row.opt_i64("sequence");
    // Only a read error fails here: a NULL content or sequence comes back as an empty optional, so
    // a NULL content counts as an empty placeholder and a NULL sequence leaves last_sequence
    // empty, which is then taken as 0.
    if (!id || !type || !content || !sequence) {
      return util::err("a message of the session does not read");
    }
    // The session was still reset to idle, so it counts as closed (true) whether the reply is kept
    // or the empty placeholder is filled.
    if (*type == "assistant") {
      // A reply already stored (the end came between it and the status)
      // needs no note.
      if (!content->value_or("").empty()) {
        return true;
      }
      auto filled = conn.execute(kFillPlaceholderSql,
                                 {std::string(kAppEndedReply), metadata, *id});
      if (!filled) {
        return std::move(filled).take_error();
      }
      return true;
    }
    // Any other last type, such as a user message, leads to a new assistant note after it.
    last_sequence = *sequence;
  }
  MessageRecord note;
  note.id = util::new_uuid_v4();
  note.session_id = session_id;
  note.type = "assistant";
  note.content = std::string(kAppEndedReply);
  note.metadata = metadata;
  note.created_at = util::now_ms();
  // With no message, or a last sequence of NULL, the note's sequence comes from add_sequence(0,
  // 1); after a last sequence of 7 it comes from add_sequence(7, 1).
  note.sequence = add_sequence(last_sequence.value_or(0), 1);
  auto inserted = insert_message(conn, note);
  if (!inserted) {
    return util::err(inserted.error());
  }
  return true;
}

} // namespace

// The SELECT runs outside any transaction; each session then commits on its own, so an error stops
// the loop but leaves the sessions already closed committed.
util::Result<int64_t> close_interrupted_sessions(DbPool &pool) {
  auto running = pool.query(kRunningSessionsSql, {});
  if (!running) {
    return std::move(running).take_error();
  }
  int64_t count = 0;
  for (const Row &row : *running) {
    auto id = row.text("id");
    if (!id) {
      return std::move(id).take_error();
    }
    auto closed = pool.transaction<bool>(
        [&](Connection &conn) { return close_interrupted_session(conn, *id); });
    if (!closed) {
      return std::move(closed).take_error();
    }
    // Only sessions whose status the guarded UPDATE changed are counted.
    count += *closed ? 1 : 0;
  }
  return count;
}

// Both DELETEs share one transaction, so either both take effect or neither does; an unknown id
// deletes nothing and succeeds.
util::Status delete_session_rows(DbPool &pool, const std::string &session_id) {
  return pool.transaction_void([&](Connection &conn) -> util::Status {
    auto messages = conn.execute(kDeleteSessionMessagesSql, {session_id});
    if (!messages) {
      return std::move(messages).take_error();
    }
    auto session = conn.execute(kDeleteSessionSql, {session_id});
    if (!session) {
      return std::move(session).take_error();
    }
    return {};
  });
}

// Every column is read before any output is built, so a decode error returns with no partial
// object. A NULL claude_session_id becomes null, a NULL execution_mode becomes "local", a pinned
// value that is not 0 becomes true, and activeSkillIds and agentId are always empty.
util::Result<Json> session_object(const Row &row, Json messages) {
  auto claude_session_id = row.opt_text("claude_session_id");
  if (!claude_session_id) {
    return std::move(claude_session_id).take_error();
  }
  auto created_at = row.i64("created_at");
  if (!created_at) {
    return std::move(created_at).take_error();
  }
  auto cwd = text_column(row, "cwd");
  if (!cwd) {
    return std::move(cwd).take_error();
  }
  auto execution_mode = row.opt_text("execution_mode");
  if (!execution_mode) {
    return std::move(execution_mode).take_error();
  }
  auto id = text_column(row, "id");
  if (!id) {
    return std::move(id).take_error();
  }
  auto pinned = row.i64("pinned");
  if (!pinned) {
    return std::move(pinned).take_error();
  }
  auto status = text_column(row, "status");
  if (!status) {
    return std::move(status).take_error();
  }
  auto system_prompt = text_column(row, "system_prompt");
  if (!system_prompt) {
    return std::move(system_prompt).take_error();
  }
  auto title = text_column(row, "title");
  if (!title) {
    return std::move(title).take_error();
  }
  auto updated_at = row.i64("updated_at");
  if (!updated_at) {
    return std::move(updated_at).take_error();
  }
  Json out = Json::object();
  out["activeSkillIds"] = Json::array();
  out["agentId"] = "";
  out["claudeSessionId"] = *claude_session_id
                               ? Json(util::utf8_lossy(**claude_session_id))
                               : Json(nullptr);
  out["createdAt"] = *created_at;
  out["cwd"] = std::move(*cwd);
  out["executionMode"] =
      *execution_mode ? util::utf8_lossy(**execution_mode) : "local";
  out["id"] = std::move(*id);
  out["messages"] = std::move(messages);
  out["pinned"] = *pinned != 0;
  out["status"] = std::move(*status);
  out["systemPrompt"] = std::move(*system_prompt);
  out["title"] = std::move(*title);
  out["updatedAt"] = *updated_at;
  return out;
}

// An unknown id is not an error: the Result holds failure_reply("Session not found"). A message
// row that fails to decode fails the whole reply.
util::Result<Json> cowork_get_session(const std::string &sessionId,
                                      std::shared_ptr<DbPool> state) {
  if (!state) {
    return missing_db_error();
  }
  auto row = state->query_one(kGetSessionSql, {sessionId});
  if (!row) {
    return std::move(row).take_error();
  }
  if (!*row) {
    return failure_reply("Session not found");
  }
  auto message_rows = session_message_rows(*state, sessionId);
  if (!message_rows) {
    return std::move(message_rows).take_error();
  }
  Json messages = Json::array();
  for (const auto &m : *message_rows) {
    auto view = message_session_view(m);
    if (!view) {
      return std::move(view).take_error();
    }
    messages.push_back(std::move(*view));
  }
  auto session = session_object(**row, std::move(messages));
  if (!session) {
    return std::move(session).take_error();
  }
  Json out = Json::object();
  out["session"] = std::move(*session);
  out["success"] = true;
  return out;
}

// The agentId argument is ignored; every session is listed, most recently updated first, each with
// an empty messages array.
util::Result<Json>
cowork_list_sessions(const std::optional<std::string> & /*agentId*/,
                     std::shared_ptr<DbPool> state) {
  if (!state) {
    return missing_db_error();
  }
  auto rows = state->query(kListSessionsSql);
  if (!rows) {
    return std::move(rows).take_error();
  }
  Json sessions = Json::array();
  for (const auto &row : *rows) {
    auto session = session_object(row, Json::array());
    if (!session) {
      return std::move(session).take_error();
    }
    sessions.push_back(std::move(*session));
  }
  Json out = Json::object();
  out["sessions"] = std::move(sessions);
  out["success"] = true;
  return out;
}

// The event goes out only after the delete has committed, and it goes out even when no row matched
// the id.
util::Result<Json> cowork_delete_session(shell::App &app,
                                         const std::string &sessionId,
                                         std::shared_ptr<DbPool> state) {
  if (!state) {
    return missing_db_error();
  }
  auto deleted = delete_session_rows(*state, sessionId);
  if (!deleted) {
    return std::move(deleted).take_error();
  }
  emit_sessions_changed(app);
  return success_reply();
}

} // namespace ombrel
