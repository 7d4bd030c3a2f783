// The desktop executable under Xvfb, driven through its driver socket: the
// embedded web UI in a real web view invokes commands, receives events, is
// refused at another origin, and shows itself in a screenshot.
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "app_identity.hpp"
#include "gtk_process.hpp"
#include "ombrel/db.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "support/fake_http_server.hpp"
#include "x11_window.hpp"

namespace {

using Json = nlohmann::json;
using gtk_testing::GtkProcess;
using gtk_testing::TempHome;
using testing_support::DriverClient;

constexpr const char *kStartUrl = "quorrin://localhost";

// One instance of the program for the whole suite: a WebKit start under
// Xvfb is the slow part.
class DesktopTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    xvfb_run_ = new std::string(gtk_testing::find_xvfb_run());
    if (xvfb_run_->empty()) {
      return;
    }
    home_ = new TempHome();
    // xdg-open stands in as a script that writes its arguments down, one a
    // line, into opened.txt.
    const std::filesystem::path bin = home_->path() / "bin";
    std::filesystem::create_directory(bin);
    {
      std::ofstream script(bin / "xdg-open");
      script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done "
                ">> '"
             << (home_->path() / "opened.txt").string() << "'\n";
    }
    std::filesystem::permissions(bin / "xdg-open",
                                 std::filesystem::perms::owner_all);
    process_ = new GtkProcess(*xvfb_run_, QUORRIN_GTK_BIN, *home_, "first", {},
                              bin.string());
    client_ = process_->connect().release();
    Json windows = client_->verb("windows");
    label_ = new std::string(windows["ok"][0]["label"].get<std::string>());
  }

  static void TearDownTestSuite() {
    delete client_;
    delete process_;
    delete home_;
    delete label_;
    delete xvfb_run_;
    client_ = nullptr;
    process_ = nullptr;
    home_ = nullptr;
    label_ = nullptr;
    xvfb_run_ = nullptr;
  }

  void SetUp() override {
    if (xvfb_run_->empty()) {
      GTEST_SKIP() << "xvfb-run is not installed";
    }
    ASSERT_TRUE(process_->running()) << process_->output();
  }

  // The reply object of a script run in the first window (or another).
  static Json eval(const std::string &script, const std::string &label = {}) {
    return client_->verb(
        "eval",
        Json{{"label", label.empty() ? *label_ : label}, {"script", script}});
  }

  // Waits until the first window (or another) shows a fully loaded page
  // whose URL begins with `url`; gives that URL.
  static std::string wait_for_page(const std::string &url,
                                   const std::string &label = {}) {
    const std::string probe =
        "document.readyState === 'complete' ? location.href : ''";
    for (int attempt = 0; attempt < 3000; ++attempt) {
      Json reply = eval(probe, label);
      if (reply.contains("ok") && reply["ok"].is_string()) {
        const std::string href = reply["ok"].get<std::string>();
        if (href.rfind(url, 0) == 0) {
          return href;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  static std::string *xvfb_run_;
  static TempHome *home_;
  static GtkProcess *process_;
  static DriverClient *client_;
  static std::string *label_;
};

std::string *DesktopTest::xvfb_run_ = nullptr;
TempHome *DesktopTest::home_ = nullptr;
GtkProcess *DesktopTest::process_ = nullptr;
DriverClient *DesktopTest::client_ = nullptr;
std::string *DesktopTest::label_ = nullptr;

TEST_F(DesktopTest, StartPageInvokesCommandsAndGetsTheirReplies) {
  ASSERT_EQ(wait_for_page(kStartUrl), kStartUrl);

  struct Case {
    const char *what;
    std::string script;
    Json expected; // the reply object
  };
  const Case cases[] = {
      {"a value set and read back",
       "window.__QUORRIN__.invoke('store_set', {key: 'gtk', value: "
       "{n: 1, text: 'a\"b'}}).then(() => window.__QUORRIN__.invoke("
       "'store_get', {key: 'gtk'}))",
       Json{{"ok", Json{{"n", 1}, {"text", "a\"b"}}}}},
      {"a rejection reaches the page as the rejected value",
       "window.__QUORRIN__.invoke('no_such_command').then("
       "v => ({resolved: v}), e => ({rejected: e}))",
       Json{{"ok", Json{{"rejected", "Command no_such_command not found"}}}}},
      {"an argument error of the dispatcher",
       "window.__QUORRIN__.invoke('store_get', {}).catch(e => e)",
       Json{{"ok", "invalid args `key` for command `store_get`: command "
                   "store_get missing required key key"}}},
  };
  for (const auto &c : cases) {
    Json reply = eval(c.script);
    reply.erase("id");
    EXPECT_EQ(reply, c.expected) << c.what;
  }
}

TEST_F(DesktopTest, StartPageReceivesEventsAsData) {
  ASSERT_EQ(wait_for_page(kStartUrl), kStartUrl);
  // Text that would break out of a script if it were spliced into one.
  const Json payload = {{"quote", "'\"`"},
                        {"close", "</script><script>bad()</script>"},
                        {"escape", "\\u0041\n"},
                        {"unicode", "\u00e9\u2028\U0001f600"},
                        {"list", Json::array({1, nullptr, true})}};
  (void)client_->take_events();
  const std::string script =
      "new Promise(resolve => {"
      "  const bridge = window.__QUORRIN__;"
      "  const off = bridge.listen('gtk-test', e => { off(); resolve(e); });"
      "  bridge.invoke('plugin:event|emit', {event: 'gtk-test', payload: " +
      payload.dump() +
      "});"
      "})";
  Json reply = eval(script);
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(reply["ok"], (Json{{"event", "gtk-test"}, {"payload", payload}}));
  // The driver connection, attached to the same web view, saw it too.
  EXPECT_EQ(client_->wait_event("gtk-test"), payload);

  // "*" hears every event.
  reply = eval("new Promise(resolve => {"
               "  const off = window.__QUORRIN__.listen('*', e => {"
               "    off(); resolve(e.event); });"
               "  window.__QUORRIN__.invoke('plugin:event|emit',"
               "      {event: 'gtk-any', payload: null});"
               "})");
  EXPECT_EQ(reply["ok"], "gtk-any") << reply.dump();
}

// The pages of "another site": a test server of its own on 127.0.0.1.
// /page.html is plain; /spy.html records whatever the application might
// hand a page (a delivering function, the bridge's DOM events);
// /frame.html, loaded in a frame of an application page, tries to reach
// the bridge and reports to its parent.
class ForeignSite {
public:
  ForeignSite() {
    server_.set_handler([](const testing_support::RecordedRequest &r) {
      testing_support::ScriptedReply reply;
      reply.headers = {{"Content-Type", "text/html"}};
      if (r.target == "/spy.html") {
        reply.body = R"(<!doctype html><title>spy</title><script>
window.heard = [];
window.__QUORRIN_DELIVER__ = function (e) { window.heard.push(e); };
for (const type of ['quorrin-event', 'quorrin-answer']) {
  document.addEventListener(type, e => window.heard.push(type));
}
</script>)";
      } else if (r.target == "/frame.html") {
        reply.body = R"(<!doctype html><script>
const seen = {
  bridge: typeof window.__QUORRIN__,
  os: typeof window.__QUORRIN_OS__,
  handlers: typeof (window.webkit && window.webkit.messageHandlers),
  parentBridge: 'blocked',
};
try { seen.parentBridge = typeof parent.__QUORRIN__; } catch (e) {}
// The bridge's own request, with a key of its choice.
for (const target of [document, window]) {
  target.dispatchEvent(new CustomEvent('quorrin-invoke', {detail:
    '1\n' + JSON.stringify({cmd: 'store_set',
                            args: {key: 'framed', value: 'from the frame'}})}));
}
try {
  window.webkit.messageHandlers.quorrinIpc.postMessage(JSON.stringify({
    key: 'handed', call: {cmd: 'store_set',
                          args: {key: 'framed', value: 'posted'}}}));
  seen.posted = true;
} catch (e) {}
parent.postMessage(seen, '*');
</script>)";
      } else {
        reply.body = "<!doctype html><title>elsewhere</title><p>other site";
      }
      return reply;
    });
  }
  std::string url(const std::string &path) const {
    return server_.base_url() + path;
  }

private:
  testing_support::FakeHttpServer server_;
};

// What the stand-in xdg-open was given so far, one argument a line.
std::string opened_so_far(const std::filesystem::path &home) {
  std::ifstream in(home / "opened.txt");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until the stand-in xdg-open has been given `expected` (all of it).
std::string wait_for_opened(const std::filesystem::path &home,
                            const std::string &expected) {
  std::string opened;
  for (int attempt = 0; attempt < 3000; ++attempt) {
    opened = opened_so_far(home);
    if (opened.size() >= expected.size()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return opened;
}

TEST_F(DesktopTest, ApplicationPageKeepsItsWindowAndSendsOtherSitesOut) {
  ASSERT_EQ(wait_for_page(kStartUrl), kStartUrl);
  ForeignSite site;
  std::filesystem::remove(home_->path() / "opened.txt");
  // The document stays the same one: a mark set now is still there later.
  eval("window.stayMark = 'same document'; null");

  struct Case {
    const char *what;
    std::string script;
    std::string opened; // what goes to the system opener; "" = nothing
  };
  const std::string link = site.url("/page.html");
  const std::string moved = site.url("/moved.html?x=1");
  const Case cases[] = {
      {"a plain link",
       "const a = document.createElement('a'); a.href = " + Json(link).dump() +
           "; document.body.append(a); a.click(); a.remove(); null",
       link},
      {"a file URL is refused", "location.href = 'file:///etc/passwd'; null",
       ""},
      {"a location change", "location.href = " + Json(moved).dump() + "; null",
       moved},
      {"mail", "location.assign('mailto:someone@example.com'); null",
       "mailto:someone@example.com"},
      {"a link in a frame aimed at the top",
       "const f = document.createElement('iframe'); f.srcdoc = "
       "'<a target=_top href=" +
           link +
           "?top>x</a>'; f.onload = () => "
           "f.contentDocument.querySelector('a').click(); "
           "document.body.append(f); null",
       link + "?top"},
  };
  std::string expected;
  for (const auto &c : cases) {
    Json reply = eval(c.script);
    ASSERT_TRUE(reply.contains("ok")) << c.what << ": " << reply.dump();
    if (!c.opened.empty()) {
      expected += c.opened + "\n";
      EXPECT_EQ(wait_for_opened(home_->path(), expected), expected) << c.what;
    }
    EXPECT_EQ(wait_for_page(kStartUrl), kStartUrl) << c.what;
    EXPECT_EQ(eval("window.stayMark")["ok"], "same document") << c.what;
  }
  EXPECT_EQ(opened_so_far(home_->path()), expected);
  eval("document.querySelectorAll('iframe').forEach(f => f.remove()); null");

  // The window's recorded page is still the application's, and the page
  // still invokes and hears events.
  EXPECT_EQ(client_->verb("windows")["ok"][0]["url"], kStartUrl);
  Json reply = eval("new Promise(resolve => {"
                    "  const off = window.__QUORRIN__.listen('gtk-stay', e => {"
                    "    off(); resolve(e.payload); });"
                    "  window.__QUORRIN__.invoke('plugin:event|emit',"
                    "      {event: 'gtk-stay', payload: {n: 2}});"
                    "})");
  EXPECT_EQ(reply["ok"], (Json{{"n", 2}})) << reply.dump();
}

TEST_F(DesktopTest, WindowOfAnotherSiteGetsNothingOfTheApplication) {
  ASSERT_EQ(wait_for_page(kStartUrl), kStartUrl);
  ForeignSite site;
  const std::string spy = site.url("/spy.html");
  Json opened = eval("window.__QUORRIN__.invoke('open_new_window_cmd', {url: " +
                     Json(spy).dump() + "})");
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  std::string other;
  const Json windows = client_->verb("windows")["ok"];
  for (const Json &w : windows) {
    if (w["label"] != *label_) {
      other = w["label"].get<std::string>();
    }
  }
  ASSERT_FALSE(other.empty()) << windows.dump();
  ASSERT_EQ(wait_for_page(spy, other), spy);

  // Nothing of the application is in the page.
  Json reply = eval("[typeof window.__QUORRIN__, typeof window.__QUORRIN_OS__, "
                    "typeof window.__QUORRIN_SHELL__, typeof window.webkit]",
                    other);
  EXPECT_EQ(reply["ok"],
            Json::array({"undefined", "undefined", "undefined", "undefined"}));

  // Its invokes (through a driver connection attached to it) are refused.
  auto attached = process_->connect();
  ASSERT_TRUE(attached->attach(other).contains("ok"));
  for (const char *command : {"store_get", "plugin:event|emit"}) {
    EXPECT_EQ(
        attached->invoke(command, {{"key", "gtk"}, {"event", "x"}})["err"],
        std::string("Command ") + command + " not allowed by ACL");
  }

  // A second launch with a deep link reaches the application page only.
  eval("window.deepLink = new Promise(resolve => {"
       "  const off = window.__QUORRIN__.listen('deeplink', e => {"
       "    off(); resolve(e.payload); }); }); null");
  Json launched =
      client_->verb("second-launch", {{"args", {"quorrin", "msvo://chat/1"}},
                                      {"cwd", home_->path().string()}});
  ASSERT_TRUE(launched.contains("ok")) << launched.dump();
  EXPECT_EQ(eval("window.deepLink")["ok"], Json::array({"msvo://chat/1"}));
  EXPECT_EQ(client_->wait_event("deeplink"), Json::array({"msvo://chat/1"}));
  // Events reach windows in one go: by now the other one had its chance.
  EXPECT_EQ(eval("window.heard", other)["ok"], Json::array());
  for (const Json &e : attached->take_events()) {
    ADD_FAILURE() << "the other site's window heard " << e.dump();
  }

  ASSERT_TRUE(client_->verb("close", {{"label", other}}).contains("ok"));
}

TEST_F(DesktopTest, FrameOfAnotherSiteCannotReachTheBridge) {
  ASSERT_EQ(wait_for_page(kStartUrl), kStartUrl);
  ForeignSite site;
  Json reply =
      eval("new Promise(resolve => {"
           "  window.addEventListener('message', e => resolve(e.data), "
           "{once: true});"
           "  const f = document.createElement('iframe');"
           "  f.src = " +
           Json(site.url("/frame.html")).dump() +
           ";  document.body.append(f);"
           "})");
  EXPECT_EQ(reply["ok"], (Json{{"bridge", "undefined"},
                               {"os", "undefined"},
                               {"handlers", "undefined"},
                               {"parentBridge", "blocked"}}))
      << reply.dump();
  eval("document.querySelectorAll('iframe').forEach(f => f.remove()); null");
  // Nothing the frame sent was carried out; the page itself still invokes.
  reply = eval("window.__QUORRIN__.invoke('store_get', {key: 'framed'})");
  EXPECT_EQ(reply["ok"], nullptr) << reply.dump();
}

TEST_F(DesktopTest, ApplicationPageKnowsTheRunningSystem) {
  ASSERT_EQ(wait_for_page(kStartUrl), kStartUrl);
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  Json reply = eval("window.__QUORRIN_OS__");
  EXPECT_EQ(reply["ok"], (Json{{"type", "linux"},
                               {"platform", "linux"},
                               {"family", "unix"},
                               {"arch", names.machine},
                               {"exeExtension", ""},
                               {"eol", "\n"},
                               {"version", names.release}}))
      << reply.dump();
}

TEST_F(DesktopTest, AllowedPluginCommandsAnswerFromTheStartPage) {
  ASSERT_EQ(wait_for_page(kStartUrl), kStartUrl);
  struct Case {
    const char *command;
    Json args;
    Json expected; // {"resolved": V} or {"rejected": V}
  };
  const Case cases[] = {
      {"plugin:notification|is_permission_granted",
       Json::object(),
       {{"resolved", true}}},
      {"plugin:notification|request_permission",
       Json::object(),
       {{"resolved", "granted"}}},
      {"plugin:window|is_fullscreen", Json::object(), {{"resolved", false}}},
      {"plugin:window|is_fullscreen",
       {{"label", "no-such-window"}},
       {{"rejected", "window not found"}}},
      {"plugin:window|start_dragging", Json::object(), {{"resolved", nullptr}}},
      {"plugin:shell|open",
       {{"path", "file:///etc/passwd"}},
       {{"rejected", "Not allowed to open url file:///etc/passwd"}}},
      {"plugin:shell|open",
       Json::object(),
       {{"rejected", "invalid args `path` for command `open`: command open "
                     "missing required key path"}}},
      {"plugin:event|listen", {{"event", "gtk-x"}}, {{"resolved", 1}}},
      {"plugin:event|unlisten",
       {{"event", "gtk-x"}, {"eventId", 1}},
       {{"resolved", nullptr}}},
      {"plugin:event|emit_to",
       {{"target", "no-such-window"}, {"event", "gtk-x"}},
       {{"resolved", nullptr}}},
      {"plugin:updater|check",
       Json::object(),
       {{"rejected", "plugin updater not found"}}},
      {"plugin:fs|read_file",
       {{"path", "/etc/passwd"}},
       {{"rejected", "Command plugin:fs|read_file not allowed by ACL"}}},
  };
  for (const auto &c : cases) {
    Json reply = eval(std::string("window.__QUORRIN__.invoke('") + c.command +
                      "', " + c.args.dump() +
                      ").then(v => ({resolved: v}), e => ({rejected: e}))");
    EXPECT_EQ(reply["ok"], c.expected) << c.command << " " << c.args.dump();
  }
  // Without a session bus there is no notification service: the page hears
  // so instead of a false success.
  Json reply = eval("window.__QUORRIN__.invoke('plugin:notification|notify', "
                    "{options: {title: 't', body: 'b'}}).then(v => 'shown', "
                    "e => e)");
  EXPECT_EQ(reply["ok"].get<std::string>().rfind("no notification service", 0),
            0u)
      << reply.dump();
}

TEST_F(DesktopTest, DownloadGoesToTheDownloadsFolderAndTellsItsPage) {
  ASSERT_EQ(wait_for_page(kStartUrl), kStartUrl);
  const std::filesystem::path downloads = home_->path() / "Downloads";
  std::filesystem::create_directories(downloads);
  std::ofstream(downloads / "report.txt") << "older file";
  testing_support::FakeHttpServer server;
  server.set_handler([](const testing_support::RecordedRequest &) {
    testing_support::ScriptedReply reply;
    reply.headers = {
        {"Content-Type", "application/octet-stream"},
        {"Content-Disposition", "attachment; filename=\"report.txt\""}};
    reply.body = "downloaded bytes";
    return reply;
  });
  const std::string url = server.base_url() + "/files/42";
  (void)client_->take_events();
  Json reply = eval(
      "const a = document.createElement('a'); a.href = " + Json(url).dump() +
      "; document.body.append(a); a.click(); a.remove(); null");
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();

  EXPECT_EQ(client_->wait_event("download-finished"),
            (Json{{"success", true}, {"url", url}}));
  // The existing file is kept; the download takes the next free name.
  std::ifstream older(downloads / "report.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(older), {}),
            "older file");
  std::ifstream fresh(downloads / "report (1).txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(fresh), {}),
            "downloaded bytes");
  // The page itself stayed where it was.
  EXPECT_EQ(wait_for_page(kStartUrl), kStartUrl);
}

TEST_F(DesktopTest, FullScreenAndBadgeReachThePage) {
  ASSERT_EQ(wait_for_page(kStartUrl), kStartUrl);
  (void)client_->take_events();
  struct Step {
    bool on;
    const char *first;
    const char *then;
  };
  for (const Step &step :
       {Step{true, "will-enter-fullscreen", "did-enter-fullscreen"},
        Step{false, "will-exit-fullscreen", "did-exit-fullscreen"}}) {
    Json reply =
        client_->verb("fullscreen", Json{{"label", *label_}, {"on", step.on}});
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    std::vector<std::string> names;
    for (const Json &e : client_->take_events()) {
      names.push_back(e["event"].get<std::string>());
    }
    EXPECT_EQ(names, (std::vector<std::string>{step.first, step.then}));
    reply = eval("window.__QUORRIN__.invoke('plugin:window|is_fullscreen')");
    EXPECT_EQ(reply["ok"], step.on) << reply.dump();
  }

  Json reply = eval("window.__QUORRIN__.invoke('set_notifications_count', "
                    "{amount: 5, isMuted: false})");
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(client_->verb("badge")["ok"], 5);
  eval("window.__QUORRIN__.invoke('set_notifications_count', "
       "{amount: 0, isMuted: true})");
  EXPECT_EQ(client_->verb("badge")["ok"], nullptr);
}

TEST_F(DesktopTest, ShellOpenHandsTheUrlToTheDesktopAsOneArgument) {
  ASSERT_EQ(wait_for_page(kStartUrl), kStartUrl);
  std::filesystem::remove(home_->path() / "opened.txt");
  // Shell characters stay inside the one argument.
  const std::string url = "https://example.com/a?b=1;echo${IFS}x&c='d'|e";
  Json reply = eval("window.__QUORRIN__.invoke('plugin:shell|open', {path: " +
                    Json(url).dump() + "})");
  ASSERT_EQ(reply["ok"], nullptr) << reply.dump();
  std::string opened;
  for (int attempt = 0; attempt < 3000 && opened.empty(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    opened = opened_so_far(home_->path());
  }
  EXPECT_EQ(opened, url + "\n");

  // A click on a link that opens a new browsing context goes the same way,
  // and the page stays; other links are left to the page.
  std::filesystem::remove(home_->path() / "opened.txt");
  reply = eval("const blank = document.createElement('a');"
               "blank.href = 'mailto:someone@example.com'; blank.target = "
               "'_blank'; blank.textContent = 'mail';"
               "document.body.append(blank);"
               "const inner = document.createElement('span');"
               "blank.append(inner); inner.click(); blank.remove();"
               "const same = document.createElement('a');"
               "same.href = '#here'; same.target = '_blank';"
               "document.body.append(same); same.click(); same.remove(); "
               "null");
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  opened.clear();
  for (int attempt = 0; attempt < 3000 && opened.empty(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    opened = opened_so_far(home_->path());
  }
  EXPECT_EQ(opened, "mailto:someone@example.com\n");
  EXPECT_EQ(wait_for_page(kStartUrl), kStartUrl);
}

// The inode of a listening socket: TCP on 127.0.0.1:`port`, or the Unix
// socket at `path`; 0 when not found.
unsigned long listening_inode(int port, const std::string &path) {
  std::ifstream in(path.empty() ? "/proc/net/tcp" : "/proc/net/unix");
  std::string line;
  std::getline(in, line); // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string word; fields >> word;) {
      f.push_back(word);
    }
    if (path.empty() && f.size() > 9) {
      // sl local_address rem_address st ... inode (10th field)
      const std::string local = f[1];
      const int local_port =
          std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
      if (local_port == port && f[3] == "0A") {
        return std::stoul(f[9]);
      }
    } else if (!path.empty() && f.size() > 7 && f.back() == path) {
      return std::stoul(f[6]);
    }
  }
  return 0;
}

// The processes of the group whose name begins with `prefix`.
std::vector<std::string> group_processes(pid_t group,
                                         const std::string &prefix) {
  std::vector<std::string> found;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
      continue;
    }
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && stat.compare(open + 1, prefix.size(), prefix) == 0) {
      found.push_back(name);
    }
  }
  return found;
}

TEST_F(DesktopTest, WebViewProcessesInheritNoListeningSocket) {
  ASSERT_EQ(wait_for_page(kStartUrl), kStartUrl);
  const std::string out = process_->output();
  const std::string marker = "MCP Bridge Server started on port ";
  const auto at = out.find(marker);
  ASSERT_NE(at, std::string::npos) << out;
  const int port = std::stoi(out.substr(at + marker.size()));
  const unsigned long bridge = listening_inode(port, "");
  const unsigned long driver =
      listening_inode(0, (home_->path() / "first.sock").string());
  ASSERT_NE(bridge, 0u);
  ASSERT_NE(driver, 0u);
  const auto children = group_processes(process_->group(), "WebKit");
  ASSERT_FALSE(children.empty());
  for (const auto &pid : children) {
    for (const auto &fd :
         std::filesystem::directory_iterator("/proc/" + pid + "/fd")) {
      std::error_code ec;
      const std::string target =
          std::filesystem::read_symlink(fd.path(), ec).string();
      EXPECT_NE(target, "socket:[" + std::to_string(bridge) + "]")
          << "WebKit process " << pid << " holds the bridge's socket";
      EXPECT_NE(target, "socket:[" + std::to_string(driver) + "]")
          << "WebKit process " << pid << " holds the driver's socket";
    }
  }
}

TEST_F(DesktopTest, ChoosersAfterTheDriversAnswerAreCancelled) {
  ASSERT_TRUE(
      client_->verb("chooser", {{"answer", {"/tmp/picked"}}}).contains("ok"));
  // The queued answer once, then cancelled choosers (no dialog waits for a
  // person).
  EXPECT_EQ(
      client_->invoke("dialog_select_file")["ok"],
      (Json{{"canceled", false}, {"path", "/tmp/picked"}, {"success", true}}));
  for (const char *command : {"dialog_select_file", "dialog_select_files"}) {
    Json reply = client_->invoke(command);
    EXPECT_EQ(reply["ok"]["canceled"], true) << command << reply.dump();
  }
}

// The X display of the program and its key, as DISPLAY=... and
// XAUTHORITY=... from its environment.
std::vector<std::string> display_of(pid_t group) {
  std::vector<std::string> found;
  for (const auto &pid : group_processes(group, "quorrin")) {
    std::ifstream in("/proc/" + pid + "/environ", std::ios::binary);
    for (std::string entry; std::getline(in, entry, '\0');) {
      if (entry.rfind("DISPLAY=", 0) == 0 ||
          entry.rfind("XAUTHORITY=", 0) == 0) {
        found.push_back(entry);
      }
    }
    if (!found.empty()) {
      break;
    }
  }
  return found;
}

// The X windows of the program's display as `xwininfo -root -tree` lists
// them; a named window reads `"NAME": ("class" "Class")`.
std::string x_window_tree(pid_t group, const std::filesystem::path &folder) {
  std::vector<std::string> env = display_of(group);
  EXPECT_FALSE(env.empty());
  std::vector<char *> envp = testing_support::c_array(env);
  const std::filesystem::path tree = folder / "tree.txt";
  std::vector<std::string> args = {"/usr/bin/xwininfo", "-root", "-tree"};
  std::vector<char *> argv = testing_support::c_array(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, tree.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  if (rc != 0) {
    return {};
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  std::ifstream in(tree);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The window's title follows its page's title, the product name while the
// page has none; the driver's window list and the X window say the same.
TEST_F(DesktopTest, WindowTitleFollowsThePage) {
  ASSERT_EQ(wait_for_page(kStartUrl), kStartUrl);
  if (::access("/usr/bin/xwininfo", X_OK) != 0) {
    GTEST_SKIP() << "xwininfo is not installed";
  }
  const std::string own_title = eval("document.title")["ok"];
  struct Case {
    const char *page_title;
    const char *window_title;
  };
  const Case cases[] = {
      {"Inbox (3 new)", "Inbox (3 new)"},
      {"", "Quorrin"},
      {"Quorrin", "Quorrin"}, // the start page's own title
  };
  EXPECT_EQ(own_title, "Quorrin");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.page_title);
    eval("document.title = " + Json(c.page_title).dump() + "; null");
    Json listed;
    for (int attempt = 0; attempt < 3000; ++attempt) {
      listed = client_->verb("windows")["ok"][0]["title"];
      if (listed == c.window_title) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(listed, c.window_title);
    EXPECT_EQ(eval("document.title")["ok"], c.page_title);
    // The X server hears of it once the program's queue is flushed.
    const std::string named = "\"" + std::string(c.window_title) + "\": (";
    std::string tree;
    for (int attempt = 0; attempt < 100; ++attempt) {
      tree = x_window_tree(process_->group(), home_->path());
      if (tree.find(named) != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(tree.find(named), std::string::npos) << tree;
  }
}

TEST_F(DesktopTest, ScreenshotShowsTheEmbeddedUi) {
  ASSERT_EQ(wait_for_page(kStartUrl), kStartUrl);
  const std::filesystem::path shot =
      std::filesystem::path(QUORRIN_BUILD_DIR) / "gtk-first-window.png";
  std::filesystem::remove(shot);
  Json reply = client_->verb("screenshot",
                             Json{{"label", *label_}, {"path", shot.string()}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();

  shell::gtk::GErrorOut error;
  auto held = shell::gtk::GObjectPtr<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_file(shot.c_str(), error.out()));
  ASSERT_TRUE(held) << error.message();
  GdkPixbuf *image = held.get();
  EXPECT_EQ(gdk_pixbuf_get_width(image), 1088);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 700);
  // The UI's header bar (accent #0f766e) at the top, its page background
  // (#f6f7f7) below.
  auto pixel = [&](int x, int y) {
    const guchar *p = gdk_pixbuf_get_pixels(image) +
                      y * gdk_pixbuf_get_rowstride(image) +
                      x * gdk_pixbuf_get_n_channels(image);
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(pixel(4, 4), (std::array<int, 3>{0x0f, 0x76, 0x6e}));
  EXPECT_EQ(pixel(540, 600), (std::array<int, 3>{0xf6, 0xf7, 0xf7}));
}

// The script's result is read as every value from outside the process
// is: one past what a value may hold is refused in words before it is
// built (an array of one empty object repeated: about 21 MB of text, a
// value of more than 512 MiB), and the verb answers as before after it.
TEST_F(DesktopTest, EvalAnswersTheResultOrRefusesOneTooLargeInWords) {
  ASSERT_EQ(wait_for_page(kStartUrl), kStartUrl);
  struct Case {
    const char *what;
    std::string script;
    Json ok;               // the answer, or
    const char *err_start; // the error's start
  };
  const Case cases[] = {
      {"a value", "({b: [1, '\u00e9', {c: true}], a: null})",
       Json{{"a", nullptr}, {"b", Json::array({1, "\u00e9", {{"c", true}}})}},
       nullptr},
      {"nothing", "undefined", nullptr, nullptr},
      {"a promise", "Promise.resolve(5)", 5, nullptr},
      {"too large", "new Array(7000000).fill({})", nullptr,
       "the script's result is too large: its value would hold "},
      {"a value after it", "1 + 1", 2, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Json reply = eval(c.script);
    if (c.err_start) {
      ASSERT_TRUE(reply.value("err", Json()).is_string())
          << reply.dump().substr(0, 300);
      EXPECT_EQ(reply["err"].get<std::string>().rfind(c.err_start, 0), 0u)
          << reply["err"];
    } else {
      ASSERT_TRUE(reply.contains("ok")) << reply.dump().substr(0, 300);
      EXPECT_EQ(reply["ok"], c.ok);
    }
  }
}

// Cases that end, restart or start the program again: each has a program
// of its own.
class OwnProgramTest : public ::testing::Test {
protected:
  void SetUp() override {
    xvfb_run_ = gtk_testing::find_xvfb_run();
    if (xvfb_run_.empty()) {
      GTEST_SKIP() << "xvfb-run is not installed";
    }
  }
  std::string xvfb_run_;
  TempHome home_;
};

// Waits until the page of the connection's first window has loaded; gives
// that window's label.
std::string wait_for_start_page(DriverClient &client) {
  const std::string label =
      client.verb("windows")["ok"][0]["label"].get<std::string>();
  for (int attempt = 0; attempt < 3000; ++attempt) {
    Json reply = client.verb(
        "eval", Json{{"label", label},
                     {"script", "document.readyState === 'complete' && "
                                "location.href === 'quorrin://localhost'"}});
    if (reply["ok"] == true) {
      return label;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

TEST_F(OwnProgramTest, ExitEndsTheProgramWithTheCode) {
  GtkProcess program(xvfb_run_, QUORRIN_GTK_BIN, home_, "exit");
  auto client = program.connect();
  const std::string label = wait_for_start_page(*client);
  ASSERT_FALSE(label.empty());
  client->send(
      Json{{"driver", "eval"},
           {"label", label},
           {"script", "window.__QUORRIN__.invoke('plugin:process|exit',"
                      " {code: 3}); null"}});
  const int status = program.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << program.output();
  EXPECT_EQ(WEXITSTATUS(status), 3) << program.output();
}

// The program started anew finds the display as the first did. When its X
// server could not be reached (another test's xvfb-run took the display's
// number, as at any start: see GtkProcess::connect), the whole run is made
// again, a few times at most.
TEST_F(OwnProgramTest, RestartStartsTheProgramAgain) {
  for (int attempt = 1;; ++attempt) {
    GtkProcess program(xvfb_run_, QUORRIN_GTK_BIN, home_, "restart");
    try {
      auto client = program.connect();
      const std::string first = wait_for_start_page(*client);
      ASSERT_FALSE(first.empty());
      struct stat old_socket {};
      ASSERT_EQ(::stat(program.socket_path().c_str(), &old_socket), 0);
      // The connection ends with the old program, which answers the
      // script's call as it ends.
      const auto id = client->send(Json{
          {"driver", "eval"},
          {"label", first},
          {"script", "window.__QUORRIN__.invoke('plugin:process|restart')"}});
      EXPECT_EQ(client->wait_reply(id).value("err", Json()),
                "Cancelled: the application is shutting down");
      client.reset();
      // The new program puts a socket of its own in place once its first
      // window exists (labels are new at every start).
      // (A socket file made anew may get the old inode number back, but not
      // the old change time.)
      auto replaced = [&] {
        struct stat now {};
        return ::stat(program.socket_path().c_str(), &now) == 0 &&
               (now.st_ino != old_socket.st_ino ||
                now.st_ctim.tv_sec != old_socket.st_ctim.tv_sec ||
                now.st_ctim.tv_nsec != old_socket.st_ctim.tv_nsec);
      };
      for (int i = 0; i < 6000 && !replaced(); ++i) {
        if (!program.running() || program.display_was_taken()) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!replaced() && program.display_was_taken() && attempt < 3) {
        continue;
      }
      ASSERT_TRUE(replaced()) << program.output();
      client = program.connect();
      const std::string second = wait_for_start_page(*client);
      ASSERT_FALSE(second.empty()) << program.output();
      EXPECT_NE(second, first);
      EXPECT_TRUE(program.running()) << program.output();
      return;
    } catch (const std::exception &e) {
      FAIL() << e.what() << "\n" << program.output();
    }
  }
}

TEST_F(OwnProgramTest, SecondLaunchHandsOverAndExits) {
  GtkProcess first(xvfb_run_, QUORRIN_GTK_BIN, home_, "first");
  auto client = first.connect();
  const std::string label = wait_for_start_page(*client);
  ASSERT_FALSE(label.empty());
  Json reply = client->verb(
      "eval", Json{{"label", label},
                   {"script", "window.__links = [];"
                              "window.__QUORRIN__.listen('deeplink',"
                              "  e => window.__links.push(e.payload)); null"}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  // The only window is hidden (from the tray: without a tray host its close
  // button would end the program).
  ASSERT_TRUE(client->verb("tray-click").contains("ok"));
  ASSERT_EQ(client->verb("windows")["ok"][0]["visible"], false);

  // Another start of the program (a deep link, say) on the same desktop
  // session hands its arguments over and ends at once.
  GtkProcess second(xvfb_run_, QUORRIN_GTK_BIN, home_, "second",
                    {"msvo://open/thing"});
  const int status = second.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << second.output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << second.output();

  const Json links = Json::array({"msvo://open/thing"});
  EXPECT_EQ(client->wait_event("deeplink"), links);
  Json seen;
  for (int attempt = 0; attempt < 3000; ++attempt) {
    seen = client->verb(
        "eval", Json{{"label", label}, {"script", "window.__links"}})["ok"];
    if (!seen.empty()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(seen, Json::array({links}));
  // The running program brought its window back; the second opened none.
  const Json windows = client->verb("windows")["ok"];
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]["label"], label);
  EXPECT_EQ(windows[0]["visible"], true);
  EXPECT_TRUE(first.running()) << first.output();
}

TEST_F(OwnProgramTest, TrayWorksWithoutATrayHost) {
  GtkProcess program(xvfb_run_, QUORRIN_GTK_BIN, home_, "tray");
  auto client = program.connect();
  const std::string label = wait_for_start_page(*client);
  ASSERT_FALSE(label.empty());
  // No session bus, so no tray host: start-up went on and said so.
  EXPECT_NE(program.output().find("no tray host"), std::string::npos)
      << program.output();

  struct Step {
    const char *what;
    Json request;
    bool visible_after;
  };
  const Step steps[] = {
      {"a left click hides the visible window",
       {{"driver", "tray-click"}},
       false},
      {"another brings it back", {{"driver", "tray-click"}}, true},
      {"\"open\" leaves a visible window alone",
       {{"driver", "tray-item"}, {"item", "open"}},
       true},
  };
  for (const auto &step : steps) {
    Json reply = client->wait_reply(client->send(step.request));
    ASSERT_TRUE(reply.contains("ok")) << step.what << ": " << reply.dump();
    const Json windows = client->verb("windows")["ok"];
    ASSERT_EQ(windows.size(), 1u) << step.what;
    EXPECT_EQ(windows[0]["label"], label) << step.what;
    EXPECT_EQ(windows[0]["visible"], step.visible_after) << step.what;
  }
  // "quit" ends the program with exit code 0.
  client->send(Json{{"driver", "tray-item"}, {"item", "quit"}});
  const int status = program.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << program.output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << program.output();
}

// Without a tray host nothing could bring a hidden window back: the close
// button of the last window ends the program as Quit does, with code 0, the
// window state written (the size the window was given, visible, so it shows
// at the next start) and the database closed cleanly. One of two windows
// just closes.
TEST_F(OwnProgramTest, ClosingTheLastWindowWithoutATrayHostQuits) {
  GtkProcess program(xvfb_run_, QUORRIN_GTK_BIN, home_, "no-tray-close");
  auto client = program.connect();
  const std::string label = wait_for_start_page(*client);
  ASSERT_FALSE(label.empty());
  const std::filesystem::path state =
      home_.path() / ".config" / kAppIdentifier / ".window-state.json";
  ASSERT_FALSE(std::filesystem::exists(state));
  auto eval = [&](const std::string &script) {
    return client->verb("eval", Json{{"label", label}, {"script", script}})
        .value("ok", Json());
  };
  ASSERT_EQ(eval("window.__QUORRIN__.invoke('cowork_create_memory_entry', "
                 "{text: 'kept'}).then(r => r.success)"),
            true);

  ASSERT_EQ(eval("window.__QUORRIN__.invoke('open_new_window_cmd', "
                 "{url: '/tasks.html'})"),
            true);
  Json windows = client->verb("windows")["ok"];
  ASSERT_EQ(windows.size(), 2u) << windows.dump();
  const std::string other = windows[1]["label"];
  ASSERT_TRUE(client->verb("close", Json{{"label", other}}).contains("ok"));
  windows = client->verb("windows")["ok"];
  ASSERT_EQ(windows.size(), 1u) << windows.dump();
  EXPECT_TRUE(program.running()) << program.output();

  const std::vector<std::string> found =
      group_processes(program.group(), "quorrin");
  ASSERT_EQ(found.size(), 1u);
  ASSERT_TRUE(
      gtk_testing::move_window_of(std::stoi(found[0]), 40, 30, 900, 640));
  bool resized = false;
  for (int attempt = 0; attempt < 6000 && !resized; ++attempt) {
    resized =
        eval("window.innerWidth === 900 && window.innerHeight === 640") == true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(resized);

  // The last one: the program ends (the verb gets no answer).
  client->send(Json{{"driver", "close"}, {"label", label}});
  bool ended = false;
  for (int attempt = 0; attempt < 6000 && !ended; ++attempt) {
    ended = !program.running();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ended) << program.output();
  const int status = program.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << program.output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << program.output();
  EXPECT_NE(program.output().find("no tray shows the application: quitting"),
            std::string::npos)
      << program.output();

  std::ifstream in(state);
  const Json saved = Json::parse(in, nullptr, false);
  ASSERT_TRUE(saved.contains("main")) << saved.dump();
  EXPECT_EQ(saved["main"]["width"], 900) << saved.dump();
  EXPECT_EQ(saved["main"]["height"], 640) << saved.dump();
  EXPECT_EQ(saved["main"]["visible"], true) << saved.dump();

  const std::filesystem::path data =
      home_.path() / ".local" / "share" / kAppIdentifier;
  for (const char *left : {"-journal", "-wal", "-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(
        data / (std::string(ombrel::kDbFileName) + left)))
        << left;
  }
  auto db = ombrel::DbPool::open(data / ombrel::kDbFileName);
  ASSERT_TRUE(db.ok());
  auto count =
      (*db)->query_one("SELECT count(*) AS n FROM cowork_memory_entries");
  ASSERT_TRUE(count.ok() && count->has_value());
  EXPECT_EQ((*count)->i32("n").value_or(-1), 1);
}

} // namespace
