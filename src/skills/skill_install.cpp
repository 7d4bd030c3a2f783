#include "skills/skill_install.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/shell.hpp"
#include "skills/skill_archive.hpp"
#include "skills/skill_files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace skills {

namespace {

constexpr std::string_view kLogTarget = "app_lib::skills";
constexpr std::string_view kWorkDirPrefix = "quorrin-skills-";
constexpr int kWorkDirAttempts = 8;

// The folder opened for its lock, not through a link; -1 and errno when it
// cannot be.
int open_folder_no_follow(const fs::path &dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// `fd` is the folder that is at `path` now (not one removed meanwhile).
bool same_folder(int fd, const fs::path &path) {
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0) {
    return false;
  }
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string base_folder_name(const fs::path &skill_dir) {
  const std::string raw = skill_dir.filename().native();
  std::string name = util::is_valid_utf8(raw) ? raw : "skill";
  std::string out;
  bool in_run = false;
  for (char c : name) {
    if (name_char(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) {
    return "skill";
  }
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// The copy of one folder. `open` holds the canonical folders being copied
// (the current one and its ancestors) and `target_root` the canonical
// folder the copy goes to: a linked folder that is one of them or holds
// one of them is left out, since following it would never end.
util::Status copy_tree(const fs::path &source, const fs::path &target,
                       std::vector<fs::path> &open,
                       const std::optional<fs::path> &target_root) {
  std::error_code ec;
  if (!exists_following(target)) {
    fs::create_directories(target, ec);
    if (ec) {
      return util::err(os_error_text(ec));
    }
  }
  auto entries = list_dir(source);
  if (!entries) {
    return std::move(entries).take_error();
  }
  for (const auto &entry : *entries) {
    const fs::path to = target / entry.filename();
    if (is_dir_following(entry)) {
      if (entry.filename() == ".git") {
        continue;
      }
      auto canonical = canonical_or_none(entry);
      if (canonical) {
        // A folder that holds one being copied, or the copy itself.
        bool circle = target_root && path_starts_with(*target_root, *canonical);
        for (const auto &folder : open) {
          circle = circle || path_starts_with(folder, *canonical);
        }
        if (circle) {
          util::log::warn(kLogTarget,
                          "[skills_download] Left out a link back into the "
                          "copy: {}",
                          path_text(entry));
          continue;
        }
        open.push_back(*canonical);
      }
      auto copied = copy_tree(entry, to, open, target_root);
      if (canonical) {
        open.pop_back();
      }
      if (!copied) {
        return copied;
      }
      continue;
    }
    fs::copy_file(entry, to, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      return util::err(os_error_text(ec));
    }
  }
  return {};
}

// The copy of an unpacked folder; `rel` is the folder's path below the
// root of the copy, `entries` and `bytes` what was copied so far.
struct UnpackedCopy {
  fs::path source_root;
  DownloadLimits limits;
  uint64_t entries = 0;
  uint64_t bytes = 0;

  util::Status charge(uint64_t size) {
    if (++entries > limits.unpacked_entries) {
      return util::err(too_many_entries(limits.unpacked_entries));
    }
    bytes += size;
    if (bytes > limits.unpacked_bytes) {
      return util::err(too_many_bytes(limits.unpacked_bytes));
    }
    return {};
  }

  util::Status copy(const fs::path &rel, const fs::path &target) {
    auto entries_here = list_dir(source_root / rel);
    if (!entries_here) {
      return std::move(entries_here).take_error();
    }
    std::error_code ec;
    for (const auto &entry : *entries_here) {
      const fs::path name = entry.filename();
      const fs::path to = target / name;
      const auto status = fs::symlink_status(entry, ec);
      if (ec) {
        continue;
      }
      if (fs::is_symlink(status)) {
        const fs::path link = fs::read_symlink(entry, ec);
        if (ec || !link_stays_inside(rel / name, link)) {
          util::log::warn(kLogTarget,
                          "[skills_download] Left out a link that leaves "
                          "the skill: {}",
                          path_text(entry));
          continue;
        }
        if (auto charged = charge(0); !charged) {
          return charged;
        }
        fs::create_symlink(link, to, ec);
      } else if (fs::is_directory(status)) {
        if (name == ".git") {
          continue;
        }
        if (auto charged = charge(0); !charged) {
          return charged;
        }
        fs::create_directory(to, ec);
        if (!ec) {
          if (auto copied = copy(rel / name, to); !copied) {
            return copied;
          }
        }
      } else if (fs::is_regular_file(status)) {
        const auto size = fs::file_size(entry, ec);
        if (ec) {
          return util::err(os_error_text(ec));
        }
        if (auto charged = charge(size); !charged) {
          return charged;
        }
        fs::copy_file(entry, to, fs::copy_options::overwrite_existing, ec);
      }
      if (ec) {
        return util::err(os_error_text(ec));
      }
    }
    return {};
  }
};

} // namespace

util::Result<fs::path> user_skills_dir(shell::App &app) {
  auto data = app.paths().app_data_dir();
  if (!data) {
    return std::move(data).take_error();
  }
  auto made = shell::ensure_private_dir(*data);
  if (!made) {
    return std::move(made).take_error();
  }
  const fs::path dir = *data / "SKILLs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return util::err(os_error_text(ec));
  }
  return dir;
}

util::Result<WorkDir> WorkDir::create(shell::App &app) {
  const fs::path parent = app.paths().temp_dir();
  // A tidy of another start may take the lock between the folder's making
  // and ours, and remove the folder: then a new one is made. The name is
  // not ours to remove from then on.
  int error = 0;
  for (int attempt = 0; attempt < kWorkDirAttempts; ++attempt) {
    auto made = create_in(parent, kWorkDirPrefix);
    if (!made) {
      return made;
    }
    fs::path path = made->path();
    made->release();
    const int fd = open_folder_no_follow(path);
    if (fd < 0) {
      error = errno;
      ::rmdir(path.c_str());
      continue;
    }
    // On a file system without flock the folder goes unlocked; a tidy
    // cannot lock it either, and leaves it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      error = errno;
    } else if (!same_folder(fd, path)) {
      error = ENOENT;
    } else {
      return WorkDir(std::move(path), fd);
    }
    ::close(fd);
  }
  return util::err(os_error_text(error));
}

util::Result<WorkDir> WorkDir::create_in(const fs::path &parent,
                                         std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).native();
  if (!::mkdtemp(pattern.data())) {
    return util::err(os_error_text(errno));
  }
  return WorkDir(fs::path(pattern), -1);
}

WorkDir::WorkDir(WorkDir &&other) noexcept
    : path_(std::move(other.path_)), lock_(other.lock_) {
  other.path_.clear();
  other.lock_ = -1;
}

WorkDir::~WorkDir() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Only now may a tidy take the folder.
  if (lock_ >= 0) {
    ::close(lock_);
  }
}

