// The co-worker's model turn: one prompt to a model API in the Messages
// format, with the tools that the web UI defines and executes. Every tool
// call and result is stored as a message of the session and reported to the
// web UI; the final reply text goes back to the caller, who owns the
// session row, the user message, the placeholder and the end of the turn.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "compat_stubs/store.hpp"
#include "util/cancel.hpp"
#include "util/json.hpp"

namespace shell {
class App;
}

namespace ombrel {

class DbPool;

using ApiConfig = compat_stubs::ApiConfig;

// The system text used when the caller gives none (21 lines, each ended by
// a line feed).
extern const std::string_view DEFAULT_AGENT_SYSTEM_PROMPT;

// At most this many model requests per turn.
inline constexpr int kMaxModelRequests = 6;

// Why the reply of a turn is not an answer of the model. The reply text
// stays what it was (the body, "Error: ...", "Empty response"); this says
// what failed, for the screens and the session's status.
inline constexpr std::string_view kFailureRequest = "request_failed";
inline constexpr std::string_view kFailureBody = "body_failed";
inline constexpr std::string_view kFailureStatus = "http_status";
inline constexpr std::string_view kFailureNotJson = "not_json";
inline constexpr std::string_view kFailureNoContent = "no_content";
inline constexpr std::string_view kFailureEmptyContent = "empty_content";
inline constexpr std::string_view kFailureEmptyBody = "empty_body";
inline constexpr std::string_view kFailureSettings = "settings_missing";
inline constexpr std::string_view kFailureTurn = "turn_failed";

struct ModelFailure {
  // One of the kFailure* texts.
  std::string reason;
  // The HTTP status of the reply it came from; none when no reply came.
  std::optional<int> status;
};

// {"reason": text, "status": number or null}.
util::Json model_failure_json(const ModelFailure &failure);

struct AgentLoopOutcome {
  // Never blank: the model's text, the body of an unusable reply,
  // "Error: ..." or "Empty response".
  std::string reply;
  // "tool_use" and "tool_result" messages stored: two per executed call.
  int64_t tool_message_count = 0;
  // Set when a model request could not be sent; it holds the client's error
  // text (the reply is then "Error: " followed by it).
  std::optional<std::string> send_error;
  // Set when the turn ended without an answer of the model: the request
  // could not be sent, the last reply's status is not 2xx, its body broke
  // off or would not fit the budget for values read from outside, is
  // blank, is not JSON, has no "content" list or a content list with
  // neither text nor a tool call. The reply then holds the body or the
  // error text. A turn whose six requests all ended in tool calls is not a
  // failure.
  std::optional<ModelFailure> failure;
  // Set when the caller's stop was requested: the loop ended early, its
  // request in flight or its UI query cut short; the reply is then
  // "Stopped".
  bool stopped = false;
};

// The model API settings from "store.json", or nothing when the file is
// missing, unreadable or not a JSON object, or one of the three values is
// missing, not a string or blank. Values are kept exactly as stored.
std::optional<ApiConfig> read_api_config(shell::App &app);

// A tool description of the web UI as an entry of the request's tool list:
// {"description", "input_schema", "name"}; nothing without a string "name".
// The schema is "input_schema" when present (null included), else
// "inputSchema", else {"type": "object"}.
std::optional<util::Json> to_model_tool_definition(const util::Json &source);

// The strict form: needs a string "name" and a non-null "input_schema";
// "description" only when it is a string.
std::optional<util::Json>
to_model_tool_definition_strict(const util::Json &source);

// The strict conversion of each element of a JSON array, in order, leaving
// out those that give nothing.
util::Json collect_model_tool_definitions(const util::Json &sources);

// Asks the web UI for its tools ("getToolDefinitions") and converts them
// with to_model_tool_definition. A failed (or stopped) query or an answer
// without a list (bare, under "data" or under "tools") gives the empty list.
util::Json fetch_model_tool_definitions(shell::App &app,
                                        const util::CancelToken &stop = {});

// "{base without trailing slashes}/v1/messages".
std::string model_request_url(std::string_view base_url);

// One turn: tools from fetch_model_tool_definitions, then the request and
// tool loop. Tool messages are numbered base_sequence + 10 on. Never fails:
// a request that cannot be sent, whose body breaks off, passes the HTTP
// client's cap or its time limits ends the turn with "Error: " and the
// client's text. A reply's body is held of the process's budget for values
// read from outside (util::JsonBudget::process()) while it is read, and its
// value is built through util::build_json: a body or value that would not
// fit what is left of it ends the turn with "Error: response body too
// large: ..." (reason kFailureBody) before anything more is built. A
// reply's content stays charged while the turn's conversation holds it. `stop`,
// when given, is checked before each request and tool call and polled while a
// request is in flight (at least once a second, also while the server sends
// nothing); it wakes a UI query (tool definitions, a tool call) at once. Once
// it is requested the loop ends as stopped and stores nothing more: neither
// what a cut request brought nor the result of a cut or late tool call.
AgentLoopOutcome run_agent_loop(shell::App &app, DbPool &pool,
                                const std::string &session_id,
                                const std::string &prompt,
                                const std::string &system_prompt,
                                const ApiConfig &config, int64_t base_sequence,
                                const util::CancelToken &stop = {});

// The same loop with a tool list that the caller has built.
AgentLoopOutcome run_agent_loop_with_tools(
    shell::App &app, DbPool &pool, const std::string &session_id,
    const std::string &prompt, const std::string &system_prompt,
    const ApiConfig &config, int64_t base_sequence, const util::Json &tools,
    const util::CancelToken &stop = {});

// a + b, held at the ends of the 64-bit range.
int64_t add_sequence(int64_t a, int64_t b);

} // namespace ombrel
