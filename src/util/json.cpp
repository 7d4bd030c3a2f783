#include "util/json.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "util/json_budget.hpp"
#include "util/json_footprint.hpp"
#include "util/reclaimer.hpp"
#include "util/text.hpp"

namespace util {

namespace {

// The reader that builds the value, with the nesting capped and the error
// kept as a short text. Arrays whose size is known are built at that size;
// a member named again has the value it replaces let go as a call's value
// is (a large one goes to the reclaimer).
class CappedReader {
public:
  CappedReader(Json &out, std::string_view text, int max_depth,
               const JsonArraySizes &sizes)
      : root_(out), text_(text), max_depth_(max_depth), sizes_(sizes) {}

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Json(v)) != nullptr; }
  bool number_integer(Json::number_integer_t v) {
    return put(Json(v)) != nullptr;
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return put(Json(v)) != nullptr;
  }
  bool number_float(Json::number_float_t v, const Json::string_t &) {
    return put(Json(v)) != nullptr;
  }
  // Copied, so that the string holds its length and the reader keeps its
  // buffer for the next token.
  bool string(Json::string_t &v) { return put(Json(v)) != nullptr; }
  bool binary(Json::binary_t &v) { return put(Json::binary(v)) != nullptr; }

  bool start_object(std::size_t) {
    if (!deeper()) {
      return false;
    }
    stack_.push_back(put(Json(Json::value_t::object)));
    return true;
  }
  bool key(Json::string_t &name) {
    auto &members = stack_.back()->get_ref<Json::object_t &>();
    auto [it, added] = members.try_emplace(name);
    if (!added) {
      OwnedJson replaced(std::move(it->second));
      it->second = nullptr;
    }
    member_ = &it->second;
    return true;
  }
  bool end_object() {
    --depth_;
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!deeper()) {
      return false;
    }
    Json *array = put(Json(Json::value_t::array));
    const std::uint32_t index = arrays_++;
    if (next_size_ < sizes_.size() && sizes_[next_size_].first == index) {
      array->get_ref<Json::array_t &>().reserve(sizes_[next_size_].second);
      ++next_size_;
    }
    stack_.push_back(array);
    return true;
  }
  bool end_array() {
    --depth_;
    stack_.pop_back();
    return true;
  }

  // `position` counts the bytes read, the one that failed included.
  bool parse_error(std::size_t position, const std::string &last_token,
                   const nlohmann::detail::exception &e) {
    const std::size_t offset =
        std::min(position > 0 ? position - 1 : 0, text_.size());
    error_ =
        json_error_reason(e, last_token) + " at byte " + std::to_string(offset);
    if (!text_.empty()) {
      error_ += ", near '" + json_excerpt(text_, offset) + "'";
    }
    return false;
  }

  std::string take_error() && {
    return too_deep_ ? "recursion limit exceeded" : std::move(error_);
  }

