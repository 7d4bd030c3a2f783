/*
 * Builds the ordered list of folders where the skills root may live and returns the first that is
 * a folder with at least one sub-folder holding "SKILL.md". The resource folder comes from a
 * process-wide override when one is set, read under its own mutex, and otherwise from the
 * application's path resolver; the built-in candidate is derived from it. Nothing is cached: each
 * search lists the folders again and logs every check to standard error.
 */
#include "skills/skills_root.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "shell/shell.hpp"
#include "skills/skill_files.hpp"
#include "util/text.hpp"

namespace skills {

namespace {

std::mutex &override_mutex() {
  static std::mutex m;
  return m;
}

std::optional<fs::path> &resource_override() {
  static std::optional<fs::path> dir;
  return dir;
}

// The variable's value when it is set, valid UTF-8 and not blank.
std::optional<fs::path> env_root(const char *name) {
  const char *value = std::getenv(name);
  if (!value) {
    return std::nullopt;
  }
  const std::string text(value);
  // A blank or non-UTF-8 value counts as unset, so that variable is skipped and the search goes on
  // to the next candidate.
  if (!util::is_valid_utf8(text) || util::is_blank(text)) {
    return std::nullopt;
  }
  return fs::path(text);
}

const char *flag(bool on) { return on ? "true" : "false"; }

// A listable folder with at least one sub-folder (following links) that
// holds an entry "SKILL.md".
bool is_valid_root(const fs::path &candidate) {
  auto entries = list_dir(candidate);
  if (!entries) {
    return false;
  }
  for (const auto &entry : *entries) {
    if (holds_skill_md(entry)) {
      return true;
    }
  }
  return false;
}

} // namespace

std::optional<fs::path> resource_dir(shell::App &app) {
  {
    // The lock covers only the read of the override; the resolver call below runs without it.
    std::lock_guard<std::mutex> lock(override_mutex());
    if (resource_override()) {
      return *resource_override();
    }
  }
  auto dir = app.paths().resource_dir();
  if (!dir) {
    return std::nullopt;
  }
  return *dir;
}

std::optional<fs::path> builtin_skills_dir(shell::App &app) {
  auto dir = resource_dir(app);
  if (!dir) {
    return std::nullopt;
  }
  return *dir / "SKILLs";
}

void set_resource_dir_override(std::optional<fs::path> dir) {
  std::lock_guard<std::mutex> lock(override_mutex());
  resource_override() = std::move(dir);
}

std::vector<fs::path> skill_root_candidates(shell::App &app) {
  std::vector<fs::path> candidates;
  // Order matters because find_skills_root takes the first valid entry: the first variable wins
  // over the second, and both win over the application folders.
  for (const char *name : {"VANTOREL_SKILLS_ROOT", "SKILLS_ROOT"}) {
    if (auto root = env_root(name)) {
      candidates.push_back(std::move(*root));
    }
  }
  if (auto data = app.paths().app_data_dir()) {
    candidates.push_back(*data / "SKILLs");
  }
  if (auto builtin = builtin_skills_dir(app)) {
    candidates.push_back(std::move(*builtin));
  }
  std::error_code ec;
  // When the current folder cannot be read, "." is used, so the last candidate stays in the list
  // as a relative path.
  fs::path cwd = fs::current_path(ec);
  if (ec) {
    cwd = ".";
  }
  candidates.push_back(cwd / "src/ombrel/SKILLs");
  return candidates;
}

std::optional<fs::path>
find_skills_root(const std::vector<fs::path> &candidates) {
  fmt::print(stderr, "[SKILLs] Searching in {} candidate roots\n",
             candidates.size());
  for (const auto &candidate : candidates) {
    fmt::print(stderr, "[SKILLs] Checking: {} exists={} is_dir={}\n",
               candidate.native(), flag(exists_following(candidate)),
               flag(is_dir_following(candidate)));
    // The existence flag is only logged. The folder test alone decides whether a candidate gets
    // listed, and the first one that passes is returned as it stood.
    if (is_dir_following(candidate) && is_valid_root(candidate)) {
      fmt::print(stderr, "[SKILLs] Found valid root: {}\n", candidate.native());
      return candidate;
    }
  }
  fmt::print(stderr, "[SKILLs] No valid root found!\n");
  return std::nullopt;
}

} // namespace skills
