/*
 * Keeps one record per window label of where the window buttons were mounted and where they were
 * last placed, in a single mutex-guarded map shared by all callers. Mounting creates the record. A
 * queued layout changes the title and the placed inset on the main thread. Window events send
 * full-screen events, reset placed to mount after a resize or after leaving full screen, and drop
 * the record on destroy. The inset and layout arithmetic are pure functions, apart from a one-time
 * os-release read.
 */
#include "mac/title_bar.hpp"

#include <charconv>
#include <fstream>
#include <map>
#include <mutex>

#include "app_identity.hpp"
#include "util/log.hpp"
#include "windows.hpp"

namespace mac {

namespace {

constexpr std::string_view kLogTarget = "app_lib::mac";

struct DelegateRecord {
  Inset mount;  // where the buttons return after a resize or full screen
  Inset placed; // where they are now
};

struct Delegates {
  std::mutex mutex;
  std::map<std::string, DelegateRecord> by_label;
};

Delegates &delegates() {
  static Delegates all;
  return all;
}

// Only records the inset; a label without a record is not created here.
void place_buttons(const std::string &label, Inset inset) {
  auto &all = delegates();
  std::lock_guard<std::mutex> lock(all.mutex);
  if (auto it = all.by_label.find(label); it != all.by_label.end()) {
    it->second.placed = inset;
  }
}

std::optional<Inset> mount_inset(const std::string &label) {
  auto &all = delegates();
  std::lock_guard<std::mutex> lock(all.mutex);
  auto it = all.by_label.find(label);
  if (it == all.by_label.end()) {
    return std::nullopt;
  }
  return it->second.mount;
}

// VERSION_ID of os-release, without its quotes.
std::optional<std::string> os_version() {
  // /usr/lib/os-release is read only when /etc/os-release cannot be opened or has no VERSION_ID
  // line.
  for (const char *path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VERSION_ID=", 0) == 0) {
        std::string value = line.substr(11);
        // Strips one pair of matching quotes: a double-quoted 26.1 gives 26.1, while a value
        // quoted on one side only is kept as is.
        if (value.size() >= 2 &&
            (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
          value = value.substr(1, value.size() - 2);
        }
        return value;
      }
    }
  }
  return std::nullopt;
}

void emit_fullscreen_event(shell::App &app, std::string_view name) {
  if (auto sent = app.emit(name, nullptr); !sent) {
    util::log::error(kLogTarget, "Failed to emit event: {}", sent.error());
  }
}

} // namespace

Inset traffic_light_inset_for(std::optional<std::string_view> version) {
  constexpr Inset kDefault{12.0, 26.0};
  if (!version || version->empty()) {
    return kDefault;
  }
  std::string_view rest = *version;
  unsigned long major = 0;
  int parts = 0;
  // Reads up to three dot-separated unsigned numbers and keeps only the first: "26.1" yields (12,
  // 30), while "25.4.1" yields (12, 26).
  while (true) {
    unsigned long value = 0;
    const auto [end, ec] =
        std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // from_chars refuses a sign, a non-digit or a number too large for unsigned long, so "-1" and
    // "26." both give the default.
    if (ec != std::errc() || end == rest.data()) {
      return kDefault;
    }
    if (parts == 0) {
      major = value;
    }
    ++parts;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (rest.empty()) {
      break;
    }
    if (rest.front() != '.' || parts == 3) {
      return kDefault;
    }
    rest.remove_prefix(1);
  }
  return major > 25 ? Inset{12.0, 30.0} : kDefault;
}

Inset traffic_light_inset() {
  // os-release is read once per process, on the first call, and the result is reused afterwards.
  static const Inset inset = [] {
    const auto version = os_version();
    return traffic_light_inset_for(
        version ? std::optional<std::string_view>(*version) : std::nullopt);
  }();
  return inset;
}

