// Small pieces of POSIX plumbing that tests and benchmarks share: the
// argument and environment arrays of exec and posix_spawn, and a blocking
// Unix-domain socket client's connect and send.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// A null-terminated array of pointers into `words` (which must outlive it),
// as exec and posix_spawn take their arguments and environment.
inline std::vector<char *> c_array(std::vector<std::string> &words) {
  std::vector<char *> out;
  out.reserve(words.size() + 1);
  for (auto &w : words) {
    out.push_back(w.data());
  }
  out.push_back(nullptr);
  return out;
}

// A socket connected to the Unix-domain socket at `path`, or -1 (nothing
// listens there, or the path is too long).
inline int connect_unix(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `bytes`; false when the connection ends first.
inline bool send_all(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace testing_support
