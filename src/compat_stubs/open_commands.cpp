/*
 * Opens paths through external programs and waits for them to end. run_open_command is the single
 * entry point. It rejects paths holding a NUL, then either passes the path to
 * open_with_default_app, or resolves it to an absolute, normalized, existing item and asks the
 * file manager over gdbus to show it. When the file manager call fails, it opens the item's parent
 * folder instead. The two commands trim a string argument and go through open_command_reply, which
 * turns any error into failure_reply.
 */
#include "compat_stubs/open_commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "compat_stubs/utility_replies.hpp"
#include "util/os_error.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace compat_stubs {

namespace fs = std::filesystem;

namespace {

// A relative path that begins with "-" would be read as an option.
std::string as_operand(const std::string &path) {
  // Example: "-x" becomes "./-x". Absolute paths start with "/" and are passed unchanged.
  if (!path.empty() && path.front() == '-') {
    return "./" + path;
  }
  return path;
}

util::Status open_with_default_app(const std::string &path) {
  const std::string operand = as_operand(path);
  auto status = util::run_process("xdg-open", {operand});
  if (!status) {
    // gio is tried only when xdg-open cannot be started, not when it exits with failure. If gio
    // cannot start either, xdg-open's error is the one returned.
    auto gio = util::run_process("gio", {"open", operand});
    if (!gio) {
      return std::move(status).take_error();
    }
    status = std::move(gio);
  }
  if (!status->success()) {
    return util::err(fmt::format("open failed with status {}", status->text()));
  }
  return {};
}

bool show_in_file_manager(const fs::path &item) {
  // The argument is GVariant text for a one-string array. The URI percent-encodes any quote, so
  // the surrounding single quotes cannot be closed early.
  const std::string items = "['" + file_uri(item.native()) + "']";
  util::ProcessOptions quiet;
  quiet.discard_stdout = true; // the call's reply
  auto status = util::run_process(
      "gdbus",
      {"call", "--session", "--dest", "org.freedesktop.FileManager1",
       "--object-path", "/org/freedesktop/FileManager1", "--method",
       "org.freedesktop.FileManager1.ShowItems", items, ""},
      quiet);
  // False both when gdbus cannot be started and when it exits with failure, and either case leads
  // to the folder fallback.
  return status && status->success();
}

util::Result<util::Json> open_command_reply(const util::Json &file_path,
                                            bool reveal) {
  std::string path;
  if (file_path.is_string()) {
    // Only leading and trailing whitespace is removed; a value that is all whitespace ends as
    // "Missing filePath".
    path = std::string(util::trim_ws(file_path.get_ref<const std::string &>()));
  }
  if (path.empty()) {
    return failure_reply("Missing filePath");
  }
  auto opened = run_open_command(path, reveal);
  if (!opened) {
    return failure_reply(opened.error());
  }
  return success_reply();
}

} // namespace

std::string file_uri(const std::string &absolute_path) {
  std::string uri = "file://";
  for (unsigned char c : absolute_path) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                      c == '_' || c == '~' || c == '/';
    if (keep) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri;
}

util::Status run_open_command(const std::string &path, bool reveal) {
  // A path is handed on whole or not at all: a NUL would cut it short.
  if (path.find('\0') != std::string::npos) {
    return util::err(util::os_error_text(EINVAL));
  }
  if (!reveal) {
    return open_with_default_app(path);
  }
  std::error_code ec;
  fs::path item = fs::absolute(fs::path(path), ec);
  if (ec) {
    return util::err(util::os_error_text(ec));
  }
  item = item.lexically_normal();
  // Example: "/tmp/dir/" stays "/tmp/dir/" after normalizing, has an empty filename and becomes
  // "/tmp/dir". The root "/" is kept as it is.
  if (!item.has_filename() && item.has_parent_path() &&
      item != item.root_path()) {
    item = item.parent_path(); // "dir/" names the folder itself
  }
  // Only an item that is there can be shown (a dangling link is one).
  struct stat st {};
  // lstat, not stat, so the link itself is checked rather than its target.
  if (::lstat(item.c_str(), &st) != 0) {
    return util::err(util::os_error_text(errno));
  }
  if (show_in_file_manager(item)) {
    return {};
  }
  // The fallback opens the folder without selecting the item. For "/" the parent path is "/"
  // itself.
  return open_with_default_app(item.parent_path().native());
}

util::Result<util::Json> shell_open_path(const util::Json &filePath) {
  return open_command_reply(filePath, false);
}

util::Result<util::Json> shell_show_item_in_folder(const util::Json &filePath) {
  return open_command_reply(filePath, true);
}

} // namespace compat_stubs
