// GET "/mcp/tools" requests per second over loopback with 8 keep-alive
// connections (one per benchmark thread), beside a floor measured in the same
// run: a minimal epoll server of this file with as many threads as the bridge
// serves with, answering the same bytes. Beside them, the least a server made
// of the bridge's own libraries does for the same request: Asio's reads on an
// io_context per thread, Beast's parse of the head and the bridge's check of
// the secret, then the same bytes. When an nginx binary is installed it
// is measured as well, serving a file of the same bytes on a free loopback
// port with a temporary configuration. Runs are repeated and interleaved;
// the ratios are of the medians.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <set>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "ombrel/mcp_bridge.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::HttpConnection;
using testing_support::HttpRequest;

constexpr const char *kSecret = "5b0c58d2-7a51-4c4e-8d55-0f0e9f1f2a3b";
constexpr const char *kToolsReply = R"({"success":true,"tools":[]})";
// The bridge's reply to a keep-alive HTTP/1.1 request, byte for byte.
constexpr const char *kToolsReplyBytes =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
    "Content-Length: 27\r\n\r\n{\"success\":true,\"tools\":[]}";
constexpr int kConnections = 8;
constexpr int kServerThreads = 4; // as many threads as the bridge serves with

uint16_t g_bridge_port = 0;
uint16_t g_floor_port = 0;
uint16_t g_libraries_port = 0;
uint16_t g_nginx_port = 0;

// Each benchmark thread keeps one connection and sends requests in turn.
void run_requests(benchmark::State &state, uint16_t port,
                  const HttpRequest &request) {
  HttpConnection connection(port);
  const std::string text = testing_support::http_request_text(request);
  for (auto _ : state) {
    if (!connection.write_raw(text)) {
      state.SkipWithError("write failed");
      break;
    }
    auto reply = connection.read_reply();
    if (reply.status != 200 || reply.body != kToolsReply) {
      state.SkipWithError(("unexpected reply: " + reply.error).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BridgeMcpTools(benchmark::State &state) {
  run_requests(state, g_bridge_port,
               {"GET", "/mcp/tools", {{"x-mcp-bridge-secret", kSecret}}, ""});
}

void BM_FloorEpollServer(benchmark::State &state) {
  run_requests(state, g_floor_port,
               {"GET", "/mcp/tools", {{"x-mcp-bridge-secret", kSecret}}, ""});
}

void BM_AsioBeastLoop(benchmark::State &state) {
  run_requests(state, g_libraries_port,
               {"GET", "/mcp/tools", {{"x-mcp-bridge-secret", kSecret}}, ""});
}

void BM_NginxStaticFile(benchmark::State &state) {
  run_requests(state, g_nginx_port, {"GET", "/tools.json", {}, ""});
}

// A minimal HTTP floor: kFloorThreads threads, each with an epoll set of its
// own, sharing one listening socket (EPOLLEXCLUSIVE). Accepted connections
// are dealt to the threads in turn, so that every thread serves its share
// (the thread that wakes for a burst of connections would take them all
// otherwise). Every complete request
// head ("\r\n\r\n") on a connection is answered with the same bytes as the
// bridge's tools reply; nothing else is parsed.
class FloorServer {
public:
  explicit FloorServer(std::string reply) : reply_(std::move(reply)) {}
  ~FloorServer() { stop(); }

  bool start(int threads) {
    listener_ =
        ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
      return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        ::listen(listener_, SOMAXCONN) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) !=
            0) {
      return false;
    }
    port_ = ntohs(addr.sin_port);
    stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    for (int i = 0; i < threads; ++i) {
      sets_.push_back(::epoll_create1(EPOLL_CLOEXEC));
    }
    for (const int ep : sets_) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLEXCLUSIVE;
      ev.data.fd = listener_;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, listener_, &ev);
      epoll_event stop{};
      stop.events = EPOLLIN;
      stop.data.fd = stop_fd_;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, stop_fd_, &stop);
      threads_.emplace_back([this, ep] { run(ep); });
    }
    return true;
  }

  void stop() {
    if (stop_fd_ >= 0) {
      const uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof one);
    }
    for (std::thread &t : threads_) {
      t.join();
    }
    threads_.clear();
    for (int fd : {listener_, stop_fd_}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    listener_ = stop_fd_ = -1;
    sets_.clear();
  }

  uint16_t port() const { return port_; }

