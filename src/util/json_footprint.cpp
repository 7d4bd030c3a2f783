#include "util/json_footprint.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace util {

namespace {

constexpr std::size_t kPage = 4096;
// Requests from this size on may be mapped on whole pages of their own.
constexpr std::size_t kMappedFrom = 128 * 1024;

// What the pieces of a built value take (libstdc++): a node of an object
// is the tree's links and the member's name and value.
constexpr std::size_t kTreeLinkBytes = 32;
constexpr std::size_t kNodeBytes =
    kTreeLinkBytes + sizeof(Json::object_t::value_type);
// Texts up to this length are held inside their string.
constexpr std::size_t kShortTextBytes = 15;
// Arrays with more elements are built at their counted size; smaller ones
// grow as the reader appends, doubling.
constexpr std::size_t kCountedArrayFrom = 65;
// Small blocks freed while a value is built that the allocator keeps in
// its per-thread cache (and counts as in use) until they are taken again:
// the buffers that small arrays and the reader's stacks outgrew.
constexpr std::size_t kCachedBytes = 32 * 1024;
// The reader's stacks and state, whatever the text.
constexpr std::size_t kReaderBytes = 16 * 1024;
// Digits and sign of the longest integer the reader holds as one.
constexpr std::size_t kIntegerTokenBytes = 24;
// The copies of the failed token that the reader's error is made of at
// once (the token as read, the message, the exception's text and its
// copy, the text they are joined in), and the words around it.
constexpr std::size_t kErrorCopies = 8;
constexpr std::size_t kErrorWords = 256;
// The top-level members whose values are counted apart: the first ones
// of names this long at most.
constexpr std::size_t kNotedMembers = 32;
constexpr std::size_t kNotedMemberName = 64;
// Texts past this length are checked for what the reader refuses in them.
constexpr std::size_t kCheckedTokenBytes = 4096;

// What the reader's token buffers hold at most while it reads a token of
// `text` bytes once read (escapes undone) and `read` bytes as written: the
// text in a string, the bytes as read in a vector; each grows by doubling,
// the block it outgrew held beside it while it grows.
std::size_t token_buffers(std::size_t text, std::size_t read) {
  text = std::max(text, kShortTextBytes);
  read = std::bit_ceil(std::max<std::size_t>(read, 1));
  return allocated_bytes(2 * text + 1) + allocated_bytes(text + 1) +
         allocated_bytes(read) + allocated_bytes(read / 2 + 1) + kReaderBytes;
}

// What the reader's error holds for a token of `read` bytes.
std::size_t error_bytes(std::size_t read) {
  return kErrorCopies * allocated_bytes(read + kErrorWords);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

unsigned hex4(std::string_view s) {
  unsigned v = 0;
  for (const char c : s) {
    v = v * 16 + static_cast<unsigned>(c <= '9'   ? c - '0'
                                       : c <= 'F' ? c - 'A' + 10
                                                  : c - 'a' + 10);
  }
  return v;
}

// Whether the reader takes the text between a string's quotes as it is:
// no control character, escapes it knows (surrogates in pairs), UTF-8.
bool reader_takes(std::string_view body) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto u = static_cast<unsigned char>(body[i]);
    if (u < 0x20) {
      return false;
    }
    if (body[i] != '\\') {
      continue;
    }
    if (++i >= body.size()) {
      return false;
    }
    const char e = body[i];
    if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
      continue;
    }
    if (e != 'u' || i + 4 >= body.size() + 0 ||
        !std::all_of(body.begin() + static_cast<long>(i) + 1,
                     body.begin() + static_cast<long>(i) + 5, is_hex)) {
      return false;
    }
    const unsigned first = hex4(body.substr(i + 1, 4));
    i += 4;
    if (first >= 0xDC00 && first <= 0xDFFF) {
      return false;
    }
    if (first >= 0xD800 && first <= 0xDBFF) {
      if (i + 6 >= body.size() + 0 || body[i + 1] != '\\' ||
          body[i + 2] != 'u' ||
          !std::all_of(body.begin() + static_cast<long>(i) + 3,
                       body.begin() + static_cast<long>(i) + 7, is_hex)) {
        return false;
      }
      const unsigned second = hex4(body.substr(i + 3, 4));
      if (second < 0xDC00 || second > 0xDFFF) {
        return false;
      }
      i += 6;
    }
  }
  return is_valid_utf8(body);
}

