// The window opener, the window-event and second-launch callbacks, downloads
// and the window commands, on the headless shell.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "notification_state.hpp"
#include "shell/tray_host.hpp"
#include "support/desktop_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"
#include "windows.hpp"

namespace {

using testing_support::DesktopApp;
using testing_support::LogCapture;
using testing_support::TempHome;
using util::Json;

// Keeps the options of every window it is asked to build; fails the build
// when told to.
class OptionsApp : public testing_support::TestApp {
public:
  // Options of each window built so far, in call order; a failed build adds nothing.
  std::vector<shell::WindowOptions> built;
  // When set, every later create_window call fails until it is cleared again.
  bool fail = false;

  // A failing call returns the error "no display" before it records anything or reaches TestApp.
  // Otherwise the options are recorded first and then handed to TestApp, which does the real
  // build.
  util::Result<std::string>
  create_window(const shell::WindowOptions &options) override {
    if (fail) {
      return util::err("no display");
    }
    built.push_back(options);
    return TestApp::create_window(options);
  }
};

TEST(WindowOpener, LocationsOfOwnPagesAndAbsoluteUrls) {
  const struct {
    const char *location;
    const char *loaded;
  } cases[] = {
      {"/cowork.html", "quorrin://localhost/cowork.html"},
      {"cowork.html?x=1#y", "quorrin://localhost/cowork.html?x=1#y"},
      {"", "quorrin://localhost/"},
      {"quorrin://localhost", "quorrin://localhost"},
      {"https://example.com/a", "https://example.com/a"},
      {"https://r3---sn-ab5l6nzr.example.com/v",
       "https://r3---sn-ab5l6nzr.example.com/v"},
  };
  // A fresh app per case keeps `built` at exactly one entry, so built[0] belongs to this case.
  for (const auto &c : cases) {
    OptionsApp app;
    ASSERT_TRUE(quorrin::open_main_window(app, c.location).ok());
    ASSERT_EQ(app.built.size(), 1u);
    EXPECT_EQ(app.built[0].url, c.loaded) << c.location;
  }
}

// Every window gets the same size limits, browser flag, injected script and download handler. Only
// the label and URL differ, and the label is new each time.
TEST(WindowOpener, EveryWindowIsAlikeAndNewlyLabelled) {
  OptionsApp app;
  auto first = quorrin::open_main_window(app, "quorrin://localhost");
  auto second = quorrin::open_main_window(app, "quorrin://localhost/page?x=1");
  ASSERT_TRUE(first.ok() && second.ok());
  // The returned labels differ, so two opens of the same kind of URL never reuse a window.
  EXPECT_NE(*first, *second);
  ASSERT_EQ(app.built.size(), 2u);
  for (const auto &o : app.built) {
    // Labels are 36 characters long and never the fixed name "main".
    EXPECT_EQ(o.label.size(), 36u);
    EXPECT_NE(o.label, "main");
    // The native title starts empty because the title bar is overlaid; the visible title "Quorrin"
    // lives in the title state instead.
    EXPECT_EQ(o.title, "");
    EXPECT_TRUE(o.title_bar_overlay);
    EXPECT_EQ(o.width, 1088);
    EXPECT_EQ(o.height, 700);
    EXPECT_EQ(o.min_width, 360);
    EXPECT_EQ(o.min_height, 200);
    EXPECT_EQ(
        o.browser_args,
        std::vector<std::string>{"--autoplay-policy=no-user-gesture-required"});
    EXPECT_EQ(o.init_scripts,
              std::vector<std::string>{"window.__QUORRIN_SHELL__ = { version: "
                                       "'2.10.3' };"});
    EXPECT_TRUE(static_cast<bool>(o.download_handler));
    auto state = quorrin::window_title_state(o.label);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->title, "Quorrin");
    EXPECT_TRUE(state->overlay);
    // An overlaid window gets the traffic-light inset recorded under its label.
    EXPECT_EQ(mac::button_inset(o.label), mac::traffic_light_inset());
  }
  EXPECT_EQ(app.built[1].url, "quorrin://localhost/page?x=1");

