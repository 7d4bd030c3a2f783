// The title bar: the inset and layout arithmetic, the overlay switch and the
// window delegate's full-screen events.
#include <gtest/gtest.h>

#include "mac/title_bar.hpp"
#include "support/desktop_fixture.hpp"

namespace {

using testing_support::DesktopApp;
using util::Json;

// Only y changes. A major version of 26 or above, written as one to three dot-separated numbers
// ("26", "26.0.1", "27.3"), gives y 30. Anything else gives 26, including a lower major, four
// parts, trailing letters, a kernel-style string, an empty string or no version at all.
TEST(TitleBar, InsetFollowsTheSystemVersion) {
  struct Case {
    std::optional<std::string_view> version;
    double y;
  };
  const Case cases[] = {
      {"26", 30},       {"26.0.1", 30}, {"27.3", 30},
      {"25.9", 26},     {"15.4", 26},   {"12", 26},
      {"26.0.1.2", 26}, {"26a", 26},    {"6.1.0-18-amd64", 26},
      {"", 26},         {"abc", 26},    {std::nullopt, 26},
  };
  for (const auto &c : cases) {
    const mac::Inset inset = mac::traffic_light_inset_for(c.version);
    EXPECT_EQ(inset, (mac::Inset{12.0, c.y})) << c.version.value_or("(none)");
  }
}

TEST(TitleBar, ButtonLayout) {
  const mac::Rect container{0, 650, 500, 50};
  const std::array<mac::Rect, 3> buttons{mac::Rect{7, 3, 14, 14},
                                         mac::Rect{27, 4, 14, 14},
                                         mac::Rect{47, 5, 14, 14}};
  struct Case {
    double window_height, x, y;
    mac::ButtonLayout expected;
  };
  // Each case traces the arithmetic. The container's height becomes y plus the 14-point button
  // height (26 + 14 = 40), and its y becomes window_height minus that (700 - 40 = 660; 300 - 26 =
  // 274), while x and width stay. The buttons shift so the first sits at x, keeping their 20-point
  // spacing (7, 27, 47 become 12, 32, 52), and their own y values are untouched.
  const Case cases[] = {
      {700,
       12,
       26,
       {{0, 660, 500, 40},
        {mac::Rect{12, 3, 14, 14}, {32, 4, 14, 14}, {52, 5, 14, 14}}}},
      {700,
       12,
       30,
       {{0, 656, 500, 44},
        {mac::Rect{12, 3, 14, 14}, {32, 4, 14, 14}, {52, 5, 14, 14}}}},
      {300,
       12,
       12,
       {{0, 274, 500, 26},
        {mac::Rect{12, 3, 14, 14}, {32, 4, 14, 14}, {52, 5, 14, 14}}}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(mac::layout_traffic_lights(c.window_height, container, buttons,
                                         c.x, c.y),
              c.expected)
        << c.window_height << " " << c.y;
  }
}

TEST(TitleBar, OverlaySwitch) {
  DesktopApp desktop;
  auto &app = desktop.app();
  const std::string label = desktop.open();
  auto overlay = [&](bool on) {
    auto answer = desktop.running().call("mark_title_bar_overlay",
                                         {{"isOverlay", on}}, label);
    EXPECT_EQ(answer.value, nullptr);
    // The layout the command queues runs on the main thread, so an empty task posted after it lets
    // the checks below see it applied.
    desktop.on_main([] {}); // the queued layout
  };
  // Off without a stored title: the product name at (12, 12).
  overlay(false);
  EXPECT_EQ(app.window(label)->title, "Quorrin");
  // With the overlay off, the buttons sit at the visible-title inset rather than the version-based
  // one.
  EXPECT_EQ(mac::button_inset(label), mac::kVisibleTitleBarInset);
  EXPECT_FALSE(quorrin::window_title_state(label)->overlay);
  // A resize puts the buttons back at the inset of the mount.
  ASSERT_TRUE(app.set_window_bounds(label, {0, 0, 900, 600}).ok());
  // This flushes the layout that the resize queued.
  desktop.on_main([] {});
  EXPECT_EQ(mac::button_inset(label), mac::traffic_light_inset());
  // On again: no title, buttons at the inset.
  overlay(true);
  EXPECT_EQ(app.window(label)->title, "");
  EXPECT_EQ(mac::button_inset(label), mac::traffic_light_inset());
  EXPECT_TRUE(quorrin::window_title_state(label)->overlay);

  // isOverlay must be a JSON boolean; the string "yes" makes the call fail.
  auto bad = desktop.running().call("mark_title_bar_overlay",
                                    {{"isOverlay", "yes"}}, label);
  EXPECT_FALSE(bad.ok);
}

TEST(TitleBar, FullScreenEventsInOrder) {
  DesktopApp desktop;
  auto &app = desktop.app();
  const std::string label = desktop.open();
  const std::string other = desktop.open();
  // Only these four event names are recorded, so the list below holds nothing else.
  desktop.record({"will-enter-fullscreen", "did-enter-fullscreen",
                  "will-exit-fullscreen", "did-exit-fullscreen"});
  // The overlay is switched off first, so full screen starts from the visible-title inset.
  desktop.on_main(
      [&] { (void)mac::mark_title_bar_overlay(app, false, {label}); });
  desktop.on_main([&] { (void)app.set_fullscreen(label, true); });
  // Entering full screen again changes nothing and emits no second pair of enter events, as the
  // expected list shows.
  desktop.on_main([&] { (void)app.set_fullscreen(label, true); }); // no change
  EXPECT_EQ(mac::button_inset(label), mac::kVisibleTitleBarInset);
  desktop.on_main([&] { (void)app.set_fullscreen(label, false); });
  EXPECT_EQ(desktop.event_names(),
            (std::vector<std::string>{
                "will-enter-fullscreen", "did-enter-fullscreen",
                "will-exit-fullscreen", "did-exit-fullscreen"}));
  // Every recorded full-screen event carries a null payload.
  for (const auto &[name, payload] : desktop.events()) {
    EXPECT_EQ(payload, nullptr) << name;
  }
  // Leaving full screen puts the buttons back at the inset of the mount.
  EXPECT_EQ(mac::button_inset(label), mac::traffic_light_inset());
  // The second window stays open through the whole sequence.
  EXPECT_TRUE(app.window(other));
}

// A layout, resize or full-screen change for a window that is gone is
// skipped.
TEST(TitleBar, WorkForAWindowThatIsGoneIsSkipped) {
  DesktopApp desktop;
  auto &app = desktop.app();
  const std::string kept = desktop.open();
  const std::string gone = desktop.open();
  desktop.on_main([&] {
    // The layout is queued and the window is closed in the same main-thread task, so the layout
    // finds the window gone when it runs.
    mac::apply_title_bar_layout(app, gone, "queued", 12, 12);
    (void)app.close_window(gone);
  });
  EXPECT_FALSE(app.window(gone));
  EXPECT_FALSE(mac::button_inset(gone));
  desktop.on_main([&] {
    // Both event kinds that trigger a relayout are fed for the closed window; neither may recreate
    // its inset.
    for (auto kind : {shell::WindowEventKind::Resized,
                      shell::WindowEventKind::FullscreenChanged}) {
      shell::WindowEvent event{gone, kind};
      mac::on_window_event(app, event);
    }
  });
  EXPECT_FALSE(mac::button_inset(gone));
  EXPECT_EQ(app.windows().size(), 1u);
  // The kept window's title is still empty, so none of the skipped work reached it.
  EXPECT_EQ(app.window(kept)->title, "");
}

} // namespace
