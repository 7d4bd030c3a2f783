/*
 * Tests the application context: strict semantic-version parsing and how a version is written
 * back, the values of the generated context (configuration, package info, icon, access lists,
 * embedded assets), building that context on a separate joined thread with a large stack, and the
 * portable plugin commands for events and process exit. The plugin-command tests use RecordingApp,
 * a shell that has no display, runs every task inline and records each event delivery. The run
 * helper wraps a command and its JSON arguments in an Invoke, passes it to
 * run_portable_plugin_command and returns what the Answer responder captured.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <thread>

#include "app_identity.hpp"
#include "context/asset_bundle.hpp"
#include "context/context.hpp"
#include "context/plugin_commands.hpp"

namespace {

// Each case is parsed. Rejected cases check only ok(). Accepted cases check every component and
// also that to_string gives back the input byte for byte, so pre-release and build text are
// written exactly as they were given.
TEST(SemVer, StrictParsingAndWrittenForm) {
  struct Case {
    const char *text;
    bool ok;
    std::uint64_t major, minor, patch;
    const char *pre;
    const char *build;
  };
  // The table pins the edge rules. 18446744073709551615 is the largest uint64_t and parses, while
  // one more overflows and fails. A leading zero fails in a core number and in a numeric
  // pre-release identifier (01), but is kept in build metadata (05). A pre-release identifier may
  // begin with hyphens. An empty identifier, a second '+', a 'v' prefix and spaces at either end
  // all fail.
  const Case cases[] = {
      {"2.10.3", true, 2, 10, 3, "", ""},
      {"0.0.0", true, 0, 0, 0, "", ""},
      {"1.0.0-alpha.1+build.05", true, 1, 0, 0, "alpha.1", "build.05"},
      {"1.2.3----RC-SNAPSHOT.12.9.1--.12+788", true, 1, 2, 3,
       "---RC-SNAPSHOT.12.9.1--.12", "788"},
      {"1.2.3+sha.0abc", true, 1, 2, 3, "", "sha.0abc"},
      {"18446744073709551615.0.0", true, 18446744073709551615ull, 0, 0, "", ""},
      {"18446744073709551616.0.0", false, 0, 0, 0, "", ""},
      {"01.2.3", false, 0, 0, 0, "", ""},
      {"1.2", false, 0, 0, 0, "", ""},
      {"1.2.3.4", false, 0, 0, 0, "", ""},
      {"1..3", false, 0, 0, 0, "", ""},
      {"1.2.3-", false, 0, 0, 0, "", ""},
      {"1.2.3+", false, 0, 0, 0, "", ""},
      {"1.2.3-01", false, 0, 0, 0, "", ""},
      {"1.2.3-a..b", false, 0, 0, 0, "", ""},
      {"1.2.3-a$", false, 0, 0, 0, "", ""},
      {"1.2.3+a+b", false, 0, 0, 0, "", ""},
      {"v1.2.3", false, 0, 0, 0, "", ""},
      {" 1.2.3", false, 0, 0, 0, "", ""},
      {"1.2.3 ", false, 0, 0, 0, "", ""},
      {"+1.2.3", false, 0, 0, 0, "", ""},
      {"", false, 0, 0, 0, "", ""},
  };
  for (const Case &c : cases) {
    auto v = context::SemVer::parse(c.text);
    // ASSERT rather than EXPECT because the dereferences of v below are only valid when parsing
    // succeeded.
    ASSERT_EQ(v.ok(), c.ok) << c.text;
    if (!c.ok) {
      continue;
    }
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
    EXPECT_EQ(v->to_string(), c.text);
  }
}

// Builds the context over a one-file asset bundle and checks the values compiled into it. The
// bundle stays in scope while ctx is read.
TEST(GeneratedContext, CarriesTheApplicationsValues) {
  auto bundle = context::build_asset_bundle({{"/index.html", "<p>x</p>"}});
  ASSERT_TRUE(bundle.ok());
  const context::Context ctx = context::build_generated_context(bundle->view());

  EXPECT_EQ(ctx.config.product_name, "Quorrin");
  EXPECT_EQ(ctx.config.identifier, kAppIdentifier);
  EXPECT_EQ(ctx.config.identifier, "io.quorrin.desktop");
  EXPECT_EQ(ctx.config.frontend_dist, "../dist");
  EXPECT_EQ(ctx.config.icons.size(), 5u);
  EXPECT_TRUE(ctx.config.windows.empty());
  EXPECT_EQ(ctx.config.bundle.macos_minimum_system_version, "10.13");

  // Only one plugin has configuration. get returns the parsed JSON for a configured name and
  // nullopt for a name without an entry.
  EXPECT_EQ(ctx.config.plugins.entries.size(), 1u);
  EXPECT_EQ(ctx.config.plugins.get("deep-link"),
            util::Json::parse(R"({"desktop":{"schemes":["msvo"]}})"));
  EXPECT_EQ(ctx.config.plugins.get("updater"), std::nullopt);

  EXPECT_EQ(ctx.package_info.name, "Quorrin");
  EXPECT_EQ(ctx.package_info.description, "Quorrin");
  EXPECT_EQ(ctx.package_info.build_package_name, "Quorrin");
  EXPECT_FALSE(ctx.package_info.authors.empty());
  EXPECT_EQ(ctx.package_info.version.to_string(), "2.10.3");
  EXPECT_EQ(ctx.package_info.version, (context::SemVer{2, 10, 3, "", ""}));

  EXPECT_EQ(ctx.default_window_icon.width, 32u);
  EXPECT_EQ(ctx.default_window_icon.height, 32u);
  // 4096 bytes is 32 × 32 pixels × 4 RGBA bytes.
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
  // Comparing data() pointers rather than contents checks that the context points at the same
  // pixel buffer that default_window_icon() returns.
  EXPECT_EQ(ctx.default_window_icon.rgba.data(),
            context::default_window_icon().rgba.data()); // borrowed

  EXPECT_EQ(ctx.acl.manifests.size(), 21u);
  EXPECT_EQ(ctx.acl.allowed_commands.size(), 16u);
  ASSERT_NE(ctx.assets, nullptr);
  EXPECT_EQ(context::embedded_assets_get(*ctx.assets, "/index.html"),
            "<p>x</p>");
}

// create_context_on_thread must give the same version and assets as the direct build.
// run_joined_thread is then probed directly, reading the thread's real stack size and name from
// inside the body.
TEST(ContextThread, BuildsOnAJoinedThreadWithAnEightMebibyteStack) {
  auto bundle = context::build_asset_bundle({{"/index.html", "<p>x</p>"}});
  ASSERT_TRUE(bundle.ok());
  const context::Context ctx =
      context::create_context_on_thread(bundle->view());
  EXPECT_EQ(ctx.package_info.version.to_string(), "2.10.3");
  EXPECT_EQ(context::embedded_assets_get(*ctx.assets, "/index.html"),
            "<p>x</p>");

  std::size_t stack = 0;
  std::thread::id id;
  // Linux thread names are limited to 16 bytes including the terminator, and "context-builder" is
  // 15 characters.
  char name[16] = {};
  auto ran = context::run_joined_thread(
      "context-builder", context::kContextThreadStack, [&] {
        pthread_attr_t attr;
        // pthread_getattr_np and pthread_getname_np are glibc extensions, so this part of the test
        // depends on Linux.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        pthread_getname_np(pthread_self(), name, sizeof name);
        id = std::this_thread::get_id();
      });
  ASSERT_TRUE(ran.ok()) << ran.error();
  // GE rather than EQ, because the system may round the requested stack size up.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_STREQ(name, "context-builder");
  // A different id shows that the body ran on a new thread, not inline on the caller's thread.
  EXPECT_NE(id, std::this_thread::get_id());

  // A stack that no system can give is an error value, not a crash.
  bool body_ran = false;
  // 1 << 62 bytes is 4 EiB, far beyond any address space, so thread creation fails before the body
  // can run.
  auto failed = context::run_joined_thread("too-big", std::size_t{1} << 62,
                                           [&] { body_ran = true; });
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().empty());
  EXPECT_FALSE(body_ran);
}

// A shell without a display that records what reaches the web views.
class RecordingApp : public shell::App {
public:
  // One deliver_event call as it was received: the target label, the event name and the payload.
  struct Delivered {
    std::string label;
    std::string event;
    util::Json payload;
  };
  // Thrown by exit, so that a [[noreturn]] exit can hand control back to the test, which catches
  // it and reads the code.
  struct ExitCalled {
    int code;
  };

  RecordingApp() : shell::App(shell::PathResolver("io.quorrin.test")) {}

  // Tasks run synchronously on the calling thread, so a command's effects are visible as soon as
  // run returns.
  void run_on_main(std::function<void()> task) override { task(); }
  void spawn(std::function<void()> task) override { task(); }
  // create_window succeeds and uses the requested label as the window id. The other window
  // operations succeed without doing anything, and windows() reports none.
  util::Result<std::string>
  create_window(const shell::WindowOptions &o) override {
    return o.label;
  }
  std::vector<shell::WindowInfo> windows() const override { return {}; }
  util::Status show_window(const std::string &) override { return {}; }
  util::Status hide_window(const std::string &) override { return {}; }
  util::Status focus_window(const std::string &) override { return {}; }
  util::Status minimize_window(const std::string &) override { return {}; }
  util::Status set_maximized(const std::string &, bool) override { return {}; }
  util::Status set_fullscreen(const std::string &, bool) override { return {}; }
  util::Status set_title(const std::string &, const std::string &) override {
    return {};
  }
  util::Status navigate(const std::string &, const std::string &) override {
    return {};
  }
  util::Status close_window(const std::string &) override { return {}; }
  [[noreturn]] void exit(int code) override { throw ExitCalled{code}; }

  std::vector<Delivered> delivered;

protected:
  // Records each delivery instead of sending it to a web view. Tests read delivered in arrival
  // order.
  util::Status deliver_event(const std::string &label, const std::string &event,
                             const util::Json &payload) override {
    delivered.push_back({label, event, payload});
    return {};
  }
};

// A responder that keeps the final answer: ok is true when the command resolved, and value holds
// the result or the error message.
class Answer : public shell::Responder {
public:
  bool ok = false;
  util::Json value;

protected:
  // v is taken by non-const reference, so it is moved from instead of copied.
  void deliver(bool resolved, util::Json &v) override {
    ok = resolved;
    value = std::move(v);
  }
};

struct Outcome {
  bool handled;
  bool ok;
  util::Json value;
};

// Sends the command as if from the "main" window at the local origin. It returns whether the
// command was recognised, plus the answer. For an unhandled command the answer keeps Answer's
// defaults: ok false and a default-constructed value.
Outcome run(RecordingApp &app, const std::string &command, util::Json args) {
  auto answer = std::make_shared<Answer>();
  shell::Invoke invoke{command, util::OwnedJson(std::move(args)),
                       "main",  "quorrin://localhost/",
                       answer,  {},
                       {}};
  const bool handled = context::run_portable_plugin_command(app, invoke);
  return {handled, answer->ok, answer->value};
}

TEST(PortablePluginCommands, EventFacilityAndProcessExit) {
  RecordingApp app;
  using util::Json;

  // emit with no target is delivered with an empty label, while emit_to uses target as the label.
  auto r = run(app, "plugin:event|emit",
               {{"event", "cowork:ping"}, {"payload", {{"n", 1}}}});
  EXPECT_TRUE(r.handled && r.ok);
  EXPECT_EQ(r.value, Json());
  r = run(app, "plugin:event|emit_to",
          {{"target", "other"}, {"event", "x"}, {"payload", 5}});
  EXPECT_TRUE(r.ok);
  ASSERT_EQ(app.delivered.size(), 2u);
  EXPECT_EQ(app.delivered[0].label, "");
  EXPECT_EQ(app.delivered[0].event, "cowork:ping");
  EXPECT_EQ(app.delivered[0].payload, Json({{"n", 1}}));
  EXPECT_EQ(app.delivered[1].label, "other");
  EXPECT_EQ(app.delivered[1].payload, Json(5));

  // A bad event name or a missing event key answers with an error string and delivers nothing: the
  // count is still 2 afterwards.
  r = run(app, "plugin:event|emit", {{"event", "bad name!"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Event name must include only alphanumeric characters, "
                     "`-`, `/`, `:` and `_`.");
  r = run(app, "plugin:event|emit", Json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "invalid args `event` for command `emit`: command emit "
                     "missing required key event");
  EXPECT_EQ(app.delivered.size(), 2u);

  // Each listen returns a new, increasing id. Two listeners on the same window and event are kept
  // separately, so unlistening one leaves the window still listening until the second is removed.
  const auto first = run(app, "plugin:event|listen", {{"event", "deep"}});
  const auto second = run(app, "plugin:event|listen", {{"event", "deep"}});
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_LT(first.value.get<std::uint64_t>(),
            second.value.get<std::uint64_t>());
  // The listener registry is found in the app's state after the listen calls.
  auto listeners = app.try_state<context::EventListeners>();
  ASSERT_NE(listeners, nullptr);
  EXPECT_TRUE(listeners->listening("main", "deep"));
  EXPECT_TRUE(run(app, "plugin:event|unlisten",
                  {{"event", "deep"}, {"eventId", first.value}})
                  .ok);
  EXPECT_TRUE(listeners->listening("main", "deep"));
  EXPECT_TRUE(run(app, "plugin:event|unlisten",
                  {{"event", "deep"}, {"eventId", second.value}})
                  .ok);
  EXPECT_FALSE(listeners->listening("main", "deep"));
  // Once both listeners are gone, a further unlisten, here with the id given as a string, is
  // refused.
  EXPECT_FALSE(
      run(app, "plugin:event|unlisten", {{"event", "deep"}, {"eventId", "1"}})
          .ok);

  // Commands outside the portable set report handled = false and leave the answer untouched.
  EXPECT_FALSE(run(app, "plugin:process|restart", Json::object()).handled);
  EXPECT_FALSE(run(app, "store_get", Json::object()).handled);

  struct ExitCase {
    Json args;
    int code;
  };
  // A missing code exits with 0, and negative codes pass through unchanged.
  const ExitCase exits[] = {
      {Json::object(), 0}, {{{"code", 3}}, 3}, {{{"code", -1}}, -1}};
  for (const ExitCase &c : exits) {
    try {
      run(app, "plugin:process|exit", c.args);
      ADD_FAILURE() << "exit returned";
    } catch (const RecordingApp::ExitCalled &e) {
      EXPECT_EQ(e.code, c.code);
    }
  }
  // 4294967296 is 2^32, outside the range of int. The command is recognised but refused, so exit
  // is never reached.
  const auto bad_code =
      run(app, "plugin:process|exit", {{"code", 4294967296ll}});
  EXPECT_TRUE(bad_code.handled);
  EXPECT_FALSE(bad_code.ok);
}

} // namespace