  // A build failure comes back from open_main_window with the shell's error text unchanged.
  app.fail = true;
  auto failed = quorrin::open_main_window(app, "quorrin://localhost");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no display");
}

// Opening a window re-applies the stored notification count as the badge. A positive count such as
// 4 gives badge 4, while 0 and -2 both clear it, overwriting the 99 set beforehand.
TEST(WindowOpener, ReappliesTheBadgeOfTheStoredCount) {
  struct Case {
    int32_t count;
    std::optional<int64_t> badge;
  };
  for (const Case &c : {Case{4, 4}, Case{0, std::nullopt}, Case{-2, {}}}) {
    OptionsApp app;
    (void)app.set_badge_count("x", 99);
    // The count is read from a NotificationState that the app manages, so it must be registered
    // before the window opens.
    auto state = std::make_shared<quorrin::NotificationState>();
    state->count = c.count;
    app.manage(state);
    ASSERT_TRUE(quorrin::open_main_window(app, "quorrin://localhost").ok());
    EXPECT_EQ(app.badge(), c.badge) << c.count;
  }
  // Without the state the badge is left alone.
  OptionsApp bare;
  (void)bare.set_badge_count("x", 99);
  // With no NotificationState managed, the earlier badge of 99 survives.
  ASSERT_TRUE(quorrin::open_main_window(bare, "quorrin://localhost").ok());
  EXPECT_EQ(bare.badge(), 99);
}

TEST(WindowEvents, ClosingTheLastWindowHidesItAndRemembersItsUrl) {
  DesktopApp desktop;
  auto &app = desktop.app();
  const std::string first = desktop.open();
  const std::string second = desktop.open();
  ASSERT_TRUE(app.navigate(first, "quorrin://localhost/chat/1").ok());
  ASSERT_TRUE(app.navigate(second, "quorrin://localhost/chat/2").ok());

  // One of two: closed for good, its title state and delegate record gone.
  desktop.on_main([&] { (void)app.close_window(second); });
  // Closing one of two windows really closes it and drops its title state and inset record. It
  // also leaves last_url at its default, because only the last window's URL is remembered.
  ASSERT_EQ(app.windows().size(), 1u);
  EXPECT_FALSE(quorrin::window_title_state(second));
  EXPECT_FALSE(mac::button_inset(second));
  EXPECT_EQ(quorrin::last_url(), "quorrin://localhost");

  // The last one: kept, hidden, its URL remembered.
  desktop.on_main([&] { (void)app.close_window(first); });
  // The last window's close is turned into a hide: the same label stays, invisible, and its URL
  // becomes last_url.
  const auto windows = app.windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].label, first);
  EXPECT_FALSE(windows[0].visible);
  EXPECT_EQ(quorrin::last_url(), "quorrin://localhost/chat/1");
  EXPECT_TRUE(quorrin::window_title_state(first));
}

// A second launch focuses the first listed window, even a hidden one, and takes focus off the
// second without opening another window.
TEST(WindowEvents, SecondLaunchFocusesAWindowOrOpensOne) {
  DesktopApp desktop;
  auto &app = desktop.app();
  const std::string first = desktop.open();
  const std::string second = desktop.open();
  ASSERT_TRUE(app.hide_window(first).ok());
  ASSERT_TRUE(app.focus_window(second).ok());
  desktop.on_main([&] {
    quorrin::on_second_instance(app, {"quorrin", "--x"}, "/tmp");
  });
  auto windows = app.windows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_TRUE(windows[0].focused);
  EXPECT_FALSE(windows[0].visible); // focus only: no show, no unminimise
  EXPECT_FALSE(windows[1].focused);

  // With no window at all, a second launch opens one at the default URL.
  DesktopApp empty;
  empty.on_main(
      [&] { quorrin::on_second_instance(empty.app(), {"quorrin"}, "/"); });
  windows = empty.app().windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].url, "quorrin://localhost");
}

// A window that cannot be opened on a second launch is logged; the running
// application goes on.
TEST(WindowEvents, SecondLaunchWithoutADisplayIsLogged) {
  // The failure comes from the app refusing to build a window; on_second_instance must return
  // normally instead of propagating it.
  OptionsApp app;
  app.fail = true;
  LogCapture log;
  quorrin::on_second_instance(app, {"quorrin"}, "/");
  // The log line carries the "[app_lib][ERROR]" prefix followed by the shell's error text.
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[app_lib][ERROR] Failed to open window "
                                     "on second launch: no display"});
}

