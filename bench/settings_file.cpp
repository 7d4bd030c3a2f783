// The settings file past its bound, as driver clients see it.
//
// Start: from the program's start (its home laid out) to its first answer
// on the driver socket, for a fresh home and for a home whose store.json
// holds 57 MB (the model settings beside a list of 28.5 million small
// numbers); the difference between the two, the process's peak resident
// memory past the fresh one's, and whether get_api_config answers the
// model settings as stored.
//
// Written while running: the program runs on a small store.json; the file
// is replaced (a new file renamed into place) by one of 18 MB, then of
// 56 MB, of the same shape; then each settings call in turn (store_get on
// the main thread, get_api_config and check_api_config on the pool,
// store_set), the file replaced again before each. The slowest of those
// calls, and another client's slowest round trip while they run.
//
// Many small settings: a file just past the bound with 20,000 small
// settings beside the model settings: whether get_api_config answers them.
//
// BENCH_ROUNDS rounds (default 2) of each. QUORRIN_BENCH_BEFORE names
// another build of the program (an older one) measured in the same run,
// round by round beside this build.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "raw_driver.hpp"
#include "support/headless_process.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::HeadlessProcess;

constexpr const char *kModel =
    R"("app_config":{"api":{"baseUrl":"http://h/v1","key":"sk-bench-123456789"},)"
    R"("model":{"defaultModel":"m1"}})";
constexpr const char *kModelReply =
    R"("ok":{"apiKey":"sk-bench-123456789","baseUrl":"http://h/v1","model":"m1"})";
constexpr const char *kVersion = R"({"id":1,"cmd":"app_get_version"})";

// The model settings, a small setting and a list of numbers that makes
// the file `bytes` long.
std::string large_file(std::size_t bytes) {
  std::string file = std::string("{") + kModel + R"(,"theme":"dark","large":[)";
  const std::size_t count = (bytes - file.size() - 2) / 2;
  file.reserve(file.size() + 2 * count + 2);
  for (std::size_t i = 0; i < count; ++i) {
    file += i == 0 ? "0" : ",0";
  }
  file += "]}";
  return file;
}

