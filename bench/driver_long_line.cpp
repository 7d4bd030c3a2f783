// A driver client's call while another client sends a line of 60 MB: the
// call's round trip (median and worst) as a ratio to the same call on an
// idle driver, for a valid long line of one text, one broken at its very
// end, and a line of 30 million small numbers, both to a command that
// ignores its arguments (app_get_version) and to store_set, which writes
// them to the settings file. Each kind runs BENCH_ROUNDS rounds (default 3);
// the idle figure is measured before each round.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "raw_driver.hpp"
#include "support/headless_process.hpp"

namespace {

using testing_support::HeadlessProcess;

constexpr std::size_t kLongLineBytes = 60'000'000;
constexpr int kIdleCalls = 200;

constexpr const char *kForget =
    R"({"id":1,"cmd":"store_remove","args":{"key":"bench"}})";

constexpr const char *kCall =
    R"({"id":1,"cmd":"store_get","args":{"key":"theme"}})";

struct Figures {
  double idle = 0;      // median round trip on an idle driver, seconds
  double median = 0;    // median round trip while the long line is in flight
  double worst = 0;     // the longest of those
  double long_line = 0; // from the long line's first byte to its answer
  int calls = 0;
};

double call_seconds(bench::RawDriver &client) {
  const auto t0 = bench::Clock::now();
  (void)client.request(kCall);
  return bench::seconds_since(t0);
}

Figures round(const std::filesystem::path &socket, const std::string &line) {
  bench::RawDriver client(socket);
  Figures out;
  std::vector<double> idle;
  for (int i = 0; i < kIdleCalls; ++i) {
    idle.push_back(call_seconds(client));
  }
  out.idle = bench::median(idle);

  std::atomic<bool> answered{false};
  const auto t0 = bench::Clock::now();
  std::thread sender([&] {
    bench::RawDriver long_client(socket);
    long_client.write(line);
    (void)long_client.read_line();
    out.long_line = bench::seconds_since(t0);
    answered = true;
  });
  std::vector<double> loaded;
  while (!answered) {
    loaded.push_back(call_seconds(client));
  }
  sender.join();
  out.median = bench::median(loaded);
  out.worst = *std::max_element(loaded.begin(), loaded.end());
  out.calls = static_cast<int>(loaded.size());
  return out;
}

} // namespace

int main() {
  const char *rounds_env = std::getenv("BENCH_ROUNDS");
  const int rounds = rounds_env ? std::atoi(rounds_env) : 3;
  try {
    HeadlessProcess app(QUORRIN_HEADLESS_BIN);
    app.connect();
    const std::string start = R"({"id":1,"cmd":"store_get","args":{"key":")" +
                              std::string(kLongLineBytes, 'k');
    struct Kind {
      const char *name;
      std::string line;
    };
    // "0,0,...,0": kLongLineBytes / 2 small numbers.
    std::string numbers(kLongLineBytes - 1, '0');
    for (std::size_t i = 1; i < numbers.size(); i += 2) {
      numbers[i] = ',';
    }
    const Kind kinds[] = {
        {"valid", start + "\"}}\n"},
        {"broken", start + "\x01\"}}\n"},
        {"numbers", R"({"id":1,"cmd":"app_get_version","args":{"n":[)" +
                        numbers + "]}}\n"},
        {"store_set numbers",
         R"({"id":1,"cmd":"store_set","args":{"key":"bench","value":[)" +
             numbers + "]}}\n"}};
    std::printf("store_get on one connection while another sends a line of "
                "about %zu bytes, %d rounds:\n",
                kLongLineBytes, rounds);
    for (const auto &kind : kinds) {
      std::vector<double> median_ratio, worst_ratio, long_line;
      for (int r = 0; r < rounds; ++r) {
        const Figures f = round(app.socket_path(), kind.line);
        (void)bench::RawDriver(app.socket_path()).request(kForget);
        median_ratio.push_back(f.median / f.idle);
        worst_ratio.push_back(f.worst / f.idle);
        long_line.push_back(f.long_line);
        std::printf("  %s round %d: idle %.3f ms, %d calls meanwhile: median "
                    "%.3f ms, worst %.1f ms; long line answered after %.2f s\n",
                    kind.name, r + 1, f.idle * 1e3, f.calls, f.median * 1e3,
                    f.worst * 1e3, f.long_line);
      }
      std::printf("  %s line: call / idle call, median of rounds: median %.2f, "
                  "worst %.1f; long line answered after %.2f s\n",
                  kind.name, bench::median(median_ratio),
                  bench::median(worst_ratio), bench::median(long_line));
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
