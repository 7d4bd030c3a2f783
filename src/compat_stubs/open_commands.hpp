// Opening a file or folder with its default application and showing an
// item in the file manager, and the commands that do it for the web UI.
#pragma once

#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace compat_stubs {

// Opens `path` with its default application (xdg-open, or `gio open` when
// xdg-open cannot be started) or, with `reveal`, shows it selected in the
// file manager (the file manager's ShowItems call over the session bus,
// through gdbus; when that fails, the item's folder is opened instead).
// Waits until the opener ends. Errors, before anything is started: a path
// holding a NUL byte ("Invalid argument (os error 22)"), and with `reveal`
// an item that does not exist (the operating system's description);
// afterwards "open failed with status {}" with the exit-status text when
// the opener ends without success, or the operating system's description
// when no opener can be started.
util::Status run_open_command(const std::string &path, bool reveal);

// The file URI of an absolute path: every byte but the unreserved ones and
// "/" percent-encoded.
std::string file_uri(const std::string &absolute_path);

// Commands (sync). The value, when it is a string, is trimmed; a blank or
// non-string value answers {"error": "Missing filePath", "success": false}.
util::Result<util::Json> shell_open_path(const util::Json &filePath);
util::Result<util::Json> shell_show_item_in_folder(const util::Json &filePath);

} // namespace compat_stubs
