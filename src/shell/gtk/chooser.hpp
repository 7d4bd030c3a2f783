// Native file and folder choosers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "shell/shell.hpp"

namespace shell::gtk {

// Runs a modal GTK file chooser (main thread) over `parent` (may be null);
// the chosen paths, or nothing when the user cancelled.
std::optional<std::vector<std::string>>
run_file_chooser(GtkWindow *parent, const FileChooserOptions &options);

} // namespace shell::gtk
