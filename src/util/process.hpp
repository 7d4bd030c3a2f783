// The one way this program runs another program: found through PATH,
// started with an argument array (never through a shell), waited for.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace util {

// How a program ended, from its wait status.
class ExitStatus {
public:
  explicit ExitStatus(int wait_status) : raw_(wait_status) {}

  // A normal exit with code 0.
  bool success() const;
  // The exit code of a normal exit; nothing when a signal ended it.
  std::optional<int> code() const;
  // "exit status: N" for a normal exit; "signal: N (SIGNAME)" for a
  // program ended by a signal (the name left out when the signal has
  // none), with " (core dumped)" when a core image was written.
  std::string text() const;

  int raw() const { return raw_; }

private:
  int raw_;
};

struct ProcessOptions {
  // Where the program runs; nothing: our own working folder.
  std::optional<std::filesystem::path> working_dir;
  // Sends the program's standard output to /dev/null instead of ours.
  bool discard_stdout = false;
  // Sends the program's standard output to this open descriptor instead
  // of ours (it stays open here).
  std::optional<int> stdout_fd;
};

// Runs `program` (searched for in the PATH of the environment unless it
// holds a "/") with `args` after its name and waits until it ends. It
// inherits the environment and standard input, output and error, and no
// other open file; its signal mask is empty and every signal has its
// default action. The error is the operating system's description when the
// program cannot be started (not found, not executable, working folder
// missing) or waited for.
Result<ExitStatus> run_process(const std::string &program,
                               const std::vector<std::string> &args,
                               const ProcessOptions &options = {});

} // namespace util
