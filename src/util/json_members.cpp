/*
 * Checks that a text is exactly one JSON object and cuts it into its top-level members as slices
 * of the text, without building any value. scan_json_members walks the object with small grammar
 * checks that share one pointer, each moving it past what it read and answering whether that was
 * well formed. value reads nested containers with its own stack of open brackets instead of
 * recursing. Any malformed byte, a text that is not an object, or anything after the object gives
 * nullopt. Repeated names are then reduced to their last occurrence, and json_member_name turns a
 * kept member's quoted name into its text.
 */
#include "util/json_members.hpp"

#include <array>
#include <cstdint>
#include <unordered_map>

#include "util/json.hpp"
#include "util/text.hpp"

namespace util {

namespace {

// What a byte inside a string is to the scan.
enum : std::uint8_t { kPlain, kQuote, kEscape, kControl, kHigh };

// Every byte starts as kPlain because the array is zero-initialised. Control bytes, bytes from
// 0x80 up, the quote and the backslash get their own class, so the string loop can skip a run of
// plain bytes with one table lookup per byte.
constexpr std::array<std::uint8_t, 256> string_classes() {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 0x20; ++c) {
    classes[c] = kControl;
  }
  for (int c = 0x80; c < 0x100; ++c) {
    classes[c] = kHigh;
  }
  classes['"'] = kQuote;
  classes['\\'] = kEscape;
  return classes;
}

constexpr std::array<std::uint8_t, 256> kStringClass = string_classes();

// Subtracting '0' makes bytes below '0' wrap to large unsigned values, so one compare rejects both
// sides of the range.
bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The grammar checks, each from `p` on (moved past what it reads) to `end`;
// each answers whether what it read is well formed. Kept to pointers in
// registers: the text may be tens of megabytes.

[[gnu::always_inline]] inline void skip_white_space(const char *&p,
                                                    const char *end) {
  while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) {
    ++p;
  }
}

// A backslash and what it escapes.
bool escape(const char *&p, const char *end) {
  ++p;
  if (p >= end) {
    return false;
  }
  switch (*p) {
  case '"':
  case '\\':
  case '/':
  case 'b':
  case 'f':
  case 'n':
  case 'r':
  case 't':
    ++p;
    return true;
  case 'u':
    if (end - p < 5) {
      return false;
    }
    for (int k = 1; k <= 4; ++k) {
      if (!is_hex(p[k])) {
        return false;
      }
    }
    p += 5;
    return true;
  default:
    return false;
  }
}

// A string, its opening quote at `p`.
bool string(const char *&p, const char *end) {
  if (p >= end || *p != '"') {
    return false;
  }
  const char *start = ++p;
  bool high = false;
  for (;;) {
    while (p < end && kStringClass[static_cast<std::uint8_t>(*p)] == kPlain) {
      ++p;
    }
    if (p >= end) {
      return false;
    }
    switch (kStringClass[static_cast<std::uint8_t>(*p)]) {
    case kQuote:
      // UTF-8 is checked once, over the whole body, and only when a byte past ASCII was seen.
      // Escapes stay in that view as written.
      if (high && !is_valid_utf8(std::string_view(
                      start, static_cast<std::size_t>(p - start)))) {
        return false;
      }
      ++p;
      return true;
    case kEscape:
      if (!escape(p, end)) {
        return false;
      }
      break;
    case kHigh:
      high = true;
      ++p;
      break;
    default: // a control character
      return false;
    }
  }
}

[[gnu::always_inline]] inline bool digits(const char *&p, const char *end) {
  const char *start = p;
  while (p < end && is_digit(*p)) {
    ++p;
  }
  return p > start;
}

[[gnu::always_inline]] inline bool number(const char *&p, const char *end) {
  // The caller never calls this at the end of the text, so *p can be read. A leading zero ends the
  // integer part: for "012", only '0' is read and the caller then fails on '1'.
  if (*p == '-') {
    ++p;
  }
  if (p >= end) {
    return false;
  }
  if (*p == '0') {
    ++p;
  } else if (!digits(p, end)) {
    return false;
  }
  if (p < end && *p == '.') {
    ++p;
    if (!digits(p, end)) {
      return false;
    }
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) {
      ++p;
    }
    if (!digits(p, end)) {
      return false;
    }
  }
  return true;
}

bool word(const char *&p, const char *end, std::string_view w) {
  if (static_cast<std::size_t>(end - p) < w.size() ||
      std::string_view(p, w.size()) != w) {
    return false;
  }
  p += w.size();
  return true;
}

// A value other than a container, at `p` (not at the end).
bool scalar(const char *&p, const char *end) {
  switch (*p) {
  case '"':
    return string(p, end);
  case 't':
    return word(p, end, "true");
  case 'f':
    return word(p, end, "false");
  case 'n':
    return word(p, end, "null");
  default:
    return number(p, end);
  }
}

bool name_and_colon(const char *&p, const char *end) {
  skip_white_space(p, end);
  if (!string(p, end)) {
    return false;
  }
  skip_white_space(p, end);
  if (p >= end || *p != ':') {
    return false;
  }
  ++p;
  return true;
}

