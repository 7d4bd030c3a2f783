/*
 * Turns a request URL of the asset scheme into a table key and an HTTP-style answer. serve_asset
 * cuts the query and fragment and keeps only what follows kAppOrigin. It percent-decodes that
 * part, then tries the key, "{path}.html", "{path}/index.html" and "/index.html" in turn through
 * embedded_assets_get, which decompresses afresh on every call. The content type comes from the
 * served key's extension, or from sniffing the body when the extension is unknown.
 */
#include "context/asset_server.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "context/app_origin.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace context {

namespace {

constexpr std::string_view kLogTarget = "app_lib::context";

struct TypeByExtension {
  std::string_view extension;
  std::string_view type;
};

// Sorted by extension in byte order because asset_content_type searches it with std::lower_bound,
// so an entry added out of order becomes unreachable; the count must match the array size.
constexpr std::array<TypeByExtension, 24> kTypes{{
    {"css", "text/css"},          {"gif", "image/gif"},
    {"htm", "text/html"},         {"html", "text/html"},
    {"ico", "image/x-icon"},      {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},        {"js", "text/javascript"},
    {"json", "application/json"}, {"map", "application/json"},
    {"mjs", "text/javascript"},   {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},         {"otf", "font/otf"},
    {"png", "image/png"},         {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},          {"txt", "text/plain"},
    {"wasm", "application/wasm"}, {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},       {"woff", "font/woff"},
    {"woff2", "font/woff2"},      {"xml", "application/xml"},
}};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Checks in order: the fixed signatures, a RIFF container with "WEBP" at offset 8 (at least 12
// bytes), an HTML opening in the first 512 bytes, then text versus octet-stream.
std::string_view sniff(std::string_view content) {
  struct Magic {
    std::string_view bytes;
    std::string_view type;
  };
  // The wasm entry gets an explicit length of 4 because a view built from a literal stops at its
  // leading NUL and would be empty, matching every content.
  static constexpr std::array<Magic, 6> kMagic{{
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"GIF8", "image/gif"},
      {std::string_view("\0asm", 4), "application/wasm"},
      {"\x1f\x8b", "application/gzip"},
      {"%PDF-", "application/pdf"},
  }};
  for (const auto &m : kMagic) {
    if (content.starts_with(m.bytes)) {
      return m.type;
    }
  }
  if (content.size() >= 12 && content.starts_with("RIFF") &&
      content.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  // Leading whitespace and case are ignored, so "  <!DOCTYPE HTML>" counts as HTML.
  const std::string head = lower(util::trim_ws(content.substr(0, 512)));
  if (head.starts_with("<!doctype html") || head.starts_with("<html")) {
    return "text/html";
  }
  // Text means valid UTF-8 with no control byte except tab, line feed, carriage return and form
  // feed, and no DEL.
  const bool text =
      util::is_valid_utf8(content) &&
      std::none_of(content.begin(), content.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f') ||
               b == 0x7f;
      });
  return text ? "text/plain" : "application/octet-stream";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string key_of(std::string_view path) {
  if (path.starts_with('/')) {
    return std::string(path);
  }
  return "/" + std::string(path);
}

} // namespace

// A "%" is decoded only when two hex digits follow: "a%2Fb" gives "a/b", while "%zz" and a
// trailing "%4" stay as written.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return util::utf8_lossy(out);
}

std::string escape_for_log(std::string_view text) {
  const std::string valid = util::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  std::size_t i = 0;
  while (i < valid.size()) {
    const auto b = static_cast<unsigned char>(valid[i]);
    std::optional<unsigned> escaped;
    std::size_t length = 1;
    if (b < 0x20 || b == 0x7f) {
      escaped = b;
    } else if (b == 0xC2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      // In UTF-8 these are 0xC2 followed by a byte equal to the code point, so that byte is the
      // value to print.
      escaped = static_cast<unsigned char>(valid[i + 1]); // U+0080..U+009F
      length = 2;
    } else if (valid.compare(i, 3, "\u2028") == 0 ||
               valid.compare(i, 3, "\u2029") == 0) {
      // The two separators share their first two bytes; the third, 0xA8 or 0xA9, tells them apart.
      escaped = valid[i + 2] == '\xA8' ? 0x2028u : 0x2029u;
      length = 3;
    }
    if (!escaped) {
      if (b == '\\') {
        out += "\\\\";
      } else {
        out.push_back(valid[i]);
      }
      ++i;
      continue;
    }
    switch (*escaped) {
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += fmt::format("\\u{{{:x}}}", *escaped);
    }
    i += length;
  }
  return out;
}

// Only the part after the last "/" is searched for a dot, so dots in folder names are ignored. A
// name ending in "." falls to sniffing. "/app.JS" gives text/javascript.
std::string asset_content_type(std::string_view key, std::string_view content) {
  const std::size_t slash = key.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? key : key.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    const std::string ext = lower(name.substr(dot + 1));
    auto it =
        std::lower_bound(kTypes.begin(), kTypes.end(), ext,
                         [](const TypeByExtension &t, const std::string &e) {
                           return t.extension < e;
                         });
    if (it != kTypes.end() && it->extension == ext) {
      return std::string(it->type);
    }
  }
  return std::string(sniff(content));
}

AssetResponse serve_asset(const EmbeddedAssetTable &table,
                          std::string_view url) {
  // A URL that does not start with kAppOrigin, or is the bare origin, leaves raw empty and is
  // served as index.html.
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  std::string_view raw;
  if (rest.starts_with(kAppOrigin) && rest.size() > kAppOrigin.size()) {
    raw = rest.substr(kAppOrigin.size());
  }
  // kAppOrigin + "/docs/" becomes "/docs", then "docs", tried as "/docs", "/docs.html",
  // "/docs/index.html" and finally "/index.html".
  if (raw.ends_with('/')) {
    raw.remove_suffix(1);
  }
  // Decoding follows the slash handling, so an encoded "%2F" at the end stays in the name.
  std::string path = percent_decode(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  std::string key = key_of(path);
  std::optional<std::string> body = embedded_assets_get(table, key);
  // A stream that fails to decode also gives nothing, so a damaged file falls back like a missing
  // one.
  if (!body) {
    const std::string shown = escape_for_log(path);
    util::log::debug(kLogTarget, "Asset `{}` not found; fallback to {}.html",
                     shown, shown);
    key = key_of(path + ".html");
    body = embedded_assets_get(table, key);
    if (!body) {
      util::log::debug(kLogTarget,
                       "Asset `{}` not found; fallback to {}/index.html", shown,
                       shown);
      key = key_of(path + "/index.html");
      body = embedded_assets_get(table, key);
    }
    if (!body) {
      util::log::debug(kLogTarget,
                       "Asset `{}` not found; fallback to index.html", shown);
      key = "/index.html";
      body = embedded_assets_get(table, key);
    }
    if (!body) {
      util::log::error(kLogTarget, "asset not found: {}", shown);
      // Unlike the success answer, this one carries an access-control-allow-origin header.
      AssetResponse response;
      response.status = 500;
      response.headers["content-type"] = "text/plain";
      response.headers["access-control-allow-origin"] = std::string(kAppOrigin);
      response.body = "asset not found: " + path;
      return response;
    }
  }
  AssetResponse response;
  response.status = 200;
  // The type is taken from the key actually served, and before the body is moved out; a fallback
  // to "/index.html" answers text/html.
  response.headers["content-type"] = asset_content_type(key, *body);
  response.body = std::move(*body);
  response.key = std::move(key);
  return response;
}

} // namespace context
