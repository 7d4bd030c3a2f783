// The co-worker's working folder and the bootstrap files inside it.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace shell {
class App;
class PathResolver;
} // namespace shell
namespace ombrel {
class DbPool;
}

namespace compat_stubs {

// The kv key of the co-worker configuration document.
inline constexpr const char *kCoworkConfigKey = "cowork.config";
// The default working folder, directly inside the application data folder.
inline constexpr const char *kDefaultWorkingFolderName = "cowork-workspace";

// The only names a bootstrap file may have, in this order.
inline constexpr std::array<std::string_view, 8> BOOTSTRAP_FILE_NAMES = {
    "USER.md",  "IDENTITY.md",  "SOUL.md",  "SYSTEM.md",
    "USER.txt", "IDENTITY.txt", "SOUL.txt", "SYSTEM.txt"};

// <application data folder>/cowork-workspace (not created here).
util::Result<std::filesystem::path>
default_working_directory(const shell::PathResolver &paths);

// Creates the folder with its parents when nothing at all exists at the
// path; an existing path is left as it is, even when it is a file.
util::Status ensure_folder(const std::filesystem::path &folder);

// The configured working folder (the trimmed "workingDirectory" of the
// stored document when it is a non-blank string), else the default one;
// created when missing.
util::Result<std::filesystem::path>
cowork_working_directory(ombrel::DbPool &pool,
                         const shell::PathResolver &paths);

// The accepted name (trimmed) when it is one of BOOTSTRAP_FILE_NAMES
// exactly; nothing for every other name.
std::optional<std::string> validate_bootstrap_filename(std::string_view name);

// Command: {"success": true, "content": text}; a file that cannot be read
// (or is not UTF-8), and anything at the name but a regular file (a
// symbolic link, a FIFO), reads as "". A refused name answers "Invalid
// filename" and touches no folder.
util::Result<util::Json>
cowork_read_bootstrap_file(shell::App &app, const std::string &filename,
                           std::shared_ptr<ombrel::DbPool> state);

// Command: writes the whole file through a temporary file beside it and a
// rename, so it is never left half-written; {"success": true} or
// {"success": false, "error": text}.
util::Result<util::Json>
cowork_write_bootstrap_file(shell::App &app, const std::string &filename,
                            const std::string &content,
                            std::shared_ptr<ombrel::DbPool> state);

} // namespace compat_stubs
