/*
 * Keeps one running instance per user through a Unix stream socket. Setup takes an exclusive flock
 * on a sibling ".lock" file, then sends this launch's arguments and working folder as one JSON
 * line to whatever listens there. An "ok" answer leads to app.exit(0); a missing or refused socket
 * leads to binding a listener instead. The listener's thread accepts one peer at a time, checks
 * its uid, reads one line, queues the launch on the main thread and answers "ok". Destroying the
 * listener shuts the socket down so that accept fails and the thread returns, and then removes the
 * socket file.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "shell/process_info.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "shell::single_instance";
constexpr const char *kSocketName = "single-instance.sock";
// A longer hand-over is refused.
constexpr std::size_t kMaxMessageBytes = 1u << 20;
// How long either side waits for the other's bytes.
constexpr int kIoTimeoutSeconds = 5;

// Owns one descriptor and closes it on reset or destruction. A move leaves the source at -1, so
// only one owner ever closes it.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd &operator=(Fd &&other) noexcept {
    // Without this check, a self-move would close the descriptor in reset and then copy back the
    // -1.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

private:
  int fd_;
};

std::string os_error(int code) { return std::strerror(code); }

util::Result<sockaddr_un> socket_address(const fs::path &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The copy includes the terminating NUL, so the text may hold at most sizeof sun_path - 1 bytes.
  // With Linux's 108-byte field, 107 characters fit and 108 are refused.
  if (text.size() >= sizeof addr.sun_path) {
    return util::err(
        fmt::format("{}: the path is too long for a socket", text));
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// With these timeouts a stalled peer makes send or recv fail with an error instead of blocking the
// listener thread or the launching process forever.
void set_io_timeout(int fd) {
  timeval tv{};
  tv.tv_sec = kIoTimeoutSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE. A
    // partial send loops again with the bytes that remain.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to and without the first line feed; nothing on a closed or
// silent peer or a line above the limit.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return std::nullopt;
    }
    // The limit is checked only after appending, so a line can grow up to kMaxMessageBytes plus
    // one 4096-byte chunk before it is refused. Bytes after the first line feed in the same chunk
    // are discarded.
    line.append(chunk, static_cast<std::size_t>(n));
    if (auto end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      return line;
    }
    if (line.size() > kMaxMessageBytes) {
      return std::nullopt;
    }
  }
}

bool peer_is_own_user(int fd) {
  struct ucred cred {};
  socklen_t length = sizeof cred;
  // SO_PEERCRED reports the uid of the process that connected. If it cannot be read, the peer
  // counts as another user.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    return false;
  }
  return cred.uid == getuid();
}

// Requires an object with an "args" array and a "cwd" string. Other members are ignored, and a
// single non-string argument rejects the whole launch.
std::optional<LaunchRequest> parse_launch(std::string_view line) {
  auto parsed = util::parse_json(line);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const util::Json &json = *parsed;
  auto args = json.find("args");
  auto cwd = json.find("cwd");
  if (args == json.end() || !args->is_array() || cwd == json.end() ||
      !cwd->is_string()) {
    return std::nullopt;
  }
  LaunchRequest launch;
  for (const auto &arg : *args) {
    if (!arg.is_string()) {
      return std::nullopt;
    }
    launch.args.push_back(arg.get<std::string>());
  }
  launch.cwd = cwd->get<std::string>();
  return launch;
}

// Creates the folder when missing, private to the user.
util::Status ensure_folder(const fs::path &dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) {
    return {};
  }
  fs::create_directories(dir, ec);
  if (ec) {
    return util::err(fmt::format("{}: {}", dir.string(), ec.message()));
  }
  // Only a folder created here gets mode 0700, and only the last component. Parents created on the
  // way keep the default mode.
  if (::chmod(dir.c_str(), S_IRWXU) != 0) {
    return util::err(fmt::format("{}: {}", dir.string(), os_error(errno)));
  }
  return {};
}

bool someone_listens(const sockaddr_un &addr) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A successful connect means a live listener. The probe closes without sending, and the listener
  // then reads nothing and skips it.
  return fd && ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr),
                         sizeof addr) == 0;
}

} // namespace

util::Result<fs::path> single_instance_socket(const PathResolver &paths) {
  fs::path dir;
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && fs::path(runtime).is_absolute()) {
    dir = fs::path(runtime) / paths.identifier();
  } else {
    auto data = paths.app_data_dir();
    if (!data) {
      return std::move(data).take_error();
    }
    dir = *data;
  }
  if (auto made = ensure_folder(dir); !made) {
    return std::move(made).take_error();
  }
  return dir / kSocketName;
}

util::Result<bool> hand_over_launch(const fs::path &socket,
                                    const LaunchRequest &launch) {
  auto addr = socket_address(socket);
  if (!addr) {
    return std::move(addr).take_error();
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return util::err(os_error(errno));
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&*addr),
                sizeof *addr) != 0) {
    // ENOENT means there is no socket file, and ECONNREFUSED means a file with no listener. Both
    // count as "no instance", so the caller goes on to listen.
    if (errno == ENOENT || errno == ECONNREFUSED) {
      return false;
    }
    return util::err(fmt::format("{}: {}", socket.string(), os_error(errno)));
  }
  set_io_timeout(fd.get());
  util::Json message = util::Json::object();
  message["args"] = launch.args;
  message["cwd"] = launch.cwd;
  if (!send_all(fd.get(), util::dump_json(message) + "\n")) {
    return util::err("the running instance did not take the launch");
  }
  auto answer = read_line(fd.get());
  // Anything other than exactly "ok" before the line feed is an error, and that includes a read
  // that timed out.
  if (!answer || *answer != "ok") {
    return util::err("the running instance did not answer");
  }
  return true;
}

struct SingleInstanceListener::Impl {
  App &app;
  fs::path path;
  Fd listening;
  std::thread thread;

  void serve() {
    for (;;) {
      // After the destructor's shutdown, accept fails with an errno other than these two, and the
      // loop returns.
      Fd client(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) {
        if (errno == EINTR || errno == ECONNABORTED) {
          continue;
        }
        return; // shut down
      }
      if (!peer_is_own_user(client.get())) {
        util::log::warn(kLogTarget, "refused a launch of another user");
        continue;
      }
      set_io_timeout(client.get());
      auto line = read_line(client.get());
      if (!line) {
        continue; // a probe, or a peer that went away
      }
      auto launch = parse_launch(*line);
      if (!launch) {
        util::log::warn(kLogTarget, "ignored a malformed launch hand-over");
        continue;
      }
      // Queued before the answer, so that whatever the new process does
      // after it ends comes after the launch.
      App *target = &app;
      // The launch is moved into the closure so it outlives this loop pass; the answer is sent
      // only after it has been queued.
      app.run_on_main([target, launch = std::move(*launch)] {
        target->handle_second_launch(launch.args, launch.cwd);
      });
      (void)send_all(client.get(), "ok\n");
    }
  }
};

SingleInstanceListener::SingleInstanceListener(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

SingleInstanceListener::~SingleInstanceListener() {
  ::shutdown(impl_->listening.get(), SHUT_RDWR);
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
  impl_->listening.reset();
  std::error_code ec;
  fs::remove(impl_->path, ec);
}

util::Result<std::unique_ptr<SingleInstanceListener>>
SingleInstanceListener::start(App &app, fs::path socket) {
  auto addr = socket_address(socket);
  if (!addr) {
    return std::move(addr).take_error();
  }
  std::error_code ec;
  // symlink_status does not follow a symlink at the path, so a symlink counts as "not a socket"
  // and is refused.
  const auto status = fs::symlink_status(socket, ec);
  if (!ec && fs::exists(status)) {
    if (!fs::is_socket(status)) {
      return util::err(
          fmt::format("{} exists and is not a socket", socket.string()));
    }
    // Replace it only when nobody listens there.
    if (someone_listens(*addr)) {
      return util::err(
          fmt::format("{}: another instance listens there", socket.string()));
    }
    fs::remove(socket, ec);
  }
  // The thread gets a raw pointer to Impl. This holds because the listener owning Impl joins that
  // thread in its destructor before Impl is freed.
  auto impl = std::make_unique<Impl>(Impl{app, socket, Fd(), {}});
  impl->listening = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listening) {
    return util::err(os_error(errno));
  }
  // The short-circuit stops at the first call that fails, and that call's errno goes into the
  // error.
  if (::bind(impl->listening.get(), reinterpret_cast<const sockaddr *>(&*addr),
             sizeof *addr) != 0 ||
      ::chmod(socket.c_str(), S_IRUSR | S_IWUSR) != 0 ||
      ::listen(impl->listening.get(), SOMAXCONN) != 0) {
    return util::err(fmt::format("{}: {}", socket.string(), os_error(errno)));
  }
  Impl *raw = impl.get();
  impl->thread = std::thread([raw] { raw->serve(); });
  return std::unique_ptr<SingleInstanceListener>(
      new SingleInstanceListener(std::move(impl)));
}

SingleInstancePlugin::SingleInstancePlugin(
    App::SecondLaunchListener on_second_instance)
    : on_second_instance_(std::move(on_second_instance)) {}

SingleInstancePlugin::~SingleInstancePlugin() = default;

util::Status SingleInstancePlugin::setup(App &app) {
  if (on_second_instance_) {
    app.on_second_launch(on_second_instance_);
  }
  auto socket = single_instance_socket(app.paths());
  if (!socket) {
    util::log::warn(kLogTarget, "no single-instance socket: {}",
                    socket.error());
    return {};
  }
  // The check and the bind happen under a lock, so that of two launches at
  // the same moment one listens and the other hands over.
  const fs::path lock_path = socket->string() + ".lock";
  // If the lock file cannot be opened, setup goes on without the lock. The flock lasts until
  // `lock` closes at the end of setup, which is after the listener has bound.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock) {
    while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  const LaunchRequest launch{process_arguments(), current_folder()};
  auto handed = hand_over_launch(*socket, launch);
  // The start goes on without a listener, so a later launch will fail to connect in the same way
  // or find no socket.
  if (!handed) {
    util::log::warn(kLogTarget, "the running instance cannot be reached: {}",
                    handed.error());
    return {};
  }
  if (*handed) {
    app.exit(0);
  }
  auto listener = SingleInstanceListener::start(app, *socket);
  if (!listener) {
    util::log::warn(kLogTarget, "not listening for later launches: {}",
                    listener.error());
    return {};
  }
  listener_ = std::move(*listener);
  return {};
}

} // namespace shell
