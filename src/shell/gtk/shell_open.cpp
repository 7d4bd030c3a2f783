/*
 * Decides which URLs may be handed to the desktop and launches them. open_url checks
 * is_openable_url, then tries xdg-open and then `gio open` from PATH. It spawns each without a
 * shell until one starts.
 */
#include "shell/gtk/shell_open.hpp"

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

#include "shell/gtk/gobject_ptr.hpp"

namespace shell::gtk {

bool is_openable_url(std::string_view url) {
  constexpr std::array<std::string_view, 4> kSchemes = {"http://", "https://",
                                                        "mailto:", "tel:"};
  bool known = false;
  for (std::string_view scheme : kSchemes) {
    if (url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme) {
      known = true;
      break;
    }
  }
  if (!known) {
    return false;
  }
  for (unsigned char c : url) {
    // Rejects space, control bytes and DEL; bytes above 0x7f pass.
    if (c <= 0x20 || c == 0x7f) {
      return false;
    }
  }
  return true;
}

util::Status open_url(std::string_view url) {
  if (!is_openable_url(url)) {
    return util::err(fmt::format("Not allowed to open url {}", url));
  }
  const std::string target(url);
  std::vector<std::vector<std::string>> launchers;
  if (GCharPtr xdg_open{g_find_program_in_path("xdg-open")}) {
    launchers.push_back({xdg_open.get(), target});
  }
  if (GCharPtr gio{g_find_program_in_path("gio")}) {
    launchers.push_back({gio.get(), "open", target});
  }
  if (launchers.empty()) {
    return util::err("neither xdg-open nor gio is installed");
  }
  std::string last_error;
  for (auto &argv_text : launchers) {
    std::vector<gchar *> argv;
    for (auto &a : argv_text) {
      // argv points into argv_text's strings, which outlive the spawn call.
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    GErrorOut error;
    // The child is not ours to wait for: GLib reaps it.
    if (g_spawn_async(nullptr, argv.data(), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL |
                                               G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, nullptr, error.out())) {
      return {};
    }
    // Only the last launcher's error is reported when all fail to start; a launcher that starts
    // but then fails to open counts as success.
    last_error = error.message();
  }
  return util::err(fmt::format("cannot open {}: {}", url, last_error));
}

} // namespace shell::gtk
