/*
 * Wraps libcurl's URL API. Both parse_url and resolve_url fill a CURLU handle from text and pass
 * it to finish. finish reads back the scheme, host, port and normalised URL into a Url and rejects
 * schemes other than http and https. Scheme and host are lower-cased so that same_origin can
 * compare them as plain strings.
 */
#include "http/url.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace http {

namespace {

util::Result<std::string> get_part(CURLU *url, CURLUPart part,
                                   unsigned int flags = 0) {
  char *raw = nullptr;
  const CURLUcode rc = curl_url_get(url, part, &raw, flags);
  // The returned buffer is wrapped at once, so it is freed with curl_free even when rc is an
  // error.
  CurlString text(raw);
  if (rc != CURLUE_OK) {
    return util::err(curl_url_strerror(rc));
  }
  return std::string(text ? text.get() : "");
}

// Fills the derived fields from the handle and checks the scheme.
util::Result<Url> finish(UrlHandle handle) {
  Url url;
  url.handle = std::move(handle);
  auto scheme = get_part(url.handle.get(), CURLUPART_SCHEME);
  if (!scheme) {
    return util::err(fmt::format("invalid URL: {}", scheme.error()));
  }
  std::string lower = *scheme;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (lower != "http" && lower != "https") {
    return util::err(fmt::format("URL scheme is not allowed: {}", lower));
  }
  url.scheme = lower;
  auto host = get_part(url.handle.get(), CURLUPART_HOST);
  if (!host) {
    return util::err(fmt::format("invalid URL: {}", host.error()));
  }
  url.host = *host;
  std::transform(
      url.host.begin(), url.host.end(), url.host.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      });
  auto port = get_part(url.handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port) {
    return util::err(fmt::format("invalid URL: {}", port.error()));
  }
  url.port = *port;
  auto text = get_part(url.handle.get(), CURLUPART_URL);
  if (!text) {
    return util::err(fmt::format("invalid URL: {}", text.error()));
  }
  url.text = *text;
  return url;
}

} // namespace

util::Result<Url> parse_url(std::string_view text) {
  ensure_curl_global_init();
  UrlHandle handle(curl_url());
  if (!handle) {
    return util::err("invalid URL: out of memory");
  }
  const std::string owned(text);
  // libcurl takes a C string, so an embedded NUL would cut the text short without notice; such
  // input is rejected instead.
  if (owned.find('\0') != std::string::npos) {
    return util::err("invalid URL: Malformed input to a URL function");
  }
  const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(),
                                    CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return util::err(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  }
  return finish(std::move(handle));
}

util::Result<Url> resolve_url(const Url &base, std::string_view reference) {
  // The copy keeps the base's parts, so curl_url_set resolves a relative reference such as "../b"
  // against them, while an absolute one replaces them.
  UrlHandle handle(curl_url_dup(base.handle.get()));
  if (!handle) {
    return util::err("invalid URL: out of memory");
  }
  const std::string owned(reference);
  if (owned.find('\0') != std::string::npos) {
    return util::err("invalid URL: Malformed input to a URL function");
  }
  const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(),
                                    CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return util::err(fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  }
  return finish(std::move(handle));
}

bool same_origin(const Url &a, const Url &b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

} // namespace http