std::vector<fs::path> find_skill_dirs(const fs::path &dir) {
  if (exists_following(dir / "SKILL.md")) {
    return {dir};
  }
  std::vector<fs::path> found;
  const fs::path nested = dir / "SKILLs";
  if (is_dir_following(nested)) {
    if (auto entries = list_dir(nested)) {
      for (const auto &entry : *entries) {
        if (holds_skill_md(entry)) {
          found.push_back(entry);
        }
      }
    }
    if (!found.empty()) {
      return found;
    }
  }
  if (auto entries = list_dir(dir)) {
    for (const auto &entry : *entries) {
      if (holds_skill_md(entry)) {
        found.push_back(entry);
      }
    }
  }
  return found;
}

util::Status copy_dir_recursive(const fs::path &source,
                                const fs::path &target) {
  std::vector<fs::path> open;
  if (auto canonical = canonical_or_none(source)) {
    open.push_back(*canonical);
  }
  std::error_code ec;
  if (!exists_following(target)) {
    fs::create_directories(target, ec);
    if (ec) {
      return util::err(os_error_text(ec));
    }
  }
  return copy_tree(source, target, open, canonical_or_none(target));
}

util::Status copy_unpacked_tree(const fs::path &source,
                                const fs::path &target) {
  std::error_code ec;
  if (!exists_following(target)) {
    fs::create_directories(target, ec);
    if (ec) {
      return util::err(os_error_text(ec));
    }
  }
  UnpackedCopy copy{source, download_limits()};
  auto copied = copy.copy({}, target);
  if (!copied) {
    return copied;
  }
  if (auto root = canonical_or_none(target)) {
    remove_links_leaving(*root);
  }
  return {};
}

std::string installed_folder_name(const fs::path &skill_dir,
                                  const fs::path &skills_dir,
                                  const std::set<std::string> &reserved) {
  const std::string base = base_folder_name(skill_dir);
  std::string name = base;
  // Any entry takes the name, a dangling link included.
  auto taken = [&](const std::string &candidate) {
    std::error_code ec;
    return reserved.count(candidate) > 0 ||
           fs::exists(fs::symlink_status(skills_dir / candidate, ec));
  };
  for (int n = 1; taken(name); ++n) {
    name = base + "-" + std::to_string(n);
  }
  return name;
}

void emit_skills_changed(shell::App &app) {
  (void)app.emit("skills_changed", nullptr);
}

