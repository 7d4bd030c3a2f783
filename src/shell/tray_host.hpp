// Whether the desktop shows the tray, so that a hidden window can be
// brought back from it. A backend with a desktop manages a TrayHost once it
// has built the tray; without one (no desktop: the tray's clicks come
// through the driver) the tray counts as shown.
#pragma once

#include <functional>
#include <memory>

#include "shell/shell.hpp"

namespace shell {

struct TrayHost {
  // True while a tray host shows the tray (main thread).
  std::function<bool()> present;
};

// Whether the user can click the tray of `app` now (main thread).
inline bool tray_shown(const App &app) {
  const auto host = app.try_state<TrayHost>();
  return !host || !host->present || host->present();
}

} // namespace shell