private:
  void run(int ep) {
    std::unordered_map<int, std::string> pending; // unanswered bytes per fd
    std::vector<epoll_event> events(64);
    char chunk[16 * 1024];
    for (;;) {
      const int n =
          ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == stop_fd_) {
          for (auto &[conn, bytes] : pending) {
            ::close(conn);
          }
          ::close(ep);
          return;
        }
        if (fd == listener_) {
          for (;;) {
            const int conn = ::accept4(listener_, nullptr, nullptr,
                                       SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (conn < 0) {
              break;
            }
            const int one = 1;
            ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = conn;
            ::epoll_ctl(sets_[next_set_++ % sets_.size()], EPOLL_CTL_ADD, conn,
                        &ev);
          }
          continue;
        }
        // One read per readiness: the set is level-triggered, so bytes
        // left in the socket report it ready again.
        std::string &in = pending[fd];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        bool gone = got == 0 || (got < 0 && errno != EAGAIN);
        if (got > 0) {
          in.append(chunk, static_cast<std::size_t>(got));
        }
        std::string out;
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) != std::string::npos) {
          in.erase(0, end + 4);
          out += reply_;
        }
        if (!out.empty() && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) !=
                                static_cast<ssize_t>(out.size())) {
          gone = true; // the benchmark's replies fit the socket buffer
        }
        if (gone) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
          pending.erase(fd);
        }
      }
    }
  }

  std::string reply_;
  int listener_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> sets_; // the threads' epoll sets
  std::atomic<std::size_t> next_set_{0};
  std::vector<std::thread> threads_;
};

