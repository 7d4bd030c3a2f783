#include "compat_stubs/log_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "compat_stubs/open_commands.hpp"
#include "compat_stubs/utility_replies.hpp"
#include "shell/shell.hpp"
#include "util/clock.hpp"
#include "util/os_error.hpp"
#include "util/process.hpp"

namespace compat_stubs {

namespace fs = std::filesystem;

namespace {

// Creates a new archive file "vantorel-logs-{ms}.zip" in `folder`, only
// readable by its owner, never opening what is there already: when the
// name is taken (a planted file or link) "-1", "-2", ... are added.
util::Result<std::pair<fs::path, int>>
create_archive_file(const fs::path &folder, int64_t ms) {
  constexpr int kAttempts = 100;
  int error_number = EEXIST;
  for (int n = 0; n < kAttempts && error_number == EEXIST; ++n) {
    const fs::path file =
        folder / (n == 0 ? fmt::format("vantorel-logs-{}.zip", ms)
                         : fmt::format("vantorel-logs-{}-{}.zip", ms, n));
    const int fd =
        ::open(file.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      return std::make_pair(file, fd);
    }
    error_number = errno;
  }
  return util::err(util::os_error_text(error_number));
}

} // namespace

util::Result<util::Json> log_get_path(shell::App &app) {
  auto dir = app.paths().app_log_dir();
  if (!dir) {
    return failure_reply(dir.error());
  }
  util::Json reply = util::Json::object();
  reply["path"] = path_reply_text(*dir);
  reply["success"] = true;
  return reply;
}

util::Result<util::Json> log_open_folder(shell::App &app) {
  auto dir = app.paths().app_log_dir();
  if (!dir) {
    return failure_reply(dir.error());
  }
  auto opened = run_open_command(dir->native(), false);
  if (!opened) {
    return failure_reply(opened.error());
  }
  return success_reply();
}

util::Result<util::Json> log_export_zip(shell::App &app) {
  auto dir = app.paths().app_log_dir();
  if (!dir) {
    return failure_reply(dir.error());
  }
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0) {
    return failure_reply("Log directory does not exist");
  }
  // zip runs inside the log folder, so the archive's path must not depend
  // on our own working folder.
  std::error_code ec;
  const fs::path temp = fs::absolute(app.paths().temp_dir(), ec);
  if (ec) {
    return failure_reply(util::os_error_text(ec));
  }
  auto created = create_archive_file(temp, util::now_ms());
  if (!created) {
    return failure_reply(created.error());
  }
  const auto &[archive, fd] = *created;
  // zip writes the archive to its standard output, which is the file made
  // above: nothing that was at that name is read, updated or followed.
  util::ProcessOptions into_archive;
  into_archive.working_dir = *dir;
  into_archive.stdout_fd = fd;
  auto status = util::run_process("zip", {"-r", "-", "."}, into_archive);
  ::close(fd);
  if (!status || !status->success()) {
    ::unlink(archive.c_str());
  }
  if (!status) {
    return failure_reply(status.error());
  }
  if (!status->success()) {
    return failure_reply(
        fmt::format("zip command failed with status {}", status->text()));
  }
  util::Json reply = util::Json::object();
  reply["canceled"] = false;
  reply["missingEntries"] = util::Json::array();
  reply["path"] = path_reply_text(archive);
  reply["success"] = true;
  return reply;
}

} // namespace compat_stubs