private:
  // Places a value in the container being read (or as the root); where
  // it now is.
  Json *put(Json &&value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json *top = stack_.back();
    if (top->is_array()) {
      auto &elements = top->get_ref<Json::array_t &>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool deeper() {
    ++depth_;
    too_deep_ = max_depth_ != kNoJsonDepthLimit && depth_ > max_depth_;
    return !too_deep_;
  }

  Json &root_;
  std::string_view text_;
  int max_depth_;
  const JsonArraySizes &sizes_;
  std::size_t next_size_ = 0;
  std::uint32_t arrays_ = 0;
  std::vector<Json *> stack_;
  Json *member_ = nullptr;
  int depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

// Deeper than this, a container is left to the value's own destructor.
constexpr int kFreeDepth = 1024;

// Empties a container, its deepest containers first: its elements are
// then texts, numbers and empty containers, which free nothing but their
// own blocks.
void empty_in_place(Json &value, int depth) {
  if (value.is_array()) {
    auto &elements = value.get_ref<Json::array_t &>();
    if (depth < kFreeDepth) {
      for (auto &e : elements) {
        empty_in_place(e, depth + 1);
      }
    }
    elements.clear();
  } else if (value.is_object()) {
    auto &members = value.get_ref<Json::object_t &>();
    if (depth < kFreeDepth) {
      for (auto &[name, member] : members) {
        empty_in_place(member, depth + 1);
      }
    }
    members.clear();
  }
}

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

} // namespace

Result<Json> parse_json(std::string_view text, int max_depth) {
  return parse_json(text, JsonArraySizes{}, max_depth);
}

Result<Json> parse_json(std::string_view text, const JsonArraySizes &sizes,
                        int max_depth) {
  Json value;
  CappedReader reader(value, text, max_depth, sizes);
  try {
    if (Json::sax_parse(text.begin(), text.end(), &reader)) {
      return value;
    }
  } catch (const Json::exception &e) {
    OwnedJson unfinished(std::move(value));
    return err(json_error_reason(e, std::nullopt));
  }
  // What was built before the text failed goes as a call's value would.
  OwnedJson unfinished(std::move(value));
  return err(std::move(reader).take_error());
}

void free_in_place(Json &value) {
  empty_in_place(value, 0);
  value = nullptr;
}

std::string json_excerpt(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  // A quarter after the point, the rest before it.
  std::size_t end = std::min(text.size(), offset + kJsonExcerptBytes / 4);
  std::size_t begin =
      offset - std::min(offset, kJsonExcerptBytes - (end - offset));
  // Whole characters only, where the bytes are UTF-8.
  for (int i = 0; i < 3 && begin < end && is_continuation(text[begin]); ++i) {
    ++begin;
  }
  for (int i = 0;
       i < 3 && end > begin && end < text.size() && is_continuation(text[end]);
       ++i) {
    --end;
  }
  const std::string valid = utf8_lossy(text.substr(begin, end - begin));
  std::string out;
  out.reserve(valid.size());
  for (const char c : valid) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "<U+00";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
      out += '>';
    } else {
      out += c;
    }
  }
  return out;
}

std::string json_error_reason(const nlohmann::detail::exception &e,
                              std::optional<std::string_view> last_token) {
  // out_of_range.406 quotes the number it could not hold.
  if (e.id == 406) {
    return "number out of range";
  }
  std::string_view what = e.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
  if (const auto head = what.find(": "); head != std::string_view::npos) {
    what.remove_prefix(head + 2);
  }
  constexpr std::string_view kLastRead = "; last read: '";
  const auto read = what.find(kLastRead);
  if (read == std::string_view::npos) {
    return std::string(what);
  }
  std::string reason(what.substr(0, read));
  // What follows the token ("; expected ...") quotes no input.
  std::string_view rest = what.substr(read + kLastRead.size());
  if (last_token && rest.size() > last_token->size() &&
      rest.substr(0, last_token->size()) == *last_token &&
      rest[last_token->size()] == '\'') {
    reason += rest.substr(last_token->size() + 1);
  }
  return reason;
}

