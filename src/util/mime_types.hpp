// MIME types by file extension, from a common extension-to-type list.
#pragma once

#include <filesystem>
#include <string_view>

namespace util {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The first MIME type listed for the extension (without its "."), letter
// case ignored; empty when the table has no such row.
std::string_view mime_type_for_extension(std::string_view extension);

// The MIME type for a file path: the extension is the text after the last
// "." of the last component (a name whose only "." comes first has none; a
// final "." gives an empty one). A missing or empty extension, one that is
// not valid UTF-8 or one the table lacks gives kOctetStream.
std::string_view mime_type_for_path(const std::filesystem::path &path);

} // namespace util
