// Where a window that shows the application's pages may go: its top frame
// stays at the application's origin; links to other sites go to the system
// opener.
#pragma once

#include <string_view>

namespace shell::gtk {

enum class Navigation {
  Load,        // let the web view go there
  OpenOutside, // hand the URL to the system opener; the window stays
  Refuse,      // stay, and log it
};

// A navigation in a window of application pages. WebKitGTK does not tell
// which frame a navigation is for until its response arrives: with
// `top_frame` false the frame is unknown (a sub-frame may show another
// site; the top frame is decided again at the response).
Navigation app_window_navigation(std::string_view url, bool top_frame);

// A new window that a page of the application asks for (a link's target,
// window.open): never a window of the application's own.
Navigation new_window_navigation(std::string_view url);

// The origin part of a URL ("scheme://host:port"); the whole text when it
// has no authority.
std::string_view url_origin(std::string_view url);

} // namespace shell::gtk