// The bridge's libraries and nothing else: kServerThreads io_contexts, one
// thread each, connections dealt to them in turn. Each connection is one
// coroutine that reads with Asio, puts what it read into a fresh Beast
// request parser until the head is done, checks the secret as the bridge
// does and sends the tools reply's bytes; there is no routing, no deadline
// and no body.
class AsioBeastLoop {
public:
  AsioBeastLoop() {
    state_.secret = kSecret;
    for (int i = 0; i < kServerThreads; ++i) {
      contexts_.push_back(std::make_unique<boost::asio::io_context>(
          BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
      guards_.emplace_back(contexts_.back()->get_executor());
    }
    acceptor_.emplace(
        *contexts_.front(),
        tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    port_ = acceptor_->local_endpoint().port();
    accept();
    for (auto &context : contexts_) {
      threads_.emplace_back([context = context.get()] { context->run(); });
    }
  }
  ~AsioBeastLoop() {
    for (auto &context : contexts_) {
      context->stop();
    }
    for (std::thread &t : threads_) {
      t.join();
    }
  }

  uint16_t port() const { return port_; }

private:
  using tcp = boost::asio::ip::tcp;

  void accept() {
    acceptor_->async_accept(
        *contexts_[next_++ % contexts_.size()],
        [this](boost::system::error_code ec, tcp::socket socket) {
          if (ec) {
            return;
          }
          socket.set_option(tcp::no_delay(true), ec);
          socket.non_blocking(true, ec);
          auto executor = socket.get_executor();
          boost::asio::co_spawn(executor, serve(std::move(socket)),
                                boost::asio::detached);
          accept();
        });
  }

  boost::asio::awaitable<void> serve(tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      boost::system::error_code ec;
      while (!parser.is_header_done()) {
        while (buffer.size() > 0 && !parser.is_header_done()) {
          const std::size_t used = parser.put(buffer.data(), ec);
          buffer.consume(used);
          if (ec == http::error::need_more) {
            ec = {};
            if (used == 0) {
              break;
            }
          } else if (ec) {
            co_return;
          }
        }
        if (parser.is_header_done()) {
          break;
        }
        const std::size_t got = co_await socket.async_read_some(
            buffer.prepare(4096),
            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        buffer.commit(got);
        if (ec) {
          co_return;
        }
      }
      if (!ombrel::verify_bridge_secret(state_, parser.get())) {
        co_return;
      }
      const std::string_view bytes(kToolsReplyBytes);
      socket.send(boost::asio::buffer(bytes.data(), bytes.size()), 0, ec);
      if (ec) {
        co_return;
      }
    }
  }

  ombrel::McpBridgeState state_;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<
      boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      guards_;
  std::optional<tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
  uint16_t port_ = 0;
};

// A port that was free a moment ago.
uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, {boost::asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

std::string find_nginx() {
  for (const char *path : {"/usr/sbin/nginx", "/usr/local/sbin/nginx",
                           "/usr/bin/nginx", "/usr/local/nginx/sbin/nginx"}) {
    if (access(path, X_OK) == 0) {
      return path;
    }
  }
  return "";
}

// nginx as a child process on a temporary folder.
class Nginx {
public:
  bool start(const std::string &binary) {
    char tmpl[] = "/tmp/quorrin-bench-nginx-XXXXXX";
    if (!mkdtemp(tmpl)) {
      return false;
    }
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755); // the workers may run as another user
    fs::create_directories(dir_ / "www");
    fs::create_directories(dir_ / "logs");
    std::ofstream(dir_ / "www" / "tools.json") << kToolsReply;
    port_ = free_port();
    std::ofstream conf(dir_ / "nginx.conf");
    conf << "worker_processes " << kServerThreads << ";\n"
         << "daemon off;\n"
         << "pid " << (dir_ / "nginx.pid").string() << ";\n"
         << "error_log " << (dir_ / "logs" / "error.log").string() << ";\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n"
         << "  access_log off;\n"
         << "  keepalive_requests 100000000;\n"
         << "  client_body_temp_path " << (dir_ / "body").string() << ";\n"
         << "  proxy_temp_path " << (dir_ / "proxy").string() << ";\n"
         << "  fastcgi_temp_path " << (dir_ / "fastcgi").string() << ";\n"
         << "  uwsgi_temp_path " << (dir_ / "uwsgi").string() << ";\n"
         << "  scgi_temp_path " << (dir_ / "scgi").string() << ";\n"
         << "  default_type application/json;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << ";\n"
         << "    root " << (dir_ / "www").string() << ";\n"
         << "  }\n"
         << "}\n";
    conf.close();
    pid_ = fork();
    if (pid_ == 0) {
      const std::string conf_path = (dir_ / "nginx.conf").string();
      const std::string prefix = dir_.string() + "/";
      const std::string error_log = (dir_ / "logs" / "error.log").string();
      execl(binary.c_str(), binary.c_str(), "-p", prefix.c_str(), "-e",
            error_log.c_str(), "-c", conf_path.c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) {
      return false;
    }
    for (int i = 0; i < 200; ++i) {
      HttpConnection probe(port_);
      if (probe.connected() &&
          probe.send({"GET", "/tools.json", {}, ""}).status == 200) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGQUIT);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  uint16_t port() const { return port_; }

private:
  fs::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Console output plus the rates, for the closing ratio: the median when the
// run is repeated, else the single run.
class RateReporter : public benchmark::ConsoleReporter {
public:
  RateReporter()
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it == run.counters.end() || run.error_occurred) {
        continue;
      }
      const std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Iteration && !medians.count(name)) {
        rates[name] = it->second.value;
      } else if (run.run_type == Run::RT_Aggregate &&
                 run.aggregate_name == "median") {
        medians.insert(name);
        rates[name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
  std::set<std::string> medians;
};

// The raw bytes of one reply of the bridge, read up to the end of its body.
std::string raw_reply(uint16_t port, const std::string &request) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  boost::asio::write(socket, boost::asio::buffer(request), ec);
  std::string bytes;
  char chunk[4096];
  while (!ec && bytes.size() < std::string(kToolsReplyBytes).size()) {
    bytes.append(chunk, socket.read_some(boost::asio::buffer(chunk), ec));
  }
  return bytes;
}

void register_pair(const char *name, void (*fn)(benchmark::State &)) {
  benchmark::RegisterBenchmark(name, fn)->Threads(kConnections)->UseRealTime();
}

} // namespace

int main(int argc, char **argv) {
  // Repeated and interleaved unless the caller says otherwise: on a busy
  // machine one long run of each is at the mercy of the other load.
  std::vector<char *> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=15";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  bool has_repetitions = false;
  for (int i = 1; i < argc; ++i) {
    has_repetitions = has_repetitions || std::string_view(argv[i]).starts_with(
                                             "--benchmark_repetitions");
  }
  if (!has_repetitions) {
    args.push_back(repetitions.data());
    args.push_back(interleave.data());
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());

  testing_support::TestApp app;
  auto port = ombrel::start_mcp_bridge(app, kSecret);
  if (!port) {
    std::fprintf(stderr, "bridge failed to start: %s\n", port.error().c_str());
    return 1;
  }
  g_bridge_port = *port;
  const std::string request = testing_support::http_request_text(
      {"GET", "/mcp/tools", {{"x-mcp-bridge-secret", kSecret}}, ""});
  if (raw_reply(g_bridge_port, request) != kToolsReplyBytes) {
    std::fprintf(stderr, "the bridge's reply is not the floor's bytes\n");
    return 1;
  }
  FloorServer floor(kToolsReplyBytes);
  if (!floor.start(kServerThreads)) {
    std::fprintf(stderr, "the floor server did not start\n");
    return 1;
  }
  g_floor_port = floor.port();
  register_pair("BM_BridgeMcpTools", BM_BridgeMcpTools);
  register_pair("BM_FloorEpollServer", BM_FloorEpollServer);
  AsioBeastLoop libraries;
  g_libraries_port = libraries.port();
  register_pair("BM_AsioBeastLoop", BM_AsioBeastLoop);

  Nginx nginx;
  const std::string binary = find_nginx();
  if (binary.empty()) {
    std::printf("nginx is not installed: measured beside the floor server "
                "only\n");
  } else if (!nginx.start(binary)) {
    std::printf("nginx did not start: measured beside the floor server "
                "only\n");
  } else {
    g_nginx_port = nginx.port();
    register_pair("BM_NginxStaticFile", BM_NginxStaticFile);
  }

  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double bridge = reporter.rates["BM_BridgeMcpTools"];
  for (const char *other :
       {"BM_FloorEpollServer", "BM_AsioBeastLoop", "BM_NginxStaticFile"}) {
    auto it = reporter.rates.find(other);
    if (it != reporter.rates.end() && bridge > 0 && it->second > 0) {
      std::printf("bridge / %s requests per second: %.0f / %.0f = %.2f\n",
                  other, bridge, it->second, bridge / it->second);
    }
  }
  if (bridge <= 0 || reporter.rates["BM_FloorEpollServer"] <= 0) {
    std::fprintf(stderr, "no ratio to the floor: a benchmark failed\n");
    return 1;
  }
  floor.stop();
  auto state = app.try_state<ombrel::McpBridgeState>();
  state->server.reset();
  return 0;
}
