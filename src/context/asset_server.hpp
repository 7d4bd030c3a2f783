// Answers requests of the asset URL scheme from an embedded asset table. The
// GTK scheme handler and the driver's fetch verb both serve through this.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "context/asset_table.hpp"

namespace context {

struct AssetResponse {
  int status = 200;
  std::map<std::string, std::string> headers; // lower-case names
  std::string body;
  std::string key; // the key actually served; empty for an error answer
};

// Resolves the request URL to a key, with the fallbacks to "{path}.html",
// "{path}/index.html" and "index.html" (each logged at debug level), and
// answers 500 when even "/index.html" cannot be produced.
AssetResponse serve_asset(const EmbeddedAssetTable &table,
                          std::string_view url);

// The content type of a served file, from the extension of its key and, for
// an unknown extension, from its first bytes.
std::string asset_content_type(std::string_view key, std::string_view content);

// Decodes %XX escapes (others stay as they are); invalid UTF-8 in the result
// becomes U+FFFD.
std::string percent_decode(std::string_view text);

// The text with its control characters written as escapes ("\n", "\u{7f}")
// and "\" doubled, so that it stays on one log line.
std::string escape_for_log(std::string_view text);

} // namespace context
