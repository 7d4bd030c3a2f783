// MCP server definitions (the `mcp_servers` table and its five commands) and
// the process-wide registry of MCP connections that the bridge's tool routes
// consult.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace ombrel {

class DbPool;
class Row;

// --- definitions ---

// The JSON object of one row: configJson, createdAt, description, enabled,
// id, name, transportType, updatedAt. A config_json text that is not one
// JSON value reads as {}.
util::Result<util::Json> mcp_server_record_from_row(const Row &row);

// {"servers": [records ordered by name], "success": true}, or the database
// error text.
util::Result<util::Json> db_list_mcp_servers(DbPool &pool);

// Commands. Database errors reject with their text.
util::Result<util::Json> mcp_list(std::shared_ptr<DbPool> state);
util::Result<util::Json> mcp_create(const util::Json &data,
                                    std::shared_ptr<DbPool> state);
util::Result<util::Json> mcp_update(const std::string &id,
                                    const util::Json &data,
                                    std::shared_ptr<DbPool> state);
util::Result<util::Json> mcp_delete(const std::string &id,
                                    std::shared_ptr<DbPool> state);
util::Result<util::Json> mcp_set_enabled(const util::Json &options,
                                         std::shared_ptr<DbPool> state);

// --- connection registry ---

struct McpToolInfo {
  std::string name;
  std::optional<std::string> description;
  util::Json input_schema;
  std::string server_id;
  std::string server_name;

  // {"description", "inputSchema", "name", "serverId", "serverName"}
  util::Json to_json() const;
};

struct McpConnection {
  std::string server_id;
  std::string server_name;
  std::vector<McpToolInfo> tools;
};

// Connections keyed by server id, behind a readers-writer lock. Nothing in
// the application connects to an MCP server, so the registry stays empty.
class McpConnections {
public:
  template <class F> auto read(F &&fn) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return fn(connections_);
  }

private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, McpConnection> connections_;
};

// The process-wide registry, made empty on first use.
McpConnections &mcp_connections();

// The reply of GET "/mcp/tools": {"success": true, "tools": [...]}.
util::Json mcp_tools_reply();

// The reply of POST "/mcp/execute":
// {"content": [{"text": "Error: ...", "type": "text"}], "isError": true}.
util::Json mcp_execute_reply(const std::optional<std::string> &server_id,
                             const std::string &tool_name);

} // namespace ombrel
