// File and folder choosers, inline files saved on the UI's behalf and files
// read back as data URLs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace shell {
class App;
}

namespace compat_stubs {

// The folder inline files go to, inside their base folder.
inline constexpr const char *kInlineFolderName = ".vantorel-inline";
inline constexpr const char *kDefaultInlineName = "attachment.bin";

// The largest file read as a data URL, and the reply for anything that is
// not a regular file or a folder (a FIFO, a device, a socket).
inline constexpr uint64_t kDataUrlMaxBytes = 64ull << 20;
inline constexpr const char *kNotARegularFile = "Not a regular file";

// The file name an inline file is saved under: the name trimmed of white
// space; of a name that holds "/" only its last component is kept; an empty
// result, "." or ".." becomes kDefaultInlineName. So the file always lies
// directly inside the inline folder.
std::string inline_file_name(const std::optional<std::string> &filename);

// Commands (sync). The choosers answer {"canceled": true, "success": true}
// (with "paths": [] for several files) when the user cancels, else
// {"canceled": false, "path" or "paths": ..., "success": true}.
util::Result<util::Json> dialog_select_directory(shell::App &app);
util::Result<util::Json>
dialog_select_file(shell::App &app, const std::optional<std::string> &title,
                   const std::optional<std::string> &defaultPath);
util::Result<util::Json>
dialog_select_files(shell::App &app, const std::optional<std::string> &title,
                    const std::optional<std::string> &defaultPath);

// Command (sync): decodes the Base64 content and writes it to
// <base>/.vantorel-inline/<name>, replacing a file of that name. The base
// is the trimmed cwd when not blank, else the application data folder,
// else the temporary folder. A symbolic link at the inline folder's name
// is refused, not followed. Answers {"canceled": false, "path": ...,
// "success": true}, or a failure reply ("Missing contentBase64", the
// decoder's message or the operating system's description).
util::Result<util::Json> dialog_save_inline_file(
    shell::App &app, const std::optional<std::string> &filename,
    const std::string &contentBase64, const std::optional<std::string> &cwd);

// Command (sync): {"dataUrl": "data:<type>;base64,<content>", "success":
// true} for the regular file at filePath (used as sent, links followed), or
// a failure reply: the operating system's description, kNotARegularFile,
// or "File too large: more than 67108864 bytes" above kDataUrlMaxBytes.
util::Result<util::Json>
dialog_read_file_as_data_url(const std::string &filePath);

} // namespace compat_stubs
