/*
 * Splits a long call's message into its fields and joins each call's parts by ID. The first part
 * of an ID charges the budget for the whole text and reserves it. Later parts must declare the
 * same size and fit the room left, or the call is dropped with its charge.
 */
#include "shell/page_call_parts.hpp"

#include <charconv>

#include <fmt/format.h>

namespace shell {

bool is_call_part(std::string_view message) {
  return !message.empty() && (message[0] == '\x01' || message[0] == '\x02');
}

util::Result<CallPart> read_call_part(std::string_view message) {
  CallPart part;
  // Only a leading \x02 marks the last part; this function does not check for \x01 itself.
  part.last = message.substr(0, 1) == "\x02";
  message.remove_prefix(1);
  const std::size_t key_end = message.find('\x01');
  const std::size_t id_end = key_end == std::string_view::npos
                                 ? key_end
                                 : message.find('\x01', key_end + 1);
  // A missing key end and a missing ID end both end up here, since id_end is npos in either case.
  if (id_end == std::string_view::npos) {
    return util::err("invalid invoke key");
  }
  part.key = message.substr(0, key_end);
  part.id = message.substr(key_end + 1, id_end - key_end - 1);
  const std::size_t size_end = message.find('\x01', id_end + 1);
  if (size_end == std::string_view::npos) {
    return util::err("not an invoke");
  }
  const std::string_view size =
      message.substr(id_end + 1, size_end - id_end - 1);
  const char *end = size.data() + size.size();
  // "12" parses to 12 with stop at end; "", "12a" or "-1" fail, the last because from_chars into
  // an unsigned type rejects a sign.
  const auto [stop, ec] = std::from_chars(size.data(), end, part.size);
  if (size.empty() || ec != std::errc() || stop != end) {
    return util::err("not an invoke");
  }
  part.text = message.substr(size_end + 1);
  return part;
}

std::string invoke_too_large(std::size_t bytes,
                             const util::JsonBudget &budget) {
  return fmt::format("invoke too large: its text of {} is more than is left "
                     "of the {} kept for values read from outside",
                     util::size_words(bytes), util::size_words(budget.size()));
}

util::Result<std::optional<CallParts::Joined>>
CallParts::add(const CallPart &part) {
  auto it = calls_.find(part.id);
  if (it == calls_.end()) {
    // The whole text's room, with its terminating byte, is taken before
    // anything of it is kept.
    if (part.size >= budget_.size() || !budget_.take(part.size + 1)) {
      return util::err(invoke_too_large(part.size, budget_));
    }
    Text fresh;
    fresh.size = part.size;
    fresh.charge = std::make_unique<util::JsonCharge>(budget_, part.size + 1);
    fresh.text.reserve(part.size);
    // A short text's room may be rounded up (a few bytes).
    fresh.charge->raise(fresh.text.capacity() + 1, true);
    it = calls_.emplace(std::string(part.id), std::move(fresh)).first;
  }
  Text &call = it->second;
  // With size 10 and 7 bytes held, at most 3 more are accepted. A last part joins the text even
  // when it holds fewer than SIZE bytes.
  if (part.size != call.size ||
      part.text.size() > call.size - call.text.size()) {
    calls_.erase(it);
    return util::err("not an invoke");
  }
  call.text.append(part.text); // within its room: never regrown
  if (!part.last) {
    return std::optional<Joined>();
  }
  // The text and its charge leave together, so the budget stays held until the caller drops both.
  Joined joined{std::move(call.text), std::move(call.charge)};
  calls_.erase(it);
  return std::optional<Joined>(std::move(joined));
}

std::size_t CallParts::held_bytes() const {
  std::size_t bytes = 0;
  for (const auto &[id, call] : calls_) {
    // Each call counts its capacity plus the terminating byte, the measure its charge was raised
    // to in add.
    bytes += call.text.capacity() + 1;
  }
  return bytes;
}

} // namespace shell
