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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Checks the grammar of a text from `pos` on, one byte at a time, keeping
// only the kinds of the containers it is in.
class Scanner {
public:
  explicit Scanner(std::string_view text) : t_(text) {}

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= t_.size(); }
  char peek() const { return t_[pos_]; }
  void skip() { ++pos_; }

  void white_space() {
    while (pos_ < t_.size()) {
      const char c = t_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
        return;
      }
      ++pos_;
    }
  }

  // A string, its opening quote at the position.
  bool string() {
    if (at_end() || peek() != '"') {
      return false;
    }
    const std::size_t start = ++pos_;
    bool high = false;
    for (;;) {
      while (pos_ < t_.size() &&
             kStringClass[static_cast<std::uint8_t>(t_[pos_])] == kPlain) {
        ++pos_;
      }
      if (at_end()) {
        return false;
      }
      switch (kStringClass[static_cast<std::uint8_t>(t_[pos_])]) {
      case kQuote:
        if (high && !is_valid_utf8(t_.substr(start, pos_ - start))) {
          return false;
        }
        ++pos_;
        return true;
      case kEscape:
        if (!escape()) {
          return false;
        }
        break;
      case kHigh:
        high = true;
        ++pos_;
        break;
      default: // a control character
        return false;
      }
    }
  }

  // One value; containers to any depth.
  bool value() {
    std::vector<char> open; // '{' or '[' of each container entered
    for (;;) {
      white_space();
      if (at_end()) {
        return false;
      }
      const char c = peek();
      bool closed = true; // a whole value was read
      if (c == '{' || c == '[') {
        ++pos_;
        white_space();
        if (!at_end() && peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
        } else {
          open.push_back(c);
          closed = false;
          if (c == '{' && !name_and_colon()) {
            return false;
          }
        }
      } else if (!scalar()) {
        return false;
      }
      if (!closed) {
        continue;
      }
      // After a value: a separator, or the ends of containers.
      for (;;) {
        if (open.empty()) {
          return true;
        }
        white_space();
        if (at_end()) {
          return false;
        }
        const char next = peek();
        if (next == ',') {
          ++pos_;
          if (open.back() == '{' && !name_and_colon()) {
            return false;
          }
          break;
        }
        if (next != (open.back() == '{' ? '}' : ']')) {
          return false;
        }
        ++pos_;
        open.pop_back();
      }
    }
  }

private:
  // A backslash and what it escapes.
  bool escape() {
    ++pos_;
    if (at_end()) {
      return false;
    }
    switch (peek()) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      ++pos_;
      return true;
    case 'u':
      if (t_.size() - pos_ < 5) {
        return false;
      }
      for (std::size_t k = 1; k <= 4; ++k) {
        if (!is_hex(t_[pos_ + k])) {
          return false;
        }
      }
      pos_ += 5;
      return true;
    default:
      return false;
    }
  }

  bool name_and_colon() {
    white_space();
    if (!string()) {
      return false;
    }
    white_space();
    if (at_end() || peek() != ':') {
      return false;
    }
    ++pos_;
    return true;
  }

  bool word(std::string_view w) {
    if (t_.substr(pos_, w.size()) != w) {
      return false;
    }
    pos_ += w.size();
    return true;
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < t_.size() && is_digit(t_[pos_])) {
      ++pos_;
    }
    return pos_ > start;
  }

  bool number() {
    if (peek() == '-') {
      ++pos_;
    }
    if (at_end()) {
      return false;
    }
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (!digits()) {
        return false;
      }
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        ++pos_;
      }
      if (!digits()) {
        return false;
      }
    }
    return true;
  }

  bool scalar() {
    switch (peek()) {
    case '"':
      return string();
    case 't':
      return word("true");
    case 'f':
      return word("false");
    case 'n':
      return word("null");
    default:
      return number();
    }
  }

  std::string_view t_;
  std::size_t pos_ = 0;
};

} // namespace

std::optional<std::vector<JsonMemberText>>
scan_json_members(std::string_view text) {
  Scanner scan(text);
  std::vector<JsonMemberText> members;
  scan.white_space();
  if (scan.at_end() || scan.peek() != '{') {
    return std::nullopt;
  }
  scan.skip();
  scan.white_space();
  if (!scan.at_end() && scan.peek() == '}') {
    scan.skip();
  } else {
    for (;;) {
      scan.white_space();
      const std::size_t name_start = scan.pos();
      if (!scan.string()) {
        return std::nullopt;
      }
      const std::size_t name_end = scan.pos();
      scan.white_space();
      if (scan.at_end() || scan.peek() != ':') {
        return std::nullopt;
      }
      scan.skip();
      scan.white_space();
      const std::size_t value_start = scan.pos();
      if (!scan.value()) {
        return std::nullopt;
      }
      members.push_back({text.substr(name_start, name_end - name_start),
                         text.substr(value_start, scan.pos() - value_start),
                         members.size()});
      scan.white_space();
      if (scan.at_end()) {
        return std::nullopt;
      }
      const char next = scan.peek();
      scan.skip();
      if (next == '}') {
        break;
      }
      if (next != ',') {
        return std::nullopt;
      }
    }
  }
  scan.white_space();
  if (!scan.at_end()) {
    return std::nullopt;
  }
  // A name written again replaces what came before it.
  std::unordered_map<std::string_view, std::size_t> last;
  last.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    last[members[i].name_text] = i;
  }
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
  if (written.find('\\') == std::string_view::npos) {
    return std::string(written.substr(1, written.size() - 2));
  }
  if (written.size() > max_bytes) {
    return std::nullopt;
  }
  auto name = parse_json(written);
  if (!name || !name->is_string()) {
    return std::nullopt;
  }
  return name->get<std::string>();
}

} // namespace util
