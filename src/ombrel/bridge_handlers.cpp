/*
 * Runs the three bridge POST handlers after a request has passed its checks. handle_ask_user and
 * handle_missivo_query each make a fresh id, hold a PendingEntry for it in the state's pending
 * table and emit an event that carries the id. Each then suspends in entry.wait with the route's
 * wait span and the disconnect watch. A failed emit removes the entry and answers 500. An empty
 * answer still gives 200: a deny for the ask-user route and a failure object for the query route.
 * handle_mcp_execute answers at once from mcp_execute_reply.
 */
#include "ombrel/bridge_handlers.hpp"

#include <boost/asio/this_coro.hpp>

#include "ombrel/bridge_limits.hpp"
#include "ombrel/mcp_manager.hpp"
#include "shell/shell.hpp"
#include "util/uuid.hpp"

namespace ombrel {

namespace asio = boost::asio;
namespace http = boost::beast::http;

BridgeTask<BridgeReply> handle_ask_user(const McpBridgeState &state,
                                        AskUserRequest request,
                                        DisconnectWatch &watch) {
  const std::string id = util::new_uuid_v4();
  // The entry exists before the event is emitted, so the id is already held in
  // state.ask_user_pending when the event goes out.
  PendingEntry<AskUserResponse> entry(state.ask_user_pending, id,
                                      co_await asio::this_coro::executor);
  WaitingQuestions &waiting = *state.waiting_questions;
  {
    util::Json tool_input = util::Json::object();
    tool_input["questions"] = std::move(request.questions);
    util::Json inner = util::Json::object();
    inner["request_id"] = id;
    inner["tool_input"] = std::move(tool_input);
    inner["tool_name"] = "AskUserQuestion";
    auto event = std::make_shared<util::Json>(util::Json::object());
    (*event)["request"] = std::move(inner);
    (*event)["sessionId"] = "__askuser__";
    // Known to the pages that load from here on; held there alone.
    waiting.add(id, event);
    auto emitted = state.app_handle->emit("cowork:stream:permission", *event);
    if (!emitted) {
      entry.remove();
      // On a failed emit both the pending entry and the waiting record are dropped, so no page
      // keeps a question that nothing waits on.
      waiting.remove(id);
      co_return text_reply(http::status::internal_server_error,
                           "Failed to emit event: " + emitted.error());
    }
  }

  std::optional<AskUserResponse> answer =
      co_await entry.wait(ask_user_wait(), watch);
  // Gone from every page: answered on one of them, or no longer waited for.
  waiting.remove(id, [&] {
    util::Json dismiss = util::Json::object();
    dismiss["requestId"] = id;
    (void)state.app_handle->emit("cowork:stream:permissionDismiss", dismiss);
  });
  if (answer) {
    co_return json_reply(answer->to_json());
  }
  // With no answer the handler answers 200 with {"behavior":"deny"}, not an error status.
  util::OrderedJson deny = util::OrderedJson::object();
  deny["behavior"] = "deny";
  co_return json_reply(deny);
}

BridgeTask<BridgeReply> handle_missivo_query(const McpBridgeState &state,
                                             MissivoQueryRequest request,
                                             DisconnectWatch &watch) {
  const std::string id = util::new_uuid_v4();
  PendingEntry<MissivoQueryResponse> entry(state.bridge_query_pending, id,
                                           co_await asio::this_coro::executor);
  {
    util::OrderedJson event = util::OrderedJson::object();
    event["request_id"] = id;
    event["selector"] = std::move(request.selector);
    event["params"] = util::OrderedJson(request.params);
    // The params are cleared once put into the event, so the request no longer holds them during
    // the wait.
    request.params = nullptr;
    auto emitted = state.app_handle->emit_record("missivo:query", event);
    if (!emitted) {
      entry.remove();
      co_return text_reply(http::status::internal_server_error,
                           "Failed to emit event: " + emitted.error());
    }
  }

  std::optional<MissivoQueryResponse> answer =
      co_await entry.wait(bridge_query_wait(), watch);
  if (answer) {
    co_return json_reply(answer->to_json());
  }
  // A missing answer gives 200 with success false and "Query timeout", whatever ended the wait.
  util::OrderedJson timeout = util::OrderedJson::object();
  timeout["success"] = false;
  timeout["error"] = "Query timeout";
  co_return json_reply(timeout);
}

BridgeReply handle_mcp_execute(const McpExecuteRequest &request) {
  return json_reply(mcp_execute_reply(request.server_id, request.tool_name));
}

} // namespace ombrel
