// What a screen shows in place of a secret, and the guard that keeps a
// masked value from being stored in a secret's place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace util {

// Whether `text` holds the mask's dot (U+2022) anywhere, one dot included:
// a masked value, whole or whatever is left of one once it was edited.
bool holds_mask(std::string_view text);

// A secret as a screen shows it: "••••" and its last four characters
// (counted as the pages count them, in UTF-16 units), or "••••••••" for a
// secret of eight units or fewer; empty for an empty secret.
std::string mask_secret(std::string_view secret);

// `value` as it may be stored over `stored`, the record as it is now (read
// just before the save). A text holding the mask's dot is kept only where
// it is, exactly, the mask of the text (or number) stored at the same
// place: that stored value then stays. Any other such text (a dot or more
// cut away, bare, typed around or inside, inside an address or a flag, or
// standing for nothing stored) refuses the whole value, naming the key it
// stands under. A value without the dot is never refused.
Result<Json> keep_masked_secrets(const Json &value, const Json &stored);

// The same over a document stored as JSON text (none, or a text that does
// not parse, stands for nothing stored), answered as the compact text to
// store in its place. For a store's change function, which reads and
// writes under the store's own lock.
Result<std::string>
keep_masked_secrets_text(const Json &value,
                         const std::optional<std::string> &stored);

} // namespace util
