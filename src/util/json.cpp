#include "util/json.hpp"

#include <algorithm>
#include <charconv>

#include "util/text.hpp"

namespace util {

Result<Json> parse_json(std::string_view text) {
  bool too_deep = false;
  Json::parser_callback_t cb = [&](int d, Json::parse_event_t event,
                                   Json & /*parsed*/) {
    if (event == Json::parse_event_t::object_start ||
        event == Json::parse_event_t::array_start) {
      if (d + 1 > kMaxJsonDepth) {
        too_deep = true;
      }
    }
    return !too_deep;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), cb, true, false);
    if (too_deep) {
      return err("recursion limit exceeded");
    }
    return value;
  } catch (const Json::exception &e) {
    if (too_deep) {
      return err("recursion limit exceeded");
    }
    return err(e.what());
  }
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

JsonText::JsonText(std::string text) : size_(text.size()) {
  if (!text.empty()) {
    chunks_.push_back(std::move(text));
  }
}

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
