/*
 * Maps a file extension to the first MIME type of its row in a compiled-in table, found by binary
 * search on the lowercased extension; the path lookup picks the extension and falls back to
 * kOctetStream.
 */
#include "util/mime_types.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "util/text.hpp"

namespace util {

namespace {

struct MimeRow {
  std::string_view extension;
  std::string_view types; // separated by single spaces
};

constexpr MimeRow kRows[] = {
#include "util/mime_table.inc"
};

// Checked at compile time because the lower_bound search below needs rows in ascending order of
// extension.
static_assert(std::is_sorted(std::begin(kRows), std::end(kRows),
                             [](const MimeRow &a, const MimeRow &b) {
                               return a.extension < b.extension;
                             }),
              "the MIME table must be sorted by extension");

// Only A to Z change; other bytes, including those of multi-byte UTF-8, stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

} // namespace

std::string_view mime_type_for_extension(std::string_view extension) {
  const std::string key = ascii_lower(extension);
  const auto it =
      std::lower_bound(std::begin(kRows), std::end(kRows), key,
                       [](const MimeRow &row, const std::string &k) {
                         return row.extension < k;
                       });
  if (it == std::end(kRows) || it->extension != key) {
    return {};
  }
  // With no space, find gives npos and the whole list is returned; the view points into the static
  // table.
  return it->types.substr(0, it->types.find(' '));
}

std::string_view mime_type_for_path(const std::filesystem::path &path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    return kOctetStream;
  }
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (extension.empty() || !is_valid_utf8(extension)) {
    return kOctetStream;
  }
  const std::string_view type = mime_type_for_extension(extension);
  return type.empty() ? kOctetStream : type;
}

} // namespace util
