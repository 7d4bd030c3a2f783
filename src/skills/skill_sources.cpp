/*
 * Resolves and fetches remote skill sources. Parsers turn "owner/repo" texts and code-host web
 * URLs into parts, and the download functions stream a response body into a file in the caller's
 * work folder through fetch_to_file, then unpack it with the archive helpers. The web and API
 * origins come from process-wide overrides guarded by a mutex, each falling back to an https
 * origin on its own. Downloads honour a cancel token and the byte limit from download_limits.
 * masked_url and status_text shape the diagnostic and error texts, and repository_subfolder maps a
 * parsed path onto the unpacked tree.
 */
#include "skills/skill_sources.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "http/client.hpp"
#include "http/url.hpp"
#include "skills/skill_archive.hpp"
#include "skills/skill_files.hpp"

namespace skills {

namespace {

// Used both to match the host of parsed URLs and to build the default web origin.
constexpr const char *kWebHost = "github.com";
constexpr const char *kApiHost = "api.github.com";
constexpr const char *kUserAgent = "Quorrin Skill Downloader";
// Sent with every archive URL, the web ones included.
constexpr const char *kArchiveAccept = "application/vnd.github+json";

// An empty field means the default origin for that host.
struct Origins {
  std::string web;
  std::string api;
};

// Function-local statics are initialised once on first use, even with concurrent callers.
std::mutex &origins_mutex() {
  static std::mutex m;
  return m;
}

Origins &origin_overrides() {
  static Origins origins;
  return origins;
}

// Copying under the lock keeps each read consistent with one whole set_code_host_origins call.
// Overriding only web keeps the default API origin.
Origins code_host_origins() {
  std::lock_guard<std::mutex> lock(origins_mutex());
  Origins o = origin_overrides();
  if (o.web.empty()) {
    o.web = std::string("https://") + kWebHost;
  }
  if (o.api.empty()) {
    o.api = std::string("https://") + kApiHost;
  }
  return o;
}

// \w of Unicode regular expressions: alphabetic, marks, decimal digits,
// connector punctuation and the join controls.
bool is_word_char(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
      u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL)) {
    return true;
  }
  switch (u_charType(c)) {
  case U_NON_SPACING_MARK:
  case U_ENCLOSING_MARK:
  case U_COMBINING_SPACING_MARK:
  case U_DECIMAL_DIGIT_NUMBER:
  case U_CONNECTOR_PUNCTUATION:
    return true;
  default:
    return false;
  }
}

// One or more word characters, "." or "-".
bool is_name_part(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  // U8_NEXT decodes one code point, advances i, and sets c negative for ill-formed UTF-8, which
  // rejects the text.
  const auto *s = reinterpret_cast<const uint8_t *>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    // Example: "my-repo.js" passes, while "a b" fails at the space.
    if (c < 0 || !(c == '.' || c == '-' || is_word_char(c))) {
      return false;
    }
  }
  return true;
}

// Always yields at least one step: "" gives [""], "a//b" gives ["a", "", "b"], and "a/" gives
// ["a", ""].
std::vector<std::string> split_steps(std::string_view path) {
  std::vector<std::string> steps;
  std::size_t start = 0;
  while (true) {
    const auto end = path.find('/', start);
    steps.emplace_back(path.substr(start, end == std::string_view::npos
                                              ? std::string_view::npos
                                              : end - start));
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return steps;
}

// The outcome of one GET written to a file.
struct Fetched {
  std::optional<long> status;       // the final response's status
  std::optional<std::string> error; // before or after the head
};

// GETs the URL; a 2xx body goes to `file`, bounded in size, any other body
// is not read.
Fetched fetch_to_file(const std::string &url, http::Headers headers,
                      const fs::path &file, const util::CancelToken &cancel) {
  // The limit is read once per request.
  const uint64_t max_bytes = download_limits().download_bytes;
  Fetched out;
  std::ofstream sink;
  uint64_t received = 0;
  std::optional<std::string> local_error;

  http::StreamHooks hooks;
  // A non-2xx head leaves the sink closed, so on_data refuses that body.
  hooks.on_head = [&](const http::ResponseHead &head) {
    out.status = head.status;
    if (head.status >= 200 && head.status <= 299) {
      sink.open(file, std::ios::binary | std::ios::trunc);
      if (!sink) {
        local_error = os_error_text(errno);
      }
    }
  };
  hooks.on_data = [&](std::string_view piece) {
    // Refuses the piece when no 2xx head has arrived or an earlier local error was recorded.
    if (!out.status || *out.status < 200 || *out.status > 299 || local_error) {
      return false;
    }
    // The count is raised before writing, so the piece that crosses the limit is not written. With
    // a limit of 10 and pieces of 6 and 5 bytes, the file holds 6 bytes.
    received += piece.size();
    if (received > max_bytes) {
      local_error =
          fmt::format("Download too large: more than {} bytes", max_bytes);
      return false;
    }
    sink.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!sink) {
      local_error = os_error_text(errno);
      return false;
    }
    return true;
  };

  http::Client client;
  http::Request request;
  request.url = url;
  request.headers = std::move(headers);
  request.cancel = cancel;
  auto result = client.stream(request, hooks);
  // Outcomes are ranked: cancellation, then a local file or size error, then the client's error,
  // then closing the file. Cancellation also clears the status, so callers see no response.
  if (cancel.cancelled()) {
    out.status.reset(); // whatever came, the download did not end
    out.error = std::string(http::kCancelledText);
  } else if (local_error) {
    out.error = local_error;
  } else if (!result) {
    out.error = result.error();
  } else if (out.status && *out.status >= 200 && *out.status <= 299) {
    sink.close();
    if (!sink) {
      out.error = os_error_text(errno);
    }
  }
  return out;
}

