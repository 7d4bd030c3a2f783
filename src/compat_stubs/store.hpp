// The settings file "store.json" and the model API settings kept in it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace shell {
class App;
class PathResolver;
} // namespace shell

namespace compat_stubs {

inline constexpr const char *kStoreFileName = "store.json";

// The most bytes that the settings take as the file's compact JSON text:
// one value given to store_set, and the whole file a writer would leave.
// A change past it is refused in words and nothing is written. A file
// grown past it some other way is split at its next read (see
// set_aside_oversized_store).
inline constexpr std::size_t kStoreSizeLimit = 256 * 1024;

// The bytes of the value's compact JSON text as the file holds it, counted
// up to the first one past `cutoff` (the walk stops there).
std::size_t store_text_bytes(const util::Json &value, std::size_t cutoff);

// The model API settings: "/api/key", "/api/baseUrl" and
// "/model/defaultModel" inside the member "app_config".
struct ApiConfig {
  std::string apiKey;
  std::string baseUrl;
  std::string model;

  util::Json to_json() const;
};

// Reads the settings; a missing file gives three empty texts, an unparsable
// one is read as an empty object.
util::Result<ApiConfig> load_api_config(const shell::PathResolver &paths);

// Commands.
util::Result<util::Json> store_get(shell::App &app, const std::string &key);
util::Result<util::Json> store_set(shell::App &app, const std::string &key,
                                   const util::Json &value);
util::Result<util::Json> store_remove(shell::App &app, const std::string &key);
util::Result<util::Json> get_api_config(shell::App &app);
util::Result<util::Json> check_api_config(shell::App &app,
                                          const util::Json &options);
util::Result<util::Json> save_api_config(shell::App &app,
                                         const util::Json &config);

// The same operations on a resolver, for callers without an App.
util::Result<util::Json> store_get_at(const shell::PathResolver &paths,
                                      const std::string &key);
util::Result<util::Json> store_set_at(const shell::PathResolver &paths,
                                      const std::string &key,
                                      const util::Json &value);
util::Result<util::Json> store_remove_at(const shell::PathResolver &paths,
                                         const std::string &key);
util::Result<util::Json> check_api_config_at(const shell::PathResolver &paths);
util::Result<util::Json> save_api_config_at(const shell::PathResolver &paths,
                                            const util::Json &config);

// Writes `content` to a new temporary file ("<name>.tmp-XXXXXX") beside
// `path`, created exclusively, with the given mode, synced and closed, and
// returns its path; on failure nothing is left behind. The caller renames it
// into place (or unlinks it). `written`, when given, receives the status of
// the file written.
util::Result<std::filesystem::path>
write_temporary_beside(const std::filesystem::path &path,
                       std::string_view content, unsigned mode = 0600,
                       struct stat *written = nullptr);

// The same with the pieces, one after the other, as the file's content.
util::Result<std::filesystem::path>
write_temporary_beside(const std::filesystem::path &path,
                       const std::vector<std::string_view> &pieces,
                       unsigned mode = 0600, struct stat *written = nullptr);

// Writes a whole file through a temporary file ("<name>.tmp-XXXXXX") in the
// same folder and a rename; the file gets the given mode (by default 0600).
// `written`, when given, receives the status of the file written.
util::Status write_file_atomic(const std::filesystem::path &path,
                               std::string_view content, unsigned mode = 0600,
                               struct stat *written = nullptr);

// At start: a "store.json" past kStoreSizeLimit is read once, its settings
// that fit are kept (see split_settings: the model settings first) and the
// others are set aside whole, as they are written, in a new file beside
// it, which is answered (none when the file is within the bound). A file
// that does not hold a JSON object is set aside whole. Only what is kept
// is built as a value. Says in the log what was set aside and where. A
// file found past the bound by any later read is treated the same way.
util::Result<std::optional<std::filesystem::path>>
set_aside_oversized_store(const shell::PathResolver &paths);

// Removes the temporary files that an interrupted rewrite of "store.json"
// left in the data folder; gives how many were removed.
std::size_t sweep_store_temporaries(const shell::PathResolver &paths);

} // namespace compat_stubs
