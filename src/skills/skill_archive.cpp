/*
 * Unpacks a ZIP archive with libarchive entry by entry, rewriting each entry's path under the
 * canonical destination and counting written entries and file bytes against process-wide limits.
 * Names are checked by entry_steps before anything is written; hard links and special files are
 * skipped, symbolic links are made only when link_stays_inside accepts their target, and
 * remove_links_leaving runs after the writer closes. read_error and write_error sort handle errors
 * into the three message prefixes. The limits live in a function-local static behind its own
 * mutex, and extraction copies them once at its start.
 */
#include "skills/skill_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "skills/skill_files.hpp"
#include "util/log.hpp"

namespace skills {

namespace {

constexpr std::string_view kLogTarget = "app_lib::skills";

// The number libarchive sets for a malformed archive on this platform.
constexpr int kFileFormatErrno = EILSEQ;

// Function-local statics are built on first use, so the mutex and limits exist whenever a caller
// reaches them.
std::mutex &limits_mutex() {
  static std::mutex m;
  return m;
}

DownloadLimits &current_limits() {
  static DownloadLimits limits;
  return limits;
}

// Deleters that free the libarchive handles on every return path.
struct ReadFree {
  void operator()(archive *a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive *a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadFree>;
using Writer = std::unique_ptr<archive, WriteFree>;

std::string message_of(archive *a) {
  const char *text = archive_error_string(a);
  // A null or empty message becomes "unknown error".
  return text && *text ? text : "unknown error";
}

// The error of the reading side in the reader's three forms.
util::Error read_error(archive *a) {
  const std::string text = message_of(a);
  const int number = archive_errno(a);
  // Leaving out the first letter matches both "Unsupported" and "unsupported".
  if (text.find("nsupported") != std::string::npos) {
    return util::err("unsupported Zip archive: " + text);
  }
  // A positive errno other than the malformed-archive number is an operating-system failure; zero,
  // negative or that number fall through to an invalid archive.
  if (number > 0 && number != kFileFormatErrno) {
    return util::err("i/o error: " + os_error_text(number));
  }
  return util::err("invalid Zip archive: " + text);
}

// The error of the writing side: the operating system's failures are i/o
// errors, refusals of an unsafe path are archive errors.
util::Error write_error(archive *a) {
  const int number = archive_errno(a);
  if (number > 0 && number != kFileFormatErrno) {
    return util::err("i/o error: " + message_of(a));
  }
  return util::err("invalid Zip archive: " + message_of(a));
}

// The entry name as steps below the folder: "" and "." steps dropped; an
// absolute name or a ".." step gives nothing.
std::optional<std::vector<std::string>> entry_steps(std::string_view name) {
  // Examples: "a//./b/" gives {a, b}; "./" gives an empty list, the folder itself; "a/../b" and
  // "/etc" give nothing.
  if (name.empty() || name.front() == '/') {
    return std::nullopt;
  }
  std::vector<std::string> steps;
  std::size_t start = 0;
  // The <= lets the loop see the empty step after a trailing slash; start then passes size and the
  // loop ends.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) {
      end = name.size();
    }
    const std::string_view step = name.substr(start, end - start);
    if (step == "..") {
      return std::nullopt;
    }
    if (!step.empty() && step != ".") {
      steps.emplace_back(step);
    }
    start = end + 1;
  }
  return steps;
}

} // namespace

std::string too_many_bytes(uint64_t limit) {
  return fmt::format("Archive too large: more than {} bytes unpacked", limit);
}

std::string too_many_entries(uint64_t limit) {
  return fmt::format("Archive too large: more than {} entries unpacked", limit);
}

DownloadLimits download_limits() {
  std::lock_guard<std::mutex> lock(limits_mutex());
  return current_limits();
}

void set_download_limits(DownloadLimits limits) {
  std::lock_guard<std::mutex> lock(limits_mutex());
  current_limits() = limits;
}

util::Status extract_zip(const fs::path &archive_file, const fs::path &dest) {
  std::error_code ec;
  // A missing destination fails here; otherwise links in dest are resolved once and every target
  // is joined to the real path.
  const fs::path root = fs::canonical(dest, ec);
  if (ec) {
    return util::err("i/o error: " + os_error_text(ec));
  }
  // Copied once, so a set_download_limits call during extraction does not change this run.
  const DownloadLimits limits = download_limits();
  const uint64_t max_bytes = limits.unpacked_bytes;

  Reader reader(archive_read_new());
  Writer writer(archive_write_disk_new());
  if (!reader || !writer) {
    return util::err("i/o error: out of memory");
  }
  archive_read_support_format_zip(reader.get());
  // Keeps permission bits, refuses to write through existing symbolic links, and refuses ".." in
  // paths beside the entry_steps check.
  archive_write_disk_set_options(
      writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                        ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(reader.get(), archive_file.c_str(),
                                 64 * 1024) != ARCHIVE_OK) {
    return read_error(reader.get());
  }

  uint64_t unpacked = 0;
  uint64_t entries = 0;
  for (;;) {
    archive_entry *entry = nullptr;
    const int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) {
      break;
    }
    // Warnings pass; only ARCHIVE_FAILED or ARCHIVE_FATAL stop the extraction.
    if (rc < ARCHIVE_WARN) {
      return read_error(reader.get());
    }
    const char *raw_name = archive_entry_pathname(entry);
    auto steps = entry_steps(raw_name ? raw_name : "");
    if (!steps) {
      return util::err("invalid Zip archive: Invalid file path");
    }
    // An entry such as "./" names the destination itself and is skipped without counting.
    if (steps->empty()) {
      continue; // the folder itself
    }
    const auto type = archive_entry_filetype(entry);
    // Hard links, devices, fifos and sockets are skipped silently and not counted.
    if (archive_entry_hardlink(entry) ||
        (type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK)) {
      continue;
    }
    fs::path rel;
    for (const auto &step : *steps) {
      rel /= step;
    }
    const fs::path target = root / rel;
    if (type == AE_IFLNK) {
      const char *link = archive_entry_symlink(entry);
      // The target is judged against the entry's relative path inside the archive tree.
      if (!link || !link_stays_inside(rel, link)) {
        util::log::warn(kLogTarget,
                        "[skills_download] Skipped a link that leaves the "
                        "archive: {}",
                        raw_name);
        continue;
      }
    } else if (type == AE_IFDIR) {
      // Folders keep their rwx bits and gain owner rwx so later entries can be written into them:
      // 0555 becomes 0755. Files are masked to 0777, so 04755 becomes 0755.
      archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0777) | 0700);
    } else {
      archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    }
    // Only entries about to be written count; with a limit of 2 the third such entry fails.
    if (++entries > limits.unpacked_entries) {
      return util::err(too_many_entries(limits.unpacked_entries));
    }
    // The absolute target replaces the stored name so the disk writer puts the entry under root.
    archive_entry_set_pathname(entry, target.c_str());

    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
      return write_error(writer.get());
    }
    if (type == AE_IFREG) {
      for (;;) {
        const void *block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int read =
            archive_read_data_block(reader.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF) {
          break;
        }
        if (read < ARCHIVE_WARN) {
          return read_error(reader.get());
        }
        // Bytes are counted before writing, so a block that crosses the limit is never written;
        // exactly max_bytes is still allowed.
        unpacked += size;
        if (unpacked > max_bytes) {
          return util::err(too_many_bytes(max_bytes));
        }
        if (archive_write_data_block(writer.get(), block, size, offset) <
            ARCHIVE_WARN) {
          return write_error(writer.get());
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
      return write_error(writer.get());
    }
  }
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) {
    return write_error(writer.get());
  }
  // A link accepted by its own target may resolve outside once other entries, such as further
  // links, exist, so links are checked again here.
  remove_links_leaving(root);
  return {};
}

fs::path single_top_folder(const fs::path &dir) {
  auto entries = list_dir(dir);
  if (!entries) {
    return dir;
  }
  std::optional<fs::path> only;
  // Files are ignored: a folder holding one sub-folder and several files still yields that
  // sub-folder.
  int folders = 0;
  for (const auto &entry : *entries) {
    if (is_dir_following(entry)) {
      ++folders;
      only = entry;
    }
  }
  // A failed listing, no sub-folder, or two or more give dir itself.
  return folders == 1 ? *only : dir;
}

} // namespace skills
