/*
 * Reads proxy settings from the environment; for each setting, the earliest name in its list that
 * holds a non-empty value wins.
 */
#include "http/proxy_env.hpp"

#include <cstdlib>
#include <initializer_list>

namespace http {

namespace {

std::string first_set(std::initializer_list<const char *> names) {
  for (const char *name : names) {
    const char *value = std::getenv(name);
    // A variable set to the empty string is skipped, so the next name is tried.
    if (value && *value) {
      return value;
    }
  }
  return {};
}

} // namespace

ProxyChoice proxy_from_env(std::string_view scheme) {
  ProxyChoice choice;
  if (scheme == "https") {
    choice.proxy =
        first_set({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  } else {
    choice.proxy =
        first_set({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  }
  choice.no_proxy = first_set({"no_proxy", "NO_PROXY"});
  return choice;
}

} // namespace http
