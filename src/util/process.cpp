/*
 * Starts a program with posix_spawnp and waits for it. prepare fills a SpawnSetup with the child's
 * file actions and signal settings. run_process builds the argument array, spawns and waits,
 * turning any error number into an error result. ExitStatus decodes the raw status with the wait
 * macros.
 */
#include "util/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/os_error.hpp"

extern char **environ;

namespace util {

namespace {

// Owns the spawn attributes and file actions for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool actions_ready = false;
  bool attr_ready = false;

  ~SpawnSetup() {
    if (actions_ready) {
      posix_spawn_file_actions_destroy(&actions);
    }
    if (attr_ready) {
      posix_spawnattr_destroy(&attr);
    }
  }
};

// Returns 0 or the error number of the failing call; the child runs the file actions in the order
// added: folder change, output redirection, then closing the rest.
int prepare(SpawnSetup &setup, const ProcessOptions &options) {
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) {
    return rc;
  }
  setup.actions_ready = true;
  if (options.working_dir) {
    if (int rc = posix_spawn_file_actions_addchdir_np(
            &setup.actions, options.working_dir->c_str());
        rc != 0) {
      return rc;
    }
  }
  if (options.discard_stdout) {
    if (int rc = posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO,
                                                  "/dev/null", O_WRONLY, 0);
        rc != 0) {
      return rc;
    }
  }
  // Added after the /dev/null open, so this descriptor wins when both are set; it is copied onto 1
  // before the close below, so a source of 3 or above goes only after its copy exists.
  if (options.stdout_fd) {
    if (int rc = posix_spawn_file_actions_adddup2(
            &setup.actions, *options.stdout_fd, STDOUT_FILENO);
        rc != 0) {
      return rc;
    }
  }
  // Only standard input, output and error reach the child.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
      rc != 0) {
    return rc;
  }
  if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) {
    return rc;
  }
  setup.attr_ready = true;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  // With SETSIGDEF every signal in the full set gets its default action back, including signals
  // this process ignores.
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  return posix_spawnattr_setflags(
      &setup.attr,
      static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

} // namespace

bool ExitStatus::success() const {
  return WIFEXITED(raw_) && WEXITSTATUS(raw_) == 0;
}

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) {
    return WEXITSTATUS(raw_);
  }
  return std::nullopt;
}

std::string ExitStatus::text() const {
  if (WIFEXITED(raw_)) {
    return fmt::format("exit status: {}", WEXITSTATUS(raw_));
  }
  if (WIFSIGNALED(raw_)) {
    const int sig = WTERMSIG(raw_);
    std::string text = fmt::format("signal: {}", sig);
    // Null for a number the C library has no name for; 9, for example, gives " (SIGKILL)".
    if (const char *name = sigabbrev_np(sig)) {
      text += fmt::format(" (SIG{})", name);
    }
    if (WCOREDUMP(raw_)) {
      text += " (core dumped)";
    }
    return text;
  }
  if (WIFSTOPPED(raw_)) {
    const int sig = WSTOPSIG(raw_);
    std::string text =
        fmt::format("stopped (not terminated) by signal: {}", sig);
    if (const char *name = sigabbrev_np(sig)) {
      text += fmt::format(" (SIG{})", name);
    }
    return text;
  }
  return fmt::format("unrecognised wait status: {} {:#x}", raw_, raw_);
}

Result<ExitStatus> run_process(const std::string &program,
                               const std::vector<std::string> &args,
                               const ProcessOptions &options) {
  SpawnSetup setup;
  if (int rc = prepare(setup, options); rc != 0) {
    return err(os_error_text(rc));
  }
  // argv points into these strings, so they stay unchanged until posix_spawnp returns; the array
  // ends with the null the call needs.
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  argv.reserve(words.size() + 1);
  for (auto &word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (int rc = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr,
                            argv.data(), environ);
      rc != 0) {
    return err(os_error_text(rc));
  }
  int status = 0;
  // A wait cut short by a signal handler is retried; any other failure returns the error number's
  // text.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return err(os_error_text(errno));
    }
  }
  return ExitStatus(status);
}

} // namespace util
