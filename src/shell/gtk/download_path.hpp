// Where downloads go.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace shell::gtk {

// The destination of a download whose proposed file name is `proposed`: its
// last path component in `folder`; when a file of that name exists there,
// the first free "name (N).ext" (an existing file is never overwritten).
// Nothing when `proposed` has no usable last component (empty, "." or
// ".."): the download then keeps the destination it was given.
std::optional<std::filesystem::path>
download_destination(const std::filesystem::path &folder,
                     std::string_view proposed);

} // namespace shell::gtk
