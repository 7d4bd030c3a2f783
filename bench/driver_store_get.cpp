// Driver throughput: store_get on 8 connections with 64 requests in flight
// on each, beside its floor, a Python line echo on a socket of the same
// kind that answers each request line with the line itself. The two take
// turns, BENCH_ROUNDS rounds (default 5), in the same run; the figures are
// requests per second and the ratio driver / echo. QUORRIN_BENCH_APP names
// another build of the headless program to measure (an older one, for a
// figure before a change) in place of this build's.
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "raw_driver.hpp"
#include "support/headless_process.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::HeadlessProcess;

constexpr int kConnections = 8;
constexpr std::size_t kInFlight = 64;
constexpr std::size_t kPerConnection = 20'000;
// A file whose change time is this recent may change again within the file
// system's time stamp and is read again at each look; setting its times
// back does not set back its change time, so the rounds start once that
// time is this far behind.
constexpr auto kStampAge = std::chrono::milliseconds(3000);

constexpr const char *kRequest =
    R"({"id":1,"cmd":"store_get","args":{"key":"theme"}})";

constexpr const char *kEchoScript = R"(import asyncio, sys
async def echo(reader, writer):
    while True:
        line = await reader.readline()
        if not line:
            break
        writer.write(line)
        if writer.transport.get_write_buffer_size() > 65536:
            await writer.drain()
    await writer.drain()
    writer.close()
async def main():
    server = await asyncio.start_unix_server(echo, path=sys.argv[1], limit=1 << 20)
    async with server:
        await server.serve_forever()
asyncio.run(main())
)";

// A Python line echo on a Unix socket, stopped with the object.
class Echo {
public:
  explicit Echo(const fs::path &dir) : socket_(dir / "echo.sock") {
    const std::string script = dir / "echo.py";
    std::ofstream(script) << kEchoScript;
    std::vector<std::string> words = {"python3", script, socket_.string()};
    std::vector<char *> argv = testing_support::c_array(words);
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(),
                     environ) != 0) {
      throw std::runtime_error("cannot start python3");
    }
  }
  ~Echo() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  const fs::path &socket() const { return socket_; }

private:
  fs::path socket_;
  pid_t pid_ = -1;
};

// Requests per second of kConnections clients, each with kInFlight
// requests outstanding.
double throughput(const fs::path &socket) {
  std::vector<std::unique_ptr<bench::RawDriver>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<bench::RawDriver>(socket));
    clients.back()->pipeline(kRequest, 1000, kInFlight); // warm-up
  }
  const auto t0 = bench::Clock::now();
  std::vector<std::thread> threads;
  for (auto &c : clients) {
    threads.emplace_back(
        [&c] { c->pipeline(kRequest, kPerConnection, kInFlight); });
  }
  for (auto &t : threads) {
    t.join();
  }
  return kConnections * kPerConnection / bench::seconds_since(t0);
}

} // namespace

int main() {
  const char *rounds_env = std::getenv("BENCH_ROUNDS");
  const int rounds = rounds_env ? std::atoi(rounds_env) : 5;
  try {
    // The settings file holds the key read, with time stamps well in the
    // past as on a desktop that has run for a while.
    const char *other_app = std::getenv("QUORRIN_BENCH_APP");
    const auto written = std::chrono::steady_clock::now();
    HeadlessProcess app(other_app ? other_app : QUORRIN_HEADLESS_BIN, {}, {},
                        [](const HeadlessProcess &p) {
                          const fs::path dir = p.data_dir();
                          fs::create_directories(dir);
                          std::ofstream(dir / "store.json")
                              << R"({"theme":"dark","language":"en"})";
                          struct utimbuf old {};
                          old.actime = old.modtime = time(nullptr) - 3600;
                          ::utime((dir / "store.json").c_str(), &old);
                        });
    app.connect();
    {
      bench::RawDriver check(app.socket_path());
      const std::string reply = check.request(kRequest);
      if (reply != R"({"id":1,"ok":"dark"})") {
        throw std::runtime_error("unexpected reply: " + reply);
      }
    }
    Echo echo(app.home());
    std::this_thread::sleep_until(written + kStampAge);
    std::vector<double> driver, floor, ratio;
    for (int r = 0; r < rounds; ++r) {
      driver.push_back(throughput(app.socket_path()));
      floor.push_back(throughput(echo.socket()));
      ratio.push_back(driver.back() / floor.back());
    }
    std::printf("store_get through the driver, %d connections x %zu in "
                "flight, %d rounds:\n  driver %.0f requests/s   Python line "
                "echo %.0f lines/s   ratio median %.2f, per round",
                kConnections, kInFlight, rounds, bench::median(driver),
                bench::median(floor), bench::median(ratio));
    for (double x : ratio) {
      std::printf(" %.2f", x);
    }
    std::printf("\n");
  } catch (const std::exception &e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
