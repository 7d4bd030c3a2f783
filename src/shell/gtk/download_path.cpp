/*
 * Chooses a download's file path inside `folder` from the proposed name, and never a path that
 * already exists there. When the plain name is taken, it numbers copies with " (N)" placed before
 * the extension.
 */
#include "shell/gtk/download_path.hpp"

#include <string>

#include <fmt/format.h>

namespace shell::gtk {

namespace fs = std::filesystem;

std::optional<fs::path> download_destination(const fs::path &folder,
                                             std::string_view proposed) {
  // Only '/' separates components, so "a/b/c.txt" gives "c.txt", and a backslash stays part of the
  // name.
  const std::size_t slash = proposed.find_last_of('/');
  const std::string_view name =
      slash == std::string_view::npos ? proposed : proposed.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const fs::path first = folder / std::string(name);
  std::error_code ec;
  // symlink_status counts a dangling symlink as existing. A status error (ec set) makes the path
  // count as free.
  if (!fs::exists(fs::symlink_status(first, ec))) {
    return first;
  }
  // "archive.tar.gz" numbers as "archive (1).tar.gz"; a leading dot is part
  // of the stem (".bashrc" -> ".bashrc (1)").
  std::string stem = std::string(name);
  std::string extension;
  // The search starts at index 1, so a leading dot stays in the stem. The first later dot starts
  // the extension, so "archive.tar.gz" gives the extension ".tar.gz".
  const std::size_t dot = stem.find('.', 1);
  if (dot != std::string::npos) {
    extension = stem.substr(dot);
    stem.resize(dot);
  }
  // Counts up from 1 until it finds a free name, with no upper bound.
  for (unsigned n = 1;; ++n) {
    fs::path candidate = folder / fmt::format("{} ({}){}", stem, n, extension);
    if (!fs::exists(fs::symlink_status(candidate, ec))) {
      return candidate;
    }
  }
}

} // namespace shell::gtk