bool success(long status) { return status >= 200 && status <= 299; }

// Creates "extracted" in the work folder, unpacks the archive there and
// applies the single-top-folder rule.
util::Result<fs::path> unpack(const fs::path &archive, const fs::path &work) {
  // The archive is unpacked under the same work folder it was downloaded into.
  const fs::path extracted = work / "extracted";
  std::error_code ec;
  fs::create_directories(extracted, ec);
  if (ec) {
    return util::err(os_error_text(ec));
  }
  auto status = extract_zip(archive, extracted);
  if (!status) {
    return std::move(status).take_error();
  }
  return single_top_folder(extracted);
}

} // namespace

void set_code_host_origins(std::string web_origin, std::string api_origin) {
  std::lock_guard<std::mutex> lock(origins_mutex());
  origin_overrides() = Origins{std::move(web_origin), std::move(api_origin)};
}

std::string masked_url(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::string(text);
  }
  const std::size_t authority = scheme_end + 3;
  std::size_t authority_end = text.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) {
    authority_end = text.size();
  }
  std::string out(text.substr(0, authority));
  const std::string_view host_part =
      text.substr(authority, authority_end - authority);
  // rfind makes the last "@" of the authority the end of the user part.
  const auto at = host_part.rfind('@');
  if (at != std::string_view::npos) {
    const bool has_password =
        host_part.substr(0, at).find(':') != std::string_view::npos;
    out += has_password ? "***:***@" : "***@";
    out += host_part.substr(at + 1);
  } else {
    out += host_part;
  }
  std::string_view rest = text.substr(authority_end);
  const auto query = rest.find('?');
  const auto fragment = rest.find('#');
  // Keeps the path up to the first "?" or "#". Both npos cases keep the whole rest.
  out += rest.substr(0, std::min(query, fragment));
  // A "?" after "#" belongs to the fragment, so only "#***" is added.
  if (query != std::string_view::npos && query < fragment) {
    out += "?***";
  }
  if (fragment != std::string_view::npos) {
    out += "#***";
  }
  return out;
}

std::string status_text(long status) {
  namespace bhttp = boost::beast::http;
  // A negative status turns into a huge unsigned value, and the range check rejects it. 404 gives
  // "404 Not Found", and 299 gives "299 <unknown status code>".
  const auto code = bhttp::int_to_status(static_cast<unsigned>(status));
  if (status < 0 || status > 999 || code == bhttp::status::unknown) {
    return fmt::format("{} <unknown status code>", status);
  }
  const auto reason = bhttp::obsolete_reason(code);
  return fmt::format("{} {}", status,
                     std::string_view(reason.data(), reason.size()));
}

std::optional<OwnerRepo> parse_owner_repo(std::string_view text) {
  // Only the first slash splits, so in "a/b/c" the repo "b/c" fails is_name_part at its "/".
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view owner = text.substr(0, slash);
  const std::string_view repo = text.substr(slash + 1);
  if (!is_name_part(owner) || !is_name_part(repo)) {
    return std::nullopt;
  }
  return OwnerRepo{std::string(owner), std::string(repo)};
}

