// Waiting for the UI's answer to a bridge request: the round trip's entry
// in its pending map and the watch that notices the client leaving.
#pragma once

// Asio's coroutine header uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ombrel/mcp_bridge.hpp"

namespace ombrel {

// Bytes of a following request that are buffered while a request waits.
inline constexpr std::size_t kWatchBufferLimit = 64 * 1024;

// True when the peer has reset the connection (or it is otherwise dead).
// Reading the pending error clears it; the caller treats the client as gone.
bool connection_dead(boost::asio::ip::tcp::socket &socket);

// True when the client's own socket (on this machine: the bridge listens on
// the loopback address only) has been closed by the process that held it, or
// is gone. False when it is still held, or when the system cannot tell.
bool peer_socket_closed(int fd);

// whether the client is still there to read the answer.
constexpr std::chrono::milliseconds kHalfClosedCheck{1000};

// Notices, while a request waits, that its client has gone away: the
// connection was reset, or the client closed its socket. An end of stream
// alone is not that: a client may shut down its sending side once the
// request is out and still read the answer. Bytes of a following request
// are kept in the connection's buffer.
class DisconnectWatch {
public:
  DisconnectWatch(boost::asio::ip::tcp::socket &socket,
                  boost::beast::flat_buffer &buffer)
      : socket_(socket), buffer_(buffer),
        state_(std::make_shared<State>(socket.get_executor())) {}
  DisconnectWatch(const DisconnectWatch &) = delete;
  DisconnectWatch &operator=(const DisconnectWatch &) = delete;

  // Starts watching; on_gone runs (on the connection's thread) when the
  // client resets the connection.
  void start(std::function<void()> on_gone) {
    state_->on_gone = std::move(on_gone);
    arm();
  }

  // Ends the watch; returns once no operation is pending any more.
  boost::asio::awaitable<void> stop() {
    state_->stop = true;
    if (state_->active) {
      boost::system::error_code ec;
      socket_.cancel(ec);
      state_->check.cancel();
      co_await state_->done.async_wait(
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

  bool gone() const { return state_->gone; }
  // True once the client's end of stream has been read.
  bool ended() const { return state_->end_of_stream; }

private:
  struct State {
    explicit State(const boost::asio::any_io_executor &ex)
        : done(ex), check(ex) {
      done.expires_at(boost::asio::steady_timer::time_point::max());
    }
    bool active = false;
    bool stop = false;
    bool gone = false;
    bool end_of_stream = false;
    std::function<void()> on_gone;
    boost::asio::steady_timer done;
    boost::asio::steady_timer check;
  };

  // Runs when an operation ends without starting another one.
  static void finish(const std::shared_ptr<State> &st, bool gone) {
    if (gone) {
      st->gone = true;
      if (st->on_gone) {
        st->on_gone();
      }
    }
    st->done.cancel();
  }

  // Reads ahead while the client sends; after its end of stream looks now
  // and then whether the client is still there; with a full buffer only
  // waits for an error on the socket.
  void arm() {
    if (state_->stop || state_->gone) {
      return;
    }
    if (state_->end_of_stream) {
      arm_half_closed_check();
      return;
    }
    if (buffer_.size() >= kWatchBufferLimit) {
      arm_error_wait();
      return;
    }
    state_->active = true;
    socket_.async_read_some(
        buffer_.prepare(4096),
        [this, st = state_](boost::system::error_code ec, std::size_t n) {
          st->active = false;
          if (!ec || ec == boost::asio::error::eof) {
            buffer_.commit(n);
            st->end_of_stream =
                st->end_of_stream || ec == boost::asio::error::eof;
            arm();
            if (st->active || st->gone) {
              return;
            }
          }
          finish(st, ec && ec != boost::asio::error::eof &&
                         ec != boost::asio::error::operation_aborted);
        });
  }

  void arm_half_closed_check() {
    const int fd = socket_.native_handle();
    if (connection_dead(socket_) || peer_socket_closed(fd)) {
      finish(state_, true);
      return;
    }
    state_->active = true;
    state_->check.expires_after(kHalfClosedCheck);
    state_->check.async_wait([this, st = state_](boost::system::error_code ec) {
      st->active = false;
      if (!ec && !st->stop) {
        arm_half_closed_check();
        if (st->active || st->gone) {
          return;
        }
      }
      finish(st, false);
    });
  }

  void arm_error_wait() {
    // The reactor reports the reset as an edge: a reset that came before the
    // wait is registered is seen here instead.
    if (connection_dead(socket_)) {
      finish(state_, true);
      return;
    }
    state_->active = true;
    socket_.async_wait(
        boost::asio::ip::tcp::socket::wait_error,
        [this, st = state_](boost::system::error_code ec) {
          st->active = false;
          if (!ec && !st->stop) {
            arm_error_wait();
            if (st->active || st->gone) {
              return;
            }
          }
          finish(st, ec && ec != boost::asio::error::operation_aborted);
        });
  }

  boost::asio::ip::tcp::socket &socket_;
  boost::beast::flat_buffer &buffer_;
  std::shared_ptr<State> state_;
};

// One registered round trip. The entry leaves its map on every way out.
template <class T> class PendingEntry {
public:
  PendingEntry(std::shared_ptr<PendingMap<T>> map, std::string id,
               const boost::asio::any_io_executor &ex)
      : map_(std::move(map)), id_(std::move(id)),
        channel_(std::make_shared<AnswerChannel<T>>()),
        timer_(std::make_shared<boost::asio::steady_timer>(ex)) {
    channel_->on_answer([ex, timer = timer_] {
      boost::asio::post(ex, [timer] { timer->cancel(); });
    });
    map_->insert(id_, channel_);
  }
  ~PendingEntry() {
    channel_->close();
    map_->take(id_);
  }
  PendingEntry(const PendingEntry &) = delete;
  PendingEntry &operator=(const PendingEntry &) = delete;

  void remove() { map_->take(id_); }

  // Waits for the answer until the deadline, or until the client goes away.
  boost::asio::awaitable<std::optional<T>>
  wait(std::chrono::milliseconds deadline, DisconnectWatch &watch) {
    // A wake-up posted from now on runs after the wait below has started:
    // both run on this connection's strand.
    timer_->expires_after(deadline);
    if (!channel_->has_answer()) {
      watch.start([timer = timer_] { timer->cancel(); });
      if (!watch.gone()) {
        boost::system::error_code ec;
        co_await timer_->async_wait(
            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      }
      co_await watch.stop();
    }
    std::optional<T> answer = channel_->close();
    map_->take(id_);
    co_return answer;
  }

private:
  std::shared_ptr<PendingMap<T>> map_;
  std::string id_;
  std::shared_ptr<AnswerChannel<T>> channel_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
};

} // namespace ombrel
