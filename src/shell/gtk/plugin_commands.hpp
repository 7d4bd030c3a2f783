// The plug-in commands that the desktop shell answers itself: the
// notification plug-in, the shell plug-in's open, the process plug-in's
// restart and the window facility's is_fullscreen and start_dragging.
#pragma once

#include "shell/shell.hpp"

namespace shell::gtk {

class GtkApp;

// Extracts the command's arguments, runs it and answers the invoke (main
// thread). False (and no answer) for any other command.
bool run_gtk_plugin_command(GtkApp &app, const Invoke &invoke);

} // namespace shell::gtk