// One value, containers to any depth (the kinds of the containers it is in
// kept on a stack of its own, not the thread's).
bool value(const char *&p, const char *end) {
  std::vector<char> open; // '{' or '[' of each container entered
  for (;;) {
    skip_white_space(p, end);
    if (p >= end) {
      return false;
    }
    const char c = *p;
    if (c == '{' || c == '[') {
      ++p;
      skip_white_space(p, end);
      // An empty container closes at once and goes on to the after-value loop. Otherwise it is
      // pushed, and for an object its first name and colon are read so that the next pass reads
      // that member's value.
      if (p < end && *p == (c == '{' ? '}' : ']')) {
        ++p;
      } else {
        open.push_back(c);
        if (c == '{' && !name_and_colon(p, end)) {
          return false;
        }
        continue;
      }
    } else if (!scalar(p, end)) {
      return false;
    }
    // After a value: a separator, or the ends of containers.
    for (;;) {
      // Once the stack is empty the outermost value is complete, and p points just past it, before
      // any white space that follows.
      if (open.empty()) {
        return true;
      }
      skip_white_space(p, end);
      if (p >= end) {
        return false;
      }
      const char next = *p;
      if (next == ',') {
        ++p;
        if (open.back() == '{') {
          if (!name_and_colon(p, end)) {
            return false;
          }
          break;
        }
        // A list of numbers, the bulk of a large settings value, read
        // without leaving this loop.
        if (p < end && (is_digit(*p) || *p == '-')) {
          // continue stays in this loop, so a run of numbers like "1,2,3" never returns to the
          // outer loop. Anything else after a comma breaks out so the outer loop reads it as a
          // value.
          if (!number(p, end)) {
            return false;
          }
          continue;
        }
        break;
      }
      if (next != (open.back() == '{' ? '}' : ']')) {
        return false;
      }
      ++p;
      open.pop_back();
    }
  }
}

} // namespace

std::optional<std::vector<JsonMemberText>>
scan_json_members(std::string_view text) {
  const char *const begin = text.data();
  const char *const end = begin + text.size();
  const char *p = begin;
  auto at = [&](const char *q) { return static_cast<std::size_t>(q - begin); };
  std::vector<JsonMemberText> members;
  skip_white_space(p, end);
  if (p >= end || *p != '{') {
    return std::nullopt;
  }
  ++p;
  skip_white_space(p, end);
  if (p < end && *p == '}') {
    ++p;
  } else {
    for (;;) {
      skip_white_space(p, end);
      const char *name = p;
      if (!string(p, end)) {
        return std::nullopt;
      }
      const char *name_end = p;
      skip_white_space(p, end);
      if (p >= end || *p != ':') {
        return std::nullopt;
      }
      ++p;
      skip_white_space(p, end);
      const char *value_start = p;
      if (!value(p, end)) {
        return std::nullopt;
      }
      // The name slice includes its quotes. The value slice ends at the value's last byte. The
      // third field is the member's place among the members as written, before repeats are
      // dropped.
      members.push_back({text.substr(at(name), at(name_end) - at(name)),
                         text.substr(at(value_start), at(p) - at(value_start)),
                         members.size()});
      skip_white_space(p, end);
      if (p >= end) {
        return std::nullopt;
      }
      const char next = *p++;
      if (next == '}') {
        break;
      }
      if (next != ',') {
        return std::nullopt;
      }
    }
  }
  skip_white_space(p, end);
  if (p != end) {
    return std::nullopt;
  }
  // A name written again replaces what came before it.
  std::unordered_map<std::string_view, std::size_t> last;
  last.reserve(members.size());
  // Later entries overwrite earlier ones, so each name maps to its last index. Names are compared
  // as written, so escapes are not undone before comparing.
  for (std::size_t i = 0; i < members.size(); ++i) {
    last[members[i].name_text] = i;
  }
  // A new vector is built only when some name repeats, and it keeps the surviving members in their
  // written order.
  if (last.size() != members.size()) {
    std::vector<JsonMemberText> kept;
    kept.reserve(last.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (last[members[i].name_text] == i) {
        kept.push_back(members[i]);
      }
    }
    members = std::move(kept);
  }
  return members;
}

std::optional<std::string> json_member_name(const JsonMemberText &member,
                                            std::size_t max_bytes) {
  const std::string_view written = member.name_text;
  // Without a backslash, the name is just the bytes between its quotes; string() has already
  // checked them.
  if (written.find('\\') == std::string_view::npos) {
    return std::string(written.substr(1, written.size() - 2));
  }
  // A name with escapes that is longer than max_bytes as written gives nullopt instead of being
  // parsed.
  if (written.size() > max_bytes) {
    return std::nullopt;
  }
  // Parsing the quoted text as JSON undoes its escapes; anything that does not come back as a
  // string gives nullopt.
  auto name = parse_json(written);
  if (!name || !name->is_string()) {
    return std::nullopt;
  }
  return name->get<std::string>();
}

} // namespace util
