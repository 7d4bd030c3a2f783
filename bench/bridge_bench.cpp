// GET "/mcp/tools" requests per second over loopback with 8 keep-alive
// connections (one per benchmark thread), beside nginx serving a file of the
// same bytes, measured in the same run. The nginx half is left out when no
// nginx binary is installed; nginx is started here on a free loopback port
// with a temporary configuration and stopped at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ombrel/mcp_bridge.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::HttpConnection;
using testing_support::HttpRequest;

constexpr const char *kSecret = "5b0c58d2-7a51-4c4e-8d55-0f0e9f1f2a3b";
constexpr const char *kToolsReply = R"({"success":true,"tools":[]})";
constexpr int kConnections = 8;
constexpr int kNginxWorkers = 4; // as many threads as the bridge serves with

uint16_t g_bridge_port = 0;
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

void BM_NginxStaticFile(benchmark::State &state) {
  run_requests(state, g_nginx_port, {"GET", "/tools.json", {}, ""});
}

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
    conf << "worker_processes " << kNginxWorkers << ";\n"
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

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  testing_support::TestApp app;
  auto port = ombrel::start_mcp_bridge(app, kSecret);
  if (!port) {
    std::fprintf(stderr, "bridge failed to start: %s\n", port.error().c_str());
    return 1;
  }
  g_bridge_port = *port;
  benchmark::RegisterBenchmark("BM_BridgeMcpTools", BM_BridgeMcpTools)
      ->Threads(kConnections)
      ->UseRealTime();

  Nginx nginx;
  const std::string binary = find_nginx();
  if (binary.empty()) {
    std::printf("nginx is not installed: its half is left out\n");
  } else if (!nginx.start(binary)) {
    std::printf("nginx did not start: its half is left out\n");
  } else {
    g_nginx_port = nginx.port();
    benchmark::RegisterBenchmark("BM_NginxStaticFile", BM_NginxStaticFile)
        ->Threads(kConnections)
        ->UseRealTime();
  }

  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  double bridge = 0;
  double other = 0;
  for (const auto &[name, rate] : reporter.rates) {
    if (name == "BM_BridgeMcpTools") {
      bridge = rate;
    } else if (name == "BM_NginxStaticFile") {
      other = rate;
    }
  }
  if (bridge > 0 && other > 0) {
    std::printf("bridge / nginx requests per second: %.0f / %.0f = %.2f\n",
                bridge, other, bridge / other);
  }
  auto state = app.try_state<ombrel::McpBridgeState>();
  state->server.reset();
  return 0;
}
