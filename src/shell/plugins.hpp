// The plug-ins whose work lies in the shell's own facilities (the backends
// answer their commands): they are registered by name, with their settings.
#pragma once

#include <string>

#include "shell/shell.hpp"

namespace shell {

// A plug-in that only takes its place in the registry.
class NamedPlugin : public Plugin {
public:
  explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }

private:
  std::string name_;
};

// The "log" plug-in: every level passes; lines go to standard output and to
// one capped file (util::log) in the application log folder. The data folder
// is made private first.
class LogPlugin : public Plugin {
public:
  explicit LogPlugin(std::string file_name)
      : file_name_(std::move(file_name)) {}
  std::string name() const override { return "log"; }
  util::Status setup(App &app) override;

private:
  std::string file_name_;
};

} // namespace shell
