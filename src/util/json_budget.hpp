// The one way a value is built from a text that came from outside the
// process (a driver line, a page's call, an HTTP reply, a bridge body, a
// chooser's answer, a settings file). The text is counted first, without
// building anything; the count is taken of one budget in one step, against
// everything else held of it; only then is the value built, and it comes
// back owned, with its charge, which is given back once the value is freed
// (by the reclaimer when it is large). A text that would not fit is refused
// in words before anything is built.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/json_footprint.hpp"
#include "util/reclaimer.hpp"
#include "util/result.hpp"

namespace util {

// What one value built from an outside text may hold at most, while it is
// built (the reader's buffers included) and once built.
inline constexpr std::size_t kJsonMaxValueBytes = std::size_t{512} << 20;

// What the values built from outside texts, and the texts themselves while
// they are read, may hold at once, in sum over every way in that shares the
// process's budget: room for the largest value and a text of 64 MiB beside
// it.
inline constexpr std::size_t kJsonBudgetBytes = std::size_t{576} << 20;

class JsonBudget {
public:
  explicit JsonBudget(std::size_t bytes) : size_(bytes) {}
  JsonBudget(const JsonBudget &) = delete;
  JsonBudget &operator=(const JsonBudget &) = delete;

  // Takes `bytes` when they fit beside what is held: one step against every
  // other taker, so that two never both take the last room.
  bool take(std::size_t bytes);
  // Takes `bytes` whether or not they fit (what is held already, such as
  // text read before it could be counted).
  void add(std::size_t bytes) { held_.fetch_add(bytes); }
  void give_back(std::size_t bytes) { held_.fetch_sub(bytes); }

  std::size_t held() const { return held_.load(); }
  std::size_t size() const { return size_; }
  bool over() const { return held() > size_; }

  // The budget every way in shares (kJsonBudgetBytes); never destroyed.
  static JsonBudget &process();
  // A budget of `bytes` of its own (a driver given another size), which
  // lives as long as the process does, as process() does: a charge on it
  // may end after its user has gone.
  static JsonBudget &lasting(std::size_t bytes);

private:
  const std::size_t size_;
  std::atomic<std::size_t> held_{0};
};

// What one owner holds of a budget, given back when the charge ends. Kept
// with an owned value as its watch, so that it ends once the value is
// freed, not before, wherever that is.
class JsonCharge final : public FreeWatch {
public:
  // `bytes` were taken of `budget` already.
  JsonCharge(JsonBudget &budget, std::size_t bytes)
      : budget_(budget), bytes_(bytes) {}
  ~JsonCharge() override { settle(0); }
  JsonCharge(const JsonCharge &) = delete;
  JsonCharge &operator=(const JsonCharge &) = delete;

  std::size_t bytes() const { return bytes_.load(); }
  // Lowers the charge to `bytes` (never raises it), in one step.
  void settle(std::size_t bytes);
  // Raises the charge to `bytes` when the rise fits the budget (see
  // JsonBudget::take), or `always`; a lower figure leaves it as it is.
  bool raise(std::size_t bytes, bool always = false);
  // Moves `bytes` of this charge (at most all of it) to a charge of its
  // own, for a part of the value that another owner takes: one step, so
  // that the two never count more, nor less, than this one did.
  std::unique_ptr<JsonCharge> split(std::size_t bytes);
  JsonBudget &budget() const { return budget_; }

private:
  JsonBudget &budget_;
  std::atomic<std::size_t> bytes_;
};

// What one holder keeps of a budget beside a value: a text's room while it
// is read (an HTTP reply's body, say, through the client's size callback),
// then the text itself. Given back when it goes.
class HeldBytes {
public:
  explicit HeldBytes(JsonBudget &budget) : budget_(budget) {}
  ~HeldBytes() { settle(0); }
  HeldBytes(const HeldBytes &) = delete;
  HeldBytes &operator=(const HeldBytes &) = delete;

  // Takes what `bytes` needs beyond what is held; the error says `what`
  // and the size in words when the budget has not that much left.
  Status grow_to(std::size_t bytes, std::string_view what);
  // Lowers what is held to `bytes`.
  void settle(std::size_t bytes);

  std::size_t bytes() const { return bytes_; }
  JsonBudget &budget() const { return budget_; }

private:
  JsonBudget &budget_;
  std::size_t bytes_ = 0;
};

// Writes `value` at the end of `out` as dump_json writes it, the room of
// the text taken of `held` as it grows (its old room and its new one while
// a string moves): `held` holds that room and nothing else. When the budget
// has not the room left, the writing stops there, with the error of
// HeldBytes::grow_to (`what` and the size in words); `out` then holds what
// was written of it. `then` bytes that the writer appends once the value is
// written are counted with it, so that they never take room uncounted.
Status append_json_held(JsonText &out, const Json &value, HeldBytes &held,
                        std::string_view what, std::size_t then = 0);
Status append_json_held(std::string &out, const Json &value, HeldBytes &held,
                        std::string_view what, std::size_t then = 0);

struct JsonBuildLimits {
  // Values counted at most; past it the text is refused as too large.
  std::size_t max_values = kJsonMaxValueBytes / sizeof(Json);
  // What one value may hold while it is built, whatever the budget has
  // left.
  std::size_t max_bytes = kJsonMaxValueBytes;
  int max_depth = kMaxJsonDepth;
  // The text's own bytes count while the value is built, unless its holder
  // has counted them already.
  bool charge_text = true;
  // A text whose reading and value hold at most this much is read even
  // when the budget has no room left for it (added to what the budget
  // holds): a small call is never refused for what others hold. Its
  // holder lowers the sum again (see JsonBudget::over).
  std::size_t always_below = 0;
  // The answer writes out the text's top-level "id": its text counts
  // beside the value while the value is built.
  bool count_id_text = false;
};

struct JsonBuild {
  enum class Failure { None, TooLarge, Invalid };
  // The value, with its charge as its watch; null on failure.
  OwnedJson value;
  Failure failure = Failure::None;
  // Why it failed, in words: "its value would hold 600 MiB once read, ..."
  // or "invalid JSON: ...".
  std::string error;
  // What the count found (the id of a refused text among it).
  JsonFootprint counted;
  // For a text refused as too large: what it would have taken, and
  // whether that is past what one value may hold at all (not only past
  // what the budget has left).
  std::size_t needs = 0;
  bool past_max = false;

  bool ok() const { return failure == Failure::None; }
};

// Counts `text`, takes its count of `budget`, builds the value at its
// counted sizes and hands it back owned with its charge: the count while it
// is built, then what the value holds until it is freed. In steps, each
// taken of the budget before it runs: what the reader holds while it reads
// the text (found in one pass over its bytes), then what the value will
// hold (counted while the text is read, before anything is built). A text
// that is no JSON is answered from the count: nothing of it is built.
JsonBuild build_json(std::string_view text,
                     JsonBudget &budget = JsonBudget::process(),
                     const JsonBuildLimits &limits = {});

// A size in words for an error text, in whole MiB rounded up ("512 MiB").
std::string size_words(std::size_t bytes);

} // namespace util