std::size_t text_allocation(std::size_t length) {
  return length > kShortTextBytes ? allocated_bytes(length + 1) : 0;
}

// The longest text of a number with a fraction or an exponent as it is
// written out ("-1.2345678901234567e+308").
constexpr std::size_t kFloatTextBytes = 25;

// At most what a string of these bytes takes written out: its quotes, a
// quote or backslash escaped, a control character as a six-byte escape,
// a byte past ASCII as three (a sequence that is not UTF-8 becomes
// U+FFFD).
std::size_t written_string_bytes(std::string_view text) {
  std::size_t n = 2;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    n += u < 0x20 ? 6 : u >= 0x80 ? 3 : (c == '"' || c == '\\') ? 2 : 1;
  }
  return n;
}

// What an integer takes written out: its digits and sign.
template <class Integer> std::size_t written_integer_bytes(Integer n) {
  std::size_t digits = 1;
  if constexpr (std::is_signed_v<Integer>) {
    digits += n < 0 ? 1 : 0;
  }
  for (auto rest = n / 10; rest != 0; rest /= 10) {
    ++digits;
  }
  return digits;
}

// Counts a text's values as the reader reads them, up to one past the
// limit, and what the value they build holds.
class ValueCounter : public nlohmann::json_sax<Json> {
public:
  ValueCounter(std::string_view text, std::size_t max_values,
               std::size_t reading)
      : text_(text), max_values_(max_values), reading_(reading) {}

  JsonFootprint footprint;

  bool null() override {
    if (echo(take_id(), 4)) {
      footprint.id = Json(nullptr);
    }
    return value();
  }
  bool boolean(bool b) override {
    if (echo(take_id(), b ? 4 : 5)) {
      footprint.id = Json(b);
    }
    return value();
  }
  bool number_integer(number_integer_t n) override {
    if (echo(take_id(), written_integer_bytes(n))) {
      footprint.id = Json(n);
    }
    token(kIntegerTokenBytes, kIntegerTokenBytes);
    return value();
  }
  bool number_unsigned(number_unsigned_t n) override {
    if (echo(take_id(), written_integer_bytes(n))) {
      footprint.id = Json(n);
    }
    token(kIntegerTokenBytes, kIntegerTokenBytes);
    return value();
  }
  bool number_float(number_float_t n, const string_t &text) override {
    if (echo(take_id(), kFloatTextBytes)) {
      footprint.id = Json(n);
    }
    token(text.size(), text.size());
    return value();
  }
  bool string(string_t &text) override {
    if (echo(take_id(), written_string_bytes(text))) {
      footprint.id = text.size() <= kNotedIdBytes
                         ? std::optional<Json>(Json(text))
                         : std::nullopt;
    }
    element();
    ++footprint.strings;
    string_token(text.size());
    bytes_ +=
        allocated_bytes(sizeof(Json::string_t)) + text_allocation(text.size());
    close_member();
    return count(taken(text.size()));
  }
  bool binary(binary_t &bytes) override {
    // Written out as an object of its bytes as numbers, and its subtype.
    if (echo(take_id(), 4 * bytes.size() + 48)) {
      footprint.id.reset();
    }
    element();
    bytes_ +=
        allocated_bytes(sizeof(Json::binary_t)) + allocated_bytes(bytes.size());
    close_member();
    return count(taken(bytes.size()));
  }
  bool start_object(std::size_t) override {
    const bool is_id = echo(take_id(), 2);
    if (is_id) {
      footprint.id.reset();
    }
    ++footprint.containers;
    bytes_ += allocated_bytes(sizeof(Json::object_t));
    if (!open(false)) {
      return false;
    }
    if (is_id) {
      id_depth_ = open_.size();
    }
    return count(0);
  }
  bool key(string_t &name) override {
    if (id_depth_ != 0) {
      // The name, its colon and the comma before it.
      footprint.id_text_bytes += written_string_bytes(name) + 2;
    }
    id_next_ = open_.size() == 1 && name == "id";
    if (open_.size() == 1 && (footprint.member_bytes.contains(name) ||
                              (footprint.member_bytes.size() < kNotedMembers &&
                               name.size() <= kNotedMemberName))) {
      member_ = name;
      member_from_ = bytes_;
    }
    ++footprint.members;
    string_token(name.size());
    // Every member is counted, a repeated name too: the reader frees the
    // value it replaces.
    bytes_ += allocated_bytes(kNodeBytes) + text_allocation(name.size());
    return count(taken(name.size()));
  }
  bool end_object() override {
    close_id();
    open_.pop_back();
    close_member();
    return true;
  }
  bool start_array(std::size_t) override {
    const bool is_id = echo(take_id(), 2);
    if (is_id) {
      footprint.id.reset();
    }
    ++footprint.containers;
    bytes_ += allocated_bytes(sizeof(Json::array_t));
    if (!open(true)) {
      return false;
    }
    if (is_id) {
      id_depth_ = open_.size();
    }
    open_.back().index = arrays_++;
    return count(0);
  }
  bool end_array() override {
    close_id();
    close_array();
    close_member();
    return true;
  }
  bool parse_error(std::size_t position, const std::string &last_token,
                   const nlohmann::detail::exception &e) override {
    // In the words parse_json gives for the same text.
    const std::size_t offset =
        std::min(position > 0 ? position - 1 : 0, text_.size());
    footprint.error =
        json_error_reason(e, last_token) + " at byte " + std::to_string(offset);
    if (!text_.empty()) {
      footprint.error += ", near '" + json_excerpt(text_, offset) + "'";
    }
    failed_token_ = last_token.size();
    return false;
  }

