// URLs as the client accepts them: absolute, http or https.
#pragma once

#include <string>
#include <string_view>

#include "http/curl_handles.hpp"
#include "util/result.hpp"

namespace http {

struct Url {
  UrlHandle handle;
  std::string text;   // the normalised URL
  std::string scheme; // "http" or "https"
  std::string host;   // lower case
  std::string port;   // explicit or the scheme's default
};

// Parses an absolute URL. Errors: the text cannot be parsed, or its scheme
// is not http or https.
util::Result<Url> parse_url(std::string_view text);

// Resolves a Location value (absolute or relative) against base; the same
// scheme rule applies.
util::Result<Url> resolve_url(const Url &base, std::string_view reference);

// Scheme, host and port all equal.
bool same_origin(const Url &a, const Url &b);

} // namespace http
