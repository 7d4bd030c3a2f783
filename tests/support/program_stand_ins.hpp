// Stand-ins for outside programs: small shell scripts in a temporary folder
// that is put first in PATH. Each records every call (its working folder
// and arguments) and ends with the exit code it was given.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/scratch_dir.hpp"

namespace testing_support {

// Sets an environment variable while it lives, then restores it.
class EnvOverride {
public:
  EnvOverride(std::string name, const std::optional<std::string> &value)
      : name_(std::move(name)) {
    if (const char *old = std::getenv(name_.c_str())) {
      old_ = old;
    }
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~EnvOverride() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvOverride(const EnvOverride &) = delete;
  EnvOverride &operator=(const EnvOverride &) = delete;

private:
  std::string name_;
  std::optional<std::string> old_;
};

struct RecordedCall {
  std::string cwd;
  std::vector<std::string> args; // after the program's name
};

class ProgramStandIns {
public:
  // `only`: PATH holds the stand-ins' folder alone (no system program can
  // be found); otherwise the folder comes first in the PATH we had.
  explicit ProgramStandIns(bool only = false)
      : path_("PATH", only ? dir_.path().string()
                           : dir_.path().string() + ":" + current_path()) {}

  const std::filesystem::path &dir() const { return dir_.path(); }

  // A stand-in named `name` that records its calls and exits with `code`;
  // `extra` runs (as shell text) before it exits.
  void add(const std::string &name, int code = 0,
           const std::string &extra = "") {
    const auto script = dir_.path() / name;
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "{ printf 'cwd=%s\\n' \"$(pwd -P)\"\n"
        << "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
        << "  printf 'end\\n'; } >> '" << log(name).string() << "'\n"
        << extra << "\n"
        << "exit " << code << "\n";
    out.close();
    ::chmod(script.c_str(), 0755);
  }

  // The calls of one stand-in, in order.
  std::vector<RecordedCall> calls(const std::string &name) const {
    std::vector<RecordedCall> out;
    std::ifstream in(log(name));
    std::string line;
    RecordedCall call;
    while (std::getline(in, line)) {
      if (line.rfind("cwd=", 0) == 0) {
        call.cwd = line.substr(4);
      } else if (line.rfind("arg=", 0) == 0) {
        call.args.push_back(line.substr(4));
      } else if (line == "end") {
        out.push_back(std::move(call));
        call = RecordedCall();
      }
    }
    return out;
  }

private:
  static std::string current_path() {
    const char *p = std::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
  }
  std::filesystem::path log(const std::string &name) const {
    return dir_.path() / (name + ".calls");
  }

  ScratchDir dir_;
  EnvOverride path_;
};

} // namespace testing_support
