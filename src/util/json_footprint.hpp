// What the value of a JSON text will hold once it is built, counted while
// a reader reads the text, before anything is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace util {

// The sizes of arrays known before a text is read: the array's place among
// the text's arrays in the order they start, and its elements.
using JsonArraySizes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Parses outside text as parse_json above does, building the arrays named
// in `sizes` at their size (see measure_json) rather than growing them as
// they are read. A member named again replaces the value before it; that
// value, and what was built of a text that fails, go as an OwnedJson goes
// (a large one to the reclaimer).
Result<Json> parse_json(std::string_view text, const JsonArraySizes &sizes,
                        int max_depth = kMaxJsonDepth);

// Frees a value in place, its deepest containers first, so that no copy of
// its elements is made on the way (the value's own destructor moves the
// elements of each container into a vector of its own first); the value is
// null afterwards. A large value is freed with this.
void free_in_place(Json &value);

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
  // Where the text is no JSON (or nests deeper than kMaxJsonDepth), why,
  // in the words parse_json gives; empty for a text that is JSON (or
  // stopped past the limit). What was counted up to there is kept: it
  // bounds what parse_json builds of the text before it fails.
  std::string error;
  // What the allocator holds for the value once parse_json has built it
  // with array_sizes below, and while that value is freed by free_in_place: an
  // upper bound, the allocator's own overhead and what it keeps cached of
  // the build included (glibc, x86-64). Of a text that fails, what the
  // reader has built when it stops: containers are counted as their
  // elements are read, not when they close.
  std::size_t held_bytes = 0;
  // What the allocator holds at most while the value is built: held_bytes,
  // the reader's buffers (the longest token, twice over while it grows)
  // and array_sizes itself.
  std::size_t build_bytes = 0;
  // The sizes of the arrays that parse_json builds at their counted size,
  // in the order the arrays start (an array left open at its size so far).
  JsonArraySizes array_sizes;
  // Of a text that is an object: what the value of each top-level member
  // holds once built (the last one of a name that repeats), so that a
  // member moved out of the value can be charged on its own. The member's
  // node and name stay with the object.
  std::map<std::string, std::size_t, std::less<>> member_bytes;
  // The value of the member "id" of a text that is an object, when it is
  // small: null, a boolean, a number, or a string of at most
  // kNotedIdBytes bytes (escapes undone); the last one when the name
  // repeats, as the built value keeps it. So a text refused before it is
  // built can be answered with its id.
  std::optional<Json> id;
  // At most what the member "id" of a text that is an object takes written
  // out (as an answer echoes it), every "id" of a name that repeats
  // counted.
  std::size_t id_text_bytes = 0;
};

// The longest string that JsonFootprint::id keeps.
inline constexpr std::size_t kNotedIdBytes = 256;

// The footprint of the value of `text`, counting at most `max_values` (one
// past it stops the count and sets past_limit). Where the text stops being
// JSON, or nests deeper than kMaxJsonDepth, the count stops too; what was
// counted up to there is kept (parse_json refuses such a text).
// `reading` is reader_bytes(text) when the caller has found it already.
JsonFootprint measure_json(std::string_view text, std::size_t max_values,
                           std::optional<std::size_t> reading = std::nullopt);

// What the reader's buffers (and the count's own) hold at most while
// measure_json or parse_json reads `text`, whether it is JSON or not: found
// in one pass over the bytes without reading a value. The longest token
// counts, and, unless it is a string that the reader is sure to take, the
// error the reader makes of it.
std::size_t reader_bytes(std::string_view text);

// Bytes the allocator takes for a request of `bytes`, at most.
std::size_t allocated_bytes(std::size_t bytes);

} // namespace util
