// quorrin-headless from the outside: start-up, single instance, deep links
// and the platform verbs of the driver.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <regex>

#include "support/headless_process.hpp"
#include "support/scratch_dir.hpp"

namespace {

using testing_support::DriverClient;
using testing_support::HeadlessProcess;
using testing_support::ScratchDir;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// The log lines of an output, without their date and time.
std::vector<std::string> log_lines(const std::string &output) {
  // Matches a line that opens with a bracketed date and a bracketed time and captures everything
  // from the next '[' on, so "[date][time][app_lib][INFO] text" yields "[app_lib][INFO] text";
  // lines of any other shape are dropped. Being static, the pattern is compiled once for all
  // calls.
  static const std::regex line(
      R"(^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\](\[.*)$)");
  std::vector<std::string> out;
  std::istringstream in(output);
  std::string text;
  while (std::getline(in, text)) {
    std::smatch m;
    if (std::regex_match(text, m, line)) {
      out.push_back(m[1]);
    }
  }
  return out;
}

std::string read_file(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Startup, ANormalStartWritesExactlyTwoLogLines) {
  HeadlessProcess process(QUORRIN_HEADLESS_BIN, {}, {"--auto-launched"});
  auto client = process.connect();
  auto windows = client->verb("windows")["ok"];
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]["url"], "quorrin://localhost");
  EXPECT_EQ(windows[0]["title"], "");

  const auto lines = log_lines(process.output());
  // Printing the whole output on failure shows which extra or missing lines broke the count.
  ASSERT_EQ(lines.size(), 2u) << process.output();
  EXPECT_EQ(lines[0], "[app_lib::ombrel::scheduled_tasks][INFO] [scheduler] "
                      "Starting background task scheduler");
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex(
          R"(\[app_lib\]\[INFO\] MCP Bridge Server started on port \d+)")))
      << lines[1];
  EXPECT_EQ(log_lines(read_file(process.data_dir() / "logs" / "quorrin.log")),
            lines);
}

// The setup hook puts a directory where the database file would go, so opening it fails. The
// process then aborts with SIGABRT before the scheduler, the bridge server or the driver socket
// exist, so the test waits for the exit instead of connecting.
TEST(Startup, ADatabaseThatCannotOpenStopsTheStart) {
  HeadlessProcess process(
      QUORRIN_HEADLESS_BIN, {}, {}, [](const HeadlessProcess &p) {
        fs::create_directories(p.data_dir() / "vantorel.sqlite");
      });
  const int status = process.wait_exit();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  const std::string output = process.output();
  EXPECT_NE(output.find("Failed to initialize Ombrel DB: "), std::string::npos)
      << output;
  // Neither later start-up step may have run once the database failed.
  EXPECT_EQ(output.find("[scheduler]"), std::string::npos) << output;
  EXPECT_EQ(output.find("MCP Bridge Server started"), std::string::npos);
  EXPECT_FALSE(fs::exists(process.socket_path()));
}

// The setup writes a complete store.json and two of its temporaries, one cut short and one empty.
// It also writes notes.tmp-a1B2c3, which shares the suffix but belongs to no settings file. Only
// the two store.json temporaries may go, whatever their contents.
TEST(Startup, TemporariesOfAnInterruptedSettingsWriteAreRemoved) {
  HeadlessProcess process(
      QUORRIN_HEADLESS_BIN, {}, {}, [](const HeadlessProcess &p) {
        fs::create_directories(p.data_dir());
        std::ofstream(p.data_dir() / "store.json") << R"({"k":1})";
        std::ofstream(p.data_dir() / "store.json.tmp-a1B2c3") << R"({"k":)";
        std::ofstream(p.data_dir() / "store.json.tmp-ZZZZZZ") << "";
        std::ofstream(p.data_dir() / "notes.tmp-a1B2c3") << "kept";
      });
  auto client = process.connect(); // the socket comes after the setup
  EXPECT_FALSE(fs::exists(process.data_dir() / "store.json.tmp-a1B2c3"));
  EXPECT_FALSE(fs::exists(process.data_dir() / "store.json.tmp-ZZZZZZ"));
  EXPECT_TRUE(fs::exists(process.data_dir() / "notes.tmp-a1B2c3"));
  // The value 1 comes from the complete store.json, so the truncated temporary was neither read
  // nor merged.
  EXPECT_EQ(client->invoke("store_get", {{"key", "k"}})["ok"], 1);
}

