/*
 * Builds the system tray, reacts to its clicks and menu choices, and keeps the badge in line with
 * the notification count. It shares two process-wide, mutex-guarded statics: the label table that
 * set_menu_translations replaces and build_tray reads, and the slot that keeps the built tray
 * alive. Labels are read only when build_tray runs, so translations set afterwards do not reach a
 * menu that already exists. A left click and the open item both go through toggle_main_window,
 * which opens, hides, closes or restores windows depending on what is visible.
 */
#include "tray/tray.hpp"

#include <cmath>
#include <mutex>

#include "app_identity.hpp"
#include "util/log.hpp"
#include "windows.hpp"

namespace tray {

namespace {

constexpr std::string_view kLogTarget = "app_lib::tray";

struct Translations {
  std::mutex mutex;
  std::map<std::string, std::string> labels;
};

Translations &translations() {
  static Translations map;
  return map;
}

// Holds the shared tray so it outlives build_tray; a later build_tray replaces it.
struct Slot {
  std::mutex mutex;
  std::shared_ptr<shell::Tray> tray;
};

Slot &slot() {
  static Slot tray_slot;
  return tray_slot;
}

// A speech bubble outline in black on transparency, anti-aliased at its
// edges.
TrayImage make_icon() {
  // Each pixel is sampled at its centre. r is 1 on the ellipse, and coverage peaks at r = 0.85,
  // fading to zero 0.125 either side; for example, r = 0.9 gives 1 - 0.05 * 8 = 0.6, which is
  // alpha 153.
  constexpr std::uint32_t kSize = 32;
  TrayImage image;
  image.width = kSize;
  image.height = kSize;
  // Every byte starts at zero and only alpha is written below, so the colour channels stay black.
  image.rgba.assign(kSize * kSize * 4, 0);
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      const double px = x + 0.5;
      const double py = y + 0.5;
      // Distance to an ellipse ring centred at (16, 14), radii 13 x 10.
      const double dx = (px - 16.0) / 13.0;
      const double dy = (py - 14.0) / 10.0;
      const double r = std::sqrt(dx * dx + dy * dy);
      double coverage = std::clamp(1.0 - std::abs(r - 0.85) * 8.0, 0.0, 1.0);
      // The bubble's tail at the lower left.
      if (py > 21.0 && py < 30.0 && px > 7.0 && px < 14.0 &&
          std::abs((px - 7.0) - (30.0 - py) * 0.75) < 1.6) {
        // Inside the box, pixels within 1.6 of the line px - 7 = 0.75 * (30 - py) become fully
        // opaque, drawing a stroke from about (13.75, 21) down to (7, 30).
        coverage = 1.0;
      }
      image.rgba[(y * kSize + x) * 4 + 3] =
          static_cast<std::uint8_t>(std::lround(coverage * 255.0));
    }
  }
  return image;
}

} // namespace

std::string tray_menu_label(const std::string &id,
                            const std::string &default_label) {
  auto &map = translations();
  std::lock_guard<std::mutex> lock(map.mutex);
  auto it = map.labels.find(id);
  // An id missing from the table falls back to the given default label.
  return it == map.labels.end() ? default_label : it->second;
}

const TrayImage &load_tray_icon() {
  static const TrayImage icon = make_icon();
  return icon;
}

void set_badge_for_count(shell::App &app, const std::string &label,
                         int32_t count) {
  // Zero and negative counts both clear the badge; failures from the shell are ignored.
  if (count > 0) {
    (void)app.set_badge_count(label, count);
  } else {
    (void)app.set_badge_count(label, std::nullopt);
  }
}

