// Absolute URLs as web browsers read them (the URL standard's basic parser
// without a base URL), for checking and re-writing URLs that come from
// outside (deep links).
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util {

struct ParsedUrl {
  std::string scheme;     // lower case, without ":"
  std::string serialized; // the URL's written form
};

// Parses an absolute URL: leading and trailing C0 controls and spaces are
// dropped, tabs and line breaks removed, the scheme lower-cased, hosts of
// the special schemes (http, https, ws, wss, ftp, file) checked and written
// in their ASCII form, default ports dropped, dot segments of hierarchical
// paths resolved and characters outside the allowed sets percent-encoded.
// The error names what is wrong.
Result<ParsedUrl> parse_absolute_url(std::string_view input);

} // namespace util
