#include "x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace gtk_testing {

namespace {

// The value of `key` in the environment of process `pid`.
std::string environment_of(pid_t pid, const std::string &key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  std::string entry;
  while (std::getline(in, entry, '\0')) {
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
  if (XGetWindowProperty(d, w, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                         &items, &after, &value) != Success ||
      !value) {
    return false;
  }
  unsigned long named = 0;
  if (items == 1 && format == 32) {
    named = *reinterpret_cast<unsigned long *>(value);
  }
  XFree(value);
  return named == static_cast<unsigned long>(pid);
}

} // namespace

bool move_window_of(pid_t pid, int x, int y, int width, int height) {
  auto display = open_display_of(pid);
  if (!display) {
    return false;
  }
  Display *d = display.get();
  const Atom wm_pid = XInternAtom(d, "_NET_WM_PID", True);
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (wm_pid == None ||
      !XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    return false;
  }
  std::unique_ptr<::Window, int (*)(void *)> held(children, XFree);
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, children[i], &attributes) ||
        attributes.map_state != IsViewable ||
        !belongs_to(d, children[i], wm_pid, pid)) {
      continue;
    }
    XMoveResizeWindow(d, children[i], x, y, static_cast<unsigned>(width),
                      static_cast<unsigned>(height));
    XSync(d, False);
    return true;
  }
  return false;
}

} // namespace gtk_testing
