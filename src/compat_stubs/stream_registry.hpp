// The open streams of api_stream, by their caller and the id the caller
// named them (`requestId`): the token of each, so that a cancel reaches
// the caller's own stream of that id wherever it is (queued, waiting for
// its head, streaming its body).
//
// The caller is a client process (Caller::process): a driver client's
// connections are one caller, and the application's own pages are one.
// Ids of different callers never meet: the same id names a stream of each.
// A caller names each of its open streams once; a second stream with an id
// it has open is refused.
//
// Exactly one abort event goes out per cancel: a cancel that reaches an
// open stream leaves the event to the stream, which sends it as it ends
// (close() says so); a cancel that reaches none sends its own. The lock is
// held for one insert, look-up or removal only, never while a token is
// cancelled.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "util/cancel.hpp"
#include "util/result.hpp"

namespace compat_stubs {

// "A stream with this requestId is already open": a caller's second stream
// under an id it has open.
inline constexpr const char *kStreamIdInUseText =
    "A stream with this requestId is already open";

class StreamRegistry {
public:
  // Registers `token` as the caller's stream `id` as its call is queued,
  // so that a cancel reaches it there; an error (kStreamIdInUseText) when
  // a stream of the caller holds the id.
  util::Status queue(const std::string &process, const std::string &id,
                     const util::CancelToken &token);
  // The stream starts: registers it, or marks the entry its call had
  // while queued as started. An error (kStreamIdInUseText) when another
  // stream of the caller holds the id.
  util::Status open(const std::string &process, const std::string &id,
                    const util::CancelToken &token);
  // A call queued with `token` that is gone without starting or being
  // answered (no thread could be had for it): its entry goes. An entry
  // whose stream started stays.
  void forget_unstarted(const std::string &process, const std::string &id,
                        const util::CancelToken &token);

  // A cancel aimed at the caller's stream `id`: its token is cancelled.
  // True when a stream of the caller took it (it sends the abort event as
  // it ends, or sends it already for an earlier cancel); false when the
  // caller has no stream of that id.
  bool cancel(const std::string &process, const std::string &id);

  // The stream's end: its entry goes, while it still holds this token.
  // True when a cancel reached the stream before it ended: the stream ends
  // as cancelled and sends the abort event.
  bool close(const std::string &process, const std::string &id,
             const util::CancelToken &token);

  // Whether the caller has a stream of that id open.
  bool holds(const std::string &process, const std::string &id) const;
  // Entries of every caller.
  std::size_t size() const;

  // The process's registry, used by the commands.
  static StreamRegistry &shared();

private:
  struct Entry {
    util::CancelToken token;
    bool cancel_taken = false; // a cancel reached it; it owes the abort
    bool started = false;
  };
  using Key = std::pair<std::string, std::string>; // process, id

  // The entry of `token` under the key, taken out; empty when the key
  // holds no entry of that token. Called with the lock held.
  std::map<Key, Entry>::node_type take(const Key &key,
                                       const util::CancelToken &token);

  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;
};

} // namespace compat_stubs
