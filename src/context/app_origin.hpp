// The application's own origin: the asset URL scheme at host "localhost".
// Pages there are the application's; every other page is foreign.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace context {

inline constexpr std::string_view kAssetScheme = "quorrin";
// The start URL of every window, and the origin of the application's pages.
inline constexpr std::string_view kAppOrigin = "quorrin://localhost";

// True when the page URL lies at kAppOrigin: the origin itself, or the origin
// followed by "/", "?" or "#". Scheme and host are compared as the web view
// reports them (lower case).
bool is_app_origin(std::string_view page_url);

// The gate for application commands (names that do not begin with "plugin:"):
// nothing when the calling page is at the application's origin, else the
// rejection "Command {} not allowed by ACL".
std::optional<std::string> check_invoke_origin(std::string_view command,
                                               std::string_view page_url);

} // namespace context
