// JSON rules shared by every module.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace util {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting accepted from outside input.
inline constexpr int kMaxJsonDepth = 128;

// No cap on nesting: for text this program wrote itself.
inline constexpr int kNoJsonDepthLimit = 0;

// Parses outside text as one JSON value (nothing but white space after it),
// nesting capped at `max_depth`. The error is short whatever the text: the
// reader's reason, the byte offset where it stopped and an excerpt around
// it (see json_excerpt), e.g. "syntax error while parsing value - invalid
// literal at byte 1, near 'not json'".
Result<Json> parse_json(std::string_view text, int max_depth = kMaxJsonDepth);

// Input bytes quoted in an error text: at most this many around the point.
inline constexpr std::size_t kJsonExcerptBytes = 40;

// At most kJsonExcerptBytes of `text` around `offset` (more of it before
// than after), cut at character boundaries, as valid UTF-8 (the lossy rule)
// with control characters shown as <U+XXXX>.
std::string json_excerpt(std::string_view text, std::size_t offset);

// The reason in a reader's exception text, quoting no input: without the
// "[json.exception...] parse error at line L, column C: " head and without
// the token it read ("; last read: '...'"), given as `last_token` when the
// reader handed it over; a number out of range says only that.
std::string json_error_reason(const nlohmann::detail::exception &e,
                              std::optional<std::string_view> last_token);

// Compact text; invalid UTF-8 inside strings is replaced, never thrown.
std::string dump_json(const Json &value);
std::string dump_json(const OrderedJson &value);

class HeldBytes; // util/json_budget.hpp

// The JSON text of one value, written already: compact, valid UTF-8, byte
// for byte what dump_json would write for the same value. A reply of this
// kind goes to its transport as it is.
//
// The text is held in chunks that are filled in turn and never regrown: a
// long text is never copied while it is written, and a transport that
// writes pieces takes the chunks as they are.
//
// A text written out of a value read from outside carries what it holds
// of the budget for such values (see util::HeldBytes) from its writer to
// its transport: given back when the text goes, or taken over by a
// transport that counts the text its own way from then on.
class JsonText {
public:
  // The room of the first chunk, and of every later one.
  static constexpr std::size_t kFirstChunkBytes = 4 * 1024;
  static constexpr std::size_t kChunkBytes = 256 * 1024;

  JsonText();
  // Text written already, kept as one chunk.
  explicit JsonText(std::string text);
  ~JsonText();
  JsonText(JsonText &&other) noexcept;
  JsonText &operator=(JsonText &&other) noexcept;

  // The room of the chunks that a text of `bytes` written by append takes.
  static std::size_t room_for(std::size_t bytes);

  // What the text holds of a budget, kept with it.
  void keep_held(std::unique_ptr<HeldBytes> held);
  // The same, taken back (null when the text holds nothing of a budget).
  std::unique_ptr<HeldBytes> take_held();

  void append(std::string_view text) {
    if (!chunks_.empty()) {
      std::string &last = chunks_.back();
      if (last.capacity() - last.size() >= text.size()) {
        last.append(text);
        size_ += text.size();
        return;
      }
    }
    append_spilling(text);
  }
  void push_back(char c) { append(std::string_view(&c, 1)); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The chunks in order; none is empty.
  const std::vector<std::string> &chunks() const { return chunks_; }
  // The whole text as one string: the only chunk moved, or the chunks
  // joined once.
  std::string take_string() &&;
  // The chunks themselves, moved out; the text is empty afterwards.
  std::vector<std::string> take_chunks() &&;
  std::string str() const;

private:
  void append_spilling(std::string_view text);

  std::vector<std::string> chunks_;
  std::size_t size_ = 0;
  std::unique_ptr<HeldBytes> held_;
};

// Appends the text as a JSON string, as dump_json writes one; invalid UTF-8
// is first made valid by the lossy rule (one U+FFFD per invalid sequence).
void append_json_string(std::string &out, std::string_view text);
void append_json_string(JsonText &out, std::string_view text);

// The bytes that append_json_string writes for `text` (its quotes
// included); for text that is not valid UTF-8, at most that.
std::size_t json_string_bytes(std::string_view text);

// Appends a signed integer as dump_json writes it.
void append_json_int(std::string &out, int64_t value);
void append_json_int(JsonText &out, int64_t value);

// Lays source over target: objects merge member by member, every other
// value replaces the target.
void deep_merge_json(Json &target, const Json &source);

} // namespace util
