#include "util/json_footprint.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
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
  ValueCounter(std::string_view text, std::size_t max_values)
      : text_(text), max_values_(max_values) {}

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
    return true;
  }
  bool parse_error(std::size_t, const std::string &,
                   const nlohmann::detail::exception &) override {
    return false;
  }

  void finish() {
    footprint.held_bytes = bytes_ + kCachedBytes;
    // The reader's token buffers: the text of the longest token (escapes
    // undone) in a string, its bytes as read in a vector; each grows by
    // doubling, the block it outgrew held beside it while it grows.
    const std::size_t text = std::max(longest_text_, kShortTextBytes);
    const std::size_t read =
        std::bit_ceil(std::max<std::size_t>(longest_read_, 1));
    const std::size_t reader =
        allocated_bytes(2 * text + 1) + allocated_bytes(text + 1) +
        allocated_bytes(read) + allocated_bytes(read / 2 + 1) + kReaderBytes;
    const std::size_t sizes =
        footprint.array_sizes.empty()
            ? 0
            : allocated_bytes(footprint.array_sizes.capacity() *
                              sizeof(JsonArraySizes::value_type)) *
                  3 / 2;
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

  // The container of the id ends: what follows is not in it.
  void close_id() {
    if (id_depth_ == open_.size()) {
      id_depth_ = 0;
    }
  }

  bool open(bool array) {
    element();
    if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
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
  std::vector<Open> open_;
  std::uint32_t arrays_ = 0;
  std::size_t bytes_ = 0;
  std::size_t longest_text_ = 0;
  std::size_t longest_read_ = 0;
  bool id_next_ = false;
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

JsonFootprint measure_json(std::string_view text, std::size_t max_values) {
  ValueCounter counter(text, max_values);
  try {
    (void)Json::sax_parse(text.begin(), text.end(), &counter);
  } catch (const Json::exception &) {
    // The count so far stands; the reader reports the fault.
  }
  counter.finish();
  return std::move(counter.footprint);
}

} // namespace util
