// Commands on the application log folder: its path, opening it and packing
// it into a ZIP archive.
#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

namespace shell {
class App;
}

namespace compat_stubs {

// Command (sync): {"path": the log folder, "success": true}; the folder
// need not exist.
util::Result<util::Json> log_get_path(shell::App &app);

// Command (sync): opens the log folder with the default application.
util::Result<util::Json> log_open_folder(shell::App &app);

// Command (sync): packs the log folder's contents, recursively and under
// paths relative to it, into "vantorel-logs-{now_ms}.zip" in the temporary
// folder with the zip program, and answers {"canceled": false,
// "missingEntries": [], "path": the archive, "success": true}. Failures:
// "Log directory does not exist", "zip command failed with status {}", or
// the operating system's description when zip cannot be started.
util::Result<util::Json> log_export_zip(shell::App &app);

} // namespace compat_stubs
