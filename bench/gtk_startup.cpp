// Start-up and memory of the desktop executable beside a bare WebKitGTK
// window (tests/bench/bare_webkit.cpp) that loads the same page, in the same
// run and on the same display:
//   - from process start to the first page loaded (manual time);
//   - the resident memory once idle: the program with its WebKit processes
//     (RSS summed, and PSS summed, which counts shared pages once).
// The programs take turns, after a warm-up pair that is not counted.
// Without a display the benchmark starts itself again under xvfb-run. After
// the runs it prints the medians and the ratio of the medians quorrin / bare.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/driver_client.hpp"
#include "support/posix_calls.hpp"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::DriverClient;

// How long a started program is left alone before its memory is read.
constexpr std::chrono::seconds kIdleWait{3};
// A safety net against a program that never loads.
constexpr std::chrono::seconds kLoadLimit{60};

struct Samples {
  std::vector<double> start_ms;
  std::vector<double> rss_mib;
  std::vector<double> pss_mib;
};
std::map<std::string, Samples> samples;
// quorrin / bare start-up time of each counted pair.
std::vector<double> pair_ratios;

double median(std::vector<double> v) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A kB field ("VmRSS:", "Pss:") of a /proc file; 0 when missing.
double read_kb(const fs::path &file, const std::string &field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) {
      std::istringstream s(line.substr(field.size()));
      double kb = 0;
      s >> kb;
      return kb;
    }
  }
  return 0;
}

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// The process and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> all;
  for (const auto &entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) {
      all.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (pid_t p : all) {
      if (parent_of(p) == tree[i]) {
        tree.push_back(p);
      }
    }
  }
  return tree;
}

class Child {
public:
  Child(std::vector<std::string> args, const fs::path &home, bool pipe_stdout) {
    std::map<std::string, std::string> changes = {
        {"HOME", home.string()},
        {"XDG_RUNTIME_DIR", (home / "run").string()},
        {"QUORRIN_DRIVER", (home / "driver.sock").string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()},
    };
    for (char **e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (!changes.count(name) && name != "XDG_DATA_HOME" &&
          name != "XDG_CONFIG_HOME") {
        env_.push_back(entry);
      }
    }
    for (const auto &[k, v] : changes) {
      env_.push_back(k + "=" + v);
    }
    std::vector<char *> envp = testing_support::c_array(env_);
    std::vector<char *> argv = testing_support::c_array(args);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (pipe_stdout) {
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
      }
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                       O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null",
                                     O_WRONLY, 0);
    started_ = Clock::now();
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(),
                               envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_stdout) {
      ::close(fds[1]);
      out_ = fds[0];
    }
    if (rc != 0) {
      throw std::runtime_error(std::string("cannot start ") + argv[0]);
    }
  }

  ~Child() {
    // The program first, then whatever of its WebKit processes is left.
    const std::vector<pid_t> tree = process_tree(pid_);
    for (pid_t p : tree) {
      ::kill(p, SIGKILL);
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    if (out_ >= 0) {
      ::close(out_);
    }
  }

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }

  // Blocks until the child writes `word` on its standard output.
  bool wait_for_line(const std::string &word) {
    std::string seen;
    char c = 0;
    while (::read(out_, &c, 1) == 1) {
      if (c == '\n') {
        if (seen == word) {
          return true;
        }
        seen.clear();
      } else {
        seen.push_back(c);
      }
    }
    return false;
  }

private:
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  int out_ = -1;
  Clock::time_point started_;
};

fs::path fresh_home() {
  char tmpl[] = "/tmp/quorrin-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    throw std::runtime_error("mkdtemp failed");
  }
  fs::create_directory(fs::path(tmpl) / "run");
  fs::permissions(fs::path(tmpl) / "run", fs::perms::owner_all);
  return tmpl;
}

