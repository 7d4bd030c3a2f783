// The HTTP client: every HTTP request of the application goes through it.
//
// A Client is made per use and keeps its connections for the requests made
// through it. Its rules:
// - http and https only, also for every redirect target;
// - the time limits of Limits: connecting, and a request that receives (or
//   sends) no byte for too long, end with an error;
// - a body kept in memory (send) stops at Limits::max_body;
// - redirects followed up to 10 in a row; never from https to http; the
//   credential headers (authorization, proxy-authorization, cookie,
//   x-api-key) are dropped when a redirect leaves the origin;
// - proxies from ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and NO_PROXY and their
//   lower-case forms (the lower-case form wins when both are set);
// - "accept: */*" unless the caller sets accept; no user-agent unless the
//   caller sets one; no content coding; no header the caller did not ask
//   for besides host, content-length and accept;
// - header names and values are checked before anything is sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/cancel.hpp"
#include "util/result.hpp"

namespace http {

// The limits that keep a request from waiting or growing for ever. Every
// Client takes them when it is made; the defaults hold unless a test sets
// others.
struct Limits {
  // Connecting (name look-up, TCP and TLS).
  std::chrono::milliseconds connect{30'000};
  // No byte received or sent for this long ends the request.
  std::chrono::milliseconds idle{300'000};
  // The most bytes of a body that send() keeps in memory.
  std::size_t max_body = std::size_t{64} << 20;
};

// The limits a new Client takes.
Limits current_limits();
// Replaces the limits of Clients made from now on; std::nullopt restores
// the defaults (tests).
void set_limits_for_tests(std::optional<Limits> limits);

// "response body larger than 64 MiB": the error of a body past the cap.
std::string body_too_large_text(std::size_t max_body);

// The longest header line of a response that is read (libcurl's own cap),
// and the error of a response whose head holds a longer one: "Response
// header line too long (limit 102400 bytes)".
inline constexpr std::size_t kMaxHeaderLine = 100 * 1024;
std::string header_line_too_long_text();

// The buffer of a trailer line of a chunked body (libcurl's own, the line
// end included: the longest line read is 4093 bytes), and the error of a
// body whose trailer holds a longer one: "Response trailer line too long
// (limit 4096 bytes)".
inline constexpr std::size_t kMaxTrailerLine = 4096;
std::string trailer_line_too_long_text();

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // The call's token: a request cancelled before it starts is not sent;
  // once cancelled the transfer ends as cancelled at once, wherever it
  // waits (a waker wakes its wait for the network), and its connection is
  // closed.
  util::CancelToken cancel{};
};

// Status line and headers of the final response (after redirects).
struct ResponseHead {
  long status = 0;
  Headers headers; // names as received, in order
  std::string url; // the URL that answered
};

struct Response {
  ResponseHead head;
  std::string body; // the bytes received
  // Set when the transfer broke after the head had arrived; body then holds
  // what was received before the break.
  std::optional<std::string> body_error;
};

// The error of a send() that its caller cancelled.
inline constexpr std::string_view kCancelledText = "request cancelled";

// Hooks of a streamed request. Every hook is optional.
struct StreamHooks {
  // Called once with the final response's head, before any body bytes.
  std::function<void(const ResponseHead &)> on_head;
  // Called with each piece of the body; false stops the transfer (the
  // stream then ends as cancelled).
  std::function<bool(std::string_view)> on_data;
};

enum class StreamEnd { Completed, Cancelled };

// First value of a header (name compared without case), or nothing.
std::optional<std::string> find_header(const Headers &headers,
                                       std::string_view name);

class Client {
public:
  explicit Client(Limits limits = current_limits());
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  const Limits &limits() const;

  // Sends the request and reads the whole body. The error is a send failure:
  // a bad URL or header, a refused or broken connection, TLS, a redirect
  // that is not allowed or one too many, a time limit. A body past
  // max_body ends the transfer with body_error set to body_too_large_text.
  // Once the request's token is cancelled the transfer ends at once with
  // the error kCancelledText.
  util::Result<Response> send(const Request &request);

  // The same, asking `grow` before the body kept in memory takes more of
  // it: `bytes` is what the body holds at most while it grows (its old
  // room and its new one). An error stops the transfer: body_error is set
  // to its text and the body dropped. The room grows to the length the
  // head declares (within max_body) at once, else twice over.
  using BodyGrowth = std::function<util::Status(std::size_t bytes)>;
  util::Result<Response> send(const Request &request, const BodyGrowth &grow);

  // Sends the request and hands the body over piece by piece. The error is
  // a send failure or a transfer that broke (also after the head).
  util::Result<StreamEnd> stream(const Request &request,
                                 const StreamHooks &hooks);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace http
