// The process runner: PATH search, argument array, working folder, what the
// child inherits, and the exit-status texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "support/program_stand_ins.hpp"
#include "util/process.hpp"

namespace {

using testing_support::ProgramStandIns;
using testing_support::ScratchDir;
using util::ExitStatus;

TEST(ExitStatusText, NormalExitsAndSignals) {
  struct Case {
    int wait_status;
    bool success;
    const char *text;
  };
  const Case cases[] = {
      {0, true, "exit status: 0"},
      {1 << 8, false, "exit status: 1"},
      {255 << 8, false, "exit status: 255"},
      {SIGHUP, false, "signal: 1 (SIGHUP)"},
      {SIGKILL, false, "signal: 9 (SIGKILL)"},
      {SIGSEGV | 0x80, false, "signal: 11 (SIGSEGV) (core dumped)"},
      {SIGRTMIN + 1, false, "signal: 35"},
  };
  for (const auto &c : cases) {
    ExitStatus status(c.wait_status);
    EXPECT_EQ(status.success(), c.success) << c.text;
    EXPECT_EQ(status.text(), c.text);
  }
}

// programs.add registers a program named probe that exits with code 3 and records the arguments
// and working folder of each call; the bare name given to run_process has to be found through
// PATH.
TEST(RunProcess, FindsTheProgramThroughPathAndPassesArgumentsVerbatim) {
  ProgramStandIns programs;
  programs.add("probe", 3);
  ScratchDir work;
  // Spaces, quotes, a command substitution, a glob, an empty string and a leading dash must each
  // arrive unchanged as one argument, which only holds if no shell parses them.
  const std::vector<std::string> args = {"a b", "'q'", "$(touch x)",
                                         "*",   "",    "-R"};
  util::ProcessOptions in_work;
  in_work.working_dir = work.path();
  auto status = util::run_process("probe", args, in_work);
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->code(), 3);
  EXPECT_EQ(status->text(), "exit status: 3");
  auto calls = programs.calls("probe");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, args);
  EXPECT_EQ(calls[0].cwd, work.path().string());
  // Had a shell expanded $(touch x), a file named x would now exist in the working folder.
  EXPECT_FALSE(std::filesystem::exists(work.path() / "x"));
}

TEST(RunProcess, ReportsASignalThatEndedTheProgram) {
  ProgramStandIns programs;
  // The program ends itself with SIGTERM, so the status text names the signal instead of an exit
  // code.
  programs.add("victim", 0, "kill -TERM $$");
  auto status = util::run_process("victim", {});
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->text(), "signal: 15 (SIGTERM)");
}

TEST(RunProcess, TheChildGetsNoOtherOpenFile) {
  ProgramStandIns programs;
  ScratchDir dir;
  const auto listing = dir.path() / "fds";
  // A descriptor without close-on-exec, as a library might leave one; at a
  // number the shell of the stand-in never uses itself.
  const int fd = ::dup2(STDIN_FILENO, 200);
  // dup2 leaves the new descriptor without close-on-exec, so 200 would reach the child by plain
  // inheritance.
  ASSERT_EQ(fd, 200);
  // The child writes one line for each descriptor it holds open into the listing file, which the
  // test reads back once the child has exited.
  programs.add("fds", 0,
               "for f in /proc/self/fd/*; do echo \"${f##*/}\"; done > '" +
                   listing.string() + "'");
  auto status = util::run_process("fds", {});
  ::close(fd);
  ASSERT_TRUE(status && status->success());
  std::ifstream in(listing);
  std::vector<std::string> seen;
  for (std::string line; std::getline(in, line);) {
    seen.push_back(line);
  }
  ASSERT_FALSE(seen.empty());
  // The child must not see 200 even though it lacked close-on-exec.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "200"), 0);
}

TEST(RunProcess, StartFailuresAreTheSystemsDescription) {
  ProgramStandIns programs(/*only=*/true);
  programs.add("present");
  ScratchDir dir;
  const auto not_executable = programs.dir() / "plain";
  // The file is written by an ofstream and gets no execute permission, so starting it fails with
  // EACCES.
  std::ofstream(not_executable) << "#!/bin/sh\n";
  util::ProcessOptions in_missing;
  in_missing.working_dir = dir.path() / "missing";
  struct Case {
    const char *program;
    util::ProcessOptions options;
    const char *error;
  };
  // Each error text is the system's description followed by its errno in the form "(os error N)";
  // a working folder that does not exist gives the same ENOENT text as a missing program.
  const Case cases[] = {
      {"no-such-program", {}, "No such file or directory (os error 2)"},
      {"plain", {}, "Permission denied (os error 13)"},
      {"present", in_missing, "No such file or directory (os error 2)"},
  };
  for (const auto &c : cases) {
    auto status = util::run_process(c.program, {}, c.options);
    ASSERT_FALSE(status) << c.program;
    EXPECT_EQ(status.error(), c.error) << c.program;
  }
  // The missing working folder stops the start before present runs, so it records no call.
  EXPECT_TRUE(programs.calls("present").empty());
}

} // namespace