// A theme change re-applies the title-bar layout from the stored title state, overwriting whatever
// native title was set directly.
TEST(WindowEvents, ThemeChangeLaysTheTitleBarOutAgain) {
  DesktopApp desktop;
  auto &app = desktop.app();
  const std::string label = desktop.open();
  auto theme = [&] {
    desktop.on_main([&] {
      shell::WindowEvent event{label, shell::WindowEventKind::ThemeChanged};
      app.handle_window_event(event);
    });
  };
  // Stores "Inbox" as the title, then puts "stale" on the native title behind the state's back.
  desktop.on_main([&] {
    (void)quorrin::set_window_title(app, "Inbox", {label});
    (void)app.set_title(label, "stale");
  });
  theme();
  // While overlaid, the native title is reset to empty and the traffic-light inset comes back.
  EXPECT_EQ(app.window(label)->title, "");
  EXPECT_EQ(mac::button_inset(label), mac::traffic_light_inset());

  // Switching the overlay off makes the next theme change show the stored title and use
  // kVisibleTitleBarInset.
  desktop.on_main(
      [&] { (void)mac::mark_title_bar_overlay(app, false, {label}); });
  desktop.on_main([&] { (void)app.set_title(label, "stale"); });
  theme();
  EXPECT_EQ(app.window(label)->title, "Inbox");
  EXPECT_EQ(mac::button_inset(label), mac::kVisibleTitleBarInset);

  // A theme change of a window that is gone changes nothing.
  desktop.on_main([&] {
    // An unknown label must be ignored; the test only requires that handling it returns.
    shell::WindowEvent event{"gone", shell::WindowEventKind::ThemeChanged};
    app.handle_window_event(event);
  });
}

// A desktop where no tray host shows the application.
class TraylessApp : public testing_support::TestApp {
public:
  // The tray host's check always answers false, so no tray is available to bring a hidden window
  // back.
  TraylessApp() {
    manage(std::make_shared<shell::TrayHost>(
        shell::TrayHost{[] { return false; }}));
  }
};

// Opens one window in an application without a tray host and closes it;
// comes back only if the program did not end.
void close_the_only_window_without_a_tray() {
  // The exit step writes a marker to stderr, so the parent process can see that the Quit path ran
  // its steps.
  TraylessApp app;
  app.add_exit_step([] { std::fputs("exit steps ran\n", stderr); });
  const auto label = quorrin::open_main_window(app, "quorrin://localhost");
  shell::WindowEvent last{*label, shell::WindowEventKind::CloseRequested};
  quorrin::handle_window_event(app, last);
  // Reached only if closing the last window did not end the process; the message and _Exit(1) then
  // fail the death test.
  std::fputs("still running\n", stderr);
  std::fflush(stderr);
  // _Exit skips exit handlers and buffered output, so code 1 can only mean handle_window_event
  // returned.
  std::_Exit(1);
}

// With no tray to bring a hidden window back from, closing the last window
// ends the program as Quit does (its exit steps run, code 0); closing one of
// two closes only that one.
TEST(WindowEvents, ClosingTheLastWindowWithNoTrayShownQuits) {
  TraylessApp two;
  const auto a = quorrin::open_main_window(two, "quorrin://localhost");
  const auto b = quorrin::open_main_window(two, "quorrin://localhost");
  ASSERT_TRUE(a.ok() && b.ok());
  shell::WindowEvent one_of_two{*b, shell::WindowEventKind::CloseRequested};
  // With a second window still open, the close is allowed and prevent_close stays false.
  quorrin::handle_window_event(two, one_of_two);
  EXPECT_FALSE(one_of_two.prevent_close);

  // The "threadsafe" style runs the death test in a freshly started copy of the test binary rather
  // than a fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Passes only when the child exits with code 0 and its stderr matches "exit steps ran".
  EXPECT_EXIT(close_the_only_window_without_a_tray(),
              ::testing::ExitedWithCode(0), "exit steps ran");
}

