#include "agents/agent_records.hpp"

#include "ombrel/db.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace agents {

namespace {

constexpr const char *kSelectByIdSql = "SELECT * FROM agents WHERE id = ?";
constexpr const char *kListSql = "SELECT * FROM agents ORDER BY name ASC";
constexpr const char *kInsertSql =
    "INSERT INTO agents (id, name, description, system_prompt, identity, "
    "model, icon, skill_ids, enabled, is_default, source, preset_id, "
    "created_at, updated_at)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, 0, 'custom', '', ?, ?)";
constexpr const char *kUpdateSql =
    "UPDATE agents\n"
    "         SET name = ?, description = ?, system_prompt = ?, identity = ?, "
    "model = ?, icon = ?, skill_ids = ?, enabled = ?, updated_at = ?\n"
    "         WHERE id = ?";
constexpr const char *kDeleteSql = "DELETE FROM agents WHERE id = ?";

constexpr const char *kDefaultName = "New Agent";

// The member when the value is an object holding a string under key.
std::optional<std::string> string_member(const util::Json &value,
                                         const char *key) {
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
  if (error) {
    return util::err(*error);
  }
  util::Json record = util::Json::object();
  record["createdAt"] = created_at;
  record["description"] = description;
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

util::Result<std::optional<util::Json>> get_agent_by_id(ombrel::DbPool &pool,
                                                        const std::string &id) {
  auto row = pool.query_one(kSelectByIdSql, {id});
  if (!row) {
    return std::move(row).take_error();
  }
  if (!*row) {
    return std::optional<util::Json>();
  }
  auto record = agent_record_from_row(**row);
  if (!record) {
    return std::move(record).take_error();
  }
  return std::optional<util::Json>(std::move(*record));
}

util::Result<util::Json> agents_list(std::shared_ptr<ombrel::DbPool> state) {
  auto rows = state->query(kListSql);
  if (!rows) {
    return std::move(rows).take_error();
  }
  util::Json list = util::Json::array();
  for (const auto &row : *rows) {
    auto record = agent_record_from_row(row);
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
  return *record ? std::move(**record) : util::Json(nullptr);
}

util::Result<util::Json> agents_create(const util::Json &request,
                                       std::shared_ptr<ombrel::DbPool> state) {
  const std::string id = util::new_uuid_v4();
  const std::string name =
      string_member(request, "name").value_or(kDefaultName);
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
  auto record = get_agent_by_id(*state, id);
  if (!record) {
    return std::move(record).take_error();
  }
  return *record ? std::move(**record) : util::Json::object();
}

util::Result<util::Json> agents_update(const std::string &id,
                                       const util::Json &updates,
                                       std::shared_ptr<ombrel::DbPool> state) {
  auto row = state->query_one(kSelectByIdSql, {id});
  if (!row) {
    return std::move(row).take_error();
  }
  if (!*row) {
    return util::Json(nullptr);
  }
  const ombrel::Row &stored = **row;
  std::optional<std::string> error;
  const std::string skill_ids = take(stored.text("skill_ids"), error);
  const std::string name = take(stored.text("name"), error);
  const std::string description = take(stored.text("description"), error);
  const std::string system_prompt = take(stored.text("system_prompt"), error);
  const std::string identity = take(stored.text("identity"), error);
  const std::string model = take(stored.text("model"), error);
  const std::string icon = take(stored.text("icon"), error);
  const int32_t enabled = take(stored.i32("enabled"), error);
  if (error) {
    return util::err(*error);
  }

  int64_t new_enabled = enabled;
  if (updates.is_object()) {
    auto it = updates.find("enabled");
    if (it != updates.end() && it->is_boolean()) {
      new_enabled = it->get<bool>() ? 1 : 0;
    }
  }
  auto updated = state->execute(
      kUpdateSql,
      {string_member(updates, "name").value_or(name),
       string_member(updates, "description").value_or(description),
       string_member(updates, "systemPrompt").value_or(system_prompt),
       string_member(updates, "identity").value_or(identity),
       string_member(updates, "model").value_or(model),
       string_member(updates, "icon").value_or(icon),
       skill_ids_member(updates).value_or(skill_ids), new_enabled,
       util::now_ms(), id});
  if (!updated) {
    return std::move(updated).take_error();
  }
  auto record = get_agent_by_id(*state, id);
  if (!record) {
    return std::move(record).take_error();
  }
  return *record ? std::move(**record) : util::Json(nullptr);
}

util::Result<util::Json> agents_delete(const std::string &id,
                                       std::shared_ptr<ombrel::DbPool> state) {
  auto deleted = state->execute(kDeleteSql, {id});
  if (!deleted) {
    return std::move(deleted).take_error();
  }
  return util::Json{{"success", true}};
}

} // namespace agents
