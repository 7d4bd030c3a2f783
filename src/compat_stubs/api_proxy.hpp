// The web UI's own HTTP requests, sent through the HTTP client: one whole
// reply (api_fetch), or a body handed on piece by piece as events
// (api_stream) that api_cancel_stream can stop.
//
// Stream events, each name followed directly by the request id:
//   "api_stream_data_"  a non-empty piece of the body, as a JSON string;
//   "api_stream_done_"  {"requestId": id} when the body ended;
//   "api_stream_error_" the client's failure text, as a JSON string;
//   "api_stream_abort_" {"requestId": id} when the stream was cancelled.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "compat_stubs/stream_registry.hpp"
#include "http/client.hpp"
#include "shell/shell.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace compat_stubs {

using ProxyHeaders = std::map<std::string, std::string>;

// The request of both commands: the method when it is a token, else the
// default; headers whose name and value are valid, names in lower case; no
// body for an absent (nullptr) or null body, a string's bytes as they are,
// any other value as compact JSON. No content type is added.
http::Request build_proxy_request(const std::string &url,
                                  const std::optional<std::string> &method,
                                  const std::optional<ProxyHeaders> &headers,
                                  const util::Json *body,
                                  const char *default_method);

// Command: {"data", "ok", "status"} once the whole body is read, or
// {"error", "ok": false, "status"}, written as text. A content type that
// holds "json" makes data the parsed body when it parses. The client's time
// limits and body cap apply (a body past the cap: {"error", "ok": false,
// "status"}). The body, and its value, are held of the process's budget for
// values read from outside (util::build_json): a body whose room, or whose
// value, would not fit what is left of it is answered {"error": "response
// body too large: ...", "ok": false, "status"} before its value is built;
// the value is freed as soon as the reply is written (by the reclaimer when
// it is large). Runs
// on the waiting lane (it waits on the network); once the call's token is
// cancelled (its caller leaving, the application's end) the request stops
// ({"error": "request cancelled", ...}). A response head with a line past
// http::kMaxHeaderLine: {"error": "Response header line too long (limit N
// bytes)", "ok": false, "status": 0}.
util::Result<util::JsonText>
api_fetch(const std::string &url, const std::optional<std::string> &method,
          const std::optional<ProxyHeaders> &headers, const util::Json *body,
          const util::CancelToken &call = {});

// Command: answers once the response head has arrived: {"ok": true,
// "status"} for a 2xx status, whose body then follows as events from the
// shared stream loop (http/stream_loop.hpp); {"error": body text, "ok":
// false, "status"} for any other status; {"error", "ok": false, "status":
// 0} when sending failed, the loop holds its most open streams ("Too many
// open streams (limit N)"), the caller's process holds its share of them
// ("Too many open streams for one caller (limit N)"), the caller has a
// stream of that id open (kStreamIdInUseText), or a cancel came before the
// head ("Request cancelled"; the abort event then follows too). Waits for
// the head on the thread it runs on.
//
// The stream is the caller's (Caller::process): its id is registered under
// the caller (StreamRegistry), its share of the loop is the process's, and
// a process other than the application's own takes its streams from the
// part of the loop kept for outside processes ("Too many open streams
// (limit N)" with that part's size once they hold it). The stream's token
// is the call's: api_cancel_stream, the caller leaving and the
// application's end cancel it wherever the call is. A call cancelled before
// it starts sends nothing. Without a token of the call's (a direct call)
// the stream makes its own.
util::Result<util::Json>
api_stream(shell::App &app, const std::string &requestId,
           const std::string &url, const std::optional<std::string> &method,
           const std::optional<ProxyHeaders> &headers, const util::Json *body,
           const shell::Caller &caller = {},
           const util::CancelToken &call = {});

// The dispatcher's hook of api_stream (QueuedHook): registers the call's
// token under its caller and request id as the call is queued, so that a
// cancel reaches it while it waits for its turn; a call dropped before it
// starts answers as a stream cancelled before its head ("Request
// cancelled", the abort event). A call whose caller has a stream of that
// id open is answered at once, refused (kStreamIdInUseText), and never
// queued.
std::function<void()> api_stream_queued(shell::App &app,
                                        const shell::Invoke &invoke);

// Command: cancels the caller's own stream of that id, wherever it is, and
// answers {"success": true}. One abort event follows: the stream's, as it
// ends (with no done event), or the command's own when the caller has no
// stream of that id.
util::Result<util::Json> api_cancel_stream(shell::App &app,
                                           const std::string &requestId,
                                           const shell::Caller &caller = {});

} // namespace compat_stubs
