// The proxy variables, which tests clear so that requests to 127.0.0.1 go
// direct.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>

namespace testing_support {

inline constexpr std::array<const char *, 8> kProxyVariables = {
    "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
    "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// The environment changes of a started process that unset every proxy
// variable.
inline std::map<std::string, std::optional<std::string>> without_proxies() {
  std::map<std::string, std::optional<std::string>> env;
  for (const char *name : kProxyVariables) {
    env[name] = std::nullopt;
  }
  return env;
}

} // namespace testing_support
