// Text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace util {

// Turns outside bytes into valid UTF-8: each invalid sequence becomes one
// U+FFFD (the maximal-subpart rule).
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Removes Unicode White_Space from both ends.
std::string_view trim_ws(std::string_view text);

// Empty after trim_ws.
bool is_blank(std::string_view text);

} // namespace util