void toggle_main_window(shell::App &app, bool force_show) {
  const auto windows = app.windows();
  // With no window at all, a new one is opened; a failure is only logged.
  if (windows.empty()) {
    auto opened = quorrin::open_main_window(app, quorrin::last_url());
    if (!opened) {
      util::log::error(kLogTarget, "Failed to open window from tray: {}",
                       opened.error());
    }
    return;
  }
  const shell::WindowInfo *visible = nullptr;
  for (const auto &w : windows) {
    if (w.visible && !w.minimized) {
      visible = &w;
      break;
    }
  }
  if (visible) {
    // The open menu item passes force_show, so it leaves an already visible window as it is
    // instead of toggling it away.
    if (force_show) {
      return;
    }
    quorrin::remember_window_url(app, visible->label);
    // The last window is hidden, to be brought back by the next click.
    if (windows.size() == 1) {
      if (auto hidden = app.hide_application(); !hidden) {
        util::log::error(kLogTarget, "Failed to hide the window: {}",
                         hidden.error());
      }
      return;
    }
    if (auto closed = app.close_window(visible->label); !closed) {
      util::log::error(kLogTarget, "Failed to close visible window: {}",
                       closed.error());
    }
    return;
  }
  // No window is both visible and unminimised, so the first one is restored; each failing step is
  // logged and the next step is still tried.
  const std::string label = windows.front().label;
  if (auto s = app.unminimize_window(label); !s) {
    util::log::warn(kLogTarget, "Failed to unminimize window: {}", s.error());
  }
  if (auto s = app.show_window(label); !s) {
    util::log::error(kLogTarget, "Failed to show window: {}", s.error());
  }
  if (auto s = app.focus_window(label); !s) {
    util::log::error(kLogTarget, "Failed to focus window: {}", s.error());
  }
  // If the window is gone after those steps, the badge is left untouched.
  if (!app.window(label)) {
    return;
  }
  if (auto state = app.try_state<quorrin::NotificationState>()) {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Only a positive stored count is re-applied; a count of zero leaves the badge as it is.
    if (state->count >= 1) {
      set_badge_for_count(app, label, state->count);
    }
  }
}

void on_tray_icon_event(shell::App &app, const shell::TrayIconEvent &event) {
  if (event.kind == shell::TrayIconEvent::Kind::Click &&
      event.button == shell::MouseButton::Left &&
      event.state == shell::MouseButtonState::Up) {
    // Only the release of a left click toggles, so one click acts once; presses and other buttons
    // do nothing here.
    toggle_main_window(app, false);
  }
}

void on_tray_menu_event(shell::App &app, const std::string &item_id) {
  if (item_id == kOpenItem) {
    toggle_main_window(app, true);
  } else if (item_id == kQuitItem) {
    app.exit(0);
  }
}

util::Status build_tray(shell::App &app) {
  const TrayImage &icon = load_tray_icon();
  shell::TrayOptions options;
  options.icon_rgba = icon.rgba;
  options.icon_width = icon.width;
  options.icon_height = icon.height;
  // Marked as a template, which matches an image that carries its shape in alpha only.
  options.icon_is_template = true;
  options.tooltip = kAppProductName;
  options.menu = {
      shell::TrayMenuItem{kOpenItem, tray_menu_label(kOpenItem, kOpenLabel)},
      shell::TrayMenuItem{kQuitItem, tray_menu_label(kQuitItem, kQuitLabel)},
  };
  options.menu_on_left_click = false;
  options.on_icon_event = on_tray_icon_event;
  options.on_menu_event = on_tray_menu_event;
  auto built = app.create_tray(std::move(options));
  if (!built) {
    return std::move(built).take_error();
  }
  auto &tray_slot = slot();
  std::lock_guard<std::mutex> lock(tray_slot.mutex);
  // Stored under the slot's lock; an earlier tray held here is released.
  tray_slot.tray = std::move(*built);
  return {};
}

std::shared_ptr<shell::Tray> tray_slot() {
  auto &tray_slot = slot();
  std::lock_guard<std::mutex> lock(tray_slot.mutex);
  return tray_slot.tray;
}

util::Result<util::Json> set_notifications_count(
    shell::App &app, int32_t amount, bool isMuted,
    const quorrin::CallingWindow &window,
    const std::shared_ptr<quorrin::NotificationState> &state) {
  {
    // Count and mute are stored under the state's lock, which toggle_main_window also takes to
    // read the count. The badge is set after the lock is released, and the mute flag does not
    // change it here.
    std::lock_guard<std::mutex> lock(state->mutex);
    state->count = amount;
    state->muted = isMuted;
  }
  set_badge_for_count(app, window.label, amount);
  return util::Json(nullptr);
}

util::Result<util::Json> set_menu_translations(
    const std::map<std::string, std::string> &translations_in) {
  auto &map = translations();
  std::lock_guard<std::mutex> lock(map.mutex);
  // Replaces the whole table, so ids absent from translations_in fall back to their default
  // labels; a tray already built keeps its labels.
  map.labels = translations_in;
  return util::Json(nullptr);
}

} // namespace tray