  // The reader stopped where the text is nested too deep.
  void too_deep() { footprint.error = "recursion limit exceeded"; }

  void finish() {
    // Containers left open (a text cut short, or broken inside them) hold
    // what was read of them: the arrays past the counted size are built at
    // the size read so far, smaller ones as they grew.
    while (!open_.empty()) {
      if (open_.back().array) {
        close_array();
      } else {
        open_.pop_back();
      }
      close_member();
    }
    std::sort(footprint.array_sizes.begin(), footprint.array_sizes.end());
    footprint.held_bytes = bytes_ + kCachedBytes;
    token(failed_token_, failed_token_);
    // The reader's token buffers: the text of the longest token (escapes
    // undone) in a string, its bytes as read in a vector; each grows by
    // doubling, the block it outgrew held beside it while it grows.
    // What the reader keeps of the text while it reads (see
    // reader_bytes): its buffers, and its error of a text that fails.
    const std::size_t failed =
        footprint.error.empty() ? 0 : error_bytes(failed_token_);
    const std::size_t reader = std::max(
        token_buffers(longest_text_, longest_read_) + failed, reading_);
    const std::size_t sizes =
        footprint.array_sizes.empty()
            ? 0
            : allocated_bytes(footprint.array_sizes.capacity() *
                              sizeof(JsonArraySizes::value_type)) *
                  3 / 2;
    // A text that fails: the reader quotes the token it stopped in, in
    // the error's text, several times over while the error is made.

    footprint.build_bytes = footprint.held_bytes + reader + sizes;
  }

private:
  struct Open {
    std::size_t elements = 0;
    std::uint32_t index = 0;
    bool array = false;
  };

  // What the allocator takes for a text of n bytes beside the value's own
  // cost: a long one is mapped on whole pages of its own, with its
  // terminator and the allocator's header.
  static std::size_t taken(std::size_t n) {
    constexpr std::size_t kHeader = 16;
    return n < kPage ? n : (n + 1 + kHeader + kPage - 1) / kPage * kPage;
  }

  // Whether the value read now is the top-level member "id" (the name
  // read before it was); a value too large to keep is noted as none, so
  // that an earlier "id" of the same object does not stand for it.
  bool take_id() { return std::exchange(id_next_, false); }

  // Counts `bytes` of the id's text, and a comma before them, when the
  // value read now is the top-level "id" (`is_id`) or lies inside it;
  // gives `is_id`.
  bool echo(bool is_id, std::size_t bytes) {
    if (is_id || id_depth_ != 0) {
      footprint.id_text_bytes += bytes + 1;
    }
    return is_id;
  }

  // An array ends (or is left open): its elements are allocated at their
  // counted size when there are many, as they grew otherwise.
  void close_array() {
    const Open done = open_.back();
    open_.pop_back();
    const std::size_t n = done.elements;
    if (n >= kCountedArrayFrom) {
      footprint.array_sizes.emplace_back(done.index,
                                         static_cast<std::uint32_t>(n));
      bytes_ += allocated_bytes(n * sizeof(Json));
    } else if (n > 0) {
      bytes_ += allocated_bytes(std::bit_ceil(n) * sizeof(Json));
    }
  }

