#include "util/secret_mask.hpp"

#include <utility>

namespace util {

namespace {

constexpr std::string_view kMaskDots = "\u2022\u2022\u2022\u2022";

// The first key (the innermost one over it) under which `value` holds a
// masked placeholder; `key` is the name of `value` itself.
std::optional<std::pair<std::string, std::string>>
find_mask_placeholder(const Json &value, const std::string &key) {
  if (value.is_string()) {
    const auto &text = value.get_ref<const std::string &>();
    if (is_mask_placeholder(text)) {
      return std::make_pair(key, text);
    }
  } else if (value.is_array()) {
    for (const Json &item : value) {
      if (auto found = find_mask_placeholder(item, key)) {
        return found;
      }
    }
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (auto found = find_mask_placeholder(it.value(), it.key())) {
        return found;
      }
    }
  }
  return std::nullopt;
}

} // namespace

bool is_mask_placeholder(std::string_view text) {
  if (text.substr(0, kMaskDots.size()) != kMaskDots) {
    return false;
  }
  // The rest is four UTF-16 units: a character of four UTF-8 bytes is two.
  std::size_t units = 0;
  for (const char c : text.substr(kMaskDots.size())) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) {
      units += byte >= 0xF0 ? 2 : 1;
    }
  }
  return units == 4;
}

std::optional<std::string> mask_placeholder_refusal(const Json &value) {
  const auto found = find_mask_placeholder(value, "the secret");
  if (!found) {
    return std::nullopt;
  }
  return "Not saved: the value of " + found->first + " is only a masked " +
         "placeholder (" + found->second + "); enter the secret itself.";
}

} // namespace util
