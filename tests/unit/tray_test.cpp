// The tray: toggling the window, its menu and icon events, the badge and the
// two tray commands.
#include <gtest/gtest.h>

#include "notification_state.hpp"
#include "support/desktop_fixture.hpp"
#include "support/test_app.hpp"
#include "tray/tray.hpp"

namespace {

using testing_support::DesktopApp;
using util::Json;

// A window created before a toggle. hide_window runs first and minimize_window second, so a spec
// with visible false and minimized true would go through both.
struct WindowSpec {
  const char *label;
  bool visible = true;
  bool minimized = false;
};

// The windows as (label, visible, minimized, focused).
std::vector<std::tuple<std::string, bool, bool, bool>>
summary(const std::vector<shell::WindowInfo> &windows) {
  // Flattens the windows, in the order app.windows() lists them, into tuples, so a whole list
  // compares in one EXPECT_EQ with a readable diff.
  std::vector<std::tuple<std::string, bool, bool, bool>> out;
  for (const auto &w : windows) {
    out.emplace_back(w.label, w.visible, w.minimized, w.focused);
  }
  return out;
}

TEST(Tray, ToggleMainWindow) {
  using Row = std::tuple<std::string, bool, bool, bool>;
  struct Case {
    const char *name;
    std::vector<WindowSpec> windows;
    bool force_show;
    int32_t count;                // the stored unread count
    std::vector<Row> after;       // an empty label: the new window
    std::string last_url;         // LAST_URL afterwards
    std::optional<int64_t> badge; // the badge afterwards (7 before)
  };
  const std::string start = "quorrin://localhost";
  const std::string remembered = "quorrin://localhost/remembered";
  // Whenever a window comes into view (opened, restored or shown), a positive stored count
  // replaces the badge of 7: the minimised case shows 3. A count of 0 leaves 7 in place. Hiding or
  // closing keeps the badge and makes that window's URL the last one. With two visible windows,
  // "a" closes, "b" stays, and LAST_URL becomes start + "/a".
  const Case cases[] = {
      {"no window opens one at LAST_URL",
       {},
       false,
       2,
       {Row{"", true, false, true}},
       remembered,
       2},
      {"visible: hidden, kept, URL remembered",
       {{"a"}},
       false,
       0,
       {Row{"a", false, false, false}},
       start + "/a",
       7},
      {"visible, forced: nothing",
       {{"a"}},
       true,
       3,
       {Row{"a", true, false, true}},
       remembered,
       7},
      {"minimised: brought back, badge re-applied",
       {{"a", true, true}},
       false,
       3,
       {Row{"a", true, false, true}},
       remembered,
       3},
      {"hidden: shown and focused, count 0 leaves the badge",
       {{"a", false}},
       false,
       0,
       {Row{"a", true, false, true}},
       remembered,
       7},
      {"hidden, forced: shown",
       {{"a", false}},
       true,
       1,
       {Row{"a", true, false, true}},
       remembered,
       1},
      {"two visible: the first closes for good",
       {{"a"}, {"b"}},
       false,
       0,
       {Row{"b", true, false, true}},
       start + "/a",
       7},
      {"minimised then visible: the visible one closes",
       {{"a", true, true}, {"b"}},
       false,
       0,
       {Row{"a", true, true, false}},
       start + "/b",
       7},
      {"two hidden: the first is shown",
       {{"a", false}, {"b", false}},
       false,
       0,
       {Row{"a", true, false, true}, Row{"b", false, false, false}},
       remembered,
       7},
  };
  for (const auto &c : cases) {
    DesktopApp desktop;
    auto &app = desktop.app();
    auto state = std::make_shared<quorrin::NotificationState>();
    state->count = c.count;
    app.manage(state);
    (void)app.set_badge_count("", 7);
    for (const auto &w : c.windows) {
      shell::WindowOptions o;
      o.label = w.label;
      // Each URL is start plus the label, which is what LAST_URL records for a window that is
      // hidden or closed.
      o.url = start + "/" + w.label;
      ASSERT_TRUE(app.create_window(o).ok());
      if (!w.visible) {
        ASSERT_TRUE(app.hide_window(w.label).ok());
      }
      if (w.minimized) {
        ASSERT_TRUE(app.minimize_window(w.label).ok());
      }
    }
    // This is set after the windows exist and before the toggle, so an unchanged remembered URL
    // shows that nothing was hidden or closed.
    quorrin::set_last_url(remembered);
    desktop.on_main([&] { tray::toggle_main_window(app, c.force_show); });

    auto after = summary(app.windows());
    // A newly opened window gets a label the test cannot know. Its URL is checked against
    // LAST_URL, and its label is then blanked to match the empty label in the expected row.
    if (c.windows.empty() && after.size() == 1) {
      EXPECT_EQ(app.windows()[0].url, remembered) << c.name;
      std::get<0>(after[0]).clear();
    }
    EXPECT_EQ(after, c.after) << c.name;
    EXPECT_EQ(quorrin::last_url(), c.last_url) << c.name;
    EXPECT_EQ(app.badge(), c.badge) << c.name;
  }
}

TEST(Tray, IconAndMenuEvents) {
  struct Case {
    shell::TrayIconEvent event;
    bool toggles;
  };
  using K = shell::TrayIconEvent::Kind;
  using B = shell::MouseButton;
  using S = shell::MouseButtonState;
  // Only a left-button click on release toggles. With no window present, a toggle opens one, so
  // the expected window count is 1 or 0.
  const Case cases[] = {
      {{K::Click, B::Left, S::Up}, true},
      {{K::Click, B::Left, S::Down}, false},
      {{K::Click, B::Right, S::Up}, false},
      {{K::DoubleClick, B::Left, S::Up}, false},
      {{K::Enter, B::Left, S::Up}, false},
      {{K::Leave, B::Left, S::Up}, false},
  };
  for (const auto &c : cases) {
    DesktopApp desktop;
    desktop.on_main([&] { tray::on_tray_icon_event(desktop.app(), c.event); });
    EXPECT_EQ(desktop.app().windows().size(), c.toggles ? 1u : 0u);
  }

  DesktopApp desktop;
  // An unknown menu id does nothing.
  desktop.on_main([&] { tray::on_tray_menu_event(desktop.app(), "other"); });
  EXPECT_TRUE(desktop.app().windows().empty());
  // With no window present, "open" creates one.
  desktop.on_main([&] { tray::on_tray_menu_event(desktop.app(), "open"); });
  EXPECT_EQ(desktop.app().windows().size(), 1u);
  // "open" leaves a visible window alone.
  desktop.on_main([&] { tray::on_tray_menu_event(desktop.app(), "open"); });
  EXPECT_EQ(desktop.app().windows().size(), 1u);
  EXPECT_TRUE(desktop.app().windows()[0].visible);
}

TEST(Tray, QuitEndsTheProcessWithCodeZero) {
  // The threadsafe style runs the statement in a freshly started copy of the test binary, so the
  // quit's exit ends only that child. The empty pattern accepts any stderr output.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing_support::TestApp app;
        tray::on_tray_menu_event(app, "quit");
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Tray, MenuLabelsAreTakenWhenTheTrayIsBuilt) {
  testing_support::TestApp app;
  // Emptying the translation map first makes the built labels fall back to their defaults.
  ASSERT_TRUE(tray::set_menu_translations({}).ok());
  ASSERT_TRUE(tray::build_tray(app).ok());
  auto built = tray::tray_slot();
  ASSERT_TRUE(built);
  EXPECT_EQ(built, app.tray());
  const auto &options = built->options();
  ASSERT_EQ(options.menu.size(), 2u);
  EXPECT_EQ(options.menu[0].id, "open");
  EXPECT_EQ(options.menu[0].label, "Open Missivo");
  EXPECT_EQ(options.menu[1].id, "quit");
  EXPECT_EQ(options.menu[1].label, "Quit Missivo");
  EXPECT_EQ(options.tooltip, "Quorrin");
  EXPECT_FALSE(options.menu_on_left_click);
  EXPECT_TRUE(options.icon_is_template);
  EXPECT_EQ(options.icon_width, 32u);
  EXPECT_EQ(options.icon_height, 32u);
  // The icon is 32 × 32 pixels at four bytes each, 4096 bytes.
  EXPECT_EQ(options.icon_rgba.size(), 32u * 32u * 4u);

  // Later translations replace the map but not the built menu.
  ASSERT_TRUE(tray::set_menu_translations({{"open", "Öffnen"}}).ok());
  EXPECT_EQ(tray::tray_menu_label("open", "Open Missivo"), "Öffnen");
  EXPECT_EQ(tray::tray_menu_label("quit", "Quit Missivo"), "Quit Missivo");
  EXPECT_EQ(built->options().menu[0].label, "Open Missivo");
  // Each call replaces the whole map, so once only "quit" is translated, "open" falls back to its
  // default.
  ASSERT_TRUE(tray::set_menu_translations({{"quit", "Beenden"}}).ok());
  EXPECT_EQ(tray::tray_menu_label("open", "Open Missivo"), "Open Missivo");
  // The translation map outlives this test, so it is emptied again.
  ASSERT_TRUE(tray::set_menu_translations({}).ok());
}

TEST(Tray, NotificationCountBoundsAndBadge) {
  DesktopApp desktop;
  auto &app = desktop.app();
  const std::string label = desktop.open();
  auto state = std::make_shared<quorrin::NotificationState>();
  app.manage(state);
  struct Case {
    Json amount;
    bool accepted;
    int32_t count;                // stored afterwards
    std::optional<int64_t> badge; // shown afterwards
  };
  // Order matters. The {7} case sets count and badge to 7, so each rejected amount that follows
  // can be seen leaving both at 7. Accepted amounts run from INT32_MIN to INT32_MAX and are stored
  // as given, even when negative. Only a positive count shows a badge. 2147483648 (one past
  // INT32_MAX), 1.5 and "3" are refused. INT32_MIN is spelled -2147483647 - 1 because the literal
  // 2147483648 does not fit in int.
  const Case cases[] = {
      {5, true, 5, 5},
      {0, true, 0, std::nullopt},
      {-3, true, -3, std::nullopt},
      {2147483647, true, 2147483647, 2147483647},
      {-2147483648LL, true, -2147483647 - 1, std::nullopt},
      {7, true, 7, 7},
      {2147483648LL, false, 7, 7},
      {1.5, false, 7, 7},
      {"3", false, 7, 7},
  };
  for (const auto &c : cases) {
    auto answer = desktop.running().call(
        "set_notifications_count", {{"amount", c.amount}, {"isMuted", true}},
        label);
    EXPECT_EQ(answer.ok, c.accepted) << c.amount;
    if (c.accepted) {
      EXPECT_EQ(answer.value, nullptr);
    } else {
      // The error text must start with this prefix; what follows it is not checked.
      EXPECT_EQ(answer.value.get<std::string>().rfind(
                    "invalid args `amount` for command "
                    "`set_notifications_count`: ",
                    0),
                0u)
          << answer.value;
    }
    // The lock guards count and is held until the end of the iteration, covering the badge read as
    // well.
    std::lock_guard<std::mutex> lock(state->mutex);
    EXPECT_EQ(state->count, c.count) << c.amount;
    EXPECT_EQ(app.badge(), c.badge) << c.amount;
  }
  // Every call in the loop passed isMuted true; the call below clears the flag again.
  EXPECT_TRUE(state->muted);
  auto unmuted = desktop.running().call(
      "set_notifications_count", {{"amount", 0}, {"isMuted", false}}, label);
  EXPECT_TRUE(unmuted.ok);
  EXPECT_FALSE(state->muted);
}

} // namespace
