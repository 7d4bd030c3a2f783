// Settings documents found past their size bound (at start, or at any
// later read): the settings that fit are kept, the values that pass the
// bound are set aside whole in a file beside the document, so every later
// call on it stays quick and nothing stored is lost. The document's text
// is split as text: only what is kept is ever built as a value.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/json_budget.hpp"
#include "util/json_members.hpp"
#include "util/reclaimer.hpp"
#include "util/result.hpp"

namespace compat_stubs {

// What the value of one settings document may hold once built: many times
// what the text of the largest document within the bound builds, so that
// only a text past the bound can pass it.
inline constexpr std::size_t kSettingsValueBytes = std::size_t{64} << 20;

// The value of a settings document's text (or of the part of it that is
// kept), built as every value read from outside the process is (counted,
// charged to the process's budget, owned), holding at most
// kSettingsValueBytes.
util::JsonBuild build_settings_value(std::string_view text);

// Whether a build failed for its text (not JSON, nested too deep, a value
// past kSettingsValueBytes) rather than for what the process's budget has
// left at the moment.
bool failed_for_its_text(const util::JsonBuild &built);

// A settings document's text split in two by its members.
struct SettingsSplit {
  // The members kept, built: an object.
  util::OwnedJson kept;
  // The members set aside, as their text (views into the text that was
  // split), in the order of their names.
  std::vector<util::JsonMemberText> aside;
};

// Splits the text of a document bounded by `bound` bytes of compact text:
// the members named in `own` (the application's own settings) are kept
// first, then the others, each smallest first (by their text; equal ones by
// name), while the kept members' compact text stays within three quarters
// of the bound, so that a quarter is left for new settings; the rest, and
// any member that fails to build for its text, is set aside as it is
// written. Nothing is built but what is kept. None when the text is not
// one JSON object; an error in words when the budget has no room for what
// is kept.
util::Result<std::optional<SettingsSplit>>
split_settings(std::string_view text, std::size_t bound,
               const std::vector<std::string_view> &own);

// Writes the members as one JSON object, each as it is written, to a new
// file "<beside>.set-aside-<ms>.json" in the folder of `beside` ("-2",
// "-3", … before ".json" when that name is taken): written to a temporary
// "<beside>.tmp-XXXXXX" (0600) and renamed to its name only where nothing
// is, so no file is ever replaced. Answers the path written.
util::Result<std::filesystem::path>
write_set_aside(const std::filesystem::path &beside,
                const std::vector<util::JsonMemberText> &members);

// The same with `content` as the file's whole text.
util::Result<std::filesystem::path>
write_set_aside(const std::filesystem::path &beside, std::string_view content);

// Renames the file `path` itself to a new set-aside name beside it (as
// above, never over another file), made 0600 first. Answers the new path.
util::Result<std::filesystem::path>
move_set_aside(const std::filesystem::path &path);

} // namespace compat_stubs
