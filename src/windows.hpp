// The application's windows: the one window opener, the last URL, each
// window's title state, the window-event and second-launch callbacks, the
// download handler and the window commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_args.hpp"
#include "shell/shell.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace quorrin {

// The browser argument of every window.
inline constexpr std::string_view kAutoplayArgument =
    "--autoplay-policy=no-user-gesture-required";

// The script that runs first in every page: the shell's version.
std::string version_script();

struct WindowTitleState {
  std::string title; // shown when the title bar is not overlaid
  bool overlay = true;
};

// LAST_URL: the URL the tray reopens when no window is left (START_URL
// until something is stored). Process-wide, behind a lock of its own.
std::string last_url();
void set_last_url(std::string url);

// WINDOW_TITLE_STATE, by window label.
std::optional<WindowTitleState> window_title_state(const std::string &label);
// Sets the overlay flag of the window's entry (none: nothing).
void set_title_overlay(const std::string &label, bool overlay);

// Opens a window with a new label at `url` (used as it is) and gives its
// label, or the shell's error.
util::Result<std::string> open_main_window(shell::App &app,
                                           const std::string &url);

// Stores the current URL of the window in LAST_URL; nothing when the window
// is gone.
void remember_window_url(shell::App &app, const std::string &label);

// The second-launch callback: focuses a window, or opens one at START_URL
// when none is left (a failure is logged; the application goes on).
void on_second_instance(shell::App &app, const std::vector<std::string> &args,
                        const std::string &cwd);

// The window-event callback: closing the last window hides the application
// and keeps the window; a destroyed window's title state goes; a theme
// change lays the title bar out again; a page that has loaded hears of the
// questions that wait for the user.
void handle_window_event(shell::App &app, shell::WindowEvent &event);

// The download handler of every web view: downloads go to the downloads
// folder; a finished one is announced to its own web view only
// ("download-finished" {success, url}). Always lets the download go on.
bool on_webview_download(shell::App &app, shell::DownloadEvent &event);

// Commands (inline). Both answer null.
util::Result<util::Json> set_window_title(shell::App &app,
                                          const std::string &title,
                                          const CallingWindow &window);
util::Result<util::Json> save_current_url(shell::App &app,
                                          const CallingWindow &window);

} // namespace quorrin