TEST(WindowCommands, TitleAndUrl) {
  DesktopApp desktop;
  auto &app = desktop.app();
  const std::string label = desktop.open();
  // Each command is sent as if from this window, and the returned result carries `ok` and `value`.
  auto call = [&](const char *cmd, Json args) {
    return desktop.running().call(cmd, std::move(args), label);
  };

  // Overlaid: the title is stored, the native title stays empty.
  EXPECT_EQ(call("set_window_title", {{"title", "Inbox"}}).value, nullptr);
  EXPECT_EQ(quorrin::window_title_state(label)->title, "Inbox");
  // While overlaid, set_window_title stores the title and leaves the native title empty.
  EXPECT_EQ(app.window(label)->title, "");
  // Not overlaid: the title shows at once.
  EXPECT_EQ(call("mark_title_bar_overlay", {{"isOverlay", false}}).value,
            nullptr);
  // An empty main-thread task runs after the work the command queued, so the title it applied can
  // be checked.
  desktop.on_main([] {});
  EXPECT_EQ(app.window(label)->title, "Inbox");
  EXPECT_EQ(call("set_window_title", {{"title", "Later"}}).value, nullptr);
  EXPECT_EQ(app.window(label)->title, "Later");

  // A missing "title" key fails the call, and the error text names both the key and the command.
  auto missing = call("set_window_title", Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "invalid args `title` for command "
                           "`set_window_title`: command set_window_title "
                           "missing required key title");

  ASSERT_TRUE(app.navigate(label, "quorrin://localhost/settings").ok());
  // save_current_url takes the calling window's current URL and stores it as last_url.
  EXPECT_EQ(call("save_current_url", Json::object()).value, nullptr);
  EXPECT_EQ(quorrin::last_url(), "quorrin://localhost/settings");
}

TEST(Downloads, GoToTheDownloadsFolderAndAreAnnouncedToTheirWebView) {
  TempHome home;
  DesktopApp desktop;
  auto &app = desktop.app();
  const std::string a = desktop.open();
  const std::string b = desktop.open();

  struct Case {
    std::string proposed;
    std::string destination;
  };
  // A proposed file path is redirected to the home's Downloads folder under the same file name. A
  // path ending in a slash, which has no file name, is kept as proposed, and an empty path stays
  // empty.
  const Case cases[] = {
      {"/tmp/elsewhere/report.pdf",
       (home.path() / "Downloads" / "report.pdf").string()},
      {"/tmp/elsewhere/", "/tmp/elsewhere/"},
      {"", ""},
  };
  for (const auto &c : cases) {
    shell::DownloadEvent event{shell::DownloadEvent::Kind::Requested, a,
                               "https://example.com/report.pdf", c.proposed};
    // The handler answers true for every request case, letting the download go ahead.
    EXPECT_TRUE(quorrin::on_webview_download(app, event));
    EXPECT_EQ(event.path, c.destination) << c.proposed;
  }

  // The lock guards `seen` against sink calls made at the same time.
  std::mutex mutex;
  std::vector<std::string> seen;
  auto sink = [&](const std::string &who) {
    return app.add_sink(
        who, [&, who](const std::string &event, const Json &payload) {
          std::lock_guard<std::mutex> lock(mutex);
          seen.push_back(who + " " + event + " " + payload.dump());
        });
  };
  const auto sa = sink(a);
  const auto sb = sink(b);
  // A finished download, successful and with an empty path, from window a.
  shell::DownloadEvent done{shell::DownloadEvent::Kind::Finished, a,
                            "https://example.com/report.pdf", "", true};
  EXPECT_TRUE(quorrin::on_webview_download(app, done));
  // The sinks are removed before `seen` is read, so no later event can change it.
  app.remove_sink(sa);
  app.remove_sink(sb);
  // Only a's sink receives the event: the finish is announced to the web view that started the
  // download, with the success flag and source URL as payload.
  EXPECT_EQ(seen,
            std::vector<std::string>{
                a +
                " download-finished "
                R"({"success":true,"url":"https://example.com/report.pdf"})"});
}

} // namespace
