// Builds small ZIP files for tests with libarchive's writer: files, folders
// and symbolic links under any name, the unsafe ones included.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct ZipEntry {
  enum Kind { File, Dir, Link };
  Kind kind = File;
  std::string name;
  std::string data; // file contents, or the link's target
  int mode = 0644;
};

inline ZipEntry zip_file(std::string name, std::string data, int mode = 0644) {
  return {ZipEntry::File, std::move(name), std::move(data), mode};
}
inline ZipEntry zip_dir(std::string name) {
  return {ZipEntry::Dir, std::move(name), "", 0755};
}
inline ZipEntry zip_link(std::string name, std::string target) {
  return {ZipEntry::Link, std::move(name), std::move(target), 0777};
}

// Writes the entries, in order, as a ZIP file (its folder made when
// missing); false when libarchive fails.
inline bool write_zip(const std::filesystem::path &file,
                      const std::vector<ZipEntry> &entries) {
  struct Free {
    void operator()(archive *a) const { archive_write_free(a); }
  };
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::unique_ptr<archive, Free> a(archive_write_new());
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_open_filename(a.get(), file.c_str()) != ARCHIVE_OK) {
    return false;
  }
  for (const auto &e : entries) {
    archive_entry *entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    if (e.kind == ZipEntry::Dir) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_size(entry, 0);
    } else if (e.kind == ZipEntry::Link) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.data.c_str());
      archive_entry_set_size(entry, 0);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    bool ok = archive_write_header(a.get(), entry) == ARCHIVE_OK;
    if (ok && e.kind == ZipEntry::File && !e.data.empty()) {
      ok = archive_write_data(a.get(), e.data.data(), e.data.size()) ==
           static_cast<la_ssize_t>(e.data.size());
    }
    archive_entry_free(entry);
    if (!ok) {
      return false;
    }
  }
  return archive_write_close(a.get()) == ARCHIVE_OK;
}

} // namespace testing_support