namespace {

bool has_prefix(const std::string &name, std::string_view prefix) {
  return std::string_view(name).substr(0, prefix.size()) == prefix;
}

void remove_leftover(const fs::path &entry) {
  std::error_code ec;
  fs::remove_all(entry, ec);
  if (ec) {
    util::log::warn(kLogTarget, "[skills] Could not remove {}: {}",
                    path_text(entry), os_error_text(ec));
  } else {
    util::log::info(kLogTarget, "[skills] Removed the leftover {}",
                    path_text(entry));
  }
}

// Gives back the skill folders an upgrade left in `staging` whose names
// are free in `skills_dir`. True when nothing in `staging` is still
// needed: each skill folder is given back or has a copy at its name (the
// other side of the swap). Names beginning with "." are unfinished
// copies, never given back and never needed.
bool restore_from(const fs::path &staging, const fs::path &skills_dir) {
  auto entries = list_dir(staging);
  if (!entries) {
    util::log::warn(kLogTarget,
                    "[skills] Kept {} from an upgrade that did not end: it "
                    "cannot be listed: {}",
                    path_text(staging), entries.error());
    return false;
  }
  bool all_safe = true;
  for (const auto &entry : *entries) {
    const std::string name = entry.filename().native();
    std::error_code ec;
    if (name.empty() || name.front() == '.' ||
        !fs::is_directory(fs::symlink_status(entry, ec))) {
      continue;
    }
    const fs::path to = skills_dir / name;
    // Any entry at the name is the other copy: this one is not needed.
    // (Checked first: where renameat2 lacks its flags it fails either way.)
    if (fs::exists(fs::symlink_status(to, ec))) {
      continue;
    }
    if (::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, to.c_str(),
                    RENAME_NOREPLACE) == 0) {
      util::log::warn(kLogTarget,
                      "[skills] Put back the skill {} from an upgrade that "
                      "did not end",
                      path_text(to));
      continue;
    }
    const int error = errno;
    if (error == EEXIST) {
      continue;
    }
    util::log::warn(kLogTarget,
                    "[skills] Kept {} from an upgrade that did not end: the "
                    "skill {} could not be put back: {}",
                    path_text(staging), path_text(to), os_error_text(error));
    all_safe = false;
  }
  return all_safe;
}

// Removes the work folder `entry` when it is a folder of this user (not a
// link) that no running process holds locked.
void remove_unused_work_dir(const fs::path &entry) {
  struct stat named {};
  if (::lstat(entry.c_str(), &named) != 0 || !S_ISDIR(named.st_mode) ||
      named.st_uid != ::geteuid()) {
    return;
  }
  const int fd = open_folder_no_follow(entry);
  if (fd < 0) {
    return;
  }
  // The lock is held until the folder is gone, so that a download starting
  // meanwhile sees it taken and makes another.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && same_folder(fd, entry)) {
    std::error_code ec;
    fs::remove_all(entry, ec);
    if (ec) {
      util::log::warn(kLogTarget,
                      "[skills] Could not remove the work "
                      "folder {}: {}",
                      path_text(entry), os_error_text(ec));
    } else {
      util::log::info(kLogTarget,
                      "[skills] Removed the work folder {} of a download "
                      "that did not end",
                      path_text(entry));
    }
  }
  ::close(fd);
}

} // namespace

void tidy_skill_staging(const fs::path &skills_dir) {
  auto entries = list_dir(skills_dir);
  if (!entries) {
    return;
  }
  for (const auto &entry : *entries) {
    const std::string name = entry.filename().native();
    if (has_prefix(name, ".install-")) {
      remove_leftover(entry);
    } else if (has_prefix(name, ".upgrade-")) {
      std::error_code ec;
      // A link of that name is removed, not what it points to.
      if (!fs::is_directory(fs::symlink_status(entry, ec)) ||
          restore_from(entry, skills_dir)) {
        remove_leftover(entry);
      }
    }
  }
}

void tidy_user_skills_dir(shell::App &app) {
  auto data = app.paths().app_data_dir();
  if (!data) {
    return;
  }
  const fs::path dir = *data / "SKILLs";
  std::error_code ec;
  if (fs::is_directory(dir, ec)) {
    tidy_skill_staging(dir);
  }
}

void tidy_work_dirs(const fs::path &temp_dir) {
  auto entries = list_dir(temp_dir);
  if (!entries) {
    return;
  }
  for (const auto &entry : *entries) {
    if (has_prefix(entry.filename().native(), kWorkDirPrefix)) {
      remove_unused_work_dir(entry);
    }
  }
}

void tidy_work_dirs(shell::App &app) { tidy_work_dirs(app.paths().temp_dir()); }

} // namespace skills
