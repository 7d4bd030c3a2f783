// ZIP extraction for skill installs, with the rules that keep an archive
// inside its folder, and the size bounds of downloads and unpacking.
#pragma once

#include <cstdint>
#include <filesystem>

#include "util/result.hpp"

namespace skills {

namespace fs = std::filesystem;

struct DownloadLimits {
  uint64_t download_bytes = 256ull << 20; // one downloaded archive
  uint64_t unpacked_bytes = 1ull << 30;   // all file data of one archive
  uint64_t unpacked_entries = 100000;     // files, folders and links
};

// The errors of a tree that passes the bounds of unpacking, used by the
// extraction and by the copy of an unpacked tree.
std::string too_many_bytes(uint64_t limit);
std::string too_many_entries(uint64_t limit);

DownloadLimits download_limits();
// Tests: smaller bounds; a default-made value restores the usual ones.
void set_download_limits(DownloadLimits limits);

// Extracts the ZIP file into `dest` (an existing folder). Entry names become
// paths below `dest`; a name that is absolute or holds a ".." step stops the
// extraction ("invalid Zip archive: Invalid file path"). Nothing is written
// through a symbolic link. Links whose target is absolute or leaves `dest`
// are not made, and links that resolve outside `dest` once everything is
// unpacked are removed. Folders get owner rwx, files their stored
// permission bits without set-id and sticky bits.
//
// Errors: "invalid Zip archive: {}", "unsupported Zip archive: {}",
// "i/o error: {}", or a bound of unpacking (bytes or entries).
util::Status extract_zip(const fs::path &archive, const fs::path &dest);

// The only sub-folder of `dir` (following links) when there is exactly
// one, else `dir` itself.
fs::path single_top_folder(const fs::path &dir);

} // namespace skills
