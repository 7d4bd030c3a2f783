/*
 * Maps rows of the agents table to JSON records and implements the list, get, create, update and
 * delete commands. agent_record_from_row is the single converter: it reads every column and fails
 * with the first column error, and get_agent_by_id and the commands all read through it. Create
 * runs the request through keep_masked_secrets and stops on its error before inserting a row with
 * source 'custom'. Update does its read, its masking and a partial UPDATE inside one pool
 * transaction, then reads the row again outside that transaction.
 */
#include "agents/agent_records.hpp"

#include "ombrel/db.hpp"
#include "util/clock.hpp"
#include "util/secret_mask.hpp"
#include "util/uuid.hpp"

namespace agents {

namespace {

constexpr const char *kSelectByIdSql = "SELECT * FROM agents WHERE id = ?";
constexpr const char *kListSql = "SELECT * FROM agents ORDER BY name ASC";
// Ten placeholders; enabled = 1, is_default = 0, source 'custom' and an empty preset_id are fixed.
constexpr const char *kInsertSql =
    "INSERT INTO agents (id, name, description, system_prompt, identity, "
    "model, icon, skill_ids, enabled, is_default, source, preset_id, "
    "created_at, updated_at)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, 0, 'custom', '', ?, ?)";
// The text fields an update may change: request key and column.
struct TextField {
  // The camel-case name used in the request.
  const char *key;
  // The SQL column written into the UPDATE text.
  const char *column;
};
// Only these column names, together with skill_ids and enabled below, are ever joined into the
// UPDATE statement.
constexpr TextField kTextFields[] = {
    {"name", "name"},
    {"description", "description"},
    {"systemPrompt", "system_prompt"},
    {"identity", "identity"},
    {"model", "model"},
    {"icon", "icon"},
};
constexpr const char *kDeleteSql = "DELETE FROM agents WHERE id = ?";

// Used when the request has no string "name".
constexpr const char *kDefaultName = "New Agent";

// The member when the value is an object holding a string under key.
std::optional<std::string> string_member(const util::Json &value,
                                         const char *key) {
  // A non-object request (null, an array, a string) gives none for every key.
  if (!value.is_object()) {
    return std::nullopt;
  }
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// The compact text of "skillIds" when the key is present, null included.
std::optional<std::string> skill_ids_member(const util::Json &value) {
  // Any JSON type is accepted, so "skillIds": null is stored as the text null, which
  // skill_ids_from_text later reads back as [].
  if (!value.is_object()) {
    return std::nullopt;
  }
  auto it = value.find("skillIds");
  if (it == value.end()) {
    return std::nullopt;
  }
  return util::dump_json(*it);
}

// The stored skill list as a JSON array of strings; anything else is [].
util::Json skill_ids_from_text(const std::string &text) {
  // Unparsable text, a non-array, or an array holding any non-string (for example ["a",1]) all
  // give [], never part of the list.
  auto parsed = util::parse_json(text);
  if (!parsed || !parsed->is_array()) {
    return util::Json::array();
  }
  for (const auto &item : *parsed) {
    if (!item.is_string()) {
      return util::Json::array();
    }
  }
  return std::move(*parsed);
}

// Reads a column or keeps the first error seen.
template <class T>
T take(util::Result<T> value, std::optional<std::string> &error) {
  // Each read still returns a default T on failure, so all columns are read in turn; only the
  // first message is kept, and the caller checks it once at the end.
  if (!value) {
    if (!error) {
      error = value.error();
    }
    return T{};
  }
  return std::move(*value);
}

} // namespace

util::Result<util::Json> agent_record_from_row(const ombrel::Row &row) {
  std::optional<std::string> error;
  const std::string id = take(row.text("id"), error);
  const std::string name = take(row.text("name"), error);
  const std::string description = take(row.text("description"), error);
  const std::string system_prompt = take(row.text("system_prompt"), error);
  const std::string identity = take(row.text("identity"), error);
  const std::string model = take(row.text("model"), error);
  const std::string icon = take(row.text("icon"), error);
  const std::string skill_ids = take(row.text("skill_ids"), error);
  const int32_t enabled = take(row.i32("enabled"), error);
  const int32_t is_default = take(row.i32("is_default"), error);
  const std::string source = take(row.text("source"), error);
  const std::string preset_id = take(row.text("preset_id"), error);
  const int64_t created_at = take(row.i64("created_at"), error);
  const int64_t updated_at = take(row.i64("updated_at"), error);
  // One unreadable column rejects the whole record with the first error seen.
  if (error) {
    return util::err(*error);
  }
  util::Json record = util::Json::object();
  record["createdAt"] = created_at;
  record["description"] = description;
  // The stored integers become booleans: any nonzero value is true.
  record["enabled"] = enabled != 0;
  record["icon"] = icon;
  record["id"] = id;
  record["identity"] = identity;
  record["isDefault"] = is_default != 0;
  record["model"] = model;
  record["name"] = name;
  record["presetId"] = preset_id;
  record["skillIds"] = skill_ids_from_text(skill_ids);
  record["source"] = source;
  record["systemPrompt"] = system_prompt;
  record["updatedAt"] = updated_at;
  return record;
}

namespace {

// The agent `id` as stored now, read on `conn`; none when there is none.
util::Result<std::optional<util::Json>> stored_agent(ombrel::Connection &conn,
                                                     const std::string &id) {
  // The read uses the given connection, so inside a transaction it sees that transaction's view of
  // the row.
  auto row = conn.query_one(kSelectByIdSql, {id});
  if (!row) {
    return std::move(row).take_error();
  }
  // A missing agent is an empty optional, not an error.
  if (!*row) {
    return std::optional<util::Json>();
  }
  auto record = agent_record_from_row(**row);
  if (!record) {
    return std::move(record).take_error();
  }
  return std::optional<util::Json>(std::move(*record));
}

} // namespace

util::Result<std::optional<util::Json>> get_agent_by_id(ombrel::DbPool &pool,
                                                        const std::string &id) {
  // The connection is used only inside the callback that pool.with runs.
  return pool.with(
      [&](ombrel::Connection &conn) { return stored_agent(conn, id); });
}

util::Result<util::Json> agents_list(std::shared_ptr<ombrel::DbPool> state) {
  auto rows = state->query(kListSql);
  if (!rows) {
    return std::move(rows).take_error();
  }
  util::Json list = util::Json::array();
  for (const auto &row : *rows) {
    auto record = agent_record_from_row(row);
    // A single bad row fails the whole list.
    if (!record) {
      return std::move(record).take_error();
    }
    list.push_back(std::move(*record));
  }
  return list;
}

util::Result<util::Json> agents_get(const std::string &id,
                                    std::shared_ptr<ombrel::DbPool> state) {
  auto record = get_agent_by_id(*state, id);
  if (!record) {
    return std::move(record).take_error();
  }
  // An unknown id answers null.
  return *record ? std::move(**record) : util::Json(nullptr);
}

util::Result<util::Json> agents_create(const util::Json &request,
                                       std::shared_ptr<ombrel::DbPool> state) {
  // A new agent has no stored value a masked one could stand for.
  auto kept = util::keep_masked_secrets(request, util::Json(nullptr));
  if (!kept) {
    return std::move(kept).take_error();
  }
  const std::string id = util::new_uuid_v4();
  const std::string name =
      string_member(request, "name").value_or(kDefaultName);
  // The skillIds value is written as given: "abc" is stored as "abc" with its quotes and later
  // read back as []; a missing key stores [].
  const std::string skill_ids = skill_ids_member(request).value_or("[]");
  const int64_t now = util::now_ms();
  auto inserted = state->execute(
      kInsertSql,
      {id, name, string_member(request, "description").value_or(""),
       string_member(request, "systemPrompt").value_or(""),
       string_member(request, "identity").value_or(""),
       string_member(request, "model").value_or(""),
       string_member(request, "icon").value_or(""), skill_ids, now, now});
  if (!inserted) {
    return std::move(inserted).take_error();
  }
  // A row missing after the insert gives an empty object here, not null.
  auto record = get_agent_by_id(*state, id);
  if (!record) {
    return std::move(record).take_error();
  }
  return *record ? std::move(**record) : util::Json::object();
}

util::Result<util::Json> agents_update(const std::string &id,
                                       const util::Json &request,
                                       std::shared_ptr<ombrel::DbPool> state) {
  // A masked value is tied to the agent as stored now: the read and the
  // write are one immediate transaction.
  auto updated = state->transaction<int64_t>(
      [&](ombrel::Connection &conn) -> util::Result<int64_t> {
        auto now = stored_agent(conn, id);
        if (!now) {
          return std::move(now).take_error();
        }
        // Masked values in the request are checked against the record as stored now, or against
        // null when there is no such agent.
        auto kept = util::keep_masked_secrets(
            request, *now ? **now : util::Json(nullptr));
        if (!kept) {
          return std::move(kept).take_error();
        }
        const util::Json &updates = *kept;
        // Only the columns named in `updates` are written, in one
        // statement, so concurrent edits of different fields all stay. The
        // column names come from the fixed table above, never from the
        // request.
        std::string assignments;
        std::vector<ombrel::DbValue> params;
        // The assignment text and the parameter are appended together, so the order of the ?
        // placeholders always matches params; the trailing ", " is closed by "updated_at = ?".
        auto set = [&](const char *column, auto &&value) {
          assignments += std::string(column) + " = ?, ";
          params.emplace_back(std::forward<decltype(value)>(value));
        };
        // Only string members are written; a request like {"name":5} leaves name as it is.
        for (const auto &field : kTextFields) {
          if (auto text = string_member(updates, field.key)) {
            set(field.column, std::move(*text));
          }
        }
        if (auto skill_ids = skill_ids_member(updates)) {
          set("skill_ids", std::move(*skill_ids));
        }
        // enabled is written only for a JSON boolean, stored as 1 or 0.
        if (updates.is_object()) {
          auto it = updates.find("enabled");
          if (it != updates.end() && it->is_boolean()) {
            set("enabled", int64_t{it->get<bool>() ? 1 : 0});
          }
        }
        // These match the last two placeholders. For example, {"name":"A","enabled":false} gives
        // "UPDATE agents SET name = ?, enabled = ?, updated_at = ? WHERE id = ?" with params ["A",
        // 0, now, id].
        params.push_back(util::now_ms());
        params.push_back(id);
        return conn.execute("UPDATE agents SET " + assignments +
                                "updated_at = ? WHERE id = ?",
                            params);
      });
  if (!updated) {
    return std::move(updated).take_error();
  }
  // Zero rows changed is read as no agent with this id and answers null.
  if (*updated == 0) {
    return util::Json(nullptr);
  }
  // The read runs after the transaction has finished, on whatever connection the pool provides.
  auto record = get_agent_by_id(*state, id);
  if (!record) {
    return std::move(record).take_error();
  }
  return *record ? std::move(**record) : util::Json(nullptr);
}

util::Result<util::Json> agents_delete(const std::string &id,
                                       std::shared_ptr<ombrel::DbPool> state) {
  // The count of changed rows is not checked, so deleting an unknown id still answers success.
  auto deleted = state->execute(kDeleteSql, {id});
  if (!deleted) {
    return std::move(deleted).take_error();
  }
  return util::Json{{"success", true}};
}

} // namespace agents
