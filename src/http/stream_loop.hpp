// Streamed requests that share one thread: a libcurl multi handle driven by
// a loop of its own. Each stream is one connection (one descriptor) and no
// thread; the client's rules apply to each as they do to Client::stream.
//
// The hooks of a stream run on the loop's thread: on_head once for the final
// response, on_data with each piece of the body in the order it arrived,
// then on_end exactly once with the outcome (as Client::stream gives it).
// A hook that blocks holds up every stream of the loop: hooks hand their
// work on and return.
//
// A stream ends as cancelled as soon as its request's token is cancelled
// (a waker takes it out of the multi handle and closes its connection); a
// stream whose token is cancelled before the loop starts it never sends
// anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/client.hpp"
#include "util/result.hpp"

namespace http {

using StreamEndHook = std::function<void(util::Result<StreamEnd>)>;

// Open streams at most for a process allowed `descriptor_limit` open
// descriptors: a quarter of the limit (the bridge may take half of it, and
// the rest stays for everything else), at least 16 and at most 10,000.
std::size_t stream_limit_for(uint64_t descriptor_limit);

// "Too many open streams (limit N)": the error of a stream past the cap.
std::string too_many_streams_text(std::size_t limit);

// The most streams one owner (a caller) may hold open: a quarter of the
// cap, at least 1, so that other callers always find streams.
std::size_t stream_share_for(std::size_t max_streams);

// The most streams that owners outside the application (driver client
// processes) hold open together: three shares, so that exactly three of
// them at their share fill it. The rest of the cap (at least a quarter of
// it) stays for the application's own pages.
std::size_t outside_streams_for(std::size_t max_streams);

// "Too many open streams for one caller (limit N)": the error of a stream
// past its owner's share.
std::string too_many_caller_streams_text(std::size_t share);

class StreamLoop {
public:
  // A loop whose thread starts now; at most `max_streams` open at a time.
  explicit StreamLoop(std::size_t max_streams);
  // Ends the open streams as cancelled (their on_end runs) and the thread.
  ~StreamLoop();
  StreamLoop(const StreamLoop &) = delete;
  StreamLoop &operator=(const StreamLoop &) = delete;

  // The process's loop, made on first use and never ended; its cap follows
  // from the soft limit of open descriptors at that moment.
  static StreamLoop &shared();

  // Starts the request with the client's current limits. An error means
  // nothing was started and on_end will not run: the request is invalid
  // (as Client::stream says), `max_streams` streams are open
  // (too_many_streams_text), `owner` (when not empty) holds its share of
  // them open (too_many_caller_streams_text), or `outside` is set (an
  // owner outside the application) and the owners outside hold
  // outside_streams_for(max_streams) open (too_many_streams_text of that
  // number).
  util::Status add(const Request &request, StreamHooks hooks,
                   StreamEndHook on_end, const std::string &owner = {},
                   bool outside = false);

  // Streams added whose on_end has not yet returned: all of them, or those
  // of one owner.
  std::size_t open_streams() const;
  std::size_t open_streams_of(const std::string &owner) const;
  std::size_t max_streams() const;
  // Changes the cap for streams added from now on (tests).
  void set_max_streams(std::size_t max_streams);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace http
