// Commands on the application's windows and its version.
//
// The window commands act on the target window: the window labelled "main"
// when there is one, else the first window in the shell's window order.
#pragma once

#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace shell {
class App;
}

namespace compat_stubs {

// The label of the target window; nothing when no window is open.
std::optional<std::string> target_window(shell::App &app);

// Command (async): opens one more application window at `url`; true when
// the window was built, false when the shell could not build it.
util::Result<util::Json> open_new_window_cmd(shell::App &app,
                                             const std::string &url);

// Command (sync): the application's version as a JSON string.
util::Result<util::Json> app_get_version();

// Commands (sync): {"success": true}, or {"error": ..., "success": false}
// with "No window available" or the shell's error text.
util::Result<util::Json> window_minimize(shell::App &app);
// Maximises the target window, or restores it when it is maximised.
util::Result<util::Json> window_toggle_maximize(shell::App &app);
// A close request, as from the window's close button: the window-event
// handler decides what happens.
util::Result<util::Json> window_close(shell::App &app);

// Command (sync): whether the target window is maximised; false without
// one.
util::Result<util::Json> window_is_maximized(shell::App &app);

// Command (sync): does nothing; {"success": true}.
util::Result<util::Json> window_show_system_menu(const util::Json &position);

} // namespace compat_stubs
