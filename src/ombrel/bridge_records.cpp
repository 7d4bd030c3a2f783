/*
 * Reads each bridge record from a parsed JSON value and writes the answer records back as ordered
 * JSON. Every reader first requires an object, then checks the types of the members present, and
 * only after those checks reports a missing required member, so a wrongly typed member is named
 * before an absent one. Errors are built from describe, which words a value the way the JSON
 * reader's messages do. The request readers take their value by value and move large members out
 * through the non-const member lookup, and the answer readers copy from a const value.
 */
#include "ombrel/bridge_records.hpp"

#include <cstdint>
#include <fmt/format.h>
#include <string_view>
#include <utility>

namespace ombrel {

namespace {

// A string is described with its JSON text, quotes included, and a float by its JSON form; any
// unlisted type falls through to "unit value".
std::string describe(const util::Json &value) {
  switch (value.type()) {
  case util::Json::value_t::null:
    return "null";
  case util::Json::value_t::boolean:
    return fmt::format("boolean `{}`", value.get<bool>());
  case util::Json::value_t::number_integer:
    return fmt::format("integer `{}`", value.get<int64_t>());
  case util::Json::value_t::number_unsigned:
    return fmt::format("integer `{}`", value.get<uint64_t>());
  case util::Json::value_t::number_float:
    return fmt::format("floating point `{}`", util::dump_json(value));
  case util::Json::value_t::string:
    return "string " + util::dump_json(value);
  case util::Json::value_t::array:
    return "sequence";
  case util::Json::value_t::object:
    return "map";
  case util::Json::value_t::binary:
    return "byte array";
  case util::Json::value_t::discarded:
    break;
  }
  return "unit value";
}

util::Error invalid_type(const util::Json &value, std::string_view expected) {
  return util::err(
      fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

util::Error missing_field(std::string_view name) {
  return util::err(fmt::format("missing field `{}`", name));
}

// The member, or null when absent.
const util::Json *member(const util::Json &object, const char *key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member, to be moved out of a value that is read once.
util::Json *member(util::Json &object, const char *key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

} // namespace

util::Result<AskUserRequest> AskUserRequest::from_json(util::Json value) {
  if (!value.is_object()) {
    return invalid_type(value, "struct AskUserRequest");
  }
  // Any JSON type is accepted for questions; only its presence is checked.
  util::Json *questions = member(value, "questions");
  if (!questions) {
    return missing_field("questions");
  }
  return AskUserRequest{std::move(*questions)};
}

util::Result<AskUserResponse>
AskUserResponse::from_json(const util::Json &value) {
  if (!value.is_object()) {
    return invalid_type(value, "struct AskUserResponse");
  }
  const util::Json *behavior = member(value, "behavior");
  const util::Json *answers = member(value, "answers");
  AskUserResponse out;
  if (behavior) {
    if (!behavior->is_string()) {
      return invalid_type(*behavior, "a string");
    }
    out.behavior = behavior->get<std::string>();
  }
  // A null answers member counts as absent and leaves answers empty of a value rather than an
  // empty map.
  if (answers && !answers->is_null()) {
    if (!answers->is_object()) {
      return invalid_type(*answers, "a map");
    }
    std::map<std::string, std::string> map;
    for (auto it = answers->begin(); it != answers->end(); ++it) {
      // Every answer must be a string; the first one that is not ends the read with its type in
      // the error.
      if (!it->is_string()) {
        return invalid_type(*it, "a string");
      }
      map.emplace(it.key(), it->get<std::string>());
    }
    out.answers = std::move(map);
  }
  // Checked last, so {"behavior": 5} reports the type error and {} reports the missing field.
  if (!behavior) {
    return missing_field("behavior");
  }
  return out;
}

util::OrderedJson AskUserResponse::to_json() const {
  util::OrderedJson out = util::OrderedJson::object();
  out["behavior"] = behavior;
  // Absent answers are left out of the output, while an empty map is written as an empty object.
  if (answers) {
    util::OrderedJson map = util::OrderedJson::object();
    for (const auto &[question, answer] : *answers) {
      map[question] = answer;
    }
    out["answers"] = std::move(map);
  }
  return out;
}

util::Result<MissivoQueryRequest>
MissivoQueryRequest::from_json(util::Json value) {
  if (!value.is_object()) {
    return invalid_type(value, "struct MissivoQueryRequest");
  }
  const util::Json *selector = member(value, "selector");
  util::Json *params = member(value, "params");
  // The type of a present selector is checked before its absence, as in the other readers.
  if (selector && !selector->is_string()) {
    return invalid_type(*selector, "a string");
  }
  if (!selector) {
    return missing_field("selector");
  }
  return MissivoQueryRequest{selector->get<std::string>(),
                             params ? std::move(*params) : util::Json(nullptr)};
}

util::Result<MissivoQueryResponse>
MissivoQueryResponse::from_json(const util::Json &value) {
  if (!value.is_object()) {
    return invalid_type(value, "struct MissivoQueryResponse");
  }
  const util::Json *success = member(value, "success");
  const util::Json *data = member(value, "data");
  const util::Json *error = member(value, "error");
  MissivoQueryResponse out;
  if (success) {
    if (!success->is_boolean()) {
      return invalid_type(*success, "a boolean");
    }
    out.success = success->get<bool>();
  }
  // Data is copied, since the value is const; a null data or error counts as absent.
  if (data && !data->is_null()) {
    out.data = *data;
  }
  if (error && !error->is_null()) {
    if (!error->is_string()) {
      return invalid_type(*error, "a string");
    }
    out.error = error->get<std::string>();
  }
  if (!success) {
    return missing_field("success");
  }
  return out;
}

util::OrderedJson MissivoQueryResponse::to_json() const {
  util::OrderedJson out = util::OrderedJson::object();
  out["success"] = success;
  if (data) {
    // Converts the unordered JSON into the ordered kind the output uses.
    out["data"] = util::OrderedJson(*data);
  }
  if (error) {
    out["error"] = *error;
  }
  return out;
}

util::Result<McpExecuteRequest> McpExecuteRequest::from_json(util::Json value) {
  if (!value.is_object()) {
    return invalid_type(value, "struct McpExecuteRequest");
  }
  const util::Json *server_id = member(value, "server_id");
  const util::Json *tool_name = member(value, "tool_name");
  util::Json *arguments = member(value, "arguments");
  McpExecuteRequest out;
  // A null server_id is treated as absent rather than as a type error.
  if (server_id && !server_id->is_null()) {
    if (!server_id->is_string()) {
      return invalid_type(*server_id, "a string");
    }
    out.server_id = server_id->get<std::string>();
  }
  if (tool_name && !tool_name->is_string()) {
    return invalid_type(*tool_name, "a string");
  }
  if (!tool_name) {
    return missing_field("tool_name");
  }
  // Arguments may be any JSON type, null included; only presence is required.
  if (!arguments) {
    return missing_field("arguments");
  }
  // The members are taken only after every check has passed, so no member is moved out when the
  // read fails.
  out.tool_name = tool_name->get<std::string>();
  out.arguments = std::move(*arguments);
  return out;
}

} // namespace ombrel
