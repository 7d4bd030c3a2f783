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

#include "compat_stubs/store.hpp"
#include "util/clock.hpp"

namespace compat_stubs {

namespace fs = std::filesystem;
using util::Json;
using util::JsonMemberText;

namespace {

// How many names "-2", "-3", … are tried when a set-aside name is taken.
constexpr int kNameTries = 100;

// Names with escapes longer than this are compared as written: undoing
// the escapes of a long name costs more than its order is worth.
constexpr std::size_t kDecodedNameBytes = 1024;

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

// A member of the text with what decides whether it is kept.
struct Candidate {
  const JsonMemberText *member;
  // Its name, escapes undone (as written when that was not done).
  std::string name;
  // One of the application's own settings.
  bool own;
};

// "{name:value,…}" of the members, as written, in the text's order.
std::string object_text(std::vector<const JsonMemberText *> members) {
  std::sort(members.begin(), members.end(),
            [](const JsonMemberText *a, const JsonMemberText *b) {
              return a->index < b->index;
            });
  std::size_t bytes = 2;
  for (const JsonMemberText *m : members) {
    bytes += m->bytes();
  }
  std::string out;
  out.reserve(bytes);
  out += '{';
  for (const JsonMemberText *m : members) {
    if (out.size() > 1) {
      out += ',';
    }
    out += m->name_text;
    out += ':';
    out += m->value_text;
  }
  out += '}';
  return out;
}

// Writes the pieces, one after the other, to a new set-aside file.
util::Result<fs::path>
write_pieces_aside(const fs::path &beside,
                   const std::vector<std::string_view> &pieces) {
  auto tmp = write_temporary_beside(beside, pieces);
  if (!tmp) {
    return util::err(tmp.error());
  }
  auto moved = rename_to_free_name(*tmp, beside);
  if (!moved) {
    ::unlink(tmp->c_str());
  }
  return moved;
}

// The name a built object holds for the member.
std::optional<std::string> built_name(const JsonMemberText &member) {
  auto name = util::parse_json(member.name_text);
  if (!name || !name->is_string()) {
    return std::nullopt;
  }
  return name->get<std::string>();
}

util::JsonBuildLimits settings_limits() {
  util::JsonBuildLimits limits;
  limits.max_bytes = kSettingsValueBytes;
  return limits;
}

} // namespace

util::JsonBuild build_settings_value(std::string_view text) {
  return util::build_json(text, util::JsonBudget::process(), settings_limits());
}

bool failed_for_its_text(const util::JsonBuild &built) {
  using Failure = util::JsonBuild::Failure;
  return built.failure == Failure::Invalid ||
         (built.failure == Failure::TooLarge &&
          (built.counted.past_limit ||
           built.counted.build_bytes > settings_limits().max_bytes));
}

util::Result<std::optional<SettingsSplit>>
split_settings(std::string_view text, std::size_t bound,
               const std::vector<std::string_view> &own) {
  using Answer = std::optional<SettingsSplit>;
  auto members = util::scan_json_members(text);
  if (!members) {
    return Answer();
  }
  const std::size_t keep = bound / 4 * 3;
  std::vector<Candidate> candidates;
  candidates.reserve(members->size());
  for (const JsonMemberText &m : *members) {
    std::optional<std::string> name =
        util::json_member_name(m, kDecodedNameBytes);
    const bool is_own =
        name && std::find(own.begin(), own.end(), *name) != own.end();
    candidates.push_back(
        {&m, name ? std::move(*name) : std::string(m.name_text), is_own});
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate &a, const Candidate &b) {
              if (a.own != b.own) {
                return a.own;
              }
              if (a.member->bytes() != b.member->bytes()) {
                return a.member->bytes() < b.member->bytes();
              }
              return a.name < b.name;
            });

  // Chosen by their text as written, which compact text rarely passes.
  std::vector<const Candidate *> kept;
  std::vector<const Candidate *> aside;
  std::size_t total = 2; // the braces
  for (const Candidate &c : candidates) {
    if (total + c.member->bytes() <= keep) {
      total += c.member->bytes();
      kept.push_back(&c);
    } else {
      aside.push_back(&c);
    }
  }
  auto text_of = [](const std::vector<const Candidate *> &chosen) {
    std::vector<const JsonMemberText *> members;
    members.reserve(chosen.size());
    for (const Candidate *c : chosen) {
      members.push_back(c->member);
    }
    return object_text(std::move(members));
  };
  util::JsonBuild built = build_settings_value(text_of(kept));
  if (!built.ok() && failed_for_its_text(built)) {
    // A member that cannot be built (nested too deep, a number out of
    // range) goes aside as it is written; the others are kept.
    std::vector<const Candidate *> buildable;
    for (const Candidate *c : kept) {
      const util::JsonBuild one = build_settings_value(text_of({c}));
      if (one.ok()) {
        buildable.push_back(c);
      } else if (failed_for_its_text(one)) {
        aside.push_back(c);
      } else {
        return util::err(one.error);
      }
    }
    kept = std::move(buildable);
    built = build_settings_value(text_of(kept));
  }
  if (!built.ok()) {
    return util::err(built.error);
  }
  SettingsSplit split;
  split.kept = std::move(built.value);
  Json &object = *split.kept;
  // A number written short may take more as compact text ("1e9"): the
  // members that pass the share so are set aside after all, in the order
  // they were chosen.
  if (store_text_bytes(object, keep) > keep) {
    std::size_t compact = 2;
    std::vector<const Candidate *> fitting;
    for (const Candidate *c : kept) {
      auto name = built_name(*c->member);
      auto it = name ? object.find(*name) : object.end();
      if (it == object.end()) {
        continue;
      }
      const std::size_t bytes =
          store_text_bytes(Json(*name), keep) + 2 + store_text_bytes(*it, keep);
      if (compact + bytes <= keep) {
        compact += bytes;
        fitting.push_back(c);
      } else {
        aside.push_back(c);
        util::OwnedJson gone(std::move(*it));
        object.erase(it);
      }
    }
    kept = std::move(fitting);
  }
  std::sort(aside.begin(), aside.end(),
            [](const Candidate *a, const Candidate *b) {
              return a->name != b->name ? a->name < b->name
                                        : a->member->index < b->member->index;
            });
  split.aside.reserve(aside.size());
  for (const Candidate *c : aside) {
    split.aside.push_back(*c->member);
  }
  return Answer(std::move(split));
}

util::Result<fs::path>
write_set_aside(const fs::path &beside,
                const std::vector<JsonMemberText> &members) {
  std::vector<std::string_view> pieces;
  pieces.reserve(members.size() * 4 + 2);
  pieces.emplace_back("{");
  for (const JsonMemberText &m : members) {
    if (pieces.size() > 1) {
      pieces.emplace_back(",");
    }
    pieces.push_back(m.name_text);
    pieces.emplace_back(":");
    pieces.push_back(m.value_text);
  }
  pieces.emplace_back("}");
  return write_pieces_aside(beside, pieces);
}

util::Result<fs::path> write_set_aside(const fs::path &beside,
                                       std::string_view content) {
  return write_pieces_aside(beside, {content});
}

util::Result<fs::path> move_set_aside(const fs::path &path) {
  // Private as every set-aside file is (a link is never followed).
  (void)::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
  return rename_to_free_name(path, path);
}

} // namespace compat_stubs
