#include "compat_stubs/log_commands.hpp"

#include <sys/stat.h>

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
  const fs::path archive =
      temp / fmt::format("vantorel-logs-{}.zip", util::now_ms());
  util::ProcessOptions in_log_dir;
  in_log_dir.working_dir = *dir;
  auto status =
      util::run_process("zip", {"-r", archive.native(), "."}, in_log_dir);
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