// All three launches share one XDG_RUNTIME_DIR, and through it the later ones find the first
// instance and hand over to it instead of starting their own.
TEST(Startup, ALaterLaunchHandsOverAndExits) {
  ScratchDir runtime;
  const std::map<std::string, std::optional<std::string>> env{
      {"XDG_RUNTIME_DIR", runtime.path().string()}};
  HeadlessProcess first(QUORRIN_HEADLESS_BIN, env);
  auto client = first.connect();
  const std::string label = client->verb("windows")["ok"][0]["label"];
  // The last window's close button hides it.
  ASSERT_TRUE(client->verb("close", {{"label", label}}).contains("ok"));
  auto windows = client->verb("windows")["ok"];
  EXPECT_EQ(windows[0]["visible"], false);
  EXPECT_EQ(windows[0]["focused"], false);

  {
    HeadlessProcess second(QUORRIN_HEADLESS_BIN, env);
    const int status = second.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << second.output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The handing-over launch exits before writing any log line of its own.
    EXPECT_TRUE(log_lines(second.output()).empty()) << second.output();
  }
  // A second launch only asks for focus.
  windows = client->verb("windows")["ok"];
  ASSERT_EQ(windows.size(), 1u);
  // Focused while still not visible: the plain second launch asked for focus but did not show the
  // hidden window.
  EXPECT_EQ(windows[0]["focused"], true);
  EXPECT_EQ(windows[0]["visible"], false);

  // One with a deep link brings the window forward and tells the web UI.
  {
    HeadlessProcess third(QUORRIN_HEADLESS_BIN, env, {"msvo://chat/5"});
    EXPECT_EQ(WEXITSTATUS(third.wait_exit()), 0);
  }
  // The event payload is the list of links given on the command line.
  EXPECT_EQ(client->wait_event("deeplink"), (Json{"msvo://chat/5"}));
  windows = client->verb("windows")["ok"];
  EXPECT_EQ(windows[0]["visible"], true);
  // The running instance, not the launch that carried the link, logs the link it received.
  EXPECT_NE(
      first.output().find(
          R"([app_lib::deeplink][INFO] Deep link received: ["msvo://chat/5"])"),
      std::string::npos);
}

TEST(Startup, ADeepLinkThatStartsTheProgramIsDelivered) {
  HeadlessProcess process(QUORRIN_HEADLESS_BIN, {},
                          {"msvo://start/1", "not-a-link", "https://x.test/"});
  auto client = process.connect();
  // The listener runs on the main thread; a round trip there comes after it.
  (void)client->verb("windows");
  EXPECT_NE(process.output().find(R"(Deep link received: ["msvo://start/1"])"),
            std::string::npos)
      << process.output();
}

// process_ is started when the fixture is built, before SetUp. SetUp connects and keeps the label
// of the first window for the verbs that need one.
class PlatformVerbs : public ::testing::Test {
protected:
  void SetUp() override {
    client_ = process_.connect();
    label_ = client_->verb("windows")["ok"][0]["label"];
  }
  Json windows() { return client_->verb("windows")["ok"]; }

  HeadlessProcess process_{QUORRIN_HEADLESS_BIN};
  std::unique_ptr<DriverClient> client_;
  std::string label_;
};

TEST_F(PlatformVerbs, CloseAndTray) {
  // The last window: hidden, kept, its URL remembered for the tray.
  ASSERT_TRUE(client_->verb("close", {{"label", label_}}).contains("ok"));
  EXPECT_EQ(windows()[0]["visible"], false);
  // A tray click brings it back.
  auto clicked = client_->verb("tray-click");
  // A tray click answers with a null ok rather than a value.
  EXPECT_TRUE(clicked.contains("ok") && clicked["ok"].is_null()) << clicked;
  EXPECT_EQ(windows()[0]["visible"], true);
  // Another click hides it again; "open" shows it.
  (void)client_->verb("tray-click");
  EXPECT_EQ(windows()[0]["visible"], false);
  (void)client_->verb("tray-item", {{"item", "open"}});
  auto now = windows();
  // "open" shows and focuses the existing window without making a second one.
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0]["visible"], true);
  EXPECT_EQ(now[0]["focused"], true);
  // A second launch through the driver focuses the window.
  EXPECT_TRUE(
      client_->verb("second-launch", {{"args", {"quorrin"}}, {"cwd", "/"}})
          .contains("ok"));
}

