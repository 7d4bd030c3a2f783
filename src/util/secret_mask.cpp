#include "util/secret_mask.hpp"

#include <optional>
#include <vector>

namespace util {

namespace {

constexpr std::string_view kDot = "\u2022";
constexpr std::string_view kDots = "\u2022\u2022\u2022\u2022";
// A refusal quotes at most this much of the value.
constexpr std::size_t kExcerptBytes = 40;

bool lead_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

// UTF-16 units of the character whose first byte is `c`.
std::size_t units_of(char c) {
  return static_cast<unsigned char>(c) >= 0xF0 ? 2 : 1;
}

std::string excerpt(const std::string &text) {
  if (text.size() <= kExcerptBytes) {
    return text;
  }
  std::size_t end = kExcerptBytes;
  while (end > 0 && !lead_byte(text[end])) {
    --end;
  }
  return text.substr(0, end) + "…";
}

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' ||
                           text.front() == '\n' || text.front() == '\r')) {
    text.remove_prefix(1);
  }
  return text;
}

// What `mask` shows of its secret after the dots.
std::string_view shown_tail(const std::string &mask) {
  std::string_view rest = mask;
  while (rest.substr(0, kDot.size()) == kDot) {
    rest.remove_prefix(kDot.size());
  }
  return rest;
}

// Whether every dot in `text` is a bullet of prose ("• item"): alone, with
// white space after it, and not followed by what a screen shows of the
// secret stored at its place. Such a text stands for no mask, whatever
// field it is in; a dot run, or a lone dot against other text (`•7781`,
// `abc•`), is what is left of a mask.
bool only_bullets(const std::string &text, std::string_view stored_tail) {
  for (std::size_t at = text.find(kDot); at != std::string::npos;
       at = text.find(kDot, at + kDot.size())) {
    const std::size_t after = at + kDot.size();
    if (after >= text.size()) {
      return false;
    }
    const char next = text[after];
    if (next != ' ' && next != '\t' && next != '\n' && next != '\r') {
      return false;
    }
    // The shown tail after the dot, blanks typed between or not.
    const std::string_view rest = std::string_view(text).substr(after);
    const std::string_view tail = skip_blanks(stored_tail);
    if ((!stored_tail.empty() && rest.starts_with(stored_tail)) ||
        (!tail.empty() && skip_blanks(rest).starts_with(tail))) {
      return false;
    }
  }
  return true;
}

struct Refusal {
  std::string key;
  std::string text;
};

// Walks `value` beside `stored`, putting back each whole mask of the value
// stored at its place; the first text that cannot be tied is the refusal.
std::optional<Refusal> keep(Json &value, const Json *stored,
                            const std::string &key) {
  if (value.is_string()) {
    const auto &text = value.get_ref<const std::string &>();
    if (!holds_mask(text)) {
      return std::nullopt;
    }
    std::optional<std::string> secret;
    if (stored != nullptr) {
      if (stored->is_string()) {
        secret = stored->get<std::string>();
      } else if (stored->is_number()) {
        secret = stored->dump();
      }
      if (secret && !holds_mask(*secret) && mask_secret(*secret) == text) {
        value = *stored;
        return std::nullopt;
      }
    }
    const std::string shown = secret ? mask_secret(*secret) : std::string();
    if (only_bullets(text, shown_tail(shown))) {
      return std::nullopt;
    }
    return Refusal{key, text};
  }
  if (value.is_array()) {
    const bool list = stored != nullptr && stored->is_array();
    for (std::size_t i = 0; i < value.size(); ++i) {
      const Json *twin = list && i < stored->size() ? &(*stored)[i] : nullptr;
      if (auto refused = keep(value[i], twin, key)) {
        return refused;
      }
    }
  } else if (value.is_object()) {
    const bool object = stored != nullptr && stored->is_object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const Json *twin = nullptr;
      if (object) {
        auto found = stored->find(it.key());
        twin = found == stored->end() ? nullptr : &*found;
      }
      if (auto refused = keep(it.value(), twin, it.key())) {
        return refused;
      }
    }
  }
  return std::nullopt;
}

} // namespace

bool holds_mask(std::string_view text) {
  return text.find(kDot) != std::string_view::npos;
}

std::string mask_secret(std::string_view secret) {
  if (secret.empty()) {
    return "";
  }
  std::size_t units = 0;
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    if (lead_byte(secret[i])) {
      units += units_of(secret[i]);
      starts.push_back(i);
    }
  }
  if (units <= 8) {
    return std::string(kDots) + std::string(kDots);
  }
  // The last four units, from the end.
  std::size_t taken = 0;
  std::size_t from = secret.size();
  while (!starts.empty() && taken < 4) {
    from = starts.back();
    taken += units_of(secret[from]);
    starts.pop_back();
  }
  return std::string(kDots) + std::string(secret.substr(from));
}

Result<Json> keep_masked_secrets(const Json &value, const Json &stored) {
  Json kept = value;
  if (auto refused = keep(kept, &stored, "the secret")) {
    return err("Not saved: the value of " + refused->key +
               " holds a masked value (" + excerpt(refused->text) +
               ") that stands for no stored secret as it is now; enter the "
               "secret itself.");
  }
  return kept;
}

Result<std::string>
keep_masked_secrets_text(const Json &value,
                         const std::optional<std::string> &stored) {
  Json document = nullptr;
  if (stored) {
    if (auto parsed = parse_json(*stored)) {
      document = std::move(*parsed);
    }
  }
  auto kept = keep_masked_secrets(value, document);
  if (!kept) {
    return std::move(kept).take_error();
  }
  return dump_json(*kept);
}

} // namespace util
