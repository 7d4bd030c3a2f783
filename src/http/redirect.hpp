// The redirect rule of the client.
#pragma once

#include <string_view>

#include "http/client.hpp"
#include "http/url.hpp"
#include "util/result.hpp"

namespace http {

inline constexpr int kMaxRedirects = 10;

// 301, 302, 303, 307 and 308.
bool is_redirect_status(long status);

// The request that a redirect leads to. 301, 302 and 303 turn every method
// but GET and HEAD into GET without a body; 307 and 308 keep method and
// body. Errors: the target cannot be parsed, is not http or https, or goes
// from https to http. Credential headers are dropped when the target is of
// another origin.
util::Result<Request> redirected_request(const Request &request,
                                         const Url &from, long status,
                                         std::string_view location);

} // namespace http
