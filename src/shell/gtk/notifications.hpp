// Desktop notifications through the notification service on the session
// bus (org.freedesktop.Notifications).
#pragma once

#include <functional>
#include <string>

#include "util/result.hpp"

namespace shell::gtk {

// Shows one notification; `done` runs on the main thread once the service
// has answered (or could not be reached).
void send_notification(const std::string &app_name, const std::string &title,
                       const std::string &body,
                       std::function<void(util::Status)> done);

} // namespace shell::gtk
