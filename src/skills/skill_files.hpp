// File-system helpers of the skills folder: error texts in the operating
// system's form, checks that follow symbolic links, listings and reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "util/os_error.hpp"
#include "util/result.hpp"

namespace skills {

namespace fs = std::filesystem;

using util::os_error_text;

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path &path);

// The path's metadata can be read, following links.
bool exists_following(const fs::path &path);
// The path is a folder, following links.
bool is_dir_following(const fs::path &path);
// The path is a regular file, following links.
bool is_regular_following(const fs::path &path);
// `dir` is a folder (following links) holding an entry "SKILL.md".
bool holds_skill_md(const fs::path &dir);

// The entries of a folder in listing order; entries that cannot be read are
// skipped. The error is the operating system's text.
util::Result<std::vector<fs::path>> list_dir(const fs::path &dir);

// The whole file as UTF-8 text. Errors: the operating system's text, or
// "stream did not contain valid UTF-8".
util::Result<std::string> read_utf8_file(const fs::path &file);

// The whole file as bytes, or the operating system's text.
util::Result<std::string> read_file_bytes(const fs::path &file);

// Replaces the file with the bytes: they are written to a new file in the
// same folder (with the given permission bits), which is then renamed over
// it. The error is the operating system's text.
util::Status replace_file_bytes(const fs::path &file, const std::string &bytes,
                                unsigned mode);

// True when `path` equals `base` or lies below it, compared component by
// component (both should be canonical).
bool path_starts_with(const fs::path &path, const fs::path &base);

// The canonical absolute path (links resolved), or nothing.
std::optional<fs::path> canonical_or_none(const fs::path &path);

// True when a link at `link_rel` (a path relative to some folder) with the
// given target stays inside that folder when read step by step without
// resolving links: a relative target whose ".." steps never climb above it.
bool link_stays_inside(const fs::path &link_rel, const fs::path &target);

// Removes every link below `root` (a canonical folder) that resolves, or
// would resolve once its missing part is made, to a place outside it, and
// every link that cannot be resolved at all (a loop).
void remove_links_leaving(const fs::path &root);

} // namespace skills
