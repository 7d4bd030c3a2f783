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
};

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
// "i/o error: {}", or the bound of unpacked bytes.
util::Status extract_zip(const fs::path &archive, const fs::path &dest);

// The only sub-folder of `dir` (following links) when there is exactly
// one, else `dir` itself.
fs::path single_top_folder(const fs::path &dir);

} // namespace skills
