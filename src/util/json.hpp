// JSON rules shared by every module.
#pragma once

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

// Lays source over target: objects merge member by member, every other
// value replaces the target.
void deep_merge_json(Json &target, const Json &source);

} // namespace util
