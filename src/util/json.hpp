// JSON rules shared by every module.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting accepted from outside input.
inline constexpr int kMaxJsonDepth = 128;

// Parses outside text as one JSON value (nothing but white space after it),
// nesting capped at kMaxJsonDepth. The error is the reader's text.
Result<Json> parse_json(std::string_view text);

// Compact text; invalid UTF-8 inside strings is replaced, never thrown.
std::string dump_json(const Json &value);
std::string dump_json(const OrderedJson &value);

// The JSON text of one value, written already: compact, valid UTF-8, byte
// for byte what dump_json would write for the same value. A reply of this
// kind goes to its transport as it is.
struct JsonText {
  std::string text;
};

// Appends the text as a JSON string, as dump_json writes one; invalid UTF-8
// is first made valid by the lossy rule (one U+FFFD per invalid sequence).
void append_json_string(std::string &out, std::string_view text);

// Appends a signed integer as dump_json writes it.
void append_json_int(std::string &out, int64_t value);

// Lays source over target: objects merge member by member, every other
// value replaces the target.
void deep_merge_json(Json &target, const Json &source);

} // namespace util