std::optional<GithubSkillRef> parse_github_url(std::string_view text) {
  auto url = http::parse_url(text);
  if (!url) {
    return std::nullopt;
  }
  if (url->host != kWebHost && url->host != std::string("www.") + kWebHost) {
    return std::nullopt;
  }
  char *raw = nullptr;
  // curl_url_get allocates the path text, and CurlString takes ownership of it.
  if (curl_url_get(url->handle.get(), CURLUPART_PATH, &raw, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  http::CurlString owned(raw);
  std::string_view path = owned ? owned.get() : "";
  // Outer slashes are trimmed, while empty steps inside the path remain.
  while (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  const auto steps = split_steps(path);
  if (steps.size() < 2) {
    return std::nullopt;
  }
  GithubSkillRef out;
  out.owner = steps[0];
  out.repo = steps[1];
  // Repeated ".git" endings all go: "x.git.git" becomes "x".
  while (out.repo.size() >= 4 &&
         out.repo.compare(out.repo.size() - 4, 4, ".git") == 0) {
    out.repo.resize(out.repo.size() - 4);
  }
  if (steps.size() >= 4 && (steps[2] == "tree" || steps[2] == "blob")) {
    out.ref = steps[3];
    if (steps.size() > 4) {
      std::string joined;
      for (std::size_t i = 4; i < steps.size(); ++i) {
        joined += (i > 4 ? "/" : "") + steps[i];
      }
      out.path = std::move(joined);
    }
  }
  return out;
}

util::Result<fs::path>
download_github_archive(const std::string &owner, const std::string &repo,
                        const std::optional<std::string> &ref,
                        const fs::path &work, const util::CancelToken &cancel) {
  const std::string at = ref.value_or("HEAD");
  const Origins origins = code_host_origins();
  const std::string repo_path = owner + "/" + repo;
  // Tried in this order, each with the same ref.
  const std::vector<std::string> urls = {
      origins.web + "/" + repo_path + "/archive/refs/heads/" + at + ".zip",
      origins.web + "/" + repo_path + "/archive/refs/tags/" + at + ".zip",
      origins.web + "/" + repo_path + "/archive/" + at + ".zip",
      origins.api + "/repos/" + repo_path + "/zipball/" + at,
  };
  // Each attempt truncates and rewrites the same "archive.zip".
  const fs::path archive = work / "archive.zip";
  std::string last_error = "All download attempts failed";
  for (const auto &url : urls) {
    fmt::print(stderr, "[skills_download] Trying URL: {}\n", masked_url(url));
    Fetched fetched = fetch_to_file(
        url, {{"User-Agent", kUserAgent}, {"Accept", kArchiveAccept}}, archive,
        cancel);
    if (cancel.cancelled()) {
      return util::err(std::string(http::kCancelledText));
    }
    // For a non-2xx status or no response, the failure text is recorded and the next URL is tried.
    // A failure with neither a status nor an error text keeps the previous text.
    if (!fetched.status || !success(*fetched.status)) {
      last_error =
          fetched.status
              ? fmt::format("HTTP {}: {}", status_text(*fetched.status), url)
              : fetched.error.value_or(last_error);
      continue;
    }
    // A 2xx response with a local error, such as the size limit or a write failure, ends the call
    // without trying the remaining URLs.
    if (fetched.error) {
      return util::err(*fetched.error);
    }
    return unpack(archive, work);
  }
  return util::err(last_error);
}

util::Result<fs::path> download_zip_url(const std::string &url,
                                        const fs::path &work,
                                        const util::CancelToken &cancel) {
  // A single attempt, sending only the User-Agent header.
  const fs::path archive = work / "remote.zip";
  Fetched fetched =
      fetch_to_file(url, {{"User-Agent", kUserAgent}}, archive, cancel);
  // No status means the request was cancelled or failed before any response head.
  if (!fetched.status) {
    return util::err(fetched.error.value_or("the request failed"));
  }
  if (!success(*fetched.status)) {
    return util::err(
        fmt::format("Download failed: HTTP {}", status_text(*fetched.status)));
  }
  if (fetched.error) {
    return util::err(*fetched.error);
  }
  return unpack(archive, work);
}

std::optional<fs::path> repository_subfolder(const fs::path &root,
                                             const std::string &path) {
  // Empty steps are skipped: "a//b/" gives root/a/b, and "" gives the root itself.
  fs::path out = root;
  for (const auto &step : split_steps(path)) {
    if (step == "." || step == "..") {
      return std::nullopt;
    }
    if (!step.empty()) {
      out /= step;
    }
  }
  return out;
}

} // namespace skills
