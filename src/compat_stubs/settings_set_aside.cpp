#include "compat_stubs/settings_set_aside.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "compat_stubs/store.hpp"
#include "util/clock.hpp"

namespace compat_stubs {

namespace fs = std::filesystem;
using util::Json;

namespace {

// How many names "-2", "-3", … are tried when a set-aside name is taken.
constexpr int kNameTries = 100;

std::string errno_text(int e) {
  return std::error_code(e, std::generic_category()).message();
}

fs::path set_aside_name(const fs::path &beside, int64_t ms, int attempt) {
  std::string name =
      beside.filename().string() + ".set-aside-" + std::to_string(ms);
  if (attempt > 1) {
    name += "-" + std::to_string(attempt);
  }
  return beside.parent_path() / (name + ".json");
}

// Renames `from` to the first free set-aside name of `beside`; a name that
// is taken is never replaced.
util::Result<fs::path> rename_to_free_name(const fs::path &from,
                                           const fs::path &beside) {
  const int64_t ms = util::now_ms();
  for (int attempt = 1; attempt <= kNameTries; ++attempt) {
    const fs::path to = set_aside_name(beside, ms, attempt);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                    RENAME_NOREPLACE) == 0) {
      return to;
    }
    if (errno != EEXIST) {
      return util::err(errno_text(errno));
    }
  }
  return util::err("no free name to set the settings aside");
}

} // namespace

SettingsSplit split_settings(Json object, std::size_t bound) {
  SettingsSplit split;
  if (!object.is_object()) {
    return split;
  }
  const std::size_t keep = bound / 4 * 3;
  struct Member {
    std::size_t bytes;
    std::string key;
  };
  std::vector<Member> members;
  members.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) {
    // The name, its colon, the value and a comma; counted only up to past
    // what may be kept.
    const std::size_t bytes = store_text_bytes(Json(it.key()), keep) + 2 +
                              store_text_bytes(it.value(), keep);
    members.push_back({bytes, it.key()});
  }
  std::sort(members.begin(), members.end(),
            [](const Member &a, const Member &b) {
              return a.bytes != b.bytes ? a.bytes < b.bytes : a.key < b.key;
            });
  std::size_t total = 2; // the braces
  for (const Member &m : members) {
    Json &value = object[m.key];
    if (total + m.bytes <= keep) {
      total += m.bytes;
      split.kept[m.key] = std::move(value);
    } else {
      split.aside[m.key] = std::move(value);
    }
  }
  return split;
}

util::Result<fs::path> write_set_aside(const fs::path &beside,
                                       std::string_view content) {
  auto tmp = write_temporary_beside(beside, content);
  if (!tmp) {
    return util::err(tmp.error());
  }
  auto moved = rename_to_free_name(*tmp, beside);
  if (!moved) {
    ::unlink(tmp->c_str());
  }
  return moved;
}

util::Result<fs::path> move_set_aside(const fs::path &path) {
  // Private as every set-aside file is (a link is never followed).
  (void)::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
  return rename_to_free_name(path, path);
}

} // namespace compat_stubs
