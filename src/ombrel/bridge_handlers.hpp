// The handlers of the bridge's POST routes, run once the request has passed
// its checks: the two round trips to the UI and the tool execution.
#pragma once

// Asio's coroutine header uses std::exchange without including <utility>.
#include <utility>

#include "ombrel/bridge_checks.hpp"
#include "ombrel/bridge_wait.hpp"
#include "ombrel/mcp_bridge.hpp"

namespace ombrel {

// Puts the questions to the user and waits for the answer; "deny" when none
// comes in time. The questions are moved into the event that announces them,
// which the waiting questions keep until the wait ends; then the question is
// withdrawn from every page, answered or not.
BridgeTask<BridgeReply> handle_ask_user(const McpBridgeState &state,
                                        AskUserRequest request,
                                        DisconnectWatch &watch);

// Asks the web UI the messenger query and waits for its answer; a timeout
// reply when none comes in time. Nothing of the request is held while it
// waits.
BridgeTask<BridgeReply> handle_missivo_query(const McpBridgeState &state,
                                             MissivoQueryRequest request,
                                             DisconnectWatch &watch);

BridgeReply handle_mcp_execute(const McpExecuteRequest &request);

} // namespace ombrel
