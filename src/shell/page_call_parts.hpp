// The parts of a page's long call. The page's bridge posts a call longer
// than one message in parts, each "\x01KEY\x01ID\x01SIZE\x01TEXT" and the
// last one "\x02KEY\x01ID\x01SIZE\x01TEXT": ID names the call among the
// page's, SIZE is the whole text's length in UTF-8 bytes (in decimal, the
// same in every part), TEXT the part's own piece of it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_budget.hpp"
#include "util/result.hpp"

namespace shell {

// Whether `message` is a part of a long call (its first byte).
bool is_call_part(std::string_view message);

struct CallPart {
  bool last = false;
  std::string_view key;
  std::string_view id;
  std::size_t size = 0; // of the whole text
  std::string_view text;
};

// The fields of a message that is_call_part; an error in words when they
// are not all there ("invalid invoke key" when the key's end is missing).
util::Result<CallPart> read_call_part(std::string_view message);

// The words that refuse an invoke whose text of `bytes` does not fit what
// `budget` has left.
std::string invoke_too_large(std::size_t bytes, const util::JsonBudget &budget);

// The texts of the long calls of one page, joined as their parts arrive.
// A call's text is reserved at its whole size with its first part, taken
// of the budget before anything is kept, and never regrown: what the
// budget holds for a text is what it holds, from its first part until its
// text is taken (and then with it) or dropped.
class CallParts {
public:
  explicit CallParts(util::JsonBudget &budget) : budget_(budget) {}

  struct Joined {
    std::string text;
    // What `text` holds, of the budget; ends with it.
    std::unique_ptr<util::JsonCharge> charge;
  };

  // Adds a part of a call; the call's joined text once its last part is
  // in. A part that is refused drops its call, with what it held: its
  // text does not fit the budget (invoke_too_large), or it does not
  // match the call's size.
  util::Result<std::optional<Joined>> add(const CallPart &part);

  // Drops every call (the page that sent them is gone).
  void clear() { calls_.clear(); }

  // What the texts of the unfinished calls hold, in bytes.
  std::size_t held_bytes() const;

private:
  struct Text {
    std::size_t size = 0;
    std::string text;
    std::unique_ptr<util::JsonCharge> charge;
  };

  util::JsonBudget &budget_;
  std::map<std::string, Text, std::less<>> calls_;
};

} // namespace shell
