// The replies of the utility commands (windows, open, logs, dialogs).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace compat_stubs {

// {"success": true}
util::Json success_reply();
// {"error": error, "success": false}
util::Json failure_reply(std::string_view error);
// A path as reply text: its bytes read as UTF-8, invalid sequences
// replaced by U+FFFD.
std::string path_reply_text(const std::filesystem::path &path);

} // namespace compat_stubs
