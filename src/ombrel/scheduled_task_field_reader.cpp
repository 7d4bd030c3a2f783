/*
 * Turns JSON text into a Scanned view of its top-level value and reads typed fields from it, with
 * error text that carries positions. scan_text drives the JSON library's SAX parser through
 * CountingIterator, which bumps a shared counter on each character taken; ScanHandler reads that
 * counter to turn each event into a line and column. Members of a top-level object are kept as a
 * list, so repeated keys survive for read_fields and read_tag to report, while nested values are
 * built into ordinary Json trees. The value readers check type and range, and read_fields hands
 * each member to the Field whose key it names.
 */
#include "ombrel/scheduled_task_field_reader.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "command_args.hpp"

namespace ombrel::task_fields {

namespace {

// A character iterator that counts the characters the JSON reader has
// taken, so that the scanner knows where each value ends.
class CountingIterator {
public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char *;
  using reference = const char &;

  CountingIterator() = default;
  // Only the begin iterator carries a counter; the end iterator is given nullptr, and equality
  // compares positions alone, so the two still meet.
  CountingIterator(const char *p, std::size_t *count) : p_(p), count_(count) {}

  reference operator*() const { return *p_; }
  CountingIterator &operator++() {
    ++p_;
    if (count_) {
      ++*count_;
    }
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator &o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator &o) const { return p_ != o.p_; }

private:
  const char *p_ = nullptr;
  std::size_t *count_ = nullptr;
};

Position position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  Position pos;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = offset - line_start;
  return pos;
}

// Characters that can appear inside a JSON number, used to tell whether the last counted character
// still belongs to the number.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' ||
         c == 'e' || c == 'E';
}

// Builds the scanned view from the reader's events.
class ScanHandler {
public:
  using Json = util::Json;

  // consumed_ refers to scan_text's counter, which the iterator advances while the parser reads,
  // so every event sees how many characters have been taken so far.
  ScanHandler(std::string_view text, const std::size_t &consumed)
      : text_(text), consumed_(consumed) {}

  bool null() { return add(Json(nullptr), consumed_); }
  bool boolean(bool v) { return add(Json(v), consumed_); }
  bool number_integer(Json::number_integer_t v) {
    return add(Json(v), number_end());
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return add(Json(v), number_end());
  }
  bool number_float(Json::number_float_t v, const Json::string_t &) {
    return add(Json(v), number_end());
  }
  bool string(Json::string_t &v) { return add(Json(std::move(v)), consumed_); }
  // Binary values cannot come from JSON text; null is stored so that the handler is still
  // complete.
  bool binary(Json::binary_t &) { return add(Json(nullptr), consumed_); }

  bool start_object(std::size_t) {
    if (!deeper()) {
      return false;
    }
    // The root object gets no Json of its own: its members go to out_.members, so repeats and key
    // positions are kept.
    if (depth_ == 1 && stack_.empty() && !root_started_) {
      root_started_ = true;
      out_.is_object = true;
      return true;
    }
    return open(Json::object());
  }
  bool key(Json::string_t &k) {
    if (in_root_object()) {
      // A root-level key starts a new Member whose empty value place fills later; a deeper key
      // only names the slot for the next value in the current object.
      out_.members.push_back(
          Member{std::move(k), Json(), position_of(text_, consumed_), {}});
    } else {
      keys_.back() = std::move(k);
    }
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    if (!deeper()) {
      return false;
    }
    if (depth_ == 1 && stack_.empty() && !root_started_) {
      root_started_ = true;
      // A root array is built in out_.value and pushed on the stack like a nested container, so
      // close has to pop it at depth 0.
      out_.value = Json::array();
      stack_.push_back(&out_.value);
      keys_.emplace_back();
      return true;
    }
    return open(Json::array());
  }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string &last_token,
                   const nlohmann::detail::exception &ex) {
    if (error_) {
      return false;
    }
    // An error after the root closed is reported as trailing characters at the first non-white
    // character after it; the +1 turns that offset into its 1-based column.
    if (root_done_) {
      // The value was complete: what follows it is left over.
      std::size_t at = root_end_;
      while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t' ||
                                   text_[at] == '\n' || text_[at] == '\r')) {
        ++at;
      }
      error_ = at_position("trailing characters", position_of(text_, at + 1));
      return false;
    }
    // The reader's reason, without the token it read: the position says
    // where.
    std::string msg = util::json_error_reason(ex, last_token);
    error_ = at_position(std::move(msg), position_of(text_, position));
    return false;
  }

  util::Result<Scanned> finish(bool ok) {
    if (error_) {
      return util::err(*error_);
    }
    // A false result with no recorded error is reported as the depth limit.
    if (!ok) {
      return util::err(at_position("recursion limit exceeded",
                                   position_of(text_, consumed_)));
    }
    return std::move(out_);
  }

