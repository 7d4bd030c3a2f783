// The tray (icon, tooltip and a menu of "open" and "quit"), the dock badge
// and the commands that set the badge count and the tray's labels.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "command_args.hpp"
#include "notification_state.hpp"
#include "shell/shell.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tray {

inline constexpr const char *kOpenItem = "open";
inline constexpr const char *kQuitItem = "quit";
inline constexpr const char *kOpenLabel = "Open Missivo";
inline constexpr const char *kQuitLabel = "Quit Missivo";

// TRAY_MENU_TRANSLATIONS: the label of an item id, or the default label.
std::string tray_menu_label(const std::string &id,
                            const std::string &default_label);

// TRAY_BASE_ICON: the 32 x 32 single-colour template image, made once.
struct TrayImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
const TrayImage &load_tray_icon();

// Shows, hides or opens the application's window: with no window, one opens
// at LAST_URL; a visible window (not minimised) is closed unless force_show
// (the last one is hidden, to come back at the next click); otherwise the
// first window is unminimised, shown and focused and the badge re-applied.
void toggle_main_window(shell::App &app, bool force_show);

// A left click (button released) toggles the window.
void on_tray_icon_event(shell::App &app, const shell::TrayIconEvent &event);
// "open" shows the window; "quit" ends the application (exit code 0).
void on_tray_menu_event(shell::App &app, const std::string &item_id);

// Shows count on the badge when it is above 0, else clears the badge.
void set_badge_for_count(shell::App &app, const std::string &label,
                         int32_t count);

// Builds the tray with the labels in effect now and keeps it in
// TRAY_ICON_SLOT for the life of the process.
util::Status build_tray(shell::App &app);
// TRAY_ICON_SLOT's tray; nothing before build_tray.
std::shared_ptr<shell::Tray> tray_slot();

// Commands (inline). Both answer null.
util::Result<util::Json> set_notifications_count(
    shell::App &app, int32_t amount, bool isMuted,
    const quorrin::CallingWindow &window,
    const std::shared_ptr<quorrin::NotificationState> &state);
util::Result<util::Json>
set_menu_translations(const std::map<std::string, std::string> &translations);

} // namespace tray