std::string many_small_settings() {
  std::string file = std::string("{") + kModel;
  for (int i = 0; i < 20'000; ++i) {
    file +=
        ",\"setting-" + std::to_string(100'000 + i) + "\":" + std::to_string(i);
  }
  return file + "}";
}

void put_store(const HeadlessProcess &p, const std::string &text) {
  fs::create_directories(p.data_dir());
  fs::permissions(p.data_dir(), fs::perms::owner_all);
  std::ofstream(p.data_dir() / "store.json", std::ios::binary) << text;
}

// Replaces the store as an editor does: a new file renamed into place.
void replace_store(const HeadlessProcess &p, const std::string &text) {
  const fs::path tmp = p.data_dir() / "edited.json";
  std::ofstream(tmp, std::ios::binary) << text;
  fs::rename(tmp, p.data_dir() / "store.json");
}

struct Start {
  double seconds = 0; // to the first answer
  double peak_mib = 0;
  bool model = false; // get_api_config answered the stored settings
};

Start start(const std::string &app_path, const std::string *file) {
  Start out;
  bench::Clock::time_point t0;
  HeadlessProcess app(app_path, {}, {}, [&](const HeadlessProcess &p) {
    if (file) {
      put_store(p, *file);
    }
    t0 = bench::Clock::now();
  });
  bench::RawDriver client(app.socket_path());
  (void)client.request(kVersion);
  out.seconds = bench::seconds_since(t0);
  const std::string reply =
      client.request(R"({"id":2,"cmd":"get_api_config"})");
  out.model = reply.find(kModelReply) != std::string::npos;
  out.peak_mib =
      static_cast<double>(testing_support::peak_resident_bytes(app.pid())) /
      (1 << 20);
  return out;
}

struct Running {
  double worst_call = 0;  // the slowest settings call after a rewrite
  double worst_other = 0; // another client's slowest round trip meanwhile
  bool model = false;
};

Running written_while_running(const std::string &app_path,
                              const std::string &file) {
  HeadlessProcess app(app_path, {}, {}, [&](const HeadlessProcess &p) {
    put_store(p, std::string("{") + kModel + R"(,"theme":"dark"})");
  });
  bench::RawDriver client(app.socket_path());
  (void)client.request(R"({"id":1,"cmd":"store_get","args":{"key":"x"}})");
  Running out;
  std::atomic<bool> done{false};
  std::atomic<bool> measure{false};
  std::thread other([&] {
    bench::RawDriver c(app.socket_path());
    while (!done) {
      const auto t0 = bench::Clock::now();
      (void)c.request(kVersion);
      const double took = bench::seconds_since(t0);
      if (measure) {
        out.worst_other = std::max(out.worst_other, took);
      }
    }
  });
  const char *calls[] = {
      R"({"id":3,"cmd":"store_get","args":{"key":"theme"}})",
      R"({"id":4,"cmd":"get_api_config"})",
      R"({"id":5,"cmd":"check_api_config","args":{"options":{}}})",
      R"({"id":6,"cmd":"store_set","args":{"key":"w","value":1}})",
  };
  for (const char *call : calls) {
    replace_store(app, file);
    measure = true;
    const auto t0 = bench::Clock::now();
    const std::string reply = client.request(call);
    out.worst_call = std::max(out.worst_call, bench::seconds_since(t0));
    measure = false;
    if (std::string(call).find("get_api_config") != std::string::npos) {
      out.model = reply.find(kModelReply) != std::string::npos;
    }
  }
  done = true;
  other.join();
  return out;
}

struct Build {
  Build(const char *n, std::string p) : name(n), path(std::move(p)) {}
  const char *name;
  std::string path;
  std::vector<double> fresh, large, extra, peak_extra, worst_18, other_18,
      worst_56, other_56;
  bool model_start = true, model_running = true, model_many = true;
};

double worst(const std::vector<double> &v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

} // namespace

int main() {
  const char *rounds_env = std::getenv("BENCH_ROUNDS");
  const int rounds = rounds_env ? std::atoi(rounds_env) : 2;
  std::vector<Build> builds;
  if (const char *before = std::getenv("QUORRIN_BENCH_BEFORE")) {
    builds.emplace_back("before", before);
  }
  builds.emplace_back("this build", QUORRIN_HEADLESS_BIN);
  try {
    const std::string file_57 = large_file(57'000'000);
    const std::string file_18 = large_file(18'000'000);
    const std::string file_56 = large_file(56'000'000);
    const std::string many = many_small_settings();
    for (int r = 0; r < rounds; ++r) {
      for (Build &b : builds) {
        const Start fresh = start(b.path, nullptr);
        const Start large = start(b.path, &file_57);
        b.fresh.push_back(fresh.seconds);
        b.large.push_back(large.seconds);
        b.extra.push_back(large.seconds - fresh.seconds);
        b.peak_extra.push_back(large.peak_mib - fresh.peak_mib);
        b.model_start = b.model_start && large.model;
        const Running r18 = written_while_running(b.path, file_18);
        const Running r56 = written_while_running(b.path, file_56);
        b.worst_18.push_back(r18.worst_call);
        b.other_18.push_back(r18.worst_other);
        b.worst_56.push_back(r56.worst_call);
        b.other_56.push_back(r56.worst_other);
        b.model_running = b.model_running && r18.model && r56.model;
        b.model_many = b.model_many && start(b.path, &many).model;
      }
    }
    std::printf("settings file past its bound, %d rounds (worst of the "
                "rounds; medians in brackets):\n",
                rounds);
    for (const Build &b : builds) {
      std::printf(
          "%s (%s):\n"
          "  start, first answer: fresh home %.3f s, 57 MB store.json %.3f s "
          "(%.3f), later by %.3f s (%.3f); peak +%.0f MiB (%.0f) over the "
          "fresh one; model settings as stored: %s\n"
          "  written while running, 18 MB: slowest settings call %.3f s "
          "(%.3f), another client's slowest %.3f s (%.3f)\n"
          "  written while running, 56 MB: slowest settings call %.3f s "
          "(%.3f), another client's slowest %.3f s (%.3f); model settings "
          "as stored: %s\n"
          "  20,000 small settings past the bound: model settings as "
          "stored: %s\n",
          b.name, b.path.c_str(), worst(b.fresh), worst(b.large),
          bench::median(b.large), worst(b.extra), bench::median(b.extra),
          worst(b.peak_extra), bench::median(b.peak_extra),
          b.model_start ? "yes" : "no", worst(b.worst_18),
          bench::median(b.worst_18), worst(b.other_18),
          bench::median(b.other_18), worst(b.worst_56),
          bench::median(b.worst_56), worst(b.other_56),
          bench::median(b.other_56), b.model_running ? "yes" : "no",
          b.model_many ? "yes" : "no");
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