private:
  bool in_root_object() const {
    return out_.is_object && depth_ == 1 && stack_.empty();
  }

  std::size_t number_end() const {
    // The reader looks one character past a number; that one is not part
    // of it.
    if (consumed_ > 0 && consumed_ <= text_.size() &&
        !is_number_char(text_[consumed_ - 1])) {
      return consumed_ - 1;
    }
    return consumed_;
  }

  bool deeper() {
    ++depth_;
    // The limit counts open containers; the first one past kMaxJsonDepth stops the parse with its
    // position.
    if (depth_ > util::kMaxJsonDepth) {
      error_ = at_position("recursion limit exceeded",
                           position_of(text_, consumed_));
      return false;
    }
    return true;
  }

  // Places a finished value where it belongs.
  Json *place(Json v, std::size_t end) {
    // A scalar at depth 0 is the whole document.
    if (depth_ == 0 && stack_.empty()) {
      out_.value = std::move(v);
      root_done_ = true;
      root_end_ = end;
      out_.end = position_of(text_, end);
      return &out_.value;
    }
    if (in_root_object()) {
      Member &m = out_.members.back();
      m.value = std::move(v);
      m.value_end = position_of(text_, end);
      return &m.value;
    }
    // Stack pointers stay valid: a parent gets a new child only after its previous open child was
    // closed and popped, and root members are appended only while the stack is empty.
    Json &parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // operator[] creates the key or, for a key repeated inside a nested object, writes over it;
    // only root-level repeats are kept.
    Json &slot = parent[keys_.back()];
    slot = std::move(v);
    return &slot;
  }

  bool add(Json v, std::size_t end) {
    place(std::move(v), end);
    return true;
  }

  bool open(Json container) {
    // depth_ already counts the new container; place it one level up.
    --depth_;
    Json *slot = place(std::move(container), consumed_);
    ++depth_;
    stack_.push_back(slot);
    keys_.emplace_back();
    return true;
  }

  bool close() {
    --depth_;
    // A root object had no stack entry, so only a root array is popped here.
    if (depth_ == 0) {
      if (!out_.is_object) {
        stack_.pop_back();
        keys_.pop_back();
      }
      root_done_ = true;
      root_end_ = consumed_;
      out_.end = position_of(text_, consumed_);
      return true;
    }
    stack_.pop_back();
    keys_.pop_back();
    // A nested container that closes directly under the root object ends that member's value.
    if (in_root_object()) {
      out_.members.back().value_end = position_of(text_, consumed_);
    }
    return true;
  }

  std::string_view text_;
  const std::size_t &consumed_;
  Scanned out_;
  std::vector<Json *> stack_;
  std::vector<std::string> keys_;
  int depth_ = 0;
  bool root_started_ = false;
  bool root_done_ = false;
  std::size_t root_end_ = 0;
  std::optional<std::string> error_;
};

util::Error invalid_value(const util::Json &v, std::string_view expected) {
  return util::err(fmt::format("invalid value: {}, expected {}",
                               quorrin::describe_json_value(v), expected));
}

util::Error invalid_type(const util::Json &v, std::string_view expected) {
  return util::err(quorrin::invalid_type_text(v, expected));
}

} // namespace

util::Result<Scanned> scan_text(std::string_view text) {
  std::size_t consumed = 0;
  ScanHandler handler(text, consumed);
  CountingIterator first(text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), nullptr);
  bool ok = false;
  try {
    // sax_parse returns false once a callback refuses; finish then turns the recorded error into
    // the result.
    ok = util::Json::sax_parse(first, last, &handler);
  } catch (const std::exception &e) {
    return util::err(e.what());
  }
  return handler.finish(ok);
}

Scanned scan_value(const util::Json &value) {
  Scanned out;
  // Non-objects keep the whole value. Objects list their members without positions, so errors from
  // read_fields and read_tag carry none.
  if (!value.is_object()) {
    out.value = value;
    return out;
  }
  out.is_object = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    out.members.push_back(Member{it.key(), it.value(), {}, {}});
  }
  return out;
}

