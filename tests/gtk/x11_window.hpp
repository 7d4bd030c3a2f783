// Moves a window of the program under test on its X display, as a person
// dragging and resizing it would. Apart from the other test files: Xlib's
// macros (None, Status, Bool) clash with the names of the code under test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace gtk_testing {

// Moves and resizes the visible top-level window of process `pid` (found
// by its _NET_WM_PID) on the X display named in that process's environment;
// false when there is no such window.
bool move_window_of(pid_t pid, int x, int y, int width, int height);

// Gives the keyboard to the visible top-level window of process `pid` and
// presses and releases each key of `keys` in turn, by its X key name
// ("Tab", "Prior", "Next", "Home", "End", "Up", "Down"; "Shift_L+Tab" holds
// the first while it presses the second), through the XTEST
// extension: the program gets them as from a real keyboard. False when
// there is no such window, no XTEST or a name reads as no key.
bool press_keys_in(pid_t pid, const std::vector<std::string> &keys);

// Moves the pointer to (`x`, `y`) of the visible top-level window of
// process `pid` (from its top left corner) and clicks the first button
// there through XTEST, as a person's mouse does. False when there is no
// such window or no XTEST.
bool click_in(pid_t pid, int x, int y);

} // namespace gtk_testing
