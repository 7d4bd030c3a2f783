/*
 * Reads command arguments from JSON values into typed values and builds the error texts that a
 * failed read reports. Each JsonReader specialization checks the JSON type first, then answers
 * either the value or a message from invalid_type_text or invalid_value_text. Both of those
 * describe the offending value through describe_json_value. The list and map readers run the
 * string reader on each element and stop at the first failure. find_arg, expect_record and the
 * other message builders serve code that looks up keys in an argument object.
 */
#include "command_args.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace quorrin {

namespace {

// Floating point as the reader names it: always with a decimal point or an
// exponent ("5.0", "1.5", "1e+300").
std::string float_text(double value) {
  // NaN and the infinities get fixed spellings before any formatting, so ".0" is never appended to
  // them.
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "inf" : "-inf";
  }
  // fmt prints the shortest form that reads back to the same value, so a whole double such as 5.0
  // prints as "5". That text has neither '.' nor 'e', so ".0" is added to give "5.0". A value of
  // 1e300 prints as "1e+300" and is kept as it is.
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".e") == std::string::npos) {
    text += ".0";
  }
  return text;
}

std::string invalid_value_text(const util::Json &value,
                               std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}",
                     describe_json_value(value), expected);
}

// Integers of any JSON integer form into the range [lo, hi] of T.
template <class T>
util::Result<T> read_integer(const util::Json &value, std::string_view name) {
  // The unsigned branch must come first, because is_number_integer also holds for unsigned JSON
  // numbers, and get<int64_t> would wrap a value above the int64 maximum. For uint64_t every
  // unsigned value fits, so the bound check is compiled out. For example, 3000000000 read as i32
  // exceeds 2147483647 and gets an invalid-value text.
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    if constexpr (!std::is_same_v<T, uint64_t>) {
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return util::err(invalid_value_text(value, name));
      }
    }
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<int64_t>();
    // A negative value never fits an unsigned T; for example, -1 read as u64 is rejected here.
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0) {
        return util::err(invalid_value_text(value, name));
      }
      return static_cast<T>(v);
    } else {
      // The comparison runs in int64 so that both bounds of a narrower T are exact; for example,
      // -2147483649 read as i32 falls below the minimum.
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return util::err(invalid_value_text(value, name));
      }
      return static_cast<T>(v);
    }
  }
  // Floats, strings and every other non-integer value get a type error, not a value error. For
  // example, 5.0 read as i32 reports "invalid type: floating point `5.0`, expected i32".
  return util::err(invalid_type_text(value, name));
}

} // namespace

// The names of the argument kinds as messages show them; each is a string literal, so the returned
// view stays valid.
std::string_view arg_kind_name(ArgKind kind) {
  switch (kind) {
  case ArgKind::Text:
    return "text";
  case ArgKind::Json:
    return "JSON";
  case ArgKind::Bool:
    return "bool";
  case ArgKind::I32:
    return "integer";
  case ArgKind::I64:
    return "whole number";
  case ArgKind::U64:
    return "number";
  case ArgKind::TextList:
    return "list of texts";
  case ArgKind::TextMap:
    return "object of texts";
  case ArgKind::Record:
    return "object";
  case ArgKind::Window:
    return "calling window";
  case ArgKind::State:
    return "managed state";
  case ArgKind::CallToken:
    return "call's token";
  case ArgKind::Caller:
    return "caller";
  }
  // Reached only when kind holds a value outside the listed enumerators.
  return "?";
}

std::string describe_json_value(const util::Json &value) {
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
    return fmt::format("floating point `{}`", float_text(value.get<double>()));
  case util::Json::value_t::string:
    // The string is shown through dump_json, so it appears quoted and with its escapes, not as raw
    // text.
    return "string " + util::dump_json(value);
  case util::Json::value_t::array:
    return "sequence";
  case util::Json::value_t::object:
    return "map";
  case util::Json::value_t::binary:
    return "byte array";
  // A discarded value falls through to the generic text below.
  case util::Json::value_t::discarded:
    break;
  }
  return "unknown value";
}

std::string invalid_type_text(const util::Json &value,
                              std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}",
                     describe_json_value(value), expected);
}

// Answers a pointer into value itself, with no copy; it is valid only while that Json value lives
// and its string is not replaced.
util::Result<const std::string *>
JsonReader<std::string>::in_place(const util::Json &value) {
  if (!value.is_string()) {
    return util::err(invalid_type_text(value, "a string"));
  }
  return &value.get_ref<const std::string &>();
}

util::Result<std::string>
JsonReader<std::string>::read(const util::Json &value) {
  auto text = in_place(value);
  if (!text) {
    return std::move(text).take_error();
  }
  // The only copy of the text is made here, from the reference that in_place found.
  return **text;
}

util::Result<bool> JsonReader<bool>::read(const util::Json &value) {
  if (!value.is_boolean()) {
    return util::err(invalid_type_text(value, "a boolean"));
  }
  return value.get<bool>();
}

util::Result<int32_t> JsonReader<int32_t>::read(const util::Json &value) {
  return read_integer<int32_t>(value, "i32");
}

util::Result<int64_t> JsonReader<int64_t>::read(const util::Json &value) {
  return read_integer<int64_t>(value, "i64");
}

util::Result<uint64_t> JsonReader<uint64_t>::read(const util::Json &value) {
  return read_integer<uint64_t>(value, "u64");
}

util::Result<std::vector<std::string>>
JsonReader<std::vector<std::string>>::read(const util::Json &value) {
  if (!value.is_array()) {
    return util::err(invalid_type_text(value, "a sequence"));
  }
  std::vector<std::string> out;
  // The output is sized once from the array's element count.
  out.reserve(value.size());
  for (const auto &item : value) {
    auto text = JsonReader<std::string>::read(item);
    // The first non-string element ends the read. Its message names that element's type but not
    // its position.
    if (!text) {
      return std::move(text).take_error();
    }
    out.push_back(std::move(*text));
  }
  return out;
}

util::Result<std::map<std::string, std::string>>
JsonReader<std::map<std::string, std::string>>::read(const util::Json &value) {
  if (!value.is_object()) {
    return util::err(invalid_type_text(value, "a map"));
  }
  std::map<std::string, std::string> out;
  // std::map orders the result by key, whatever order the object's keys had.
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto text = JsonReader<std::string>::read(it.value());
    if (!text) {
      return std::move(text).take_error();
    }
    out.emplace(it.key(), std::move(*text));
  }
  return out;
}

// Only the type is checked: name appears solely in the message, as in "expected struct Foo", and
// no field is examined.
util::Status expect_record(const util::Json &value, std::string_view name) {
  if (!value.is_object()) {
    return util::err(invalid_type_text(value, fmt::format("struct {}", name)));
  }
  return {};
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view inner) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command,
                     inner);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string state_not_managed_text(std::string_view key,
                                   std::string_view command) {
  return fmt::format("state not managed for field `{}` on command `{}`. You "
                     "must call `.manage()` before using this command",
                     key, command);
}

// Arguments that are not an object count as having no keys, so every lookup then answers nullptr.
// A found value is a pointer into args and is valid no longer than args itself.
const util::Json *find_arg(const util::Json &args, std::string_view key) {
  if (!args.is_object()) {
    return nullptr;
  }
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

} // namespace quorrin
