// The pieces of a skill install shared by the download and the upgrade: the
// user skills folder, the work folder, the search for skill folders, the
// copy and the "skills_changed" event.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace shell {
class App;
}

namespace skills {

namespace fs = std::filesystem;

// The application data folder joined with "SKILLs", created with its
// parents when missing.
util::Result<fs::path> user_skills_dir(shell::App &app);

// A new uniquely named folder, removed with its contents when the object
// goes (a failing removal is ignored).
class WorkDir {
public:
  // In the temporary folder, named "quorrin-skills-" and six random
  // characters. The folder is locked (flock on the folder itself) while
  // the object lives, so that tidy_work_dirs of another start leaves it
  // alone; a kill releases the lock with the process.
  static util::Result<WorkDir> create(shell::App &app);
  // In `parent`, named `prefix` and six random characters; not locked.
  static util::Result<WorkDir> create_in(const fs::path &parent,
                                         std::string_view prefix);
  WorkDir(WorkDir &&other) noexcept;
  WorkDir &operator=(WorkDir &&) = delete;
  WorkDir(const WorkDir &) = delete;
  ~WorkDir();

  const fs::path &path() const { return path_; }
  // The folder stays when the object goes.
  void release() { path_.clear(); }

private:
  WorkDir(fs::path path, int lock_fd)
      : path_(std::move(path)), lock_(lock_fd) {}
  fs::path path_;
  int lock_ = -1; // the open folder holding the lock, or -1
};

// The skill folders of `dir`: `dir` itself when it holds "SKILL.md"; else
// the sub-folders of its "SKILLs" folder that hold one; else its own
// sub-folders that hold one (one level only).
std::vector<fs::path> find_skill_dirs(const fs::path &dir);

// Copies the tree at `source` to `target` (created when missing), following
// links; ".git" folders are left out, and so is a linked folder that would
// make the copy run in a circle. The error is the operating system's text
// of the first failure.
util::Status copy_dir_recursive(const fs::path &source, const fs::path &target);

// Copies an unpacked archive tree at `source` to `target` (created when
// missing) without following any link: a link whose target stays inside
// `source` is made again as the same link (dangling or not), other links
// and special files are left out, and so are ".git" folders. The copy is
// held to the bounds of unpacking (bytes and entries). Errors: the
// operating system's text of the first failure, or a bound.
util::Status copy_unpacked_tree(const fs::path &source, const fs::path &target);

// The folder name a skill folder gets under `skills_dir`: its name reduced
// to ASCII letters, digits, "-" and "_" ("skill" when nothing is left),
// then "-1", "-2", ... until the name is free there and not in `reserved`.
std::string installed_folder_name(const fs::path &skill_dir,
                                  const fs::path &skills_dir,
                                  const std::set<std::string> &reserved = {});

// Emits "skills_changed" with null to every web view; failures are ignored.
void emit_skills_changed(shell::App &app);

// Clears what an install or upgrade cut short left in the user skills
// folder `skills_dir`. Every ".install-*" entry is removed: an install
// that did not end is not kept, and its source is still where it was. An
// ".upgrade-*" folder first gives back each skill folder it holds whose
// name is free in `skills_dir`; it is removed only when nothing in it is
// still needed (each skill it holds is at its name, as this copy or the
// other one). A folder that cannot be listed, or whose skill cannot be
// given back, stays for the next start, and the log says why.
void tidy_skill_staging(const fs::path &skills_dir);

// The same for the application's user skills folder, when there is one
// (start-up calls it once, before any command runs).
void tidy_user_skills_dir(shell::App &app);

// Removes the work folders that downloads and installs cut short by a kill
// left in `temp_dir`: the folders named "quorrin-skills-*" that belong to
// this user and whose lock can be taken (none of a running process). A
// link of that name is left alone, and nothing is followed out of a
// folder. Failures are logged.
void tidy_work_dirs(const fs::path &temp_dir);

// The same for the application's temporary folder (start-up calls it once,
// before any command runs).
void tidy_work_dirs(shell::App &app);

} // namespace skills
