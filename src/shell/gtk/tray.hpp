// The tray on Linux: an AppIndicator (StatusNotifierItem; where the desktop
// has no such host, the library falls back to an XEmbed status icon).
#pragma once

#include <memory>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace shell::gtk {

class GtkApp;

// The native side of one tray; it stays on the desktop while it lives.
class NativeTray {
public:
  virtual ~NativeTray() = default;
  // Whether a tray host shows it now, so the user can click it. Without a
  // session bus there is none.
  virtual bool host_present() const { return false; }
};

// Builds the indicator for `options` (main thread). The icon is written as a
// PNG below the application data folder, where the indicator host reads it.
// A desktop without a tray host is no error: the indicator is built all the
// same and shows up if a host appears later.
util::Result<std::unique_ptr<NativeTray>>
build_native_tray(GtkApp &app, const TrayOptions &options);

} // namespace shell::gtk
