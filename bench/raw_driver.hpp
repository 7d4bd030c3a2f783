// Helpers of the driver benchmarks: a blocking client that takes reply
// lines as bytes (nothing parsed on the client's side, so the figures are
// the server's), many requests in flight, child programs timed from the
// outside, and the resident memory of a process.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/posix_calls.hpp"

extern char **environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class RawDriver {
public:
  explicit RawDriver(const std::filesystem::path &path) {
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while ((fd_ = testing_support::connect_unix(path.string())) < 0) {
      if (Clock::now() > limit) {
        throw std::runtime_error("cannot connect to " + path.string());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~RawDriver() { ::close(fd_); }
  RawDriver(const RawDriver &) = delete;
  RawDriver &operator=(const RawDriver &) = delete;

  // The process at the other end.
  pid_t peer_pid() const {
    ucred cred{};
    socklen_t n = sizeof cred;
    ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &n);
    return cred.pid;
  }

  void write(const std::string &text) {
    if (!testing_support::send_all(fd_, text)) {
      throw std::runtime_error("the connection is closed");
    }
  }

  // Ends the sending side: what was sent so far is all the server gets.
  void half_close() {
    if (::shutdown(fd_, SHUT_WR) != 0) {
      throw std::runtime_error("the connection is closed");
    }
  }

  // The next line, without its line feed.
  std::string read_line() {
    for (;;) {
      const auto end = buffer_.find('\n', scanned_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      fill();
    }
  }

  // Counts the lines that arrive in the next read (at least one).
  std::size_t read_lines() {
    std::size_t lines = 0;
    while (lines == 0) {
      fill();
      std::size_t start = 0;
      for (std::size_t end;
           (end = buffer_.find('\n', start)) != std::string::npos;
           start = end + 1) {
        ++lines;
      }
      buffer_.erase(0, start);
    }
    return lines;
  }

  // One request line, its reply line.
  std::string request(const std::string &line) {
    write(line + "\n");
    return read_line();
  }

  // `total` copies of `line` sent with `in_flight` of them outstanding at
  // any time; gives when all replies have arrived.
  void pipeline(const std::string &line, std::size_t total,
                std::size_t in_flight) {
    const std::string one = line + "\n";
    std::string batch;
    std::size_t sent = std::min(total, in_flight);
    for (std::size_t i = 0; i < sent; ++i) {
      batch += one;
    }
    write(batch);
    std::size_t received = 0;
    while (received < total) {
      const std::size_t got = read_lines();
      received += got;
      const std::size_t more = std::min(got, total - sent);
      if (more > 0) {
        batch.clear();
        for (std::size_t i = 0; i < more; ++i) {
          batch += one;
        }
        write(batch);
        sent += more;
      }
    }
  }

private:
  void fill() {
    char chunk[1 << 16];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      throw std::runtime_error("the connection closed");
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }

  int fd_ = -1;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

// Runs a program to its end with standard input from `input` (or nothing)
// and standard output into `output` (or /dev/null); gives the wall time.
inline double run_timed(const std::vector<std::string> &args,
                        const std::string &input = "/dev/null",
                        const std::string &output = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> words = args;
  std::vector<char *> argv = testing_support::c_array(words);
  const auto t0 = Clock::now();
  pid_t pid = -1;
  const int rc =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::runtime_error("cannot start " + args[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double took = seconds_since(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(args[0] + " failed");
  }
  return took;
}

inline std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// VmRSS of a process in MiB.
inline double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stod(line.substr(6)) / 1024;
    }
  }
  return 0;
}

} // namespace bench
