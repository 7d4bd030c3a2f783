/*
 * File-system helpers for the skills folder, built on POSIX calls: stat checks that follow links,
 * a folder listing, whole-file reads, a file replacement by temporary sibling and rename, and path
 * checks that keep links inside a folder. remove_links_leaving resolves each link and tests it
 * with path_starts_with, while link_stays_inside only counts ".." steps without touching the disk.
 * Failures come back as the operating system's error text.
 */
#include "skills/skill_files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/text.hpp"

namespace skills {

namespace {

constexpr std::string_view kLogTarget = "app_lib::skills";

// Closes a file descriptor when it goes out of scope.
struct Fd {
  // -1 means there is nothing to close.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

} // namespace

std::string path_text(const fs::path &path) {
  return util::utf8_lossy(path.native());
}

bool exists_following(const fs::path &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_dir_following(const fs::path &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_following(const fs::path &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool holds_skill_md(const fs::path &dir) {
  return is_dir_following(dir) && exists_following(dir / "SKILL.md");
}

util::Result<std::vector<fs::path>> list_dir(const fs::path &dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return util::err(os_error_text(ec));
  }
  std::vector<fs::path> entries;
  // On an increment error the loop stops and the entries gathered so far are returned, not an
  // error.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      break;
    }
    entries.push_back(it->path());
  }
  return entries;
}

util::Result<std::string> read_file_bytes(const fs::path &file) {
  Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    return util::err(os_error_text(errno));
  }
  std::string bytes;
  // Reads repeat until read returns 0 (end of file); EINTR retries the same read.
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(f.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return util::err(os_error_text(errno));
    }
    if (n == 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

util::Result<std::string> read_utf8_file(const fs::path &file) {
  auto bytes = read_file_bytes(file);
  if (!bytes) {
    return bytes;
  }
  if (!util::is_valid_utf8(*bytes)) {
    return util::err("stream did not contain valid UTF-8");
  }
  return bytes;
}

util::Status replace_file_bytes(const fs::path &file, const std::string &bytes,
                                unsigned mode) {
  // The temporary file sits in the same folder, so the rename stays on one file system and swaps
  // the name in one step; mkostemp fills in the six X's.
  std::string temp = (file.parent_path() / ".replace-XXXXXX").native();
  Fd f{::mkostemp(temp.data(), O_CLOEXEC)};
  if (f.fd < 0) {
    return util::err(os_error_text(errno));
  }
  // Unlinking the temporary file on failure leaves only the original at the name.
  auto fail = [&](int error_number) -> util::Status {
    ::unlink(temp.c_str());
    return util::err(os_error_text(error_number));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The bits are set on the open file before the rename, so the name never shows the file with
  // other permissions.
  if (::fchmod(f.fd, static_cast<mode_t>(mode)) != 0) {
    return fail(errno);
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    return fail(errno);
  }
  return {};
}

bool path_starts_with(const fs::path &path, const fs::path &base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    // A trailing separator iterates as an empty last component: base "/a/b/" gives "/", "a", "b",
    // "", and the loop stops at "" so "/a/b/c" matches.
    if (b->empty() && std::next(b) == base.end()) {
      break; // a trailing separator
    }
    if (p == path.end() || *p != *b) {
      return false;
    }
  }
  return true;
}

std::optional<fs::path> canonical_or_none(const fs::path &path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) {
    return std::nullopt;
  }
  return out;
}

bool link_stays_inside(const fs::path &link_rel, const fs::path &target) {
  if (target.empty() || target.is_absolute()) {
    return false;
  }
  // Example: link_rel "x/l" with target "../../y" walks x (1), .. (0), .. (-1) and returns false;
  // target "../y" ends at depth 1 and stays inside.
  int depth = 0;
  for (const auto &step : link_rel.parent_path() / target) {
    if (step == "..") {
      if (--depth < 0) {
        return false;
      }
    } else if (!step.empty() && step != ".") {
      ++depth;
    }
  }
  return true;
}

void remove_links_leaving(const fs::path &root) {
  std::error_code ec;
  std::vector<fs::path> links;
  // Links are collected first and removed afterwards, so removal never disturbs the walk; the walk
  // ends at its first error.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_symlink(ec)) {
      links.push_back(it->path());
    }
  }
  for (const auto &link : links) {
    // A resolution error, such as a link loop, drops the link as well.
    const fs::path resolved = fs::weakly_canonical(link, ec);
    if (ec || !path_starts_with(resolved, root)) {
      util::log::warn(kLogTarget,
                      "[skills_download] Dropped a link that leaves the "
                      "archive: {}",
                      path_text(link));
      fs::remove(link, ec);
    }
  }
}

} // namespace skills
