#include "util/json.hpp"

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
void append_escaped(std::string &out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char *p = text.data();
  const char *end = p + text.size();
  while (p < end) {
    const char *run = p;
    while (p < end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' &&
           *p != '\\') {
      ++p;
    }
    out.append(run, static_cast<std::size_t>(p - run));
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
      out.append(esc, sizeof esc);
    }
    }
  }
}

} // namespace

void append_json_string(std::string &out, std::string_view text) {
  out.push_back('"');
  if (is_valid_utf8(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, utf8_lossy(text));
  }
  out.push_back('"');
}

void append_json_int(std::string &out, int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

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
