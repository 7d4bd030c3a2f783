// The bridge's commands: its configuration for the web UI and the UI's
// answers to the requests that wait for it.
#include "ombrel/mcp_bridge.hpp"

#include <fmt/format.h>

namespace ombrel {

util::Result<util::Json>
mcp_refresh_bridge(std::shared_ptr<McpBridgeState> state) {
  const std::string base = fmt::format("http://127.0.0.1:{}", state->port);
  util::Json config = util::Json::object();
  config["askUserCallbackUrl"] = base + "/askuser";
  config["callbackUrl"] = base + "/mcp/execute";
  config["missivoQueryUrl"] = base + "/missivo/query";
  config["secret"] = state->secret;
  config["tools"] = util::Json::array();
  util::Json reply = util::Json::object();
  reply["config"] = std::move(config);
  reply["success"] = true;
  return reply;
}

util::Result<util::Json>
resolve_ask_user(const std::string &requestId, const AskUserResponse &response,
                 std::shared_ptr<McpBridgeState> state) {
  if (auto channel = state->ask_user_pending->take(requestId)) {
    // A waiter that has given up drops the answer.
    (void)channel->send(response);
  }
  return util::Json(nullptr);
}

util::Result<util::Json>
resolve_missivo_query(const std::string &requestId,
                      const MissivoQueryResponse &response,
                      std::shared_ptr<McpBridgeState> state) {
  if (auto channel = state->bridge_query_pending->take(requestId)) {
    (void)channel->send(response);
  }
  return util::Json(nullptr);
}

} // namespace ombrel
