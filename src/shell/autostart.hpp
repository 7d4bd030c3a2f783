// The "autostart" plug-in: launch at login through an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<identifier>.desktop) whose command starts
// this executable with the plug-in's arguments.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace shell {

// The Exec value of a desktop entry that runs `argv` as it is: arguments
// with reserved characters are quoted, and "%" and "\" are escaped, as the
// desktop entry format wants.
std::string desktop_exec_line(const std::vector<std::string> &argv);

class AutostartPlugin : public Plugin {
public:
  AutostartPlugin(std::string app_name, std::vector<std::string> args);

  std::string name() const override { return "autostart"; }

  // The entry's path.
  util::Result<std::filesystem::path> entry_path(const App &app) const;
  // The entry for the executable at `executable`.
  std::string entry_text(const std::filesystem::path &executable) const;

  // Writes the entry for the running executable.
  util::Status enable(const App &app) const;
  // Removes the entry; none there is no error.
  util::Status disable(const App &app) const;
  util::Result<bool> is_enabled(const App &app) const;

private:
  std::string app_name_;
  std::vector<std::string> args_;
};

} // namespace shell
