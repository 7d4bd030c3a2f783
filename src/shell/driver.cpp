#include "shell/driver.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "shell/driver_connection.hpp"
#include "util/fatal.hpp"
#include "util/log.hpp"
#include "util/reclaimer.hpp"

namespace shell {

using namespace driver_detail;

namespace {

// The peer's credentials, when the system tells them.
std::optional<struct ucred> peer_credentials(int fd) {
  struct ucred cred {};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    return std::nullopt;
  }
  return cred;
}

} // namespace

void Driver::Impl::enforce_budget() {
  budget_check_posted.store(false);
  std::size_t total = budget.held();
  while (total > budget.size()) {
    // Lines not yet parsed go first: each is refused in words, its
    // connection serves on. Only when none is left (what passes the budget
    // is then answers a client does not read), the connection that holds
    // the most is closed.
    std::shared_ptr<Connection> largest, most_unparsed;
    std::size_t most = 0, unparsed = 0;
    {
      std::lock_guard<std::mutex> lock(connections_mutex);
      for (const auto &weak : connections) {
        auto c = weak.lock();
        if (!c || c->closed()) {
          continue;
        }
        if (const std::size_t u = c->unparsed_bytes(); u > unparsed) {
          unparsed = u;
          most_unparsed = c;
        }
        if (c->held() > most) {
          most = c->held();
          largest = std::move(c);
        }
      }
    }
    if (most_unparsed && unparsed >= kLongLineBytes) {
      const std::size_t shed = most_unparsed->refuse_waiting_lines();
      util::log::warn(kLogTarget,
                      "refused the unparsed lines of the connection that "
                      "holds the most of them ({} bytes): the driver holds "
                      "{} bytes, at most {}",
                      shed, total, budget.size());
      total -= std::min(total, shed);
      continue;
    }
    // One that holds little would let go of little: what passes the
    // budget then is values, which go as they are freed.
    if (!largest || most < kLongLineBytes) {
      return;
    }
    util::log::warn(kLogTarget,
                    "closed the connection that holds the most memory ({} "
                    "bytes): the driver holds {} bytes, at most {}",
                    most, total, budget.size());
    largest->close();
    total -= std::min(total, most);
  }
}

void Driver::Impl::end_calls(const std::string &why) {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard<std::mutex> lock(connections_mutex);
    for (const auto &weak : connections) {
      if (auto c = weak.lock(); c && !c->closed()) {
        live.push_back(std::move(c));
      }
    }
  }
  for (const auto &c : live) {
    c->end_calls(why);
  }
  // A client that does not read is not waited for long.
  const auto until = std::chrono::steady_clock::now() + kEndWriteLimit;
  while (std::chrono::steady_clock::now() < until &&
         !std::all_of(live.begin(), live.end(), [](const auto &c) {
           return c->closed() || c->unwritten() == 0;
         })) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Driver::Impl::accept_next(std::shared_ptr<Impl> self) {
  acceptor->async_accept([self](const boost::system::error_code &ec,
                                local::socket socket) {
    if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) {
      return;
    }
    if (!ec) {
      ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
      auto peer = peer_credentials(socket.native_handle());
      if (peer && peer->uid == getuid()) {
        auto connection = std::make_shared<Connection>(
            self, std::move(socket), fmt::format("pid {}", peer->pid));
        {
          std::lock_guard<std::mutex> lock(self->connections_mutex);
          std::erase_if(self->connections,
                        [](const auto &c) { return c.expired(); });
          self->connections.push_back(connection);
        }
        connection->start();
      } else {
        util::log::warn(kLogTarget, "refused a connection of another user");
      }
    }
    self->accept_next(self);
  });
}

Driver::Driver(DriverHost &host, fs::path path, std::size_t max_queued_bytes,
               std::size_t budget_bytes)
    : impl_(std::make_shared<Impl>(host, std::move(path), max_queued_bytes,
                                   budget_bytes)) {}

Driver::~Driver() {
  if (!impl_->thread.joinable()) {
    return;
  }
  // Stop serving, then let every pending operation finish with an error so
  // that the connections are released.
  impl_->io.stop();
  impl_->thread.join();
  impl_->io.restart();
  asio::post(impl_->io, [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor->close(ignored);
    std::lock_guard<std::mutex> lock(impl->connections_mutex);
    for (auto &weak : impl->connections) {
      if (auto c = weak.lock()) {
        c->close();
      }
    }
  });
  impl_->io.run();
  impl_->wait_turns();
  std::error_code ec;
  fs::remove(impl_->path, ec);
}

const fs::path &Driver::path() const { return impl_->path; }

void Driver::end_calls() { impl_->end_calls(kDriverShutdownText); }

util::Status Driver::start() {
  std::error_code ec;
  const auto status = fs::symlink_status(impl_->path, ec);
  if (!ec && fs::exists(status)) {
    if (!fs::is_socket(status)) {
      return util::err(
          fmt::format("{} exists and is not a socket", impl_->path.string()));
    }
    fs::remove(impl_->path, ec);
    if (ec) {
      return util::err(ec.message());
    }
  }
  boost::system::error_code bec;
  local::endpoint endpoint;
  try {
    endpoint = local::endpoint(impl_->path.string());
  } catch (const std::exception &e) {
    return util::err(e.what());
  }
  impl_->acceptor.emplace(impl_->io);
  impl_->acceptor->open(endpoint.protocol(), bec);
  if (!bec) {
    // Child processes (the web views' own processes) must not inherit it.
    ::fcntl(impl_->acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
    impl_->acceptor->bind(endpoint, bec);
  }
  if (!bec && ::chmod(impl_->path.c_str(), S_IRUSR | S_IWUSR) != 0) {
    bec = boost::system::error_code(errno, boost::system::system_category());
  }
  if (!bec) {
    impl_->acceptor->listen(asio::socket_base::max_listen_connections, bec);
  }
  if (bec) {
    return util::err(
        fmt::format("{}: {}", impl_->path.string(), bec.message()));
  }
  impl_->accept_next(impl_);
  impl_->thread = std::thread([impl = impl_.get()] {
    util::set_thread_role(util::ThreadRole::DriverIo);
    for (;;) {
      try {
        impl->io.run();
        return;
      } catch (const std::exception &e) {
        util::log::error(kLogTarget, "driver handler failed: {}", e.what());
      }
    }
  });
  return {};
}

void setup_application(DriverHost &host, const SetupHook &setup) {
  // Blocks of a large reply are mapped and unmapped on their own: with the
  // allocator's sliding threshold they would land in the arenas of the
  // threads that built them, and stay resident there.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kTrimAfterBytes));
  App &app = host.host_app();
  for (const auto &plugin : app.plugins()) {
    auto status = plugin->setup(app);
    if (!status) {
      util::fatal(fmt::format("Failed to setup plugin {}: {}", plugin->name(),
                              status.error()));
    }
  }
  if (setup) {
    auto status = setup(app);
    if (!status) {
      util::fatal(fmt::format("Failed to setup app: {}", status.error()));
    }
  }
  const char *path = std::getenv(kDriverEnv);
  if (path && *path) {
    auto *driver = new Driver(host, path);
    auto status = driver->start();
    if (!status) {
      util::fatal(
          fmt::format("Failed to start the driver: {}", status.error()));
    }
    // The clients read the answers of their calls before the process ends.
    app.add_exit_step([driver] { driver->end_calls(); });
  }
}

} // namespace shell
