/*
 * Stores and reads the messages of cowork sessions in the cowork_messages table and shapes them as
 * JSON for the UI. Writes use fixed SQL statements on either a single Connection or a DbPool, and
 * their failures are passed on as util errors. Reading has two paths. message_list_form and
 * message_session_view build Json objects from a Row. cowork_list_messages writes rows straight
 * into JSON text with the same keys, order and error as message_list_form, and keeps the written
 * form of short metadata texts in a memo. cowork_add_message fills absent fields with defaults,
 * inserts the row, then updates the session's updated_at.
 */
#include "ombrel/cowork_messages.hpp"

#include <functional>
#include <limits>
#include <unordered_map>

#include "shell/shell.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace ombrel {

using util::Json;

namespace {

// Seven placeholders, bound in the order insert_params builds them; metadata and sequence may be
// NULL.
constexpr const char *kInsertMessageSql =
    "INSERT INTO cowork_messages (id, session_id, type, content, metadata, "
    "created_at, sequence)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr const char *kSetContentSql =
    "UPDATE cowork_messages SET content = ? WHERE id = ?";
constexpr const char *kSetContentAndMetadataSql =
    "UPDATE cowork_messages SET content = ?, metadata = ? WHERE id = ?";
constexpr const char *kSetMetadataSql =
    "UPDATE cowork_messages SET metadata = ? WHERE id = ?";
constexpr const char *kDeleteMessageSql =
    "DELETE FROM cowork_messages WHERE id = ?";
// COALESCE makes a session with no messages give 0, so the query still returns a row.
constexpr const char *kMaxSequenceSql =
    "SELECT COALESCE(MAX(sequence), 0) AS max_seq FROM cowork_messages WHERE "
    "session_id = ?";
// created_at orders messages whose sequence is equal.
constexpr const char *kSessionMessagesSql =
    "SELECT * FROM cowork_messages WHERE session_id = ? ORDER BY sequence "
    "ASC, created_at ASC";
constexpr const char *kTouchSessionSql =
    "UPDATE cowork_sessions SET updated_at = ? WHERE id = ?";

// An absent metadata or sequence is bound as SQL NULL, not as an empty value.
std::vector<DbValue> insert_params(const MessageRecord &m) {
  return {m.id,
          m.session_id,
          m.type,
          m.content,
          m.metadata ? DbValue(*m.metadata) : DbValue(nullptr),
          m.created_at,
          m.sequence ? DbValue(*m.sequence) : DbValue(nullptr)};
}

// Only success or failure is kept; the integer the statement gave is dropped.
util::Status to_status(util::Result<int64_t> r) {
  if (!r) {
    return std::move(r).take_error();
  }
  return {};
}

// A text column as JSON text (outside bytes made valid UTF-8).
util::Result<std::string> text_column(const Row &row, std::string_view name) {
  auto v = row.text(name);
  if (!v) {
    return v;
  }
  return util::utf8_lossy(*v);
}

// The metadata column parsed, or nothing when NULL or not JSON.
util::Result<std::optional<Json>> parsed_metadata(const Row &row) {
  auto text = row.opt_text("metadata");
  if (!text) {
    return std::move(text).take_error();
  }
  if (!*text) {
    return std::optional<Json>();
  }
  auto parsed = util::parse_json(util::utf8_lossy(**text));
  if (!parsed) {
    return std::optional<Json>();
  }
  return std::optional<Json>(std::move(*parsed));
}

// A JSON integer that fits a signed 64-bit value.
std::optional<int64_t> as_i64(const Json &v) {
  // Unsigned values are tested first, so a value such as 2^63 gives nothing instead of a wrapped
  // negative number. Floats and non-numbers also give nothing.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    return v.get<int64_t>();
  }
  return std::nullopt;
}

} // namespace

util::Error missing_db_error() { return util::err("the database is not open"); }

util::Status insert_message(Connection &conn, const MessageRecord &message) {
  return to_status(conn.execute(kInsertMessageSql, insert_params(message)));
}

util::Status insert_message(DbPool &pool, const MessageRecord &message) {
  return to_status(pool.execute(kInsertMessageSql, insert_params(message)));
}

