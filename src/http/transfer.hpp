// One request of the HTTP client on one libcurl easy handle, across its hops
// (redirects): the client's rules (checks, header lines, proxies, time
// limits, redirects, the hooks) in one place, whichever way the handle is
// driven: curl_easy_perform (Client) or a multi handle (StreamLoop).
// Defined in client.cpp, beside the client's rules.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>

#include "http/client.hpp"
#include "util/result.hpp"

namespace http {

class Transfer {
public:
  // `easy` stays owned by the caller and outlives the transfer. The hooks
  // are kept by the transfer.
  Transfer(CURL *easy, Request request, StreamHooks hooks, Limits limits);
  ~Transfer();
  Transfer(const Transfer &) = delete;
  Transfer &operator=(const Transfer &) = delete;

  // Checks the request and sets the handle up for its first hop. An error
  // is the request's outcome: there is nothing to run.
  util::Status begin();

  // Once the handle's hop has ended with `rc`: the request's outcome, or
  // nothing when the handle is set up for the next hop (a redirect), to be
  // run in its turn.
  std::optional<util::Result<StreamEnd>> end_hop(CURLcode rc);

  // For a driver that runs the handle without progress calls while nothing
  // moves: whether the caller has cancelled or the idle limit has passed at
  // `now`. When true the transfer is to be stopped; end_hop then gives the
  // matching outcome (cancelled, or the idle error).
  bool should_stop(std::chrono::steady_clock::time_point now);

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace http
