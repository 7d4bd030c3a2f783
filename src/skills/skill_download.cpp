#include "skills/skill_download.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <variant>

#include <fmt/format.h>

#include "ombrel/db.hpp"
#include "shell/shell.hpp"
#include "skills/skill_archive.hpp"
#include "skills/skill_files.hpp"
#include "skills/skill_install.hpp"
#include "skills/skill_scan.hpp"
#include "skills/skill_sources.hpp"
#include "util/text.hpp"

namespace skills {

namespace {

util::Json failure(const std::string &text) {
  util::Json reply = util::Json::object();
  reply["error"] = text;
  reply["success"] = false;
  return reply;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

bool ends_with_zip(std::string_view text) {
  const std::string lower = ascii_lower(text);
  return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".zip") == 0;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// What a source resolves to: the folder to search for skills, a reply
// that resolves the call, or an error that rejects it. `unpacked` marks a
// folder unpacked from an archive, whose links are never followed.
struct Resolved {
  std::variant<fs::path, util::Json> value;
  bool unpacked = false;
};

util::Result<Resolved> unpacked_folder(util::Result<fs::path> fetched) {
  if (!fetched) {
    return std::move(fetched).take_error();
  }
  return Resolved{std::move(*fetched), true};
}

util::Result<Resolved> local_source(const fs::path &path,
                                    const fs::path &work) {
  if (!is_regular_following(path)) {
    return Resolved{path};
  }
  if (ends_with_zip(path.native())) {
    const fs::path unpacked = work / "local_zip";
    std::error_code ec;
    fs::create_directories(unpacked, ec);
    if (ec) {
      return util::err(os_error_text(ec));
    }
    auto status = extract_zip(path, unpacked);
    if (!status) {
      return std::move(status).take_error();
    }
    return Resolved{single_top_folder(unpacked), true};
  }
  if (path.filename() == "SKILL.md") {
    const fs::path parent = path.parent_path();
    return Resolved{parent.empty() ? fs::path(".") : parent};
  }
  return Resolved{failure("Source must be a directory, ZIP file, or SKILL.md")};
}

// What the install and the upgrade read differently in a source.
struct SourceRules {
  // Only a text that starts with "http://" or "https://" is a URL, and one
  // that is neither a ZIP nor the code host's is refused; else any text
  // that ends in ".zip" is fetched, and any code-host URL.
  bool urls_need_scheme;
  // The answer to a code-host URL whose folder is not in the repository
  // ("{}": the folder).
  const char *missing_folder;
  // The answer to a text that names no source.
  const char *invalid_source;
};

constexpr SourceRules kInstallRules{
    true, "Path '{}' not found in repository",
    "Invalid skill source. Use a local path, GitHub URL, or owner/repo "
    "format."};
constexpr SourceRules kUpgradeRules{false, "No SKILL.md found in the download",
                                    "Invalid download URL"};

util::Result<Resolved> code_host_source(const GithubSkillRef &ref,
                                        const fs::path &work,
                                        const SourceRules &rules,
                                        const util::CancelToken &cancel) {
  auto repo =
      download_github_archive(ref.owner, ref.repo, ref.ref, work, cancel);
  if (!repo) {
    return std::move(repo).take_error();
  }
  if (!ref.path) {
    return Resolved{std::move(*repo), true};
  }
  // A path that would leave the repository names nothing in it.
  auto sub = repository_subfolder(*repo, *ref.path);
  if (!sub || !exists_following(*sub)) {
    return Resolved{
        failure(fmt::format(fmt::runtime(rules.missing_folder), *ref.path))};
  }
  return Resolved{std::move(*sub), true};
}

// Where the new skills come from: a local path, a ZIP URL, a code-host URL
// or "owner/repo", in this order.
util::Result<Resolved> classify(const std::string &source, const fs::path &work,
                                const SourceRules &rules,
                                const util::CancelToken &cancel) {
  if (exists_following(source)) {
    return local_source(source, work);
  }
  const bool url =
      starts_with(source, "http://") || starts_with(source, "https://");
  if (url || !rules.urls_need_scheme) {
    if (ends_with_zip(source)) {
      return unpacked_folder(download_zip_url(source, work, cancel));
    }
    if (auto ref = parse_github_url(source)) {
      return code_host_source(*ref, work, rules, cancel);
    }
    if (rules.urls_need_scheme) {
      return Resolved{failure("Unsupported URL format")};
    }
  }
  if (auto owner_repo = parse_owner_repo(source)) {
    return unpacked_folder(download_github_archive(
        owner_repo->owner, owner_repo->repo, std::nullopt, work, cancel));
  }
  return Resolved{failure(rules.invalid_source)};
}

std::atomic<UpgradeStop> g_upgrade_stop{UpgradeStop::None};

// A stop of the tests at `step`: the staging folder stays as a kill would
// leave it.
bool stops_at(UpgradeStop step, WorkDir &staging) {
  if (g_upgrade_stop.load() != step) {
    return false;
  }
  staging.release();
  return true;
}

// A skill id of the upgrade names one entry of the user skills folder.
bool is_plain_folder_name(const std::string &name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

util::Status copy_skill(const fs::path &source, const fs::path &target,
                        bool unpacked) {
  return unpacked ? copy_unpacked_tree(source, target)
                  : copy_dir_recursive(source, target);
}

// Renames a staged folder to `to` unless something already has that name.
int rename_no_replace(const fs::path &from, const fs::path &to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0) {
    return 0;
  }
  return errno;
}

} // namespace

util::Result<util::Json> skills_download(shell::App &app,
                                         const std::string &source,
                                         std::shared_ptr<ombrel::DbPool> state,
                                         const util::CancelToken &cancel) {
  const std::string trimmed(util::trim_ws(source));
  if (trimmed.empty()) {
    return failure("Missing skill source");
  }
  fmt::print(stderr, "[skills_download] source={}\n", masked_url(trimmed));
  auto skills_dir = user_skills_dir(app);
  if (!skills_dir) {
    return std::move(skills_dir).take_error();
  }
  auto work = WorkDir::create(app);
  if (!work) {
    return std::move(work).take_error();
  }
  auto resolved = classify(trimmed, work->path(), kInstallRules, cancel);
  if (!resolved) {
    return std::move(resolved).take_error();
  }
  if (auto *reply = std::get_if<util::Json>(&resolved->value)) {
    return std::move(*reply);
  }
  const fs::path source_dir = std::get<fs::path>(resolved->value);

  const auto found = find_skill_dirs(source_dir);
  if (found.empty()) {
    return failure("No SKILL.md found in the source");
  }
  fmt::print(stderr, "[skills_download] Found {} skill(s)\n", found.size());
  // Every skill is copied into a hidden staging folder first (one level
  // below the user skills folder, so no scan lists it) and renamed into
  // place once all copies are done: a failed copy leaves nothing behind.
  auto staging = WorkDir::create_in(*skills_dir, ".install-");
  if (!staging) {
    return std::move(staging).take_error();
  }
  std::vector<std::string> names;
  std::set<std::string> reserved;
  for (std::size_t i = 0; i < found.size(); ++i) {
    names.push_back(installed_folder_name(found[i], *skills_dir, reserved));
    reserved.insert(names.back());
    fmt::print(stderr, "[skills_download] Installing {} to {}\n", names[i],
               (*skills_dir / names[i]).native());
    auto copied = copy_skill(found[i], staging->path() / std::to_string(i),
                             resolved->unpacked);
    if (!copied) {
      return std::move(copied).take_error();
    }
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    const fs::path staged = staging->path() / std::to_string(i);
    int error = rename_no_replace(staged, *skills_dir / names[i]);
    while (error == EEXIST) {
      // Taken since the name was chosen: the next free one.
      names[i] = installed_folder_name(found[i], *skills_dir, reserved);
      reserved.insert(names[i]);
      error = rename_no_replace(staged, *skills_dir / names[i]);
    }
    if (error != 0) {
      return util::err(os_error_text(error));
    }
  }
  emit_skills_changed(app);
  return list_skills_reply(app, *state);
}

util::Result<util::Json> skills_upgrade(shell::App &app,
                                        const std::string &skillId,
                                        const std::string &downloadUrl,
                                        std::shared_ptr<ombrel::DbPool> state,
                                        const util::CancelToken &cancel) {
  auto skills_dir = user_skills_dir(app);
  if (!skills_dir) {
    return std::move(skills_dir).take_error();
  }
  const std::string not_found = fmt::format("Skill '{}' not found", skillId);
  if (!is_plain_folder_name(skillId)) {
    return failure(not_found);
  }
  const fs::path target = *skills_dir / skillId;
  if (!exists_following(target) || !exists_following(target / "SKILL.md")) {
    return failure(not_found);
  }
  auto work = WorkDir::create(app);
  if (!work) {
    return std::move(work).take_error();
  }

  auto resolved = classify(downloadUrl, work->path(), kUpgradeRules, cancel);
  if (!resolved) {
    return std::move(resolved).take_error();
  }
  if (auto *reply = std::get_if<util::Json>(&resolved->value)) {
    return std::move(*reply);
  }
  const fs::path source_dir = std::get<fs::path>(resolved->value);

  const auto found = find_skill_dirs(source_dir);
  if (found.empty()) {
    return failure("No SKILL.md found in the download");
  }
  fs::path chosen = found.front();
  for (const auto &dir : found) {
    if (path_text(dir.filename()) == skillId) {
      chosen = dir;
      break;
    }
  }

  std::optional<std::string> env;
  const fs::path env_file = target / ".env";
  struct stat env_stat {};
  if (::stat(env_file.c_str(), &env_stat) == 0) {
    if (auto bytes = read_file_bytes(env_file)) {
      env = std::move(*bytes);
    }
  }
  // The new copy and the carried ".env" are made in a hidden staging
  // folder and renamed to the skill's name there once complete; then the
  // two folders swap places in one step. Any failure before the swap
  // leaves the installed skill as it was; after it, the staging folder
  // holds the old copy and goes with it (start-up removes what a kill
  // left).
  auto staging = WorkDir::create_in(*skills_dir, ".upgrade-");
  if (!staging) {
    return std::move(staging).take_error();
  }
  const fs::path partial = staging->path() / ".partial";
  auto copied = copy_skill(chosen, partial, resolved->unpacked);
  if (!copied) {
    return std::move(copied).take_error();
  }
  if (env) {
    auto written =
        replace_file_bytes(partial / ".env", *env, env_stat.st_mode & 0777);
    if (!written) {
      return std::move(written).take_error();
    }
  }
  const fs::path staged = staging->path() / skillId;
  if (::rename(partial.c_str(), staged.c_str()) != 0) {
    return util::err(os_error_text(errno));
  }
  if (stops_at(UpgradeStop::BeforeSwap, *staging)) {
    return util::err("upgrade stopped before the swap");
  }
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(),
                  RENAME_EXCHANGE) != 0) {
    return util::err(os_error_text(errno));
  }
  if (stops_at(UpgradeStop::AfterSwap, *staging)) {
    return util::err("upgrade stopped after the swap");
  }
  emit_skills_changed(app);
  return list_skills_reply(app, *state);
}

void set_upgrade_stop_for_tests(UpgradeStop stop) {
  g_upgrade_stop.store(stop);
}

} // namespace skills
