// The path resolver: the folders the application uses on this platform.
#pragma once

#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace shell {

// Folders follow the XDG base-directory rules; tests point them at
// temporary folders through HOME and the XDG variables.
class PathResolver {
public:
  explicit PathResolver(std::string identifier);

  const std::string &identifier() const { return identifier_; }

  // $XDG_DATA_HOME/<identifier>, default ~/.local/share/<identifier>.
  util::Result<std::filesystem::path> app_data_dir() const;
  // <application data folder>/logs.
  util::Result<std::filesystem::path> app_log_dir() const;
  // $XDG_CONFIG_HOME/<identifier>, default ~/.config/<identifier>.
  util::Result<std::filesystem::path> app_config_dir() const;
  // The XDG download folder (user-dirs.dirs), default ~/Downloads.
  util::Result<std::filesystem::path> download_dir() const;
  // The folder of the running executable.
  util::Result<std::filesystem::path> resource_dir() const;
  // TMPDIR when set and not empty, else /tmp.
  std::filesystem::path temp_dir() const;
  // HOME when set and not empty, else the user database's entry.
  util::Result<std::filesystem::path> home_dir() const;

private:
  std::string identifier_;
};

// Creates the application data folder (and its parents) when nothing exists
// at its path; a folder this creates gets mode 0700.
util::Result<std::filesystem::path>
ensure_private_dir(const std::filesystem::path &dir);

} // namespace shell
