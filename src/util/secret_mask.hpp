// What a screen shows in place of a secret, and the guard that keeps such a
// placeholder from being stored in a secret's place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace util {

// Whether `text` is exactly what a screen shows in place of a secret:
// "••••" and four more characters (counted as the page counts them, in
// UTF-16 units), the last four of the secret or four more dots.
bool is_mask_placeholder(std::string_view text);

// Why `value` cannot be stored when a text in it, at any depth, is a masked
// placeholder (naming the key it stands under); nothing when none is. A
// masked placeholder is never stored in place of a secret.
std::optional<std::string> mask_placeholder_refusal(const Json &value);

} // namespace util
