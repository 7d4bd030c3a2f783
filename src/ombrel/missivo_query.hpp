// The UI query round trip: back-end code asks the web UI a question through
// the event "missivo-query" and waits for the answer that the UI sends back
// with the command `missivo_query_response`.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/cancel.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace shell {
class App;
}

namespace ombrel {

// The error of a round trip that its caller's stop ended.
inline constexpr std::string_view kQueryStoppedText = "Query stopped";

// Asks the web UI; blocks the calling thread until the answer, the deadline
// (10 s), a closed channel or, when `stop` is given, the request to stop.
// Errors: "Query timeout", "Query channel closed", kQueryStoppedText (also
// at once, without asking, when the stop was requested before), or the
// text of a failed emit. Leaves no pending entry behind: an answer that
// comes later is dropped.
util::Result<util::Json> send_missivo_query(shell::App &app,
                                            const std::string &query_type,
                                            const util::Json &params,
                                            const util::CancelToken &stop = {});

// Shortens the wait (tests); zero restores the 10-second deadline.
void set_missivo_query_timeout_for_tests(std::chrono::milliseconds timeout);

// Number of round trips waiting for an answer (tests).
std::size_t pending_missivo_query_count();

// Command: starts a round trip from the web UI itself. Runs on a thread of
// its own, so waiting calls never hold a pool worker. Nobody but its caller
// reads the answer, so the wait ends ("Query stopped") when the caller
// leaves or the application ends.
util::Result<util::Json> missivo_query(shell::App &app,
                                       const std::string &queryType,
                                       const util::Json &params,
                                       const util::CancelToken &cancel);

// Command: hands the answer to the round trip waiting under queryId. Never
// blocks; an id without a waiter (never issued, answered, timed out)
// resolves null.
util::Result<util::Json> missivo_query_response(shell::App &app,
                                                uint64_t queryId,
                                                const util::Json &result);

} // namespace ombrel
