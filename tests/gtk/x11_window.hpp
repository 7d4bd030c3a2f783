// Moves a window of the program under test on its X display, as a person
// dragging and resizing it would. Apart from the other test files: Xlib's
// macros (None, Status, Bool) clash with the names of the code under test.
#pragma once

#include <sys/types.h>

namespace gtk_testing {

// Moves and resizes the visible top-level window of process `pid` (found
// by its _NET_WM_PID) on the X display named in that process's environment;
// false when there is no such window.
bool move_window_of(pid_t pid, int x, int y, int width, int height);

} // namespace gtk_testing