  // A value of the top-level object is read whole (or the text stops in
  // it): what it holds is noted under its name, the last one of a name
  // that repeats.
  void close_member() {
    if (open_.size() != 1 || !member_) {
      return;
    }
    std::size_t &bytes = footprint.member_bytes[*member_];
    bytes = bytes_ - member_from_;
    member_.reset();
  }

  // The container of the id ends: what follows is not in it.
  void close_id() {
    if (id_depth_ == open_.size()) {
      id_depth_ = 0;
    }
  }

  bool open(bool array) {
    element();
    if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      too_deep();
      return false;
    }
    open_.push_back(Open{0, 0, array});
    return true;
  }

  // A value takes a place in the array it is in.
  void element() {
    if (!open_.empty() && open_.back().array) {
      ++open_.back().elements;
    }
  }

  bool value() {
    element();
    close_member();
    return count(0);
  }

  void token(std::size_t text, std::size_t read) {
    longest_text_ = std::max(longest_text_, text);
    longest_read_ = std::max(longest_read_, read);
  }

  // A string token: its bytes as read run from the next quote in the text
  // to the quote that closes it.
  void string_token(std::size_t length) {
    std::size_t read = length + 2;
    const std::size_t start = text_.find('"', cursor_);
    if (start != std::string_view::npos) {
      std::size_t at = start + 1;
      while (at < text_.size()) {
        at = text_.find_first_of("\"\\", at);
        if (at == std::string_view::npos) {
          at = text_.size();
          break;
        }
        if (text_[at] == '"') {
          break;
        }
        at += 2;
      }
      read = std::min(at, text_.size() - 1) - start + 1;
      cursor_ = at + 1;
    }
    token(length, read);
  }

  bool count(std::size_t text_bytes) {
    footprint.text_bytes += text_bytes;
    if (++footprint.values > max_values_) {
      footprint.past_limit = true;
      return false;
    }
    return true;
  }

  std::string_view text_;
  std::size_t cursor_ = 0;
  std::size_t max_values_;
  std::size_t reading_;
  std::vector<Open> open_;
  std::uint32_t arrays_ = 0;
  std::size_t bytes_ = 0;
  std::size_t longest_text_ = 0;
  std::size_t longest_read_ = 0;
  bool id_next_ = false;
  // The top-level member being read and the count when it started.
  std::optional<std::string> member_;
  std::size_t member_from_ = 0;
  // The length of the token the reader failed in, as it quotes it.
  std::size_t failed_token_ = 0;
  // The depth of the id's container while it is read, 0 elsewhere.
  std::size_t id_depth_ = 0;
};

} // namespace

std::size_t allocated_bytes(std::size_t bytes) {
  // A block is its request and a header of 8 bytes, in steps of 16, at
  // least 32; one cut from a free block a step larger is taken whole.
  const std::size_t chunk =
      std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15});
  const std::size_t from_heap = chunk + 16;
  if (bytes < kMappedFrom) {
    return from_heap;
  }
  // A mapped block takes whole pages.
  const std::size_t mapped = (chunk + 8 + kPage - 1) / kPage * kPage;
  return std::max(from_heap, mapped);
}

namespace {

// The grammar of a JSON text over its tokens, without their values: where
// the reader stops for a token in the wrong place.
class Grammar {
public:
  // Whether the reader goes on past this token: one of "{}[],:", a
  // string (`'"'`) or any other token (`'1'`).
  bool take(char token) {
    if (failed_) {
      return false;
    }
    switch (expect_) {
    case Expect::ValueOrClose:
      if (token == ']') {
        return close('[');
      }
      [[fallthrough]];
    case Expect::Value:
      if (token == '{' || token == '[') {
        stack_.push_back(token);
        expect_ = token == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
        return true;
      }
      if (token == '"' || token == '1') {
        return after_value();
      }
      return fail();
    case Expect::KeyOrClose:
      if (token == '}') {
        return close('{');
      }
      [[fallthrough]];
    case Expect::Key:
      if (token == '"') {
        expect_ = Expect::Colon;
        return true;
      }
      return fail();
    case Expect::Colon:
      if (token == ':') {
        expect_ = Expect::Value;
        return true;
      }
      return fail();
    case Expect::CommaOrClose:
      if (token == ',') {
        expect_ = stack_.back() == '{' ? Expect::Key : Expect::Value;
        return true;
      }
      if (token == '}' || token == ']') {
        return close(token == '}' ? '{' : '[');
      }
      return fail();
    case Expect::End:
      break;
    }
    return fail();
  }

private:
  enum class Expect {
    Value,
    ValueOrClose,
    KeyOrClose,
    Key,
    Colon,
    CommaOrClose,
    End
  };

