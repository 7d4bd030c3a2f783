// Reading the stored records of scheduled tasks field by field. A column
// text is scanned so that the members of its top-level object keep their
// order, their repeats and where they end in the text; a JSON value from a
// command argument gives the same view without positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace ombrel::task_fields {

// Where the reader stood: the line and the column of the last character
// read, both counted from 1.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// One member of the top-level object, repeats included.
struct Member {
  std::string key;
  util::Json value;
  std::optional<Position> key_end;
  std::optional<Position> value_end;
};

struct Scanned {
  bool is_object = false;
  util::Json value; // the whole value when it is not an object
  std::vector<Member> members;
  std::optional<Position> end; // after the whole value
};

// Scans one JSON value (white space around it allowed). A syntax error,
// trailing characters or nesting deeper than 128 fail with the position.
util::Result<Scanned> scan_text(std::string_view text);

// The same view of a value already parsed: no positions, no repeats.
Scanned scan_value(const util::Json &value);

// msg followed by " at line L column C" when there is a position.
std::string at_position(std::string msg, const std::optional<Position> &pos);

// --- value readers (messages without a position) -------------------------

util::Result<std::string> read_text(const util::Json &v);
util::Result<uint64_t> read_u64(const util::Json &v);
util::Result<uint32_t> read_u32(const util::Json &v);
util::Result<int64_t> read_i64(const util::Json &v);
util::Result<bool> read_bool(const util::Json &v);

// Null is absent.
template <class T>
util::Result<std::optional<T>>
read_opt(const util::Json &v, util::Result<T> (*reader)(const util::Json &)) {
  if (v.is_null()) {
    return std::optional<T>();
  }
  auto r = reader(v);
  if (!r) {
    return std::move(r).take_error();
  }
  return std::optional<T>(std::move(*r));
}

// Stores a reader's value into a field of a record; for an optional field
// the value is still required (null is not a value of it).
template <class T>
std::function<util::Status(const util::Json &)>
into(T &slot, util::Result<T> (*reader)(const util::Json &)) {
  return [&slot, reader](const util::Json &v) -> util::Status {
    auto r = reader(v);
    if (!r) {
      return std::move(r).take_error();
    }
    slot = std::move(*r);
    return {};
  };
}

template <class T>
std::function<util::Status(const util::Json &)>
into(std::optional<T> &slot, util::Result<T> (*reader)(const util::Json &)) {
  return [&slot, reader](const util::Json &v) -> util::Status {
    auto r = reader(v);
    if (!r) {
      return std::move(r).take_error();
    }
    slot = std::move(*r);
    return {};
  };
}

// An optional field: null leaves it absent.
template <class T>
std::function<util::Status(const util::Json &)>
into_opt(std::optional<T> &slot,
         util::Result<T> (*reader)(const util::Json &)) {
  return [&slot, reader](const util::Json &v) -> util::Status {
    auto r = read_opt<T>(v, reader);
    if (!r) {
      return std::move(r).take_error();
    }
    slot = std::move(*r);
    return {};
  };
}

// One field of a record: its key and what to do with its value.
struct Field {
  std::string_view key;
  std::function<util::Status(const util::Json &)> read;
  bool required = false;
};

// Reads the members that name one of the fields, in member order; the
// others are ignored. A field given twice fails with "duplicate field `k`";
// a required field never given with "missing field `k`". With
// with_positions, failures carry the position of the member (or of the
// object's end for a missing field).
util::Status read_fields(const Scanned &object,
                         std::initializer_list<Field> fields,
                         bool with_positions, std::string_view skip_key = {});

// The variant name under a tag key: the first occurrence must be a text
// naming one of `variants`; a second one fails with "duplicate field".
// Every failure carries its position when there is one.
util::Result<std::string> read_tag(
    const Scanned &object, std::string_view tag_key,
    const std::vector<std::string_view> &variants,
    const std::function<std::string(std::string_view)> &unknown_variant_text);

} // namespace ombrel::task_fields