util::Status set_message_content(DbPool &pool, const std::string &message_id,
                                 const std::string &content) {
  return to_status(pool.execute(kSetContentSql, {content, message_id}));
}

util::Status set_message_content_and_metadata(DbPool &pool,
                                              const std::string &message_id,
                                              const std::string &content,
                                              const std::string &metadata) {
  return to_status(
      pool.execute(kSetContentAndMetadataSql, {content, metadata, message_id}));
}

util::Status delete_message(Connection &conn, const std::string &message_id) {
  return to_status(conn.execute(kDeleteMessageSql, {message_id}));
}

util::Status delete_message(DbPool &pool, const std::string &message_id) {
  return to_status(pool.execute(kDeleteMessageSql, {message_id}));
}

// An empty session gives 0. The "no row returned" error arises only if the query yields no row at
// all.
util::Result<int64_t> max_message_sequence(DbPool &pool,
                                           const std::string &session_id) {
  auto row = pool.query_one(kMaxSequenceSql, {session_id});
  if (!row) {
    return std::move(row).take_error();
  }
  if (!*row) {
    return util::err("no row returned");
  }
  return (*row)->i64("max_seq");
}

util::Result<std::vector<Row>>
session_message_rows(DbPool &pool, const std::string &session_id) {
  return pool.query(kSessionMessagesSql, {session_id});
}

// The metadata key appears only when event metadata is passed. A missing sequence becomes null,
// and created_at is sent as "timestamp".
Json message_event_form(const MessageRecord &message,
                        const std::optional<Json> &event_metadata) {
  Json out = Json::object();
  out["content"] = message.content;
  out["id"] = message.id;
  if (event_metadata) {
    out["metadata"] = *event_metadata;
  }
  out["sequence"] = message.sequence ? Json(*message.sequence) : Json(nullptr);
  out["timestamp"] = message.created_at;
  out["type"] = message.type;
  return out;
}

// The result of emit is discarded; a failed emit does not reach the caller.
void emit_stream_message(shell::App &app, const std::string &session_id,
                         const Json &message) {
  Json payload = Json::object();
  payload["message"] = message;
  payload["sessionId"] = session_id;
  (void)app.emit(kStreamMessageEvent, payload);
}

void emit_sessions_changed(shell::App &app) {
  (void)app.emit(kSessionsChangedEvent, Json::object());
}

// Columns are read in the order of the output keys, so the first unreadable one decides the error.
// Metadata that is NULL or not JSON becomes {}, and a NULL sequence becomes null.
util::Result<Json> message_list_form(const Row &row) {
  auto content = text_column(row, "content");
  if (!content) {
    return std::move(content).take_error();
  }
  auto created_at = row.i64("created_at");
  if (!created_at) {
    return std::move(created_at).take_error();
  }
  auto id = text_column(row, "id");
  if (!id) {
    return std::move(id).take_error();
  }
  auto metadata = parsed_metadata(row);
  if (!metadata) {
    return std::move(metadata).take_error();
  }
  auto sequence = row.opt_i64("sequence");
  if (!sequence) {
    return std::move(sequence).take_error();
  }
  auto session_id = text_column(row, "session_id");
  if (!session_id) {
    return std::move(session_id).take_error();
  }
  auto type = text_column(row, "type");
  if (!type) {
    return std::move(type).take_error();
  }
  Json out = Json::object();
  out["content"] = std::move(*content);
  out["createdAt"] = *created_at;
  out["id"] = std::move(*id);
  out["metadata"] = *metadata ? std::move(**metadata) : Json::object();
  out["sequence"] = *sequence ? Json(**sequence) : Json(nullptr);
  out["sessionId"] = std::move(*session_id);
  out["type"] = std::move(*type);
  return out;
}

