// The title bar of every window: the window buttons sit at an inset over
// the web content while the title bar is overlaid, and at (12, 12) under the
// standard title bar. On Linux a layout is the window's title plus the
// recorded button inset; the desktop draws the buttons itself. The layout
// arithmetic is kept as pure functions.
//
// Each window gets a delegate record when it opens: the inset of its mount,
// to which the buttons return after a resize or after leaving full screen,
// and the full-screen events it sends to every web view.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "command_args.hpp"
#include "shell/shell.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace mac {

struct Inset {
  double x = 0;
  double y = 0;
  friend bool operator==(const Inset &, const Inset &) = default;
};

// Where the buttons sit under the standard (visible) title bar.
inline constexpr Inset kVisibleTitleBarInset{12.0, 12.0};

// The button inset for an operating-system version text: (12, 30) when it
// is a numeric major[.minor[.patch]] version with a major number above 25,
// else (12, 26) (also when there is no version).
Inset traffic_light_inset_for(std::optional<std::string_view> version);

// TRAFFIC_LIGHT_INSET: computed once from the running system's version
// (VERSION_ID of os-release).
Inset traffic_light_inset();

// A frame in bottom-left-origin coordinates.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect &, const Rect &) = default;
};

// The buttons (close, minimise, zoom) and their title-bar container, laid
// out at (x, y): the container becomes y + (close button height) high at the
// top of the window, the buttons start at x with their spacing kept and
// keep their own y.
struct ButtonLayout {
  Rect container;
  std::array<Rect, 3> buttons;
  friend bool operator==(const ButtonLayout &, const ButtonLayout &) = default;
};
ButtonLayout layout_traffic_lights(double window_height, const Rect &container,
                                   const std::array<Rect, 3> &buttons, double x,
                                   double y);

// Gives the window its delegate record (the inset of now) and places the
// buttons there.
void mount_window_delegate(shell::App &app, const std::string &label);

// Queues on the main thread: the native title becomes `title` and the
// buttons move to (x, y). A window that is gone by then is skipped.
void apply_title_bar_layout(shell::App &app, const std::string &label,
                            std::string title, double x, double y);

// Where the window's buttons were last placed; nothing for a window
// without a delegate record.
std::optional<Inset> button_inset(const std::string &label);

// The delegate's part of the window events: full-screen events to every web
// view ("will-enter-fullscreen", "did-enter-fullscreen",
// "will-exit-fullscreen", "did-exit-fullscreen", payload null), the buttons
// back at the mount inset after a resize or after leaving full screen, and
// the record dropped when the window is destroyed.
void on_window_event(shell::App &app, const shell::WindowEvent &event);

// Command (inline): switches the calling window between the overlaid and
// the standard title bar. Answers null.
util::Result<util::Json>
mark_title_bar_overlay(shell::App &app, bool isOverlay,
                       const quorrin::CallingWindow &window);

} // namespace mac
