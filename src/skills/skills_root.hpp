// The skills root: the one folder whose sub-folders holding a "SKILL.md" are
// the listed skills, searched anew on every call.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace shell {
class App;
}

namespace skills {

namespace fs = std::filesystem;

// The candidates, in order: $VANTOREL_SKILLS_ROOT, $SKILLS_ROOT (each when
// valid UTF-8 and not blank, used untrimmed), the application data folder's
// "SKILLs", the resource folder's "SKILLs", and "src/ombrel/SKILLs" in the
// current folder.
std::vector<fs::path> skill_root_candidates(shell::App &app);

// The first candidate that is a listable folder with at least one
// sub-folder holding "SKILL.md", exactly as it stood in the list. Writes
// the "[SKILLs] ..." lines to standard error.
std::optional<fs::path>
find_skills_root(const std::vector<fs::path> &candidates);

// The resource folder, or nothing when the resolver cannot give it.
std::optional<fs::path> resource_dir(shell::App &app);

// The built-in skills folder (resource folder joined with "SKILLs"), or
// nothing.
std::optional<fs::path> builtin_skills_dir(shell::App &app);

// Tests: the resource folder to use in place of the executable's folder;
// nothing restores it.
void set_resource_dir_override(std::optional<fs::path> dir);

} // namespace skills
