/*
 * Classifies URLs for the application's web views. app_window_navigation decides for each
 * navigation whether to load, hand off to the system opener or refuse. new_window_navigation never
 * loads, and url_origin cuts a URL down to its scheme and authority.
 */
#include "shell/gtk/navigation.hpp"

#include "shell/gtk/shell_open.hpp"
#include "shell/shell.hpp"

namespace shell::gtk {

namespace {

// ASCII case-insensitive prefix test; only `text` is lowered, so `prefix` must already be
// lowercase.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != prefix[i]) {
      return false;
    }
  }
  return true;
}

bool is_web(std::string_view url) {
  return starts_with_ci(url, "http://") || starts_with_ci(url, "https://");
}

// Documents that only a sub-frame has reason to show.
bool is_local_document(std::string_view url) {
  return starts_with_ci(url, "about:") || starts_with_ci(url, "data:") ||
         starts_with_ci(url, "blob:");
}

} // namespace

Navigation app_window_navigation(std::string_view url, bool top_frame) {
  if (is_app_origin(url)) {
    return Navigation::Load;
  }
  if (is_web(url)) {
    if (!top_frame) {
      return Navigation::Load;
    }
    // A web URL in the top frame that is not the app's origin leaves the window; one holding white
    // space or control characters is refused.
    return is_openable_url(url) ? Navigation::OpenOutside : Navigation::Refuse;
  }
  if (is_openable_url(url)) { // mailto:, tel:
    return Navigation::OpenOutside;
  }
  if (!top_frame && is_local_document(url)) {
    return Navigation::Load;
  }
  return Navigation::Refuse;
}

Navigation new_window_navigation(std::string_view url) {
  return is_openable_url(url) ? Navigation::OpenOutside : Navigation::Refuse;
}

std::string_view url_origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return url;
  }
  const auto end = url.find_first_of("/?#", scheme_end + 3);
  return end == std::string_view::npos ? url : url.substr(0, end);
}

} // namespace shell::gtk
