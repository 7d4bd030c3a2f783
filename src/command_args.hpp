// Arguments of commands: their kinds as the command table lists them, the
// JSON reader that turns one argument value into its C++ type, and the
// rejection texts of argument extraction.
//
// Mismatches are described in one style everywhere:
//   invalid type: string "x", expected i32
//   invalid value: integer `-1`, expected u64
//   missing field `name`            (fields of [object] records)
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace quorrin {

enum class ArgKind {
  Text,      // text
  Json,      // [JSON]: any value
  Bool,      // [bool]
  I32,       // [integer]
  I64,       // [number] as a whole number (limit, offset)
  U64,       // [number] as an unsigned 64-bit number (queryId)
  TextList,  // [list of texts]
  TextMap,   // [object of texts]
  Record,    // [object]: a structured record
  Window,    // the calling window (supplied by the shell)
  State,     // managed state looked up by type (supplied by the shell)
  CallToken, // the call's own token (supplied)
  Caller,    // the caller (supplied by the shell)
};

std::string_view arg_kind_name(ArgKind kind);

// One argument of a command row: its key in the arguments object (for
// supplied values the parameter's name, "window" or "state"), its kind and
// whether it may be absent or null.
struct ArgSpec {
  std::string_view key;
  ArgKind kind = ArgKind::Text;
  bool optional = false;
};

// Row helpers, one per kind in the table's notation.
constexpr ArgSpec text(std::string_view key) { return {key, ArgKind::Text}; }
constexpr ArgSpec opt_text(std::string_view key) {
  return {key, ArgKind::Text, true};
}
constexpr ArgSpec json(std::string_view key) { return {key, ArgKind::Json}; }
constexpr ArgSpec opt_json(std::string_view key) {
  return {key, ArgKind::Json, true};
}
constexpr ArgSpec boolean(std::string_view key) { return {key, ArgKind::Bool}; }
constexpr ArgSpec i32(std::string_view key) { return {key, ArgKind::I32}; }
constexpr ArgSpec u64(std::string_view key) { return {key, ArgKind::U64}; }
constexpr ArgSpec opt_i64(std::string_view key) {
  return {key, ArgKind::I64, true};
}
constexpr ArgSpec text_list(std::string_view key) {
  return {key, ArgKind::TextList};
}
constexpr ArgSpec opt_text_list(std::string_view key) {
  return {key, ArgKind::TextList, true};
}
constexpr ArgSpec text_map(std::string_view key) {
  return {key, ArgKind::TextMap};
}
constexpr ArgSpec opt_text_map(std::string_view key) {
  return {key, ArgKind::TextMap, true};
}
constexpr ArgSpec record(std::string_view key) {
  return {key, ArgKind::Record};
}
constexpr ArgSpec calling_window() { return {"window", ArgKind::Window}; }
// The call's token (util::CancelToken), cancelled when the caller leaves,
// when a cancel is aimed at the call, and when the application ends. A row
// that takes it only waits on the network until its work is fetched: once
// the token is cancelled, the call is dropped while queued and its requests
// stop while running.
constexpr ArgSpec call_token() { return {"cancel", ArgKind::CallToken}; }
// The caller (shell::Caller): whose share a call takes.
constexpr ArgSpec calling_client() { return {"caller", ArgKind::Caller}; }
// Managed state; the handler's parameter type names which one.
constexpr ArgSpec db_pool() { return {"state", ArgKind::State}; }
constexpr ArgSpec notification_state() { return {"state", ArgKind::State}; }
constexpr ArgSpec bridge_state() { return {"state", ArgKind::State}; }

// The window that holds the calling web view.
struct CallingWindow {
  std::string label;
};

// --- the JSON reader
// -----------------------------------------------------------

// What a value is, as mismatch texts name it: `string "x"`, "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe_json_value(const util::Json &value);
// "invalid type: {value}, expected {expected}".
std::string invalid_type_text(const util::Json &value,
                              std::string_view expected);

// Reads one JSON value as T; the error is the mismatch description.
template <class T> struct JsonReader;

// Text and [JSON] can also be read where they stand: in_place checks the
// value as read does and gives its address, without a copy.
template <> struct JsonReader<std::string> {
  static constexpr ArgKind kind = ArgKind::Text;
  static util::Result<const std::string *> in_place(const util::Json &value);
  static util::Result<std::string> read(const util::Json &value);
};
template <> struct JsonReader<bool> {
  static constexpr ArgKind kind = ArgKind::Bool;
  static util::Result<bool> read(const util::Json &value);
};
template <> struct JsonReader<int32_t> {
  static constexpr ArgKind kind = ArgKind::I32;
  static util::Result<int32_t> read(const util::Json &value);
};
template <> struct JsonReader<int64_t> {
  static constexpr ArgKind kind = ArgKind::I64;
  static util::Result<int64_t> read(const util::Json &value);
};
template <> struct JsonReader<uint64_t> {
  static constexpr ArgKind kind = ArgKind::U64;
  static util::Result<uint64_t> read(const util::Json &value);
};
template <> struct JsonReader<util::Json> {
  static constexpr ArgKind kind = ArgKind::Json;
  static util::Result<const util::Json *> in_place(const util::Json &value) {
    return &value;
  }
  static util::Result<util::Json> read(const util::Json &value) {
    return value;
  }
};
template <> struct JsonReader<std::vector<std::string>> {
  static constexpr ArgKind kind = ArgKind::TextList;
  static util::Result<std::vector<std::string>> read(const util::Json &value);
};
template <> struct JsonReader<std::map<std::string, std::string>> {
  static constexpr ArgKind kind = ArgKind::TextMap;
  static util::Result<std::map<std::string, std::string>>
  read(const util::Json &value);
};

// [object] records: a type with `static util::Result<T> from_json(const
// util::Json &)`, written with expect_record/read_field below.
template <class T>
concept ArgRecord = requires(const util::Json &value) {
  { T::from_json(value) } -> std::same_as<util::Result<T>>;
};

template <ArgRecord T> struct JsonReader<T> {
  static constexpr ArgKind kind = ArgKind::Record;
  static util::Result<T> read(const util::Json &value) {
    return T::from_json(value);
  }
};

// For records: the value must be an object ("invalid type: sequence,
// expected struct Name" otherwise).
util::Status expect_record(const util::Json &value, std::string_view name);

// A required field of a record: "missing field `name`" when absent.
template <class T>
util::Result<T> read_field(const util::Json &object, std::string_view field) {
  auto it = object.find(field);
  if (it == object.end()) {
    return util::err("missing field `" + std::string(field) + "`");
  }
  return JsonReader<T>::read(*it);
}

// An optional field: absent or null is nothing.
template <class T>
util::Result<std::optional<T>> read_opt_field(const util::Json &object,
                                              std::string_view field) {
  auto it = object.find(field);
  if (it == object.end() || it->is_null()) {
    return std::optional<T>();
  }
  auto value = JsonReader<T>::read(*it);
  if (!value) {
    return std::move(value).take_error();
  }
  return std::optional<T>(std::move(*value));
}

// --- rejection texts
// --------------------------------------------------------------

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view inner);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string state_not_managed_text(std::string_view key,
                                   std::string_view command);

// The value of one key in the arguments; nullptr when the arguments are not
// an object or the key is absent.
const util::Json *find_arg(const util::Json &args, std::string_view key);

} // namespace quorrin
