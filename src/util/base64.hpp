// Base64 with the standard alphabet (A-Z, a-z, 0-9, "+", "/") and "="
// padding.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util {

// Always writes the padding.
std::string base64_encode(std::string_view bytes);

// Strict: the padding must be canonical, no other character is accepted
// (no white space, no line breaks, no URL-safe letters) and the unused low
// bits of the final character must be zero. Errors, offsets counted from 0:
//   "Invalid symbol {byte}, offset {offset}."
//   "Invalid input length: {length}"
//   "Invalid last symbol {byte}, offset {offset}."
//   "Invalid padding"
// A stray symbol is reported at the first position met, except that a
// single character beyond a whole number of quads that is not in the
// alphabet (a trailing line break, say) is reported first.
Result<std::string> base64_decode(std::string_view text);

} // namespace util
