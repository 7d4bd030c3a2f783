#include "compat_stubs/dialog_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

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

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

// Opens the inline folder inside `base` (made with its parents when
// missing) without following a link at its own name, so every write
// relative to it stays inside.
util::Result<int> open_inline_folder(const fs::path &base) {
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) {
    return util::err(util::os_error_text(ec));
  }
  const fs::path folder = base / kInlineFolderName;
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    return util::err(util::os_error_text(errno));
  }
  // A link at the folder's name is refused with the text of a link not
  // followed; opening without following links keeps that true should one
  // be planted between the two calls.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return util::err(util::os_error_text(ELOOP));
  }
  const int fd =
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return util::err(util::os_error_text(errno));
  }
  return fd;
}

// Replaces `name` inside the folder with the bytes: they go to a new file
// beside it (mode 0666 less the creation mask), which is then renamed
// over it.
util::Status replace_file_in(int folder, const std::string &name,
                             const std::string &bytes) {
  const std::string temp = "." + util::new_uuid_v4() + ".part";
  Fd out{::openat(folder, temp.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666)};
  if (out.fd < 0) {
    return util::err(util::os_error_text(errno));
  }
  auto fail = [&](int error_number) -> util::Status {
    ::unlinkat(folder, temp.c_str(), 0);
    return util::err(util::os_error_text(error_number));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(out.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  const int closed = ::close(out.fd);
  out.fd = -1;
  if (closed != 0) {
    return fail(errno);
  }
  if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
    return fail(errno);
  }
  return {};
}

// The bytes of a regular file of at most kDataUrlMaxBytes. The file is
// opened without waiting (a FIFO with no writer would block) and anything
// but a regular file is refused before a byte is read.
util::Result<std::string> read_regular_file(const fs::path &file) {
  Fd in{::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) {
    return util::err(util::os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) {
    return util::err(util::os_error_text(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return util::err(util::os_error_text(EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    return util::err(kNotARegularFile);
  }
  const std::string too_large =
      fmt::format("File too large: more than {} bytes", kDataUrlMaxBytes);
  if (static_cast<uint64_t>(st.st_size) > kDataUrlMaxBytes) {
    return util::err(too_large);
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return util::err(util::os_error_text(errno));
    }
    if (n == 0) {
      break;
    }
    if (bytes.size() + static_cast<std::size_t>(n) > kDataUrlMaxBytes) {
      return util::err(too_large); // grew while being read
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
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
  const fs::path base = inline_base_folder(app, cwd);
  auto folder = open_inline_folder(base);
  if (!folder) {
    return failure_reply(folder.error());
  }
  const Fd folder_fd{*folder};
  if (auto written = replace_file_in(folder_fd.fd, name, *bytes); !written) {
    return failure_reply(written.error());
  }
  const fs::path file = base / kInlineFolderName / name;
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
  auto bytes = read_regular_file(fs::path(filePath));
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
