// Starts `quorrin` under xvfb-run (a display of its own) with a temporary
// HOME, the driver socket inside it and no session bus, in a process group
// of its own so that the X server goes with it. The group is ended when the
// object goes away.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/driver_client.hpp"
#include "support/posix_calls.hpp"
#include "support/scratch_dir.hpp"

extern char **environ;

namespace gtk_testing {

// The path of xvfb-run; empty when it is not installed.
inline std::string find_xvfb_run() {
  const char *path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::filesystem::path candidate =
        std::filesystem::path(dir) / "xvfb-run";
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return {};
}

// A home folder for one or more processes of the program, with the
// private runtime folder they expect.
class TempHome : public testing_support::ScratchDir {
public:
  TempHome() {
    std::filesystem::create_directory(path() / "run");
    ::chmod((path() / "run").c_str(), 0700);
  }
};

// The id of the program itself (this build's, or `program`) among the
// processes of `group` (xvfb-run, its X server and the program); -1 when it
// is not there.
inline pid_t program_in_group(pid_t group,
                              const std::string &program = QUORRIN_GTK_BIN) {
  std::error_code ec;
  const auto binary = std::filesystem::canonical(program, ec);
  for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid pgrp ...: the fields after the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp != group) {
      continue;
    }
    if (std::filesystem::read_symlink(entry.path() / "exe", ec) == binary) {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  return -1;
}

class GtkProcess {
public:
  // How long start-up may take before the start gives up (a safety net).
  static constexpr std::chrono::seconds kStartLimit{60};

  // `bin_first`, when set, is put in front of PATH (stand-ins of programs
  // such as xdg-open).
  GtkProcess(const std::string &xvfb_run, const std::string &binary,
             const TempHome &home, const std::string &name,
             std::vector<std::string> extra_args = {},
             const std::string &bin_first = {})
      : home_(home.path()), socket_(home_ / (name + ".sock")),
        output_(home_ / (name + ".out")) {
    std::map<std::string, std::optional<std::string>> changes = {
        {"HOME", home_.string()},
        {"QUORRIN_DRIVER", socket_.string()},
        {"XDG_RUNTIME_DIR", (home_ / "run").string()},
        {"XDG_DATA_HOME", std::nullopt},
        {"XDG_CONFIG_HOME", std::nullopt},
        // No session bus: no tray host, no notification service.
        {"DBUS_SESSION_BUS_ADDRESS",
         "unix:path=" + (home_ / "no-bus").string()},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
    };
    if (!bin_first.empty()) {
      const char *path = std::getenv("PATH");
      changes["PATH"] = bin_first + ":" + (path ? path : "/usr/bin:/bin");
    }
    for (char **e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!changes.count(entry.substr(0, entry.find('=')))) {
        env_.push_back(entry);
      }
    }
    for (const auto &[k, v] : changes) {
      if (v) {
        env_.push_back(k + "=" + *v);
      }
    }
    args_ = {xvfb_run, "-a", "-s", "-screen 0 1280x800x24", binary};
    args_.insert(args_.end(), extra_args.begin(), extra_args.end());
    spawn();
  }

  ~GtkProcess() { stop(); }
  GtkProcess(const GtkProcess &) = delete;
  GtkProcess &operator=(const GtkProcess &) = delete;

  // Waits for the driver socket and connects a client to it.
  // xvfb-run -a picks a display number by looking for a free one; two
  // started at the same moment may pick the same, and then one X server
  // fails or the program meets the other's server, whose cookie it lacks.
  // Such a start is made again.
  std::unique_ptr<testing_support::DriverClient> connect() {
    const auto limit = std::chrono::steady_clock::now() + kStartLimit;
    int respawns = 0;
    while (std::chrono::steady_clock::now() < limit) {
      if (!running()) {
        if (respawns < 3 && display_was_taken()) {
          ++respawns;
          stop();
          spawn();
          continue;
        }
        throw std::runtime_error("quorrin ended during start-up:\n" + output());
      }
      if (std::filesystem::exists(socket_)) {
        if (auto client =
                testing_support::DriverClient::connect(socket_.string())) {
          return client;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the driver socket did not appear:\n" + output());
  }

  bool running() {
    if (pid_ <= 0) {
      return false;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exit_status_ = status;
      return false;
    }
    return true;
  }

  // Waits until xvfb-run (and so the program) has ended; its wait status.
  // A display that could not be had is had again (see connect()).
  int wait_exit() {
    for (int respawns = 0;; ++respawns) {
      if (pid_ > 0) {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        exit_status_ = status;
      }
      if (respawns < 3 && display_was_taken()) {
        spawn();
        continue;
      }
      return exit_status_;
    }
  }

  // Ends the process group (xvfb-run, its X server and the program). The
  // X server is given time to clean up after itself (a killed one leaves
  // its display's lock file behind).
  void stop() {
    if (group_ <= 1) {
      return;
    }
    ::kill(-group_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      (void)running(); // reaps xvfb-run once it has ended
      if (pid_ <= 0 && ::kill(-group_, 0) != 0) {
        break; // nobody left in the group
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-group_, SIGKILL);
    group_ = -1;
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  pid_t group() const { return group_; }
  const std::filesystem::path &socket_path() const { return socket_; }

  std::string output() const {
    std::ifstream in(output_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Whether the X server of the program's display could not be had, or
  // reached: another xvfb-run took its number (see connect()).
  bool display_was_taken() const {
    const std::string out = output();
    return out.find("Xvfb failed to start") != std::string::npos ||
           out.find("cannot open the display") != std::string::npos;
  }

private:
  void spawn() {
    std::vector<char *> envp = testing_support::c_array(env_);
    std::vector<char *> argv = testing_support::c_array(args_);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = posix_spawn(&pid_, args_[0].c_str(), &actions, &attr,
                               argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + args_[0]);
    }
    group_ = pid_;
  }

  std::vector<std::string> env_;
  std::vector<std::string> args_;
  std::filesystem::path home_;
  std::filesystem::path socket_;
  std::filesystem::path output_;
  pid_t pid_ = -1;
  pid_t group_ = -1; // the process group, named by xvfb-run's id
  int exit_status_ = -1;
};

} // namespace gtk_testing
