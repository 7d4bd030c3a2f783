// Waiting for the UI's answer to a bridge request: the round trip's entry
// in its pending map, the watch that notices the client leaving, and the
// share of the bytes that waiting requests may hold in sum.
#pragma once

// Asio's coroutine header uses std::exchange without including <utility>.
#include <utility>

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ombrel/bridge_io.hpp"
#include "ombrel/mcp_bridge.hpp"

namespace ombrel {

// Bytes of a following request that are buffered while a request waits.
inline constexpr std::size_t kWatchBufferLimit = 64 * 1024;

// True when the peer has reset the connection (or it is otherwise dead).
// Reading the pending error clears it; the caller treats the client as gone.
bool connection_dead(BridgeSocket &socket);

// True when the client's own socket (on this machine: the bridge listens on
// the loopback address only) has been closed by the process that held it, or
// is gone. False when it is still held, or when the system cannot tell.
bool peer_socket_closed(int fd);

// How often, after the client's end of stream, the watch looks whether the
// client is still there to read the answer.
constexpr std::chrono::milliseconds kHalfClosedCheck{1000};

// Notices, while a request waits, that its client has gone away: the
// connection was reset, or the client closed its socket. An end of stream
// alone is not that: a client may shut down its sending side once the
// request is out and still read the answer. Bytes of a following request
// are kept in the connection's buffer.
class DisconnectWatch {
public:
  DisconnectWatch(BridgeSocket &socket, boost::beast::flat_buffer &buffer);
  DisconnectWatch(const DisconnectWatch &) = delete;
  DisconnectWatch &operator=(const DisconnectWatch &) = delete;

  // Starts watching; on_gone runs (on the connection's thread) when the
  // client resets the connection.
  void start(std::function<void()> on_gone);

  // Ends the watch; returns once no operation is pending any more.
  BridgeTask<void> stop();

  bool gone() const;
  // True once the client's end of stream has been read.
  bool ended() const;

private:
  struct State;

  // Runs when an operation ends without starting another one.
  static void finish(const std::shared_ptr<State> &st, bool gone);

  // Reads ahead while the client sends; after its end of stream looks now
  // and then whether the client is still there; with a full buffer only
  // waits for an error on the socket.
  void arm();
  void arm_half_closed_check();
  void arm_error_wait();

  BridgeSocket &socket_;
  boost::beast::flat_buffer &buffer_;
  std::shared_ptr<State> state_;
};

// One registered round trip. The entry leaves its map on every way out.
// Made for the two kinds of answer, AskUserResponse and
// MissivoQueryResponse.
template <class T> class PendingEntry {
public:
  PendingEntry(std::shared_ptr<PendingMap<T>> map, std::string id,
               const BridgeExecutor &ex);
  ~PendingEntry();
  PendingEntry(const PendingEntry &) = delete;
  PendingEntry &operator=(const PendingEntry &) = delete;

  void remove();

  // Waits for the answer until the deadline, or until the client goes away.
  BridgeTask<std::optional<T>> wait(std::chrono::milliseconds deadline,
                                    DisconnectWatch &watch);

private:
  std::shared_ptr<PendingMap<T>> map_;
  std::string id_;
  std::shared_ptr<AnswerChannel<T>> channel_;
  std::shared_ptr<BridgeTimer> timer_;
};

// The bytes that requests waiting for the UI hold, in sum, within the limit
// in force (bridge_waiting_bytes_limit()). A request takes its share before
// it waits and gives it back when its wait ends.
class WaitingBytes {
public:
  // A share taken; given back when it goes.
  class Share {
  public:
    Share(WaitingBytes &owner, std::size_t bytes)
        : owner_(&owner), bytes_(bytes) {}
    Share(Share &&other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), bytes_(other.bytes_) {}
    Share &operator=(Share &&other) noexcept;
    ~Share() { give_back(); }

  private:
    void give_back();

    WaitingBytes *owner_;
    std::size_t bytes_;
  };

  // The share of `bytes`, or none when the sum would pass the limit.
  std::optional<Share> take(std::size_t bytes);
  std::size_t held() const { return held_.load(); }

private:
  std::atomic<std::size_t> held_{0};
};

} // namespace ombrel
