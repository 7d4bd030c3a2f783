// What the value of a JSON text will hold once it is built, counted while
// a reader reads the text, before anything is built.
#pragma once

#include <cstddef>
#include <string_view>

namespace util {

struct JsonFootprint {
  // Values, member names counted; counting stops at the first one past the
  // limit given to measure_json.
  std::size_t values = 0;
  // Of those: objects and arrays, member names, strings (member names not
  // counted).
  std::size_t containers = 0;
  std::size_t members = 0;
  std::size_t strings = 0;
  // Bytes of the strings and member names, as read (escapes undone); a
  // long one in the whole pages it takes.
  std::size_t text_bytes = 0;
  // The text stopped at a value past the limit.
  bool past_limit = false;
};

// The footprint of the value of `text`, counting at most `max_values` (one
// past it stops the count and sets past_limit). Where the text stops being
// JSON the count stops too; what was counted up to there is kept.
JsonFootprint measure_json(std::string_view text, std::size_t max_values);

} // namespace util
