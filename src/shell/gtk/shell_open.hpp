// Opening URLs with the desktop's default application.
#pragma once

#include <string_view>

#include "util/result.hpp"

namespace shell::gtk {

// Whether the shell plug-in may open `url`: an http, https, mailto or tel
// URL with something after the scheme, and no white space or control
// character anywhere in it.
bool is_openable_url(std::string_view url);

// Hands the URL to xdg-open (or `gio open` where xdg-open is missing) as
// one argument of an argv array, never through a shell.
util::Status open_url(std::string_view url);

} // namespace shell::gtk
