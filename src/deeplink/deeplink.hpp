// Deep links: URLs of the application's scheme "msvo" that the shell's
// deep-link plug-in hands over ("deep-link://new-url") go to the web UI as
// the event "deeplink", and the window comes to the front.
#pragma once

#include <string>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace deeplink {

// The listener of "deep-link://new-url". `payload` is the JSON text of a
// list of absolute URLs; anything else is ignored without a log.
void on_deep_link(shell::App &app, const std::string &payload);

// Registers on_deep_link with the application's deep-link plug-in; an error
// when the plug-in is not registered.
util::Status listen_for_deep_links(shell::App &app);

} // namespace deeplink
