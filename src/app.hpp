// The application: the run function and the setup hook.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ombrel/db.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace quorrin {

// The start URL of the web UI: the asset scheme's origin at "localhost".
inline constexpr std::string_view START_URL = shell::kAppOrigin;

// The log file in the application log folder.
inline constexpr const char *kLogFileName = "quorrin.log";
// The window-state file in the configuration folder, and what it keeps.
inline constexpr const char *kWindowStateFile = ".window-state.json";
inline constexpr uint32_t kWindowStateFlags = 63;
// The argument a start at login carries.
inline constexpr const char *kAutoLaunchedArgument = "--auto-launched";

// Registers the shell's plug-ins and the program's callbacks, builds the
// application context on a thread of its own and runs the shell's event
// loop; the process ends when the loop ends.
[[noreturn]] void run();

// The services the setup hook starts, replaceable in tests.
struct StartupServices {
  std::function<util::Result<std::shared_ptr<ombrel::DbPool>>(shell::App &)>
      init_db;
  std::function<util::Result<uint16_t>(shell::App &, std::string secret)>
      start_bridge;
};
StartupServices default_startup_services();

// The setup hook: runs once on the main thread before any window exists.
// Opens the database, starts the due-task announcer, puts the shared state
// under management, starts the bridge, opens the first window at START_URL,
// listens for deep links and builds the tray. A failure of the database,
// the bridge or the first window stops the process; a tray that cannot be
// built is returned as the error.
util::Status setup_app(shell::App &app);
util::Status setup_app_with(shell::App &app, const StartupServices &services);

} // namespace quorrin
