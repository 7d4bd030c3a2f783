/*
 * Manages a desktop-entry file that makes the application start at login: enable writes it,
 * disable removes it and is_enabled checks for it. The file lives in an "autostart" folder inside
 * the parent of the application's config directory and is named after the application's
 * identifier. Its Exec line is built from the running executable followed by the plugin's stored
 * arguments, quoted and escaped by desktop_exec_line.
 */
#include "shell/autostart.hpp"

#include <fstream>

#include <fmt/format.h>

#include "shell/process_info.hpp"

namespace shell {

namespace fs = std::filesystem;

std::string desktop_exec_line(const std::vector<std::string> &argv) {
  // An argument that is empty or contains any of these characters is wrapped in double quotes.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string line;
  for (const auto &arg : argv) {
    if (!line.empty()) {
      line.push_back(' ');
    }
    std::string word;
    const bool quote =
        arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
    for (char c : arg) {
      // Inside quotes these four characters get a backslash, and '%' is doubled in every argument.
      // For example, a$b becomes "a\$b", which the string pass below writes as "a\\$b".
      if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
        word.push_back('\\');
      }
      if (c == '%') {
        word.push_back('%');
      }
      word.push_back(c);
    }
    if (quote) {
      word = "\"" + word + "\"";
    }
    // The value is a string of the entry file, where "\" is escaped once
    // more.
    for (char c : word) {
      if (c == '\\') {
        line.push_back('\\');
      }
      line.push_back(c);
    }
  }
  return line;
}

AutostartPlugin::AutostartPlugin(std::string app_name,
                                 std::vector<std::string> args)
    : app_name_(std::move(app_name)), args_(std::move(args)) {}

util::Result<fs::path> AutostartPlugin::entry_path(const App &app) const {
  auto config = app.paths().app_config_dir();
  if (!config) {
    return std::move(config).take_error();
  }
  return config->parent_path() / "autostart" /
         (app.paths().identifier() + ".desktop");
}

std::string AutostartPlugin::entry_text(const fs::path &executable) const {
  std::vector<std::string> argv{executable.string()};
  argv.insert(argv.end(), args_.begin(), args_.end());
  return fmt::format("[Desktop Entry]\n"
                     "Type=Application\n"
                     "Version=1.0\n"
                     "Name={}\n"
                     "Exec={}\n"
                     "Terminal=false\n"
                     "StartupNotify=false\n",
                     app_name_, desktop_exec_line(argv));
}

util::Status AutostartPlugin::enable(const App &app) const {
  auto path = entry_path(app);
  if (!path) {
    return std::move(path).take_error();
  }
  auto executable = executable_path();
  if (!executable) {
    return std::move(executable).take_error();
  }
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) {
    return util::err(ec.message());
  }
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out << entry_text(*executable);
  out.close();
  // Checked after close, so a failure to flush the buffered text is reported too.
  if (!out) {
    return util::err(fmt::format("cannot write {}", path->string()));
  }
  return {};
}

util::Status AutostartPlugin::disable(const App &app) const {
  auto path = entry_path(app);
  if (!path) {
    return std::move(path).take_error();
  }
  std::error_code ec;
  // fs::remove reports no error when the file is already absent, so disabling twice succeeds.
  fs::remove(*path, ec);
  if (ec) {
    return util::err(ec.message());
  }
  return {};
}

util::Result<bool> AutostartPlugin::is_enabled(const App &app) const {
  auto path = entry_path(app);
  if (!path) {
    return std::move(path).take_error();
  }
  std::error_code ec;
  // An error while checking is not reported: exists then returns false, so the result reads as
  // disabled.
  return fs::exists(*path, ec);
}

} // namespace shell
