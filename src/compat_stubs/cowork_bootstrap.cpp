#include "compat_stubs/cowork_bootstrap.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compat_stubs/store.hpp"
#include "ombrel/cowork_messages.hpp"
#include "ombrel/cowork_sessions.hpp"
#include "ombrel/db.hpp"
#include "shell/shell.hpp"
#include "util/text.hpp"

namespace compat_stubs {

namespace fs = std::filesystem;
using util::Json;

namespace {

constexpr const char *kInvalidFilename = "Invalid filename";
// The mode of a bootstrap file that did not exist before.
constexpr unsigned kNewFileMode = 0644;

// The configured folder of the stored document, trimmed; nothing when the
// text is not a JSON object with a non-blank "workingDirectory" string.
std::optional<std::string>
configured_folder(const std::optional<std::string> &stored) {
  if (!stored) {
    return std::nullopt;
  }
  auto doc = util::parse_json(*stored);
  if (!doc || !doc->is_object()) {
    return std::nullopt;
  }
  auto it = doc->find("workingDirectory");
  if (it == doc->end() || !it->is_string()) {
    return std::nullopt;
  }
  const std::string trimmed(util::trim_ws(it->get_ref<const std::string &>()));
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return trimmed;
}

// The accepted file inside the working folder, or the failure reply.
util::Result<fs::path> bootstrap_path(shell::App &app,
                                      const std::string &filename,
                                      ombrel::DbPool *pool) {
  auto name = validate_bootstrap_filename(filename);
  if (!name) {
    return util::err(kInvalidFilename);
  }
  if (!pool) {
    return ombrel::missing_db_error();
  }
  auto folder = cowork_working_directory(*pool, app.paths());
  if (!folder) {
    return std::move(folder).take_error();
  }
  return *folder / *name;
}

// The file's text when the name holds a regular file, read through no
// symbolic link (a link at the name counts as no file) and never blocking on
// a FIFO or device; else the empty text, as for content that is not UTF-8.
std::string read_utf8_or_empty(const fs::path &path) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return {};
  }
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {};
    }
    if (n == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return util::is_valid_utf8(text) ? text : std::string();
}

} // namespace

util::Result<fs::path>
default_working_directory(const shell::PathResolver &paths) {
  auto data = paths.app_data_dir();
  if (!data) {
    return std::move(data).take_error();
  }
  return *data / kDefaultWorkingFolderName;
}

util::Status ensure_folder(const fs::path &folder) {
  std::error_code ec;
  const auto status = fs::status(folder, ec);
  if (!ec && fs::exists(status)) {
    return {};
  }
  fs::create_directories(folder, ec);
  if (ec) {
    return util::err(ec.message());
  }
  return {};
}

util::Result<fs::path>
cowork_working_directory(ombrel::DbPool &pool,
                         const shell::PathResolver &paths) {
  auto stored = ombrel::kv_get(pool, kCoworkConfigKey);
  if (!stored) {
    return std::move(stored).take_error();
  }
  const auto configured = configured_folder(*stored);
  auto fallback = default_working_directory(paths);
  if (!fallback) {
    return std::move(fallback).take_error();
  }
  const fs::path folder = configured ? fs::path(*configured) : *fallback;
  auto made = ensure_folder(folder);
  if (!made) {
    return std::move(made).take_error();
  }
  return folder;
}

std::optional<std::string> validate_bootstrap_filename(std::string_view name) {
  const std::string_view trimmed = util::trim_ws(name);
  if (trimmed.empty() || trimmed.find_first_of("/\\") != std::string::npos) {
    return std::nullopt;
  }
  for (std::string_view accepted : BOOTSTRAP_FILE_NAMES) {
    if (trimmed == accepted) {
      return std::string(trimmed);
    }
  }
  return std::nullopt;
}

util::Result<Json>
cowork_read_bootstrap_file(shell::App &app, const std::string &filename,
                           std::shared_ptr<ombrel::DbPool> state) {
  auto path = bootstrap_path(app, filename, state.get());
  if (!path) {
    return ombrel::failure_reply(path.error());
  }
  return Json{{"success", true}, {"content", read_utf8_or_empty(*path)}};
}

util::Result<Json>
cowork_write_bootstrap_file(shell::App &app, const std::string &filename,
                            const std::string &content,
                            std::shared_ptr<ombrel::DbPool> state) {
  auto path = bootstrap_path(app, filename, state.get());
  if (!path) {
    return ombrel::failure_reply(path.error());
  }
  // A file that is there keeps its mode across the rename.
  unsigned mode = kNewFileMode;
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  }
  auto written = write_file_atomic(*path, content, mode);
  if (!written) {
    return ombrel::failure_reply(written.error());
  }
  return ombrel::success_reply();
}

} // namespace compat_stubs