std::string at_position(std::string msg, const std::optional<Position> &pos) {
  if (pos) {
    msg += fmt::format(" at line {} column {}", pos->line, pos->column);
  }
  return msg;
}

util::Result<std::string> read_text(const util::Json &v) {
  if (!v.is_string()) {
    return invalid_type(v, "a string");
  }
  return v.get<std::string>();
}

namespace {
template <class T>
util::Result<T> read_int(const util::Json &v, std::string_view name) {
  // Unsigned JSON numbers are checked against T's max first: 4294967296 read as u32 is an invalid
  // value, while 3.5 is an invalid type.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return invalid_value(v, name);
    }
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    // For an unsigned target a negative or too-large signed number fails; for i64 every signed
    // value fits.
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<uint64_t>(i) >
                       static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return invalid_value(v, name);
      }
    }
    return static_cast<T>(i);
  }
  return invalid_type(v, name);
}
} // namespace

util::Result<uint64_t> read_u64(const util::Json &v) {
  return read_int<uint64_t>(v, "u64");
}
util::Result<uint32_t> read_u32(const util::Json &v) {
  return read_int<uint32_t>(v, "u32");
}
util::Result<int64_t> read_i64(const util::Json &v) {
  return read_int<int64_t>(v, "i64");
}
util::Result<bool> read_bool(const util::Json &v) {
  if (!v.is_boolean()) {
    return invalid_type(v, "a boolean");
  }
  return v.get<bool>();
}

util::Status read_fields(const Scanned &object,
                         std::initializer_list<Field> fields,
                         bool with_positions, std::string_view skip_key) {
  // One flag per listed field, indexed like fields, used to catch repeats and missing required
  // fields.
  std::vector<bool> seen(fields.size(), false);
  auto pos = [&](const std::optional<Position> &p) {
    return with_positions ? p : std::optional<Position>();
  };
  for (const Member &m : object.members) {
    // skip_key lets a caller leave out a member that is read elsewhere; an empty skip_key skips
    // nothing.
    if (!skip_key.empty() && m.key == skip_key) {
      continue;
    }
    // Linear search for the Field with this key; members that name no field are ignored.
    std::size_t i = 0;
    for (const Field &f : fields) {
      if (f.key == m.key) {
        break;
      }
      ++i;
    }
    if (i == fields.size()) {
      continue;
    }
    // Only a Scanned built from text can hold a repeat; the second occurrence fails at its key.
    if (seen[i]) {
      return util::err(at_position(fmt::format("duplicate field `{}`", m.key),
                                   pos(m.key_end)));
    }
    seen[i] = true;
    // std::data gives the list's underlying array, so the matched Field is reached by index.
    auto status = std::data(fields)[i].read(m.value);
    if (!status) {
      return util::err(at_position(status.error(), pos(m.value_end)));
    }
  }
  // Required fields are checked in list order after all members are read, so the first missing one
  // in that order is reported.
  std::size_t i = 0;
  for (const Field &f : fields) {
    if (f.required && !seen[i]) {
      return util::err(at_position(fmt::format("missing field `{}`", f.key),
                                   pos(object.end)));
    }
    ++i;
  }
  return {};
}

util::Result<std::string> read_tag(
    const Scanned &object, std::string_view tag_key,
    const std::vector<std::string_view> &variants,
    const std::function<std::string(std::string_view)> &unknown_variant_text) {
  // Unlike read_fields, positions are always attached here; a Scanned from scan_value has none to
  // give.
  std::optional<std::string> tag;
  for (const Member &m : object.members) {
    if (m.key != tag_key) {
      continue;
    }
    // A repeat fails before its value is checked, and only after the first occurrence has passed
    // every check.
    if (tag) {
      return util::err(
          at_position(fmt::format("duplicate field `{}`", tag_key), m.key_end));
    }
    if (!m.value.is_string()) {
      return util::err(
          at_position(quorrin::invalid_type_text(m.value, "variant identifier"),
                      m.value_end));
    }
    std::string name = m.value.get<std::string>();
    // Matching is exact and case-sensitive; unknown_variant_text supplies the message.
    if (std::find(variants.begin(), variants.end(), name) == variants.end()) {
      return util::err(at_position(unknown_variant_text(name), m.value_end));
    }
    tag = std::move(name);
  }
  if (!tag) {
    return util::err(
        at_position(fmt::format("missing field `{}`", tag_key), object.end));
  }
  return *tag;
}

} // namespace ombrel::task_fields