std::string dump_json(const Json &value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_json(const OrderedJson &value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace {

// Appends text that is valid UTF-8 with the escapes of the JSON writer:
// the short forms for backspace, tab, line feed, form feed and carriage
// return, \u00xx (lower-case hex) for the other control characters,
// everything from 0x7F up as it is.
template <class Out> void append_escaped(Out &out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char *p = text.data();
  const char *end = p + text.size();
  while (p < end) {
    const char *run = p;
    while (p < end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' &&
           *p != '\\') {
      ++p;
    }
    out.append(std::string_view(run, static_cast<std::size_t>(p - run)));
    if (p == end) {
      break;
    }
    const auto c = static_cast<unsigned char>(*p++);
    switch (c) {
    case '"':
      out.append("\\\"");
      break;
    case '\\':
      out.append("\\\\");
      break;
    case '\b':
      out.append("\\b");
      break;
    case '\t':
      out.append("\\t");
      break;
    case '\n':
      out.append("\\n");
      break;
    case '\f':
      out.append("\\f");
      break;
    case '\r':
      out.append("\\r");
      break;
    default: {
      const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(std::string_view(esc, sizeof esc));
    }
    }
  }
}

template <class Out> void append_string(Out &out, std::string_view text) {
  out.push_back('"');
  if (is_valid_utf8(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, utf8_lossy(text));
  }
  out.push_back('"');
}

template <class Out> void append_int(Out &out, int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

} // namespace

JsonText::JsonText() = default;

JsonText::JsonText(std::string text) : size_(text.size()) {
  if (!text.empty()) {
    chunks_.push_back(std::move(text));
  }
}

JsonText::~JsonText() = default;

JsonText::JsonText(JsonText &&other) noexcept
    : chunks_(std::move(other.chunks_)), size_(other.size_),
      held_(std::move(other.held_)) {
  other.chunks_.clear();
  other.size_ = 0;
}

JsonText &JsonText::operator=(JsonText &&other) noexcept {
  if (this != &other) {
    // The text goes before what it held of the budget.
    chunks_ = std::move(other.chunks_);
    other.chunks_.clear();
    size_ = std::exchange(other.size_, 0);
    held_ = std::move(other.held_);
  }
  return *this;
}

std::size_t JsonText::room_for(std::size_t bytes) {
  if (bytes == 0) {
    return 0;
  }
  if (bytes <= kFirstChunkBytes) {
    return kFirstChunkBytes;
  }
  const std::size_t spilled = bytes - kFirstChunkBytes;
  return kFirstChunkBytes +
         (spilled + kChunkBytes - 1) / kChunkBytes * kChunkBytes;
}

void JsonText::keep_held(std::unique_ptr<HeldBytes> held) {
  held_ = std::move(held);
}

std::unique_ptr<HeldBytes> JsonText::take_held() { return std::move(held_); }

void JsonText::append_spilling(std::string_view text) {
  size_ += text.size();
  while (!text.empty()) {
    if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
      const std::size_t room = chunks_.empty() ? kFirstChunkBytes : kChunkBytes;
      chunks_.emplace_back().reserve(room);
    }
    std::string &last = chunks_.back();
    const std::size_t n = std::min(text.size(), last.capacity() - last.size());
    last.append(text.substr(0, n));
    text.remove_prefix(n);
  }
}

std::string JsonText::take_string() && {
  if (chunks_.size() == 1) {
    size_ = 0;
    std::string out = std::move(chunks_.front());
    chunks_.clear();
    return out;
  }
  std::string out = str();
  chunks_.clear();
  size_ = 0;
  return out;
}

std::vector<std::string> JsonText::take_chunks() && {
  size_ = 0;
  return std::move(chunks_);
}

std::string JsonText::str() const {
  std::string out;
  out.reserve(size_);
  for (const auto &chunk : chunks_) {
    out.append(chunk);
  }
  return out;
}

void append_json_string(std::string &out, std::string_view text) {
  append_string(out, text);
}

void append_json_string(JsonText &out, std::string_view text) {
  append_string(out, text);
}

std::size_t json_string_bytes(std::string_view text) {
  if (!is_valid_utf8(text)) {
    // Each byte is at most one replacement character, or an escape.
    return 2 + 6 * text.size();
  }
  std::size_t bytes = 2;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' ||
        c == '\f' || c == '\r') {
      bytes += 2;
    } else if (c < 0x20) {
      bytes += 6;
    } else {
      bytes += 1;
    }
  }
  return bytes;
}

void append_json_int(std::string &out, int64_t value) {
  append_int(out, value);
}

void append_json_int(JsonText &out, int64_t value) { append_int(out, value); }

void deep_merge_json(Json &target, const Json &source) {
  if (target.is_object() && source.is_object()) {
    for (auto it = source.begin(); it != source.end(); ++it) {
      auto found = target.find(it.key());
      if (found != target.end()) {
        deep_merge_json(*found, it.value());
      } else {
        target[it.key()] = it.value();
      }
    }
    return;
  }
  target = source;
}

} // namespace util