// Unlike the list form, missing metadata becomes null rather than {}, created_at is named
// "timestamp", and sequence and sessionId are left out.
util::Result<Json> message_session_view(const Row &row) {
  auto content = text_column(row, "content");
  if (!content) {
    return std::move(content).take_error();
  }
  auto id = text_column(row, "id");
  if (!id) {
    return std::move(id).take_error();
  }
  auto metadata = parsed_metadata(row);
  if (!metadata) {
    return std::move(metadata).take_error();
  }
  auto created_at = row.i64("created_at");
  if (!created_at) {
    return std::move(created_at).take_error();
  }
  auto type = text_column(row, "type");
  if (!type) {
    return std::move(type).take_error();
  }
  Json out = Json::object();
  out["content"] = std::move(*content);
  out["id"] = std::move(*id);
  out["metadata"] = *metadata ? std::move(**metadata) : Json(nullptr);
  out["timestamp"] = *created_at;
  out["type"] = std::move(*type);
  return out;
}

namespace {

// Strings looked up by their view.
struct TextHash {
  using is_transparent = void;
  // Together with std::equal_to<>, the is_transparent tag lets memo_.find take a string_view
  // without building a std::string.
  std::size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>()(s);
  }
};

// The metadata of the list form as JSON text. Conversations repeat the
// same short metadata texts, so their written forms are kept for the call.
class MetadataWriter {
public:
  // NULL metadata writes {}. Texts over 256 bytes are converted every time and not kept. When the
  // memo reaches 256 entries it is emptied whole, not trimmed. written() turns text that is not
  // JSON into {}, which matches message_list_form's output.
  util::Status append(util::JsonText &out, const Row &row) {
    auto text = row.opt_text_view("metadata");
    if (!text) {
      return std::move(text).take_error();
    }
    if (!*text) {
      out.append("{}");
      return {};
    }
    if ((*text)->size() > kMemoTextBytes) {
      out.append(written(**text));
      return {};
    }
    auto it = memo_.find(**text);
    if (it == memo_.end()) {
      if (memo_.size() >= kMemoEntries) {
        memo_.clear();
      }
      it = memo_.emplace(std::string(**text), written(**text)).first;
    }
    out.append(it->second);
    return {};
  }

private:
  static constexpr std::size_t kMemoTextBytes = 256;
  static constexpr std::size_t kMemoEntries = 256;

  static std::string written(std::string_view text) {
    auto parsed = util::parse_json(util::utf8_lossy(text));
    return parsed ? util::dump_json(*parsed) : std::string("{}");
  }

  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> memo_;
};

// Appends the list form of one row, keys in the order of the JSON writer;
// a column that cannot be read gives the same error as message_list_form.
util::Status append_list_form(util::JsonText &out, const Row &row,
                              MetadataWriter &metadata) {
  // Reads interleave with writes so that columns are read in the same order as in
  // message_list_form and give the same first error. An error after some text is written leaves a
  // partial object in out, which cowork_list_messages drops by returning the error.
  auto content = row.text_view("content");
  if (!content) {
    return std::move(content).take_error();
  }
  auto created_at = row.i64("created_at");
  if (!created_at) {
    return std::move(created_at).take_error();
  }
  auto id = row.text_view("id");
  if (!id) {
    return std::move(id).take_error();
  }
  out.append("{\"content\":");
  util::append_json_string(out, *content);
  out.append(",\"createdAt\":");
  util::append_json_int(out, *created_at);
  out.append(",\"id\":");
  util::append_json_string(out, *id);
  out.append(",\"metadata\":");
  auto written = metadata.append(out, row);
  if (!written) {
    return written;
  }
  auto sequence = row.opt_i64("sequence");
  if (!sequence) {
    return std::move(sequence).take_error();
  }
  auto session_id = row.text_view("session_id");
  if (!session_id) {
    return std::move(session_id).take_error();
  }
  auto type = row.text_view("type");
  if (!type) {
    return std::move(type).take_error();
  }
  out.append(",\"sequence\":");
  if (*sequence) {
    util::append_json_int(out, **sequence);
  } else {
    out.append("null");
  }
  out.append(",\"sessionId\":");
  util::append_json_string(out, *session_id);
  out.append(",\"type\":");
  util::append_json_string(out, *type);
  out.push_back('}');
  return {};
}

} // namespace

