/*
 * Resolves the application's folders from environment variables, falling back to the home folder,
 * and creates a private folder on demand. XDG variables count only when absolute. home_dir prefers
 * HOME and then the user database, and each folder built under home fails when neither gives one.
 */
#include "shell/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {

namespace fs = std::filesystem;

namespace {

std::string env_or_empty(const char *name) {
  const char *v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// An XDG variable counts only when it holds an absolute path.
std::string xdg_var(const char *name) {
  std::string v = env_or_empty(name);
  if (v.empty() || v.front() != '/') {
    return {};
  }
  return v;
}

} // namespace

PathResolver::PathResolver(std::string identifier)
    : identifier_(std::move(identifier)) {}

util::Result<fs::path> PathResolver::home_dir() const {
  std::string home = env_or_empty("HOME");
  if (!home.empty()) {
    return fs::path(home);
  }
  // getpwuid_r fills pw, with its strings in buf; an entry whose home is empty counts as none.
  struct passwd pw {};
  struct passwd *result = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result &&
      result->pw_dir && *result->pw_dir) {
    return fs::path(result->pw_dir);
  }
  return util::err("unknown path: the home folder could not be determined");
}

util::Result<fs::path> PathResolver::app_data_dir() const {
  std::string xdg = xdg_var("XDG_DATA_HOME");
  if (!xdg.empty()) {
    return fs::path(xdg) / identifier_;
  }
  auto home = home_dir();
  if (!home) {
    return std::move(home).take_error();
  }
  return *home / ".local" / "share" / identifier_;
}

util::Result<fs::path> PathResolver::app_log_dir() const {
  auto data = app_data_dir();
  if (!data) {
    // With XDG_DATA_HOME=/x and identifier id this gives /x/id/logs; an error passes through
    // unchanged.
    return data;
  }
  return *data / "logs";
}

util::Result<fs::path> PathResolver::app_config_dir() const {
  std::string xdg = xdg_var("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    return fs::path(xdg) / identifier_;
  }
  auto home = home_dir();
  if (!home) {
    return std::move(home).take_error();
  }
  return *home / ".config" / identifier_;
}

util::Result<fs::path> PathResolver::download_dir() const {
  // Home is resolved first, so a missing home fails even when XDG_DOWNLOAD_DIR is set.
  auto home = home_dir();
  if (!home) {
    return std::move(home).take_error();
  }
  std::string env = xdg_var("XDG_DOWNLOAD_DIR");
  if (!env.empty()) {
    return fs::path(env);
  }
  // user-dirs.dirs holds lines such as XDG_DOWNLOAD_DIR="$HOME/Downloads".
  std::string config = xdg_var("XDG_CONFIG_HOME");
  fs::path dirs = (config.empty() ? *home / ".config" : fs::path(config)) /
                  "user-dirs.dirs";
  std::ifstream in(dirs);
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOWNLOAD_DIR=\"";
    // The prefix test comes first, so an empty line never reaches back(); only lines that start
    // with the key and end with a quote count.
    if (line.rfind(key, 0) != 0 || line.back() != '"') {
      continue;
    }
    // Strips the key and the closing quote: XDG_DOWNLOAD_DIR="$HOME/Downloads" gives
    // $HOME/Downloads, which becomes the home folder plus /Downloads.
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    if (value.rfind("$HOME", 0) == 0) {
      return fs::path(home->string() + value.substr(5));
    }
    // A relative value is skipped and later lines are still read; the first usable line wins, and
    // with none the default below is used.
    if (!value.empty() && value.front() == '/') {
      return fs::path(value);
    }
  }
  return *home / "Downloads";
}

util::Result<fs::path> PathResolver::resource_dir() const {
  std::error_code ec;
  // Reads the /proc link to the executable, so this needs /proc to be mounted.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return util::err(ec.message());
  }
  return exe.parent_path();
}

fs::path PathResolver::temp_dir() const {
  std::string tmp = env_or_empty("TMPDIR");
  if (!tmp.empty()) {
    return fs::path(tmp);
  }
  return fs::path("/tmp");
}

util::Result<fs::path> ensure_private_dir(const fs::path &dir) {
  std::error_code ec;
  // Anything at the path, a file or a dangling symlink included, counts as present and is returned
  // without a check of its type or mode.
  if (fs::exists(fs::symlink_status(dir, ec))) {
    return dir;
  }
  // Parents are made with the usual mode; the folder itself is private.
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) {
      return util::err(ec.message());
    }
  }
  // EEXIST covers a folder made between the check and mkdir, which then keeps whatever mode it
  // has; any other errno becomes the error text.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return util::err(std::error_code(errno, std::generic_category()).message());
  }
  return dir;
}

} // namespace shell