TEST_F(PlatformVerbs, FullScreenEventsArriveBeforeTheReply) {
  (void)client_->take_events();
  ASSERT_TRUE(client_->verb("fullscreen", {{"label", label_}, {"on", true}})
                  .contains("ok"));
  ASSERT_TRUE(client_->verb("fullscreen", {{"label", label_}, {"on", false}})
                  .contains("ok"));
  std::vector<std::string> names;
  for (const auto &e : client_->take_events()) {
    names.push_back(e["event"]);
    EXPECT_EQ(e["payload"], nullptr);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "will-enter-fullscreen", "did-enter-fullscreen",
                       "will-exit-fullscreen", "did-exit-fullscreen"}));
  EXPECT_EQ(windows()[0]["fullscreen"], false);
  // Changing the theme leaves the window title untouched.
  EXPECT_TRUE(client_->verb("theme").contains("ok"));
  EXPECT_EQ(windows()[0]["title"], "");
}

// With no unread count the badge is null. An unmuted count of 5 shows 5. A negative, muted count
// clears it again, though this test does not tell which of the two clears it.
TEST_F(PlatformVerbs, BadgeFollowsTheUnreadCount) {
  EXPECT_EQ(client_->verb("badge")["ok"], nullptr);
  EXPECT_EQ(client_->invoke("set_notifications_count",
                            {{"amount", 5}, {"isMuted", false}})["ok"],
            nullptr);
  EXPECT_EQ(client_->verb("badge")["ok"], 5);
  (void)client_->invoke("set_notifications_count",
                        {{"amount", -3}, {"isMuted", true}});
  EXPECT_EQ(client_->verb("badge")["ok"], nullptr);
}

// Each request is sent raw and its reply matched by the returned id, so malformed fields reach the
// driver. The fullscreen cases use the unknown label "x" yet get errors about `on`, so the fields
// are checked before the label is looked up. eval and screenshot are refused even with a real
// label.
TEST_F(PlatformVerbs, FieldErrors) {
  struct Case {
    Json request;
    const char *err;
  };
  const Case cases[] = {
      {{{"driver", "close"}}, "missing field `label`"},
      {{{"driver", "close"}, {"label", "nope"}}, "unknown window label `nope`"},
      {{{"driver", "fullscreen"}, {"label", "x"}}, "missing field `on`"},
      {{{"driver", "fullscreen"}, {"label", "x"}, {"on", 1}},
       "invalid type for `on`: expected a boolean"},
      {{{"driver", "tray-item"}, {"item", "later"}},
       "unknown tray item `later`"},
      {{{"driver", "tray-item"}}, "missing field `item`"},
      {{{"driver", "second-launch"}, {"args", "quorrin"}, {"cwd", "/"}},
       "invalid type for `args`: expected a list of strings"},
      {{{"driver", "second-launch"}, {"args", {"quorrin"}}},
       "missing field `cwd`"},
      {{{"driver", "chooser"}}, "missing field `answer`"},
      {{{"driver", "chooser"}, {"answer", {1}}},
       "invalid type for `answer`: expected null or a list of strings"},
      {{{"driver", "eval"}, {"label", label_}, {"script", "1"}}, "GTK only"},
      {{{"driver", "screenshot"}, {"label", label_}, {"path", "/tmp/x.png"}},
       "GTK only"},
  };
  for (const auto &c : cases) {
    auto reply = client_->wait_reply(client_->send(c.request));
    EXPECT_EQ(reply["err"], c.err) << c.request;
  }
  // A list of paths and a null answer are both valid chooser answers.
  EXPECT_TRUE(client_->verb("chooser", {{"answer", {"/tmp/a", "/tmp/b"}}})
                  .contains("ok"));
  EXPECT_TRUE(client_->verb("chooser", {{"answer", nullptr}}).contains("ok"));
}

TEST_F(PlatformVerbs, QuitEndsTheProcess) {
  // Sent without waiting for a reply, since quitting ends the process and its socket.
  client_->send({{"driver", "tray-item"}, {"item", "quit"}});
  const int status = process_.wait_exit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The window's state was saved at the exit under the stable key.
  const Json saved =
      Json::parse(read_file(process_.home() / ".config" / "io.quorrin.desktop" /
                            ".window-state.json"));
  EXPECT_EQ(saved["main"]["width"], 1088);
  EXPECT_EQ(saved["main"]["visible"], true);
}

} // namespace
