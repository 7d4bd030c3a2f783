/*
 * Holds process-wide window state and answers the shell's window callbacks. The last URL and a map
 * from window label to title state are singletons built on first use, each locked by its own mutex
 * on every access. open_main_window adds a map entry per window, Destroyed removes it, and the
 * theme-change handler and set_window_title read it to lay out the title bar.
 */
#include "windows.hpp"

#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "app.hpp"
#include "app_identity.hpp"
#include "mac/title_bar.hpp"
#include "notification_state.hpp"
#include "ombrel/mcp_bridge.hpp"
#include "shell/tray_host.hpp"
#include "tray/tray.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace quorrin {

namespace {

constexpr std::string_view kLogTarget = "app_lib";

struct LastUrl {
  std::mutex mutex;
  std::string url{START_URL};
};

// Built on the first call with thread-safe initialization, then shared.
LastUrl &last_url_slot() {
  static LastUrl slot;
  return slot;
}

struct TitleStates {
  std::mutex mutex;
  std::map<std::string, WindowTitleState> by_label;
};

TitleStates &title_states() {
  static TitleStates states;
  return states;
}

} // namespace

// The doubled braces are fmt escapes, so the result is window.__QUORRIN_SHELL__ = { version:
// '<kAppVersion>' }; with the version inside single quotes.
std::string version_script() {
  return fmt::format("window.__QUORRIN_SHELL__ = {{ version: '{}' }};",
                     kAppVersion);
}

std::string last_url() {
  auto &slot = last_url_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  return slot.url;
}

void set_last_url(std::string url) {
  auto &slot = last_url_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.url = std::move(url);
}

// Returns a copy made under the lock, not a reference into the map.
std::optional<WindowTitleState> window_title_state(const std::string &label) {
  auto &states = title_states();
  std::lock_guard<std::mutex> lock(states.mutex);
  auto it = states.by_label.find(label);
  if (it == states.by_label.end()) {
    return std::nullopt;
  }
  return it->second;
}

// Updates only an existing entry and does not lay out the title bar again.
void set_title_overlay(const std::string &label, bool overlay) {
  auto &states = title_states();
  std::lock_guard<std::mutex> lock(states.mutex);
  if (auto it = states.by_label.find(label); it != states.by_label.end()) {
    it->second.overlay = overlay;
  }
}

util::Result<std::string> open_main_window(shell::App &app,
                                           const std::string &url) {
  shell::WindowOptions options;
  // A fresh random UUID per window, so labels practically never repeat.
  options.label = util::new_uuid_v4();
  options.url = shell::app_location_url(url);
  options.title = ""; // the product name shows only without the overlay
  options.title_bar_overlay = true;
  options.width = 1088;
  options.height = 700;
  options.min_width = 360;
  options.min_height = 200;
  options.browser_args = {std::string(kAutoplayArgument)};
  options.init_scripts = {version_script()};
  options.download_handler = on_webview_download;
  {
    auto &states = title_states();
    std::lock_guard<std::mutex> lock(states.mutex);
    states.by_label[options.label] = WindowTitleState{kAppProductName, true};
  }
  auto label = app.create_window(options);
  if (!label) {
    return label;
  }
  if (app.window(*label)) {
    mac::mount_window_delegate(app, *label);
  }
  // Without a NotificationState no badge is set; otherwise the current count is read under its
  // mutex.
  if (auto state = app.try_state<NotificationState>()) {
    std::lock_guard<std::mutex> lock(state->mutex);
    tray::set_badge_for_count(app, *label, state->count);
  }
  return label;
}

void remember_window_url(shell::App &app, const std::string &label) {
  auto info = app.window(label);
  if (!info) {
    return;
  }
  set_last_url(info->url);
}

