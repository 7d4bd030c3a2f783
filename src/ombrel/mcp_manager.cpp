/*
 * Keeps MCP server records in the mcp_servers table, and answers every change command with the
 * whole list as db_list_mcp_servers builds it. Create and update send the request through
 * write_with_masks_kept, which reads the stored row and applies util::keep_masked_secrets inside
 * one immediate transaction before the write runs. Delete and set-enabled each run a single
 * statement with no transaction. mcp_server_record_from_row turns each row into the camelCase JSON
 * record. The second half reads a process-wide registry of connections: it lists their tools and
 * builds the reply to an execute request, which always reports an error.
 */
#include "ombrel/mcp_manager.hpp"

#include <fmt/format.h>
#include <functional>

#include "ombrel/db.hpp"
#include "util/clock.hpp"
#include "util/secret_mask.hpp"
#include "util/uuid.hpp"

namespace ombrel {

namespace {

// `SELECT *` works because Row reads by column name. Ordering by name keeps every reply that lists
// the servers in the same order.
constexpr const char *kListSql = "SELECT * FROM mcp_servers ORDER BY name ASC";
constexpr const char *kSelectByIdSql = "SELECT * FROM mcp_servers WHERE id = ?";

// enabled is fixed at 1, so a new server starts enabled. created_at and updated_at are bound to
// the same `now`.
constexpr const char *kInsertSql =
    "INSERT INTO mcp_servers (id, name, description, enabled, "
    "transport_type, config_json, created_at, updated_at)\n"
    "         VALUES (?, ?, ?, 1, ?, ?, ?, ?)";

// A NULL bound by text_or_null keeps the column's stored value, so a field missing from the
// request is left unchanged. updated_at is always set. An id with no row changes zero rows, and
// that is not an error.
constexpr const char *kUpdateSql =
    "UPDATE mcp_servers\n"
    "              SET name = COALESCE(?, name),\n"
    "              description = COALESCE(?, description),\n"
    "              transport_type = COALESCE(?, transport_type),\n"
    "              config_json = COALESCE(?, config_json),\n"
    "              updated_at = ?\n"
    "WHERE id = ?";

// Deleting an unknown id changes no row and still succeeds.
constexpr const char *kDeleteSql = "DELETE FROM mcp_servers WHERE id = ?";

constexpr const char *kSetEnabledSql =
    "UPDATE mcp_servers SET enabled = ?, updated_at = ? WHERE id = ?";

constexpr const char *kDefaultName = "New MCP Server";

// The value of key when it is a JSON string.
std::optional<std::string> string_member(const util::Json &data,
                                         const char *key) {
  // Data that is not an object, or a value that is not a string (e.g. "name": 5), gives nullopt,
  // so the caller's default or NULL applies.
  if (!data.is_object()) {
    return std::nullopt;
  }
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// The compact text of "configJson" when the key is present (null included).
std::optional<std::string> config_member(const util::Json &data) {
  // Unlike string_member, only the key's presence matters: any value, null included, is dumped and
  // stored. It replaces the stored config rather than being kept by COALESCE.
  if (!data.is_object()) {
    return std::nullopt;
  }
  auto it = data.find("configJson");
  if (it == data.end()) {
    return std::nullopt;
  }
  return util::dump_json(*it);
}

// Runs `write` with `data`'s masked values tied to the server `id` as
// stored now (an empty id: a new server, with nothing stored), the read
// and the write in one immediate transaction; a mask that stands for
// nothing stored writes nothing and is answered.
util::Status write_with_masks_kept(
    DbPool &pool, const std::string &id, const util::Json &data,
    const std::function<util::Status(Connection &, const util::Json &)>
        &write) {
  // The row is read and written on one connection inside BEGIN IMMEDIATE, and any error returned
  // here rolls both back.
  return pool.transaction_void([&](Connection &conn) -> util::Status {
    util::Json stored = nullptr;
    // An empty id skips the read, so `stored` stays JSON null.
    if (!id.empty()) {
      auto row = conn.query_one(kSelectByIdSql, {id});
      if (!row) {
        return std::move(row).take_error();
      }
      if (*row) {
        auto record = mcp_server_record_from_row(**row);
        if (!record) {
          return std::move(record).take_error();
        }
        stored = std::move(*record);
      }
    }
    // An error from keep_masked_secrets ends the transaction before `write`, so nothing is
    // written.
    auto kept = util::keep_masked_secrets(data, stored);
    if (!kept) {
      return std::move(kept).take_error();
    }
    // `write` gets the kept data, not the raw request.
    return write(conn, *kept);
  });
}

// Maps an absent value to SQL NULL, which kUpdateSql's COALESCE reads as "keep the column".
DbValue text_or_null(const std::optional<std::string> &value) {
  if (value) {
    return *value;
  }
  return nullptr;
}

} // namespace

// All eight columns are read before any check. The first failure in column order (id, name,
// description, …) is the error returned.
util::Result<util::Json> mcp_server_record_from_row(const Row &row) {
  auto id = row.text("id");
  auto name = row.text("name");
  auto description = row.text("description");
  auto enabled = row.i32("enabled");
  auto transport = row.text("transport_type");
  auto config = row.text("config_json");
  auto created = row.i64("created_at");
  auto updated = row.i64("updated_at");
  // Holds a pointer to each failed read's error text, or null for a read that succeeded.
  for (const std::string *e :
       {id.ok() ? nullptr : &id.error(), name.ok() ? nullptr : &name.error(),
        description.ok() ? nullptr : &description.error(),
        enabled.ok() ? nullptr : &enabled.error(),
        transport.ok() ? nullptr : &transport.error(),
        config.ok() ? nullptr : &config.error(),
        created.ok() ? nullptr : &created.error(),
        updated.ok() ? nullptr : &updated.error()}) {
    if (e) {
      return util::err(*e);
    }
  }
  // config_json that does not parse becomes an empty object rather than an error, so one bad
  // config does not fail the whole list.
  auto parsed = util::parse_json(*config);
  util::Json record = util::Json::object();
  record["configJson"] = parsed ? std::move(*parsed) : util::Json::object();
  record["createdAt"] = *created;
  record["description"] = *description;
  // i32 fails on a value outside int32. Any other nonzero value reads as true.
  record["enabled"] = *enabled != 0;
  record["id"] = *id;
  record["name"] = *name;
  record["transportType"] = *transport;
  record["updatedAt"] = *updated;
  return record;
}

// One row that fails to convert fails the whole listing.
util::Result<util::Json> db_list_mcp_servers(DbPool &pool) {
  auto rows = pool.query(kListSql);
  if (!rows) {
    return std::move(rows).take_error();
  }
  util::Json servers = util::Json::array();
  for (const Row &row : *rows) {
    auto record = mcp_server_record_from_row(row);
    if (!record) {
      return std::move(record).take_error();
    }
    servers.push_back(std::move(*record));
  }
  util::Json reply = util::Json::object();
  reply["servers"] = std::move(servers);
  reply["success"] = true;
  return reply;
}

util::Result<util::Json> mcp_list(std::shared_ptr<DbPool> state) {
  return db_list_mcp_servers(*state);
}

util::Result<util::Json> mcp_create(const util::Json &request,
                                    std::shared_ptr<DbPool> state) {
  auto inserted = write_with_masks_kept(
      *state, "", request,
      [](Connection &conn, const util::Json &data) -> util::Status {
        // The id is always generated here, so any "id" in the request is ignored.
        const std::string id = util::new_uuid_v4();
        // A request of {} stores name "New MCP Server", description "", transport "stdio" and
        // config "{}".
        const std::string name =
            string_member(data, "name").value_or(kDefaultName);
        const std::string description =
            string_member(data, "description").value_or("");
        const std::string transport =
            string_member(data, "transportType").value_or("stdio");
        const std::string config = config_member(data).value_or("{}");
        const int64_t now = util::now_ms();
        auto done = conn.execute(
            kInsertSql, {id, name, description, transport, config, now, now});
        if (!done) {
          return std::move(done).take_error();
        }
        return {};
      });
  if (!inserted) {
    return std::move(inserted).take_error();
  }
  return db_list_mcp_servers(*state);
}

util::Result<util::Json> mcp_update(const std::string &id,
                                    const util::Json &request,
                                    std::shared_ptr<DbPool> state) {
  auto updated = write_with_masks_kept(
      *state, id, request,
      [&](Connection &conn, const util::Json &data) -> util::Status {
        auto done = conn.execute(
            kUpdateSql,
            {text_or_null(string_member(data, "name")),
             text_or_null(string_member(data, "description")),
             text_or_null(string_member(data, "transportType")),
             text_or_null(config_member(data)), util::now_ms(), id});
        if (!done) {
          return std::move(done).take_error();
        }
        return {};
      });
  if (!updated) {
    return std::move(updated).take_error();
  }
  // The list is returned even when no row matched the id.
  return db_list_mcp_servers(*state);
}

util::Result<util::Json> mcp_delete(const std::string &id,
                                    std::shared_ptr<DbPool> state) {
  auto deleted = state->execute(kDeleteSql, {id});
  if (!deleted) {
    return std::move(deleted).take_error();
  }
  return db_list_mcp_servers(*state);
}

util::Result<util::Json> mcp_set_enabled(const util::Json &options,
                                         std::shared_ptr<DbPool> state) {
  // A missing or non-string id becomes empty and leads to the "Missing id" reply. That reply is a
  // successful Result whose success field is false, not an error.
  const std::string id = string_member(options, "id").value_or("");
  // Only a JSON boolean is read. A missing "enabled", or a value such as 1 or "true", disables the
  // server.
  bool enabled = false;
  if (options.is_object()) {
    auto it = options.find("enabled");
    if (it != options.end() && it->is_boolean()) {
      enabled = it->get<bool>();
    }
  }
  if (id.empty()) {
    util::Json reply = util::Json::object();
    reply["error"] = "Missing id";
    reply["success"] = false;
    return reply;
  }
  auto changed = state->execute(kSetEnabledSql,
                                {int64_t{enabled ? 1 : 0}, util::now_ms(), id});
  if (!changed) {
    return std::move(changed).take_error();
  }
  return db_list_mcp_servers(*state);
}

// --- connection registry ---

util::Json McpToolInfo::to_json() const {
  util::Json item = util::Json::object();
  // A missing description is sent as JSON null, not left out.
  item["description"] = description ? util::Json(*description) : nullptr;
  item["inputSchema"] = input_schema;
  item["name"] = name;
  item["serverId"] = server_id;
  item["serverName"] = server_name;
  return item;
}

McpConnections &mcp_connections() {
  // Never destroyed: request handlers may still run while the process ends.
  static auto *registry = new McpConnections();
  return *registry;
}

util::Json mcp_tools_reply() {
  // Flattens the tools of every connection into one list, built inside the registry's read.
  util::Json tools = mcp_connections().read([](const auto &connections) {
    util::Json list = util::Json::array();
    for (const auto &[id, connection] : connections) {
      for (const McpToolInfo &tool : connection.tools) {
        list.push_back(tool.to_json());
      }
    }
    return list;
  });
  util::Json reply = util::Json::object();
  reply["success"] = true;
  reply["tools"] = std::move(tools);
  return reply;
}

util::Json mcp_execute_reply(const std::optional<std::string> &server_id,
                             const std::string &tool_name) {
  const std::string message =
      mcp_connections().read([&](const auto &connections) -> std::string {
        // With a server id, only that server's presence is checked; the tool name is not.
        if (server_id) {
          if (connections.find(*server_id) == connections.end()) {
            return fmt::format("Server not found: {}", *server_id);
          }
        } else {
          bool found = false;
          for (const auto &[id, connection] : connections) {
            for (const McpToolInfo &tool : connection.tools) {
              // The scan goes on after a match; `found` only records whether any tool across all
              // connections has the name.
              found = found || tool.name == tool_name;
            }
          }
          if (!found) {
            return fmt::format("Tool not found: {}", tool_name);
          }
        }
        // The application has no MCP client: a registered tool cannot be
        // called either.
        return fmt::format("No MCP client to call tool: {}", tool_name);
      });
  // Every path gets here with isError true, e.g. text "Error: Tool not found: x".
  util::Json item = util::Json::object();
  item["text"] = "Error: " + message;
  item["type"] = "text";
  util::Json reply = util::Json::object();
  reply["content"] = util::Json::array({item});
  reply["isError"] = true;
  return reply;
}

} // namespace ombrel
