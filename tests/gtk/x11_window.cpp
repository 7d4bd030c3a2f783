/*
 * Acts on another process's window as a person would. Each public call opens that process's X
 * display under its XAUTHORITY, finds its viewable top-level window whose _NET_WM_PID names the
 * process, acts on it, syncs, and closes the display when the unique_ptr goes. Key presses and
 * clicks go through XTEST, which is checked before the window is looked for; moving needs only the
 * window. Each call opens its own connection, so the calls share no state and may come in any
 * order.
 */
#include "x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace gtk_testing {

namespace {

// The value of `key` in the environment of process `pid`.
std::string environment_of(pid_t pid, const std::string &key) {
  // Each entry of /proc/<pid>/environ is a NUL-ended "KEY=value"; a file that can't be read or a
  // key that is absent gives an empty string.
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    // rfind at position 0 is a prefix test, and the "=" keeps "DISPLAY" from matching an entry
    // such as "DISPLAY2=...".
    if (entry.rfind(key + "=", 0) == 0) {
      return entry.substr(key.size() + 1);
    }
  }
  return {};
}

struct DisplayCloser {
  void operator()(Display *d) const { XCloseDisplay(d); }
};

// Opens the display with the program's authority file (read from the
// environment when the display is opened), then puts the test's own back.
std::unique_ptr<Display, DisplayCloser> open_display_of(pid_t pid) {
  const char *own = std::getenv("XAUTHORITY");
  const std::optional<std::string> saved =
      own ? std::optional<std::string>(own) : std::nullopt;
  // Xlib reads XAUTHORITY when it opens the display, so this must come before XOpenDisplay;
  // restoring it afterwards leaves the test's own environment as it was.
  setenv("XAUTHORITY", environment_of(pid, "XAUTHORITY").c_str(), 1);
  std::unique_ptr<Display, DisplayCloser> display(
      XOpenDisplay(environment_of(pid, "DISPLAY").c_str()));
  if (saved) {
    setenv("XAUTHORITY", saved->c_str(), 1);
  } else {
    unsetenv("XAUTHORITY");
  }
  return display;
}

// Whether the window's _NET_WM_PID names `pid`.
bool belongs_to(Display *d, ::Window w, Atom wm_pid, pid_t pid) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char *value = nullptr;
  // A window without the property still returns Success but with a null value, hence the second
  // check.
  if (XGetWindowProperty(d, w, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                         &items, &after, &value) != Success ||
      !value) {
    return false;
  }
  unsigned long named = 0;
  if (items == 1 && format == 32) {
    // Xlib hands back format-32 data as an array of long, so it is read as unsigned long even
    // where long is 64 bits.
    named = *reinterpret_cast<unsigned long *>(value);
  }
  XFree(value);
  return named == static_cast<unsigned long>(pid);
}

// The visible top-level window of process `pid`; 0 when there is none.
::Window window_of(Display *d, pid_t pid) {
  // With only_if_exists set, None means no client has ever interned the atom, so no window can
  // carry it.
  const Atom wm_pid = XInternAtom(d, "_NET_WM_PID", True);
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (wm_pid == None ||
      !XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    return 0;
  }
  // The children array is freed by XFree on every return below.
  std::unique_ptr<::Window, int (*)(void *)> held(children, XFree);
  // The first viewable child of the root that names the pid is taken.
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(d, children[i], &attributes) &&
        attributes.map_state == IsViewable &&
        belongs_to(d, children[i], wm_pid, pid)) {
      return children[i];
    }
  }
  return 0;
}

// The program's window, on a display that fakes input (XTEST); 0 without
// either.
::Window xtest_window_of(Display *d, pid_t pid) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    return 0;
  }
  return window_of(d, pid);
}

} // namespace

bool move_window_of(pid_t pid, int x, int y, int width, int height) {
  auto display = open_display_of(pid);
  if (!display) {
    return false;
  }
  Display *d = display.get();
  const ::Window w = window_of(d, pid);
  if (w == 0) {
    return false;
  }
  XMoveResizeWindow(d, w, x, y, static_cast<unsigned>(width),
                    static_cast<unsigned>(height));
  XSync(d, False);
  return true;
}

bool press_keys_in(pid_t pid, const std::vector<std::string> &keys) {
  auto display = open_display_of(pid);
  if (!display) {
    return false;
  }
  Display *d = display.get();
  const ::Window w = xtest_window_of(d, pid);
  if (w == 0) {
    return false;
  }
  XRaiseWindow(d, w);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  for (const std::string &chord : keys) {
    // "Shift_L+Tab": the keys are pressed in order and released in reverse.
    std::vector<KeyCode> codes;
    // Traced for "Shift_L+Tab": from 0 finds '+' at 7, giving "Shift_L"; from 8 the find fails, so
    // plus is 11, giving "Tab"; from 12 ends the loop. An empty chord or a trailing '+' yields an
    // empty name, which is NoSymbol.
    for (std::size_t from = 0; from <= chord.size();) {
      const std::size_t plus = std::min(chord.find('+', from), chord.size());
      const std::string name = chord.substr(from, plus - from);
      const KeySym sym = XStringToKeysym(name.c_str());
      const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
      // Chords already sent stay pressed and released; only the rest are skipped.
      if (code == 0) {
        return false;
      }
      codes.push_back(code);
      from = plus + 1;
    }
    for (const KeyCode code : codes) {
      XTestFakeKeyEvent(d, code, True, CurrentTime);
    }
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
      XTestFakeKeyEvent(d, *it, False, CurrentTime);
    }
    XSync(d, False);
  }
  return true;
}

bool click_in(pid_t pid, int x, int y) {
  auto display = open_display_of(pid);
  if (!display) {
    return false;
  }
  Display *d = display.get();
  const ::Window w = xtest_window_of(d, pid);
  if (w == 0) {
    return false;
  }
  int root_x = 0, root_y = 0;
  ::Window child = 0;
  // XTestFakeMotionEvent takes root coordinates, so the window-relative point is translated first.
  if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), x, y, &root_x, &root_y,
                             &child)) {
    return false;
  }
  XRaiseWindow(d, w);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XTestFakeMotionEvent(d, DefaultScreen(d), root_x, root_y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  return true;
}

} // namespace gtk_testing
