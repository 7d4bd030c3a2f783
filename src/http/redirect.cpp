/*
 * Builds the follow-up request for a redirect: it resolves the Location against the URL just
 * fetched, refuses an https-to-http downgrade, then copies the request and strips what must not
 * travel. The method and body rewrite runs before the origin check, so a cross-origin 303 after a
 * POST loses both its body headers and its credentials.
 */
#include "http/redirect.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "http/headers.hpp"

namespace http {

namespace {

// Headers that carry a credential of the origin they were meant for.
constexpr std::array<std::string_view, 4> kCredentialHeaders = {
    "authorization", "proxy-authorization", "cookie", "x-api-key"};

// Headers that describe a body that a GET redirect drops.
constexpr std::array<std::string_view, 4> kBodyHeaders = {
    "content-type", "content-length", "content-encoding", "transfer-encoding"};

template <std::size_t N>
void drop_headers(Headers &headers,
                  const std::array<std::string_view, N> &names) {
  // Erase-remove: every header whose name matches any listed name, in any case, is removed,
  // duplicates included, and the rest keep their order.
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const Header &h) {
                                 for (auto name : names) {
                                   if (iequals(h.name, name)) {
                                     return true;
                                   }
                                 }
                                 return false;
                               }),
                headers.end());
}

} // namespace

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

util::Result<Request> redirected_request(const Request &request,
                                         const Url &from, long status,
                                         std::string_view location) {
  auto target = resolve_url(from, location);
  if (!target) {
    return util::err(
        fmt::format("error following redirect: {}", target.error()));
  }
  if (from.scheme == "https" && target->scheme == "http") {
    return util::err("error following redirect: redirect from https to http "
                     "is not allowed");
  }
  Request next = request;
  next.url = target->text;
  if ((status == 301 || status == 302 || status == 303) &&
      request.method != "GET" && request.method != "HEAD") {
    next.method = "GET";
    next.body.reset();
    drop_headers(next.headers, kBodyHeaders);
  }
  if (!same_origin(from, *target)) {
    drop_headers(next.headers, kCredentialHeaders);
  }
  return next;
}

} // namespace http
