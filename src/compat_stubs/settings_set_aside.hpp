// Settings documents found past their size bound at start: the settings
// that fit are kept, the values that pass the bound are set aside whole in
// a file beside the document, so every later call on it stays quick and
// nothing stored is lost.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace compat_stubs {

// A settings object split in two: the members kept and those set aside.
struct SettingsSplit {
  util::Json kept = util::Json::object();
  util::Json aside = util::Json::object();
};

// Splits `object` for a document bounded by `bound` bytes of compact text:
// the members are kept smallest first (by their text; equal ones by name)
// while the kept text stays within three quarters of the bound, so that a
// quarter is left for new settings; the rest is set aside. Values are
// moved, never copied or cut.
SettingsSplit split_settings(util::Json object, std::size_t bound);

// Writes `content` to a new file "<beside>.set-aside-<ms>.json" in the
// folder of `beside` ("-2", "-3", … before ".json" when that name is
// taken): written to a temporary "<beside>.tmp-XXXXXX" (0600) and renamed
// to its name only where nothing is, so no file is ever replaced. Answers
// the path written.
util::Result<std::filesystem::path>
write_set_aside(const std::filesystem::path &beside, std::string_view content);

// Renames the file `path` itself to a new set-aside name beside it (as
// above, never over another file), made 0600 first. Answers the new path.
util::Result<std::filesystem::path>
move_set_aside(const std::filesystem::path &path);

} // namespace compat_stubs