  bool after_value() {
    expect_ = stack_.empty() ? Expect::End : Expect::CommaOrClose;
    return true;
  }
  bool close(char open) {
    if (stack_.empty() || stack_.back() != open) {
      return fail();
    }
    stack_.pop_back();
    return after_value();
  }
  bool fail() {
    failed_ = true;
    return false;
  }

public:
  // The text ends where the reader takes it whole.
  bool done() const { return !failed_ && expect_ == Expect::End; }

private:
  std::vector<char> stack_;
  Expect expect_ = Expect::Value;
  bool failed_ = false;
};

bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '{' ||
         c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"';
}

} // namespace

std::size_t reader_bytes(std::string_view text) {
  // The reader keeps the bytes it reads from the start of a string or a
  // number (or of the text) to the next one, literals, white space and
  // punctuation between them included, and quotes them when it fails
  // there, a control character (white space too) as 8 bytes.
  std::size_t longest_token = 0;
  std::size_t longest_kept = 0;
  std::size_t error = error_bytes(kCheckedTokenBytes);
  std::size_t kept_from = 0;
  std::size_t controls = 0;
  Grammar grammar;
  const auto fails_at = [&](std::size_t end) {
    error = std::max(error, error_bytes(end - kept_from + 7 * controls));
  };
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      controls += c != ' ' ? 1 : 0;
      ++i;
      continue;
    }
    if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':') {
      if (!grammar.take(c)) {
        fails_at(i + 1);
      }
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    if (c == '"') {
      while (end < n) {
        end = text.find_first_of("\"\\", end);
        if (end == std::string_view::npos || text[end] == '"') {
          break;
        }
        end += 2;
      }
      const bool closed = end < n;
      end = closed ? end + 1 : n;
      longest_kept = std::max(longest_kept, i - kept_from);
      kept_from = i;
      controls = 0;
      longest_token = std::max(longest_token, end - i);
      if (!grammar.take('"') || !closed ||
          (end - i > kCheckedTokenBytes &&
           !reader_takes(text.substr(i + 1, end - i - 2)))) {
        // Control characters in it end it: one at most is quoted.
        controls = 1;
        fails_at(end);
      }
    } else {
      while (end < n && !is_separator(text[end])) {
        ++end;
      }
      const std::string_view token = text.substr(i, end - i);
      const bool literal =
          token == "true" || token == "false" || token == "null";
      if (c == '-' || (c >= '0' && c <= '9')) {
        // A number (or what the reader takes for one) starts anew; one out
        // of range is refused with its text.
        longest_kept = std::max(longest_kept, i - kept_from);
        kept_from = i;
        controls = 0;
        longest_token = std::max(longest_token, end - i);
      }
      if (!grammar.take('1') || !literal) {
        fails_at(end);
      }
    }
    i = end;
  }
  longest_kept = std::max(longest_kept, n - kept_from);
  if (!grammar.done()) {
    fails_at(n);
  }
  // The count's own: the sizes of the arrays (one in every 131 bytes at
  // most) and what else it notes.
  const std::size_t sizes =
      allocated_bytes((n / 131 + 1) * sizeof(JsonArraySizes::value_type)) * 3 /
      2;
  return token_buffers(longest_token, longest_kept) + error + sizes +
         kCachedBytes;
}

JsonFootprint measure_json(std::string_view text, std::size_t max_values,
                           std::optional<std::size_t> reading) {
  ValueCounter counter(text, max_values,
                       reading ? *reading : reader_bytes(text));
  try {
    (void)Json::sax_parse(text.begin(), text.end(), &counter);
  } catch (const Json::exception &) {
    // The count so far stands; the reader reports the fault.
  }
  counter.finish();
  return std::move(counter.footprint);
}

} // namespace util
