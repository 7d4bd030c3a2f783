// Where skills come from besides local files: repositories on the code host
// (web URLs and short "owner/repo" names) and ZIP URLs, fetched through the
// HTTP client into a work folder and unpacked there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/cancel.hpp"
#include "util/result.hpp"

namespace skills {

namespace fs = std::filesystem;

struct OwnerRepo {
  std::string owner;
  std::string repo;
};

// The parts of a code-host web URL.
struct GithubSkillRef {
  std::string owner;
  std::string repo;
  std::optional<std::string> ref;  // branch, tag or commit
  std::optional<std::string> path; // a folder inside the repository
};

// "owner/repo", each part made of Unicode word characters, "." and "-".
std::optional<OwnerRepo> parse_owner_repo(std::string_view text);

// An http(s) URL on the code host's web host (with or without "www."):
// owner, repo (without trailing ".git"), and after "tree" or "blob" the ref
// and the path.
std::optional<GithubSkillRef> parse_github_url(std::string_view text);

// Downloads the repository's archive at ref ("HEAD" when none), trying the
// branch, tag and plain archive URLs of the web host and the API's zipball,
// into "archive.zip" of the work folder, and unpacks it into "extracted".
// Answers the unpacked folder (its only sub-folder when there is one).
// Once `cancel` (the call's token) is cancelled the download stops with the
// client's "request cancelled", and no further URL is tried.
util::Result<fs::path>
download_github_archive(const std::string &owner, const std::string &repo,
                        const std::optional<std::string> &ref,
                        const fs::path &work,
                        const util::CancelToken &cancel = {});

// Downloads the URL into "remote.zip" of the work folder and unpacks it
// into "extracted"; answers as download_github_archive.
util::Result<fs::path> download_zip_url(const std::string &url,
                                        const fs::path &work,
                                        const util::CancelToken &cancel = {});

// The folder `path` (steps joined by "/") inside `root`; nothing when a
// step is "." or "..", which would leave the place it names.
std::optional<fs::path> repository_subfolder(const fs::path &root,
                                             const std::string &path);

// The text for diagnostic lines: when it holds "://", the user name and
// password before the host and the query and fragment after it become
// "***"; any other text is returned as it is.
std::string masked_url(std::string_view text);

// "404 Not Found"; the code and "<unknown status code>" for a code without
// a standard phrase.
std::string status_text(long status);

// Tests: the origins ("scheme://host[:port]") that stand for the code
// host's web host and API host in download URLs; empty texts restore them.
void set_code_host_origins(std::string web_origin, std::string api_origin);

} // namespace skills
