#include "compat_stubs/dialog_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <system_error>
#include <vector>

#include "compat_stubs/utility_replies.hpp"
#include "shell/shell.hpp"
#include "util/base64.hpp"
#include "util/mime_types.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace compat_stubs {

namespace fs = std::filesystem;

namespace {

using Paths = std::optional<std::vector<std::string>>;

// Choosers run on the main thread; from any other thread the chooser is
// handed there and this thread waits for the answer.
Paths run_chooser(shell::App &app, const shell::FileChooserOptions &options) {
  if (app.on_main_thread()) {
    return app.choose_files(options);
  }
  auto answer = std::make_shared<std::promise<Paths>>();
  auto future = answer->get_future();
  app.run_on_main([&app, options, answer] {
    answer->set_value(app.choose_files(options));
  });
  return future.get();
}

util::Json pick_reply(const Paths &paths, bool several) {
  util::Json reply = util::Json::object();
  reply["success"] = true;
  reply["canceled"] = !paths;
  if (several) {
    reply["paths"] = util::Json::array();
    if (paths) {
      for (const auto &p : *paths) {
        reply["paths"].push_back(util::utf8_lossy(p));
      }
    }
  } else if (paths && !paths->empty()) {
    reply["path"] = util::utf8_lossy(paths->front());
  } else {
    reply["canceled"] = true;
  }
  return reply;
}

util::Result<util::Json> select_files(shell::App &app,
                                      shell::FileChooserOptions::Kind kind,
                                      const std::optional<std::string> &title,
                                      const std::optional<std::string> &start) {
  shell::FileChooserOptions options;
  options.kind = kind;
  options.title = title;
  if (start && !start->empty()) {
    options.start_folder = start;
  }
  return pick_reply(run_chooser(app, options),
                    kind == shell::FileChooserOptions::Kind::Files);
}

// The folder inline files are saved in: the trimmed cwd when not blank,
// else the application data folder, else the temporary folder.
fs::path inline_base_folder(shell::App &app,
                            const std::optional<std::string> &cwd) {
  if (cwd) {
    const std::string_view trimmed = util::trim_ws(*cwd);
    if (!trimmed.empty()) {
      return fs::path(std::string(trimmed));
    }
  }
  if (auto data = app.paths().app_data_dir()) {
    return *data;
  }
  return app.paths().temp_dir();
}

// Replaces `file` with the bytes: they go to a new file beside it (mode
// 0666 less the creation mask), which is then renamed over it.
util::Status replace_file(const fs::path &file, const std::string &bytes) {
  const fs::path temp =
      file.parent_path() / ("." + util::new_uuid_v4() + ".part");
  const int fd = ::open(
      temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    return util::err(util::os_error_text(errno));
  }
  auto fail = [&](int error_number) -> util::Status {
    ::close(fd);
    ::unlink(temp.c_str());
    return util::err(util::os_error_text(error_number));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int error_number = errno;
    ::unlink(temp.c_str());
    return util::err(util::os_error_text(error_number));
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temp.c_str());
    return util::err(util::os_error_text(error_number));
  }
  return {};
}

util::Result<std::string> read_whole_file(const fs::path &file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return util::err(util::os_error_text(errno));
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error_number = errno;
      ::close(fd);
      return util::err(util::os_error_text(error_number));
    }
    if (n == 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

} // namespace

std::string inline_file_name(const std::optional<std::string> &filename) {
  std::string name(util::trim_ws(filename.value_or(kDefaultInlineName)));
  if (const auto slash = name.rfind('/'); slash != std::string::npos) {
    name = std::string(util::trim_ws(name.substr(slash + 1)));
  }
  if (name.empty() || name == "." || name == "..") {
    return kDefaultInlineName;
  }
  return name;
}

util::Result<util::Json> dialog_select_directory(shell::App &app) {
  return select_files(app, shell::FileChooserOptions::Kind::Folder,
                      std::nullopt, std::nullopt);
}

util::Result<util::Json>
dialog_select_file(shell::App &app, const std::optional<std::string> &title,
                   const std::optional<std::string> &defaultPath) {
  return select_files(app, shell::FileChooserOptions::Kind::File, title,
                      defaultPath);
}

util::Result<util::Json>
dialog_select_files(shell::App &app, const std::optional<std::string> &title,
                    const std::optional<std::string> &defaultPath) {
  return select_files(app, shell::FileChooserOptions::Kind::Files, title,
                      defaultPath);
}

util::Result<util::Json> dialog_save_inline_file(
    shell::App &app, const std::optional<std::string> &filename,
    const std::string &contentBase64, const std::optional<std::string> &cwd) {
  const std::string name = inline_file_name(filename);
  if (contentBase64.empty()) {
    return failure_reply("Missing contentBase64");
  }
  auto bytes = util::base64_decode(contentBase64);
  if (!bytes) {
    return failure_reply(bytes.error());
  }
  if (name.find('\0') != std::string::npos ||
      (cwd && cwd->find('\0') != std::string::npos)) {
    return failure_reply(util::os_error_text(EINVAL));
  }
  const fs::path folder = inline_base_folder(app, cwd) / kInlineFolderName;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return failure_reply(util::os_error_text(ec));
  }
  const fs::path file = folder / name;
  if (auto written = replace_file(file, *bytes); !written) {
    return failure_reply(written.error());
  }
  util::Json reply = util::Json::object();
  reply["canceled"] = false;
  reply["path"] = path_reply_text(file);
  reply["success"] = true;
  return reply;
}

util::Result<util::Json>
dialog_read_file_as_data_url(const std::string &filePath) {
  if (filePath.find('\0') != std::string::npos) {
    return failure_reply(util::os_error_text(EINVAL));
  }
  auto bytes = read_whole_file(fs::path(filePath));
  if (!bytes) {
    return failure_reply(bytes.error());
  }
  const fs::path path(filePath);
  std::string url = "data:";
  url += util::mime_type_for_path(path);
  url += ";base64,";
  url += util::base64_encode(*bytes);
  util::Json reply = util::Json::object();
  reply["dataUrl"] = std::move(url);
  reply["success"] = true;
  return reply;
}

} // namespace compat_stubs
