/*
 * Checks the parts of a request's head byte by byte: methods and header names must be non-empty
 * tokens, and values may hold no control byte but tab. Names compare without regard to ASCII case.
 */
#include "http/headers.hpp"

#include <cstring>

#include "http/client.hpp"

namespace http {

namespace {

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  // The c != '\0' test is needed because strchr also matches the string's terminating NUL, so
  // without it a NUL byte would pass as a token character.
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (char ch : text) {
    if (!is_tchar(static_cast<unsigned char>(ch))) {
      return false;
    }
  }
  return true;
}

unsigned char lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

} // namespace

bool is_valid_header_name(std::string_view name) { return is_token(name); }

bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return false;
    }
  }
  return true;
}

bool is_valid_method(std::string_view method) { return is_token(method); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) !=
        lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The first header whose name matches wins; a duplicate later in the list is never returned.
std::optional<std::string> find_header(const Headers &headers,
                                       std::string_view name) {
  for (const auto &h : headers) {
    if (iequals(h.name, name)) {
      return h.value;
    }
  }
  return std::nullopt;
}

} // namespace http
