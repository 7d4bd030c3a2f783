// The window commands, the version and opening one more window, on the
// headless shell through the dispatcher.
#include <gtest/gtest.h>

#include "compat_stubs/window_commands.hpp"
#include "support/desktop_fixture.hpp"
#include "support/headless_fixture.hpp"
#include "support/test_app.hpp"
#include "windows.hpp"

namespace {

using testing_support::Answer;
using testing_support::DesktopApp;
using testing_support::RunningApp;
using util::Json;

// The reply a window command gives once it has acted.
const Json kSuccess = {{"success", true}};
// The reply a window command gives when it finds no window to act on.
const Json kNoWindow = {{"error", "No window available"}, {"success", false}};

// Looking up a missing window fails the current test but still returns a default WindowInfo, so
// the caller's field checks run instead of crashing on an empty optional.
shell::WindowInfo info_of(shell::App &app, const std::string &label) {
  auto info = app.window(label);
  EXPECT_TRUE(info) << label;
  return info.value_or(shell::WindowInfo{});
}

// With no window open, each command is called directly on the main thread rather than through the
// dispatcher; three reject with kNoWindow, while window_is_maximized simply answers false.
TEST(WindowCommands, WithoutAWindowThereIsNoTarget) {
  RunningApp running(2, {}, "io.quorrin.test", /*with_window=*/false);
  auto &app = running.app();
  struct Case {
    const char *name;
    util::Result<Json> (*command)(shell::App &);
    Json reply;
  };
  const Case cases[] = {
      {"window_minimize", compat_stubs::window_minimize, kNoWindow},
      {"window_toggle_maximize", compat_stubs::window_toggle_maximize,
       kNoWindow},
      {"window_close", compat_stubs::window_close, kNoWindow},
      {"window_is_maximized", compat_stubs::window_is_maximized, Json(false)},
  };
  for (const auto &c : cases) {
    // on_main runs the command on the main thread and hands back its Result, which must hold a
    // value even when there is no window.
    auto reply = running.on_main([&] { return c.command(app); });
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(*reply, c.reply) << c.name;
  }
}

// The calls come from the "other" window, yet only "main" changes, so the target is fixed by label
// and not by the caller.
TEST(WindowCommands, ActOnTheMainWindowWhicheverWindowCalls) {
  RunningApp running(2);
  shell::WindowOptions other;
  other.label = "other";
  other.url = std::string(shell::kAppOrigin);
  ASSERT_TRUE(
      running.on_main([&] { return running.app().create_window(other); }));
  auto &app = running.app();

  // Maximise and back: the second toggle restores the first state.
  EXPECT_EQ(running.call("window_is_maximized", Json::object(), "other").value,
            false);
  // The first toggle maximises "main" and leaves "other" untouched; window_is_maximized, asked
  // from "other", then reports main's state as true.
  Answer first =
      running.call("window_toggle_maximize", Json::object(), "other");
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.value, kSuccess);
  EXPECT_TRUE(info_of(app, "main").maximized);
  EXPECT_FALSE(info_of(app, "other").maximized);
  EXPECT_EQ(running.call("window_is_maximized", Json::object(), "other").value,
            true);
  // The second toggle comes from the default caller; it restores "main", and the next query
  // answers false again.
  EXPECT_EQ(running.call("window_toggle_maximize", Json::object()).value,
            kSuccess);
  EXPECT_FALSE(info_of(app, "main").maximized);
  EXPECT_EQ(running.call("window_is_maximized", Json::object()).value, false);

  EXPECT_EQ(running.call("window_minimize", Json::object(), "other").value,
            kSuccess);
  EXPECT_TRUE(info_of(app, "main").minimized);
  EXPECT_FALSE(info_of(app, "other").minimized);
}

// DesktopApp's windows have no "main" label, so window_close falls back to the first window
// opened, whichever window sends the request.
TEST(WindowCommands, CloseIsACloseRequestOfTheFirstWindowWithoutMain) {
  DesktopApp desktop;
  const std::string first = desktop.open("quorrin://localhost/first");
  const std::string second = desktop.open();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());

  // Two windows: the request closes the first one, whichever window calls.
  Answer closed =
      desktop.running().call("window_close", Json::object(), second);
  EXPECT_EQ(closed.value, kSuccess);
  // The empty task on the main thread lets the close request that was queued before it be handled
  // before the windows are checked.
  desktop.on_main([] {});
  EXPECT_FALSE(desktop.app().window(first));
  ASSERT_TRUE(desktop.app().window(second));

  // The last window is kept and the application hidden.
  EXPECT_EQ(
      desktop.running().call("window_close", Json::object(), second).value,
      kSuccess);
  // Closing the only remaining window keeps it but hides it, so the window is still found with
  // visible false.
  desktop.on_main([] {});
  auto last = desktop.app().window(second);
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->visible);
}

// position must be present but may be null or an object; a missing or mistyped key is rejected
// with a message naming both the argument and the command.
TEST(WindowCommands, SystemMenuVersionAndArgumentChecks) {
  RunningApp running(2);
  struct Case {
    const char *command;
    Json args;
    bool ok;
    Json value;
  };
  const Case cases[] = {
      {"window_show_system_menu", {{"position", nullptr}}, true, kSuccess},
      {"window_show_system_menu", {{"position", {{"x", 1}}}}, true, kSuccess},
      {"window_show_system_menu", Json::object(), false,
       "invalid args `position` for command `window_show_system_menu`: "
       "command window_show_system_menu missing required key position"},
      {"app_get_version", Json::object(), true, "2.10.3"},
      {"open_new_window_cmd", Json::object(), false,
       "invalid args `url` for command `open_new_window_cmd`: command "
       "open_new_window_cmd missing required key url"},
      {"open_new_window_cmd",
       {{"url", 5}},
       false,
       "invalid args `url` for command `open_new_window_cmd`: invalid type: "
       "integer `5`, expected a string"},
  };
  // When ok is false, value holds the rejection text, so both are compared.
  for (const auto &c : cases) {
    Answer answer = running.call(c.command, c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.command << " " << c.args;
    EXPECT_EQ(answer.value, c.value) << c.command << " " << c.args;
  }
}

TEST(OpenNewWindow, BuildsAWindowAtTheUrlOrAnswersFalse) {
  RunningApp running(2);
  Answer opened = running.call("open_new_window_cmd",
                               {{"url", "quorrin://localhost/#/settings"}});
  EXPECT_TRUE(opened.ok);
  EXPECT_EQ(opened.value, true);
  // This waits for the window creation queued on the main thread before listing the windows; the
  // new window comes after the existing one.
  running.on_main([] {});
  auto windows = running.app().windows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[1].url, "quorrin://localhost/#/settings");
  EXPECT_EQ(windows[1].label.size(), 36u);

  // A shell that cannot build windows: false, not a rejection.
  class NoDisplay : public testing_support::TestApp {
  public:
    util::Result<std::string>
    create_window(const shell::WindowOptions &) override {
      return util::err("no display");
    }
  } app;
  auto reply = compat_stubs::open_new_window_cmd(app, "https://example.org/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, false);
}

} // namespace