// Waits until quorrin's first window shows the loaded start page.
bool wait_for_quorrin_page(const fs::path &socket,
                           const Clock::time_point &t0) {
  std::unique_ptr<DriverClient> client;
  while (!client) {
    if (Clock::now() - t0 > kLoadLimit) {
      return false;
    }
    if (fs::exists(socket)) {
      client = DriverClient::connect(socket.string());
    }
    if (!client) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const auto windows = client->verb("windows");
  const std::string label = windows["ok"][0]["label"];
  const std::string probe = "document.readyState === 'complete' && "
                            "location.href.startsWith('quorrin://localhost')";
  while (Clock::now() - t0 < kLoadLimit) {
    auto reply = client->verb("eval", {{"label", label}, {"script", probe}});
    if (reply["ok"] == true) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void measure_memory(benchmark::State &state, pid_t root, Samples &out) {
  std::this_thread::sleep_for(kIdleWait);
  double rss = 0, pss = 0;
  for (pid_t p : process_tree(root)) {
    const fs::path proc = "/proc/" + std::to_string(p);
    rss += read_kb(proc / "status", "VmRSS:");
    pss += read_kb(proc / "smaps_rollup", "Pss:");
  }
  out.rss_mib.push_back(rss / 1024);
  out.pss_mib.push_back(pss / 1024);
  state.counters["rss_MiB"] = median(out.rss_mib);
  state.counters["pss_MiB"] = median(out.pss_mib);
}

// One start of a program, `loaded` telling when its page is shown; records
// its figures into `s` when given.
bool run_once(benchmark::State &state, Samples *s,
              std::vector<std::string> args, bool pipe_stdout,
              const std::function<bool(Child &, const fs::path &)> &loaded) {
  const fs::path home = fresh_home();
  bool shown = false;
  {
    Child child(std::move(args), home, pipe_stdout);
    shown = loaded(child, home);
    if (shown && s) {
      s->start_ms.push_back(std::chrono::duration<double, std::milli>(
                                Clock::now() - child.started())
                                .count());
      measure_memory(state, child.pid(), *s);
    }
  }
  fs::remove_all(home);
  return shown;
}

bool run_quorrin(benchmark::State &state, Samples *s) {
  return run_once(state, s, {QUORRIN_GTK_BIN}, false,
                  [](Child &child, const fs::path &home) {
                    return wait_for_quorrin_page(home / "driver.sock",
                                                 child.started());
                  });
}

// The bare WebKitGTK window on the same page.
bool run_bare(benchmark::State &state, Samples *s) {
  return run_once(state, s, {QUORRIN_BARE_WEBKIT_BIN, QUORRIN_ASSETS_DIR}, true,
                  [](Child &child, const fs::path &) {
                    return child.wait_for_line("loaded");
                  });
}

// The two programs take turns (quorrin, bare, quorrin, bare, ...) after a
// pair that warms the caches and is not counted, so that a change of load
// on the machine meets both alike. The iteration time is quorrin's.
void BM_StartToFirstPage_Pairs(benchmark::State &state) {
  Samples &q = samples["quorrin"];
  Samples &b = samples["bare"];
  if (!run_quorrin(state, nullptr) || !run_bare(state, nullptr)) {
    state.SkipWithError("a program did not load its page");
    return;
  }
  for (auto _ : state) {
    if (!run_quorrin(state, &q) || !run_bare(state, &b)) {
      state.SkipWithError("a program did not load its page");
      break;
    }
    state.SetIterationTime(q.start_ms.back() / 1000);
    pair_ratios.push_back(q.start_ms.back() / b.start_ms.back());
  }
}

BENCHMARK(BM_StartToFirstPage_Pairs)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void print_ratios() {
  const Samples &q = samples["quorrin"];
  const Samples &b = samples["bare"];
  if (q.start_ms.empty() || b.start_ms.empty()) {
    return;
  }
  auto line = [](const char *what, const std::vector<double> &a,
                 const std::vector<double> &c, const char *unit) {
    const double ma = median(a), mc = median(c);
    std::printf("%-28s quorrin %8.1f %s   bare %8.1f %s   ratio %.2f\n", what,
                ma, unit, mc, unit, mc > 0 ? ma / mc : 0.0);
  };
  std::printf("\nmedians of %zu interleaved pairs (after a warm-up pair), "
              "quorrin / bare WebKitGTK:\n",
              q.start_ms.size());
  line("start to first page loaded", q.start_ms, b.start_ms, "ms ");
  std::printf("%-28s median of the pairs' ratios %.2f\n", "",
              median(pair_ratios));
  line("resident memory (RSS sum)", q.rss_mib, b.rss_mib, "MiB");
  line("proportional memory (PSS)", q.pss_mib, b.pss_mib, "MiB");
}

} // namespace

int main(int argc, char **argv) {
  const char *display = std::getenv("DISPLAY");
  const char *wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) {
    // No display: the same benchmark on a display of its own.
    std::vector<std::string> args = {"xvfb-run", "-a", "-s",
                                     "-screen 0 1280x800x24", "/proc/self/exe"};
    args[4] = fs::read_symlink("/proc/self/exe").string();
    for (int i = 1; i < argc; ++i) {
      args.emplace_back(argv[i]);
    }
    std::vector<char *> xargv = testing_support::c_array(args);
    std::fprintf(stderr, "no display: running under xvfb-run\n");
    ::execvp("xvfb-run", xargv.data());
    std::fprintf(stderr, "xvfb-run is not installed: benchmark skipped\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}