util::Result<util::JsonText>
cowork_list_messages(const std::string &sessionId,
                     std::shared_ptr<DbPool> state) {
  if (!state) {
    return missing_db_error();
  }
  util::JsonText out;
  out.push_back('[');
  MetadataWriter metadata;
  auto listed = state->each_row(kSessionMessagesSql, {sessionId},
                                [&](const Row &row) -> util::Status {
                                  // Any size above 1 means a row follows the '[' already, so each
                                  // row but the first is preceded by a comma. A session with no
                                  // rows gives "[]".
                                  if (out.size() > 1) {
                                    out.push_back(',');
                                  }
                                  return append_list_form(out, row, metadata);
                                });
  if (!listed) {
    return std::move(listed).take_error();
  }
  out.push_back(']');
  return out;
}

util::Result<Json> cowork_add_message(const std::string &sessionId,
                                      const Json &message,
                                      std::shared_ptr<DbPool> state) {
  if (!state) {
    return missing_db_error();
  }
  static const Json kEmpty = Json::object();
  // A message that is not an object is treated as empty, so every field takes its default.
  const Json &m = message.is_object() ? message : kEmpty;
  auto member = [&](const char *name) -> const Json * {
    auto it = m.find(name);
    return it == m.end() ? nullptr : &*it;
  };

  MessageRecord record;
  const Json *id = member("id");
  // The defaults are a new UUID id, type "user", empty content and metadata "{}". Metadata of any
  // JSON kind, not just an object, is stored as its dumped text.
  record.id =
      id && id->is_string() ? id->get<std::string>() : util::new_uuid_v4();
  record.session_id = sessionId;
  const Json *type = member("type");
  record.type = type && type->is_string() ? type->get<std::string>() : "user";
  const Json *content = member("content");
  record.content =
      content && content->is_string() ? content->get<std::string>() : "";
  const Json *metadata = member("metadata");
  record.metadata = metadata ? util::dump_json(*metadata) : std::string("{}");
  const Json *created_at = member("createdAt");
  auto created = created_at ? as_i64(*created_at) : std::nullopt;
  // A createdAt that is missing, not an integer, or above the int64 range is replaced by the
  // current time in milliseconds.
  record.created_at = created ? *created : util::now_ms();
  const Json *sequence = member("sequence");
  // Example: 4294967297 (2^32 + 1) keeps 1, and 2147483648 becomes -2147483648.
  if (auto seq = sequence ? as_i64(*sequence) : std::nullopt) {
    // Kept to its low 32 bits, as a signed 32-bit number.
    record.sequence = static_cast<int32_t>(static_cast<uint32_t>(*seq));
  }

  auto inserted = insert_message(*state, record);
  if (!inserted) {
    return std::move(inserted).take_error();
  }
  // The touch runs after the insert as a separate statement. If it fails, the error is returned,
  // but the message stays inserted.
  auto touched = state->execute(kTouchSessionSql, {util::now_ms(), sessionId});
  if (!touched) {
    return std::move(touched).take_error();
  }
  Json out = Json::object();
  out["id"] = record.id;
  return out;
}

util::Result<Json> cowork_update_message(const std::string &messageId,
                                         const Json &updates,
                                         std::shared_ptr<DbPool> state) {
  if (!state) {
    return missing_db_error();
  }
  // Updates that are not an object change nothing and still give null, as success does.
  if (!updates.is_object()) {
    return Json(nullptr);
  }
  // Content is set only when given as a string; metadata of any JSON kind is stored dumped. The
  // content update runs first, and its failure returns before metadata is touched.
  if (auto it = updates.find("content");
      it != updates.end() && it->is_string()) {
    auto r =
        state->execute(kSetContentSql, {it->get<std::string>(), messageId});
    if (!r) {
      return std::move(r).take_error();
    }
  }
  if (auto it = updates.find("metadata"); it != updates.end()) {
    auto r = state->execute(kSetMetadataSql, {util::dump_json(*it), messageId});
    if (!r) {
      return std::move(r).take_error();
    }
  }
  return Json(nullptr);
}

} // namespace ombrel
