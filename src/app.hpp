// The application: the run function and the setup hook.
#pragma once

#include <string_view>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace quorrin {

// The start URL of the web UI: the asset scheme's origin at "localhost".
inline constexpr std::string_view START_URL = shell::kAppOrigin;

// The log file in the application log folder.
inline constexpr const char *kLogFileName = "quorrin.log";

// Configures the shell (callbacks, identifier) and runs its event loop;
// the process ends when the loop ends.
[[noreturn]] void run();

// The setup hook: runs once on the main thread before any window exists.
// Opens the database, puts the shared state under management and opens the
// first window; a failure of those stops the process.
util::Status setup_app(shell::App &app);

} // namespace quorrin