void on_second_instance(shell::App &app, const std::vector<std::string> &args,
                        const std::string &cwd) {
  (void)args;
  (void)cwd;
  // args and cwd are unused; the first listed window is focused, ignoring the result.
  const auto windows = app.windows();
  if (!windows.empty()) {
    (void)app.focus_window(windows.front().label);
    return;
  }
  auto opened = open_main_window(app, std::string(START_URL));
  if (!opened) {
    util::log::error(kLogTarget, "Failed to open window on second launch: {}",
                     opened.error());
  }
}

void handle_window_event(shell::App &app, shell::WindowEvent &event) {
  switch (event.kind) {
  case shell::WindowEventKind::CloseRequested:
    // Only the last remaining window is kept: its URL is saved and the application hides, while
    // closing any other window goes ahead.
    if (app.windows().size() == 1) {
      remember_window_url(app, event.label);
      if (!shell::tray_shown(app)) {
        // A hidden window could not be brought back from anywhere: the
        // program ends as Quit ends it (window state written, database
        // closed).
        util::log::info(kLogTarget,
                        "The last window was closed and no tray shows the "
                        "application: quitting");
        app.exit(0);
      }
      (void)app.hide_application();
      event.prevent_close = true;
    }
    break;
  case shell::WindowEventKind::Destroyed: {
    auto &states = title_states();
    std::lock_guard<std::mutex> lock(states.mutex);
    states.by_label.erase(event.label);
    break;
  }
  case shell::WindowEventKind::ThemeChanged: {
    if (!app.window(event.label)) {
      break;
    }
    auto &states = title_states();
    std::lock_guard<std::mutex> lock(states.mutex);
    auto it = states.by_label.find(event.label);
    if (it == states.by_label.end()) {
      break;
    }
    // Overlaid title bars show no title and sit at the traffic-light inset; otherwise the stored
    // title is shown at the visible inset.
    if (it->second.overlay) {
      const auto inset = mac::traffic_light_inset();
      mac::apply_title_bar_layout(app, event.label, "", inset.x, inset.y);
    } else {
      mac::apply_title_bar_layout(app, event.label, it->second.title,
                                  mac::kVisibleTitleBarInset.x,
                                  mac::kVisibleTitleBarInset.y);
    }
    break;
  }
  case shell::WindowEventKind::PageLoaded:
    // Events sent before the page listened did not reach it.
    ombrel::announce_waiting_questions(app, event.label);
    break;
  default:
    break;
  }
}

bool on_webview_download(shell::App &app, shell::DownloadEvent &event) {
  if (event.kind == shell::DownloadEvent::Kind::Requested) {
    // The proposed path keeps only its file name, moved into the downloads folder:
    // /tmp/a/report.pdf becomes <downloads>/report.pdf; without a name or folder it stays.
    const auto name = std::filesystem::path(event.path).filename();
    if (!name.empty()) {
      if (auto folder = app.paths().download_dir(); folder) {
        event.path = (*folder / name).string();
      }
    }
    return true;
  }
  // Any event other than a request counts as finished and goes only to its own web view.
  util::Json payload = util::Json::object();
  payload["success"] = event.success;
  payload["url"] = event.url;
  (void)app.emit_to(event.webview_label, "download-finished", payload);
  return true;
}

util::Result<util::Json> set_window_title(shell::App &app,
                                          const std::string &title,
                                          const CallingWindow &window) {
  // The title is stored even under the overlay, for ThemeChanged to show once the overlay is off;
  // an unknown label changes nothing.
  auto &states = title_states();
  std::lock_guard<std::mutex> lock(states.mutex);
  if (auto it = states.by_label.find(window.label);
      it != states.by_label.end()) {
    it->second.title = title;
    if (!it->second.overlay) {
      (void)app.set_title(window.label, title);
    }
  }
  return util::Json(nullptr);
}

util::Result<util::Json> save_current_url(shell::App &app,
                                          const CallingWindow &window) {
  // A window the shell no longer knows leaves the last URL as it was.
  if (auto info = app.window(window.label)) {
    set_last_url(info->url);
  }
  return util::Json(nullptr);
}

} // namespace quorrin