ButtonLayout layout_traffic_lights(double window_height, const Rect &container,
                                   const std::array<Rect, 3> &buttons, double x,
                                   double y) {
  ButtonLayout out;
  // Example: y 30 and a close button 14 high give a 44-high title bar; with window_height 600 the
  // container's y is 556, which is the top in bottom-left coordinates.
  const double title_bar_height = y + buttons[0].height;
  out.container = Rect{container.x, window_height - title_bar_height,
                       container.width, title_bar_height};
  // Spacing comes from the first two buttons only: at x 7 and 27 it is 20, so x = 12 places them
  // at 12, 32 and 52.
  const double spacing = buttons[1].x - buttons[0].x;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    out.buttons[i] = buttons[i];
    out.buttons[i].x = x + static_cast<double>(i) * spacing;
  }
  return out;
}

void mount_window_delegate(shell::App &app, const std::string &label) {
  (void)app;
  const Inset inset = traffic_light_inset();
  auto &all = delegates();
  std::lock_guard<std::mutex> lock(all.mutex);
  // Replaces any earlier record for the label, resetting both insets.
  all.by_label[label] = DelegateRecord{inset, inset};
}

void apply_title_bar_layout(shell::App &app, const std::string &label,
                            std::string title, double x, double y) {
  // A raw pointer is captured, so app must outlive the queued task.
  shell::App *target = &app;
  app.run_on_main([target, label, title = std::move(title), x, y] {
    if (!target->window(label)) {
      return; // closed meanwhile
    }
    (void)target->set_title(label, title);
    place_buttons(label, Inset{x, y});
  });
}

std::optional<Inset> button_inset(const std::string &label) {
  auto &all = delegates();
  std::lock_guard<std::mutex> lock(all.mutex);
  auto it = all.by_label.find(label);
  if (it == all.by_label.end()) {
    return std::nullopt;
  }
  return it->second.placed;
}

void on_window_event(shell::App &app, const shell::WindowEvent &event) {
  using Kind = shell::WindowEventKind;
  switch (event.kind) {
  case Kind::FullscreenWillChange:
    emit_fullscreen_event(app, event.fullscreen ? "will-enter-fullscreen"
                                                : "will-exit-fullscreen");
    break;
  case Kind::FullscreenChanged:
    if (event.fullscreen) {
      emit_fullscreen_event(app, "did-enter-fullscreen");
      break;
    }
    emit_fullscreen_event(app, "did-exit-fullscreen");
    // Leaving full screen falls through, so the mount inset becomes the placed one again.
    [[fallthrough]];
  case Kind::Resized:
    // The two calls lock separately; a record erased between them is simply not found.
    if (auto inset = mount_inset(event.label);
        inset && app.window(event.label)) {
      place_buttons(event.label, *inset);
    }
    break;
  case Kind::Destroyed: {
    auto &all = delegates();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.by_label.erase(event.label);
    break;
  }
  default:
    break;
  }
}

util::Result<util::Json>
mark_title_bar_overlay(shell::App &app, bool isOverlay,
                       const quorrin::CallingWindow &window) {
  quorrin::set_title_overlay(window.label, isOverlay);
  if (isOverlay) {
    (void)app.set_title_bar_style(window.label, shell::TitleBarStyle::Overlay);
    if (app.window(window.label)) {
      const Inset inset = traffic_light_inset();
      apply_title_bar_layout(app, window.label, "", inset.x, inset.y);
    }
  } else {
    (void)app.set_title_bar_style(window.label, shell::TitleBarStyle::Visible);
    std::string title = kAppProductName;
    if (auto state = quorrin::window_title_state(window.label)) {
      title = state->title;
    }
    if (app.window(window.label)) {
      apply_title_bar_layout(app, window.label, title, kVisibleTitleBarInset.x,
                             kVisibleTitleBarInset.y);
    }
  }
  // Always answers null; the style calls' results are ignored.
  return util::Json(nullptr);
}

} // namespace mac
