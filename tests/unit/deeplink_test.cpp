// Deep links: the plug-in's URL delivery and the application's listener.
#include <gtest/gtest.h>

#include <mutex>

#include "deeplink/deeplink.hpp"
#include "shell/deep_link.hpp"
#include "support/desktop_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

using testing_support::DesktopApp;
using testing_support::LogCapture;
using util::Json;

// Each payload goes to on_deep_link with the window minimized and hidden. A JSON array of absolute
// URLs raises one deeplink event with the URLs normalized, scheme and host lowercased and an empty
// path written as a slash, logs them compactly and brings the window forward. A host of only @ or
// :, a non-URL or relative entry, a non-string entry, a bare string, an object, trailing text or
// an empty payload does nothing at all.
TEST(DeepLink, PayloadTable) {
  struct Case {
    const char *payload;
    Json event;      // the "deeplink" payload; null: no event
    const char *log; // the log line; nullptr: none
  };
  const Case cases[] = {
      {R"(["msvo://chat/1"])", Json{"msvo://chat/1"},
       R"([app_lib::deeplink][INFO] Deep link received: ["msvo://chat/1"])"},
      {R"( ["MSVO://a", "https://Example.com"] )",
       Json{"msvo://a", "https://example.com/"},
       R"([app_lib::deeplink][INFO] Deep link received: ["msvo://a","https://example.com/"])"},
      {"[]", Json::array(), "[app_lib::deeplink][INFO] Deep link received: []"},
      {R"(["msvo://a", "https://r3---sn-ab5l6nzr.example.com/v"])",
       Json{"msvo://a", "https://r3---sn-ab5l6nzr.example.com/v"},
       R"([app_lib::deeplink][INFO] Deep link received: ["msvo://a","https://r3---sn-ab5l6nzr.example.com/v"])"},
      {R"(["msvo://@/chat"])", nullptr, nullptr},
      {R"(["msvo://:/chat"])", nullptr, nullptr},
      {R"(["not a url"])", nullptr, nullptr},
      {R"(["msvo://a", "relative/path"])", nullptr, nullptr},
      {R"(["msvo://a", 5])", nullptr, nullptr},
      {R"("msvo://a")", nullptr, nullptr},
      {R"({"url": "msvo://a"})", nullptr, nullptr},
      {R"(["msvo://a"] x)", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto &c : cases) {
    DesktopApp desktop;
    auto &app = desktop.app();
    const std::string label = desktop.open();
    ASSERT_TRUE(app.minimize_window(label).ok());
    ASSERT_TRUE(app.hide_window(label).ok());
    desktop.record({"deeplink"});
    LogCapture log;
    // Runs on the main thread through on_main; events and window state are read after it returns.
    desktop.on_main([&] { deeplink::on_deep_link(app, c.payload); });
    const auto events = desktop.events();
    const auto info = *app.window(label);
    // A null expected event marks a payload that must leave events, log and window untouched.
    if (c.event.is_null()) {
      EXPECT_TRUE(events.empty()) << c.payload;
      EXPECT_TRUE(log.lines().empty()) << c.payload;
      EXPECT_FALSE(info.visible) << c.payload;
    } else {
      ASSERT_EQ(events.size(), 1u) << c.payload;
      EXPECT_EQ(events[0].second, c.event) << c.payload;
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.log});
      // The window comes to the front.
      EXPECT_TRUE(info.visible && !info.minimized && info.focused) << c.payload;
    }
  }
}

// With no window open no event is sent, yet the log line is still written and no window is
// created.
TEST(DeepLink, WithoutAWindowOnlyTheLogLine) {
  DesktopApp desktop;
  desktop.record({"deeplink"});
  LogCapture log;
  desktop.on_main(
      [&] { deeplink::on_deep_link(desktop.app(), R"(["msvo://x"])"); });
  EXPECT_TRUE(desktop.events().empty());
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(desktop.app().windows().empty());
}

// urls_in skips the first argument as the program name, matches schemes without regard to case but
// keeps each URL as given, accepts a form without slashes such as msvo:open?id=1, and drops one
// that fails to parse, like a host with a space.
TEST(DeepLinkPlugin, TakesUrlsOfItsSchemesInOrder) {
  shell::DeepLinkPlugin plugin({"MSVO"}, {});
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {{"quorrin"}, {}},
      {{"msvo://as-program-name"}, {}},
      {{"quorrin", "--auto-launched"}, {}},
      {{"quorrin", "msvo://b", "x", "Msvo://A", "https://example.com"},
       {"msvo://b", "msvo://A"}},
      {{"quorrin", "msvo:open?id=1"}, {"msvo:open?id=1"}},
      {{"quorrin", "msvo://bad host"}, {}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(plugin.urls_in(c.args), c.urls);
  }
}

// The URLs the program starts with reach the listener once it is
// registered; a second launch's URLs come through the second-launch
// listeners.
TEST(DeepLinkPlugin, DeliversLaunchUrlsOnceTheListenerIsThere) {
  // The plug-in gets its launch arguments directly; the first launch's URL is held until a
  // listener registers, then delivered after the registration returns.
  auto plugin = std::make_shared<shell::DeepLinkPlugin>(
      std::vector<std::string>{"msvo"},
      std::vector<std::string>{"quorrin", "msvo://first", "--flag"});
  DesktopApp desktop([plugin](shell::Builder &b) { b.plugins = {plugin}; });
  auto &app = desktop.app();
  std::mutex mutex;
  std::vector<Json> payloads;
  desktop.on_main([&] { ASSERT_TRUE(plugin->setup(app).ok()); });
  desktop.on_main([&] {
    plugin->on_open_url(app, [&](const Json &payload) {
      std::lock_guard<std::mutex> lock(mutex);
      payloads.push_back(payload);
    });
    // Not inside the registration: after it, on the main thread.
    EXPECT_TRUE(payloads.empty());
  });
  desktop.on_main([&] {
    // A second launch with a scheme URL reaches the listener and one without any sends nothing, so
    // exactly two payloads arrive, each the JSON array text of one launch's URLs.
    app.handle_second_launch({"quorrin", "msvo://second"}, "/");
    app.handle_second_launch({"quorrin", "--nothing"}, "/");
  });
  EXPECT_EQ(payloads,
            (std::vector<Json>{R"(["msvo://first"])", R"(["msvo://second"])"}));

  // Through the application's listener, the first launch's link reaches
  // the web views.
  auto again = std::make_shared<shell::DeepLinkPlugin>(
      std::vector<std::string>{"msvo"},
      std::vector<std::string>{"quorrin", "msvo://chat/9"});
  DesktopApp wired([again](shell::Builder &b) { b.plugins = {again}; });
  wired.record({"deeplink"});
  wired.open();
  wired.on_main([&] {
    ASSERT_TRUE(again->setup(wired.app()).ok());
    ASSERT_TRUE(deeplink::listen_for_deep_links(wired.app()).ok());
  });
  // An empty main-thread task lets the delivery that follows registration run before the events
  // are read.
  wired.on_main([] {});
  ASSERT_EQ(wired.events().size(), 1u);
  EXPECT_EQ(wired.events()[0].second, Json{"msvo://chat/9"});
}

} // namespace
