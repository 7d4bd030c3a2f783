// Starts quorrin-headless as a child process with a temporary HOME (the XDG
// variables unset) and the driver socket inside it, and connects to it.
// The child is killed when the object goes away.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

extern char **environ;

namespace testing_support {

// The peak resident memory of a running process, in bytes; 0 when it
// cannot be read.
inline std::size_t peak_resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stoull(line.substr(6)) * 1024;
    }
  }
  return 0;
}

// The resident memory of a running process, in bytes; 0 when it cannot be
// read.
inline std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stoull(line.substr(6)) * 1024;
    }
  }
  return 0;
}

class HeadlessProcess {
public:
  // How long start-up may take before the start gives up (a safety net).
  static constexpr std::chrono::seconds kStartLimit{30};

  // `args` follow the program's name on its command line; `prepare` runs
  // with the new home folder in place before the program starts (to put
  // files where it will find them).
  explicit HeadlessProcess(
      const std::string &binary,
      std::map<std::string, std::optional<std::string>> extra_env = {},
      std::vector<std::string> args = {},
      const std::function<void(const HeadlessProcess &)> &prepare = {}) {
    char tmpl[] = "/tmp/quorrin-bb-XXXXXX";
    if (!mkdtemp(tmpl)) {
      throw std::runtime_error("mkdtemp failed");
    }
    home_ = tmpl;
    socket_ = home_ / "driver.sock";
    // A temporary folder of its own: what other runs left in the shared
    // one (work folders the start-up tidy removes) never reaches its log.
    std::filesystem::create_directories(home_ / "tmp");
    if (prepare) {
      prepare(*this);
    }

    std::map<std::string, std::optional<std::string>> changes = {
        {"HOME", home_.string()},          {"QUORRIN_DRIVER", socket_.string()},
        {"XDG_DATA_HOME", std::nullopt},   {"XDG_CONFIG_HOME", std::nullopt},
        {"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", (home_ / "tmp").string()},
    };
    for (auto &[k, v] : extra_env) {
      changes[k] = v;
    }
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (!changes.count(name)) {
        env.push_back(entry);
      }
    }
    for (auto &[k, v] : changes) {
      if (v) {
        env.push_back(k + "=" + *v);
      }
    }
    std::vector<char *> envp = c_array(env);

    const std::string out = (home_ / "output.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> words{binary};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv = c_array(words);
    const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr,
                               argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + binary);
    }
  }

  ~HeadlessProcess() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  HeadlessProcess(const HeadlessProcess &) = delete;
  HeadlessProcess &operator=(const HeadlessProcess &) = delete;

  // Waits for the socket and connects a client to it.
  std::unique_ptr<DriverClient> connect() {
    const auto limit = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < limit) {
      if (!running()) {
        throw std::runtime_error("quorrin-headless ended during start-up:\n" +
                                 output());
      }
      if (std::filesystem::exists(socket_)) {
        if (auto client = DriverClient::connect(socket_.string())) {
          return client;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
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

  // Waits until the child ends by itself and gives its wait status (a
  // safety net kills it after kStartLimit).
  int wait_exit() {
    if (pid_ <= 0) {
      return exit_status_;
    }
    const auto limit = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < limit) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_status_ = status;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("quorrin-headless did not end:\n" + output());
  }

  // Kills the child (by its id) and reaps it.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  // The child's process id (-1 once it has ended and been reaped).
  pid_t pid() const { return pid_; }
  const std::filesystem::path &home() const { return home_; }
  const std::filesystem::path &socket_path() const { return socket_; }
  std::filesystem::path data_dir() const {
    return home_ / ".local" / "share" / "io.quorrin.desktop";
  }

  // What the child wrote to standard output and standard error.
  std::string output() const {
    std::ifstream in(home_ / "output.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

private:
  std::filesystem::path home_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
  int exit_status_ = 0;
};

} // namespace testing_support
