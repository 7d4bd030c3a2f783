/*
 * Implements the waiting side of a bridge round trip. A PendingEntry puts an answer channel into
 * its pending map under its id, and wait() sleeps on a timer that three things can end: the
 * deadline, an arriving answer, or the DisconnectWatch seeing the client go. While it waits, the
 * watch reads ahead into the connection's buffer. After the client's end of stream it polls the
 * socket state and the client's own socket through netlink, and with a full buffer it only waits
 * for a socket error. WaitingBytes bounds the bytes that all waiting requests hold, using a
 * lock-free counter.
 */
#include "ombrel/bridge_wait.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cerrno>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ombrel/bridge_limits.hpp"

namespace ombrel {

namespace asio = boost::asio;

// A failing getsockopt also counts as dead. When TCP_INFO cannot be read, the connection is not
// called dead on that ground.
bool connection_dead(BridgeSocket &socket) {
  const int fd = socket.native_handle();
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
    return true;
  }
  tcp_info info{};
  len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
         info.tcpi_state == TCP_CLOSE;
}

// Asks the kernel, through a sock_diag netlink query, for the TCP socket whose local address and
// port are this connection's peer's. Only IPv4 is handled: another family, a failed name lookup or
// a failed netlink socket all give false.
bool peer_socket_closed(int fd) {
  sockaddr_in local{};
  sockaddr_in remote{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0 ||
      local.sin_family != AF_INET) {
    return false;
  }
  len = sizeof remote;
  if (::getpeername(fd, reinterpret_cast<sockaddr *>(&remote), &len) != 0) {
    return false;
  }
  const int diag =
      ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) {
    return false;
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set, so the client's socket matches in any TCP state.
  query.request.idiag_states = ~0U;
  // The client's socket: its own address is this one's peer.
  query.request.id.idiag_sport = remote.sin_port;
  query.request.id.idiag_dport = local.sin_port;
  query.request.id.idiag_src[0] = remote.sin_addr.s_addr;
  query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  // No cookie is given, so the socket is found by its addresses and ports alone.
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool closed = false;
  // Only a complete send goes on; a short or failed send leaves closed false.
  if (::sendto(diag, &query, sizeof query, 0,
               reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof query)) {
    // The kernel answers while handling the request: the reply is queued.
    alignas(nlmsghdr) char reply[1024];
    // If no reply is queued, n is negative, the size check below fails and closed stays false.
    const ssize_t n = ::recv(diag, reply, sizeof reply, MSG_DONTWAIT);
    const auto *header = reinterpret_cast<const nlmsghdr *>(reply);
    if (n >= static_cast<ssize_t>(sizeof(nlmsghdr)) &&
        NLMSG_OK(header, static_cast<unsigned>(n))) {
      // -ENOENT means the kernel found no socket with that address pair, so the client's socket no
      // longer exists.
      if (header->nlmsg_type == NLMSG_ERROR &&
          header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(header));
        closed = error->error == -ENOENT;
      } else if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                 header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto *found =
            static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
        // A socket that no process holds any more has no inode.
        closed = found->idiag_inode == 0;
      }
    }
  }
  ::close(diag);
  return closed;
}

// --- the watch ---

struct DisconnectWatch::State {
  // done never expires on its own, so awaiting it in stop() ends only when finish() cancels it.
  explicit State(const BridgeExecutor &ex) : done(ex), check(ex) {
    done.expires_at(BridgeTimer::time_point::max());
  }
  // True while a read, check or error wait started by the watch is pending. stop() awaits done
  // only in that case.
  bool active = false;
  bool stop = false;
  bool gone = false;
  bool end_of_stream = false;
  std::function<void()> on_gone;
  BridgeTimer done;
  BridgeTimer check;
};

DisconnectWatch::DisconnectWatch(BridgeSocket &socket,
                                 boost::beast::flat_buffer &buffer)
    : socket_(socket), buffer_(buffer),
      state_(std::make_shared<State>(socket.get_executor())) {}

void DisconnectWatch::start(std::function<void()> on_gone) {
  state_->on_gone = std::move(on_gone);
  arm();
}

// stop is set first so that the cancelled operation's handler finishes instead of re-arming.
// cancel() aborts the pending socket read or wait, the check timer is cancelled, and finish() then
// wakes the await on done.
BridgeTask<void> DisconnectWatch::stop() {
  state_->stop = true;
  if (state_->active) {
    boost::system::error_code ec;
    socket_.cancel(ec);
    state_->check.cancel();
    co_await state_->done.async_wait(asio::redirect_error(bridge_await, ec));
  }
}

bool DisconnectWatch::gone() const { return state_->gone; }

bool DisconnectWatch::ended() const { return state_->end_of_stream; }

// done is cancelled on every path, gone or not, so a stop() waiting on it always resumes.
void DisconnectWatch::finish(const std::shared_ptr<State> &st, bool gone) {
  if (gone) {
    st->gone = true;
    if (st->on_gone) {
      st->on_gone();
    }
  }
  st->done.cancel();
}

