// The proxy of a request, taken from the environment.
#pragma once

#include <string>
#include <string_view>

namespace http {

struct ProxyChoice {
  std::string proxy;    // empty: connect directly
  std::string no_proxy; // hosts that bypass the proxy (NO_PROXY syntax)
};

// For "http": http_proxy, HTTP_PROXY, all_proxy, ALL_PROXY; for "https":
// https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY; the first that is set and
// not empty. no_proxy, then NO_PROXY, likewise.
ProxyChoice proxy_from_env(std::string_view scheme);

} // namespace http
