#include "ombrel/bridge_wait.hpp"

#include <cerrno>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ombrel {

bool connection_dead(boost::asio::ip::tcp::socket &socket) {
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
  query.request.idiag_states = ~0U;
  // The client's socket: its own address is this one's peer.
  query.request.id.idiag_sport = remote.sin_port;
  query.request.id.idiag_dport = local.sin_port;
  query.request.id.idiag_src[0] = remote.sin_addr.s_addr;
  query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool closed = false;
  if (::sendto(diag, &query, sizeof query, 0,
               reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof query)) {
    // The kernel answers while handling the request: the reply is queued.
    alignas(nlmsghdr) char reply[1024];
    const ssize_t n = ::recv(diag, reply, sizeof reply, MSG_DONTWAIT);
    const auto *header = reinterpret_cast<const nlmsghdr *>(reply);
    if (n >= static_cast<ssize_t>(sizeof(nlmsghdr)) &&
        NLMSG_OK(header, static_cast<unsigned>(n))) {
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

} // namespace ombrel