// The order of cases matters. A stopped or gone watch does nothing. After end of stream the watch
// only polls. With kWatchBufferLimit (64 KiB) or more buffered it only waits for an error.
// Otherwise it reads up to 4096 more bytes.
void DisconnectWatch::arm() {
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
        if (!ec || ec == asio::error::eof) {
          buffer_.commit(n);
          st->end_of_stream = st->end_of_stream || ec == asio::error::eof;
          arm();
          if (st->active || st->gone) {
            return;
          }
        }
        finish(st, ec && ec != asio::error::eof &&
                       ec != asio::error::operation_aborted);
      });
}

// The check runs at once, then every kHalfClosedCheck (1000 ms). A cancelled timer ends the watch
// without marking the client gone.
void DisconnectWatch::arm_half_closed_check() {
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

void DisconnectWatch::arm_error_wait() {
  // The reactor reports the reset as an edge: a reset that came before the
  // wait is registered is seen here instead.
  if (connection_dead(socket_)) {
    finish(state_, true);
    return;
  }
  state_->active = true;
  socket_.async_wait(BridgeSocket::wait_error,
                     [this, st = state_](boost::system::error_code ec) {
                       st->active = false;
                       if (!ec && !st->stop) {
                         arm_error_wait();
                         if (st->active || st->gone) {
                           return;
                         }
                       }
                       finish(st, ec && ec != asio::error::operation_aborted);
                     });
}

// --- the pending entry ---

template <class T>
PendingEntry<T>::PendingEntry(std::shared_ptr<PendingMap<T>> map,
                              std::string id, const BridgeExecutor &ex)
    : map_(std::move(map)), id_(std::move(id)),
      channel_(std::make_shared<AnswerChannel<T>>()),
      timer_(std::make_shared<BridgeTimer>(ex)) {
  // The cancel is posted to ex rather than run where the answer is delivered, so the timer is only
  // touched on the connection's executor.
  channel_->on_answer(
      [ex, timer = timer_] { asio::post(ex, [timer] { timer->cancel(); }); });
  map_->insert(id_, channel_);
}

// Closing and taking the entry here means the map loses it even when wait() never runs or never
// completes.
template <class T> PendingEntry<T>::~PendingEntry() {
  channel_->close();
  map_->take(id_);
}

template <class T> void PendingEntry<T>::remove() { map_->take(id_); }

template <class T>
BridgeTask<std::optional<T>>
PendingEntry<T>::wait(std::chrono::milliseconds deadline,
                      DisconnectWatch &watch) {
  // A wake-up posted from now on runs after the wait below has started:
  // both run on this connection's strand.
  timer_->expires_after(deadline);
  // An answer already present skips the wait. watch.start() can find the client gone at once and
  // call on_gone synchronously, hence the gone() check before waiting.
  if (!channel_->has_answer()) {
    watch.start([timer = timer_] { timer->cancel(); });
    if (!watch.gone()) {
      boost::system::error_code ec;
      co_await timer_->async_wait(asio::redirect_error(bridge_await, ec));
    }
    co_await watch.stop();
  }
  // Whichever of deadline, answer or departure ended the wait, the channel is closed first and
  // then the entry taken.
  std::optional<T> answer = channel_->close();
  map_->take(id_);
  co_return answer;
}

// The member definitions live in this file, so only these two instantiations exist for other files
// to link against.
template class PendingEntry<AskUserResponse>;
template class PendingEntry<MissivoQueryResponse>;

// --- the bytes that wait ---

std::optional<WaitingBytes::Share> WaitingBytes::take(std::size_t bytes) {
  // The test is written as held > limit - bytes so that held + bytes cannot overflow, and bytes >
  // limit comes first so that limit - bytes cannot wrap. Example: limit 100, held 70, bytes 40: 70
  // > 60, so the share is refused. A failed compare_exchange reloads held, and the test runs again
  // on the current sum.
  const std::size_t limit = bridge_waiting_bytes_limit();
  std::size_t held = held_.load();
  do {
    if (bytes > limit || held > limit - bytes) {
      return std::nullopt;
    }
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return Share(*this, bytes);
}

// This share's own bytes are given back before it takes over the other's. The other's owner is
// nulled, so its destructor gives nothing back.
WaitingBytes::Share &WaitingBytes::Share::operator=(Share &&other) noexcept {
  if (this != &other) {
    give_back();
    owner_ = std::exchange(other.owner_, nullptr);
    bytes_ = other.bytes_;
  }
  return *this;
}

// owner_ is nulled, so a share gives its bytes back at most once.
void WaitingBytes::Share::give_back() {
  if (owner_) {
    owner_->held_.fetch_sub(bytes_);
    owner_ = nullptr;
  }
}

} // namespace ombrel
