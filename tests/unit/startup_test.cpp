// The setup hook: its steps in order, its two log lines, and the failures
// that stop the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

#include "app.hpp"
#include "notification_state.hpp"
#include "ombrel/mcp_bridge.hpp"
#include "support/test_app.hpp"
#include "tray/tray.hpp"
#include "util/log.hpp"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::TempHome;
using testing_support::TestApp;

// Notes what happens, in order; window builds and the tray can be made to
// fail. With `to_stderr` every note also goes to standard error (death
// tests read it).
class StepApp : public TestApp {
public:
  // Routes every log line through note, so log output and hook steps land in one ordered list.
  explicit StepApp(bool to_stderr = false) : to_stderr_(to_stderr) {
    util::log::set_test_sink(
        [this](std::string_view line) { note(std::string(line)); });
  }
  // Clears the sink so no later log line calls into a destroyed object.
  ~StepApp() override { util::log::set_test_sink({}); }

  // Writes to stderr before taking the lock. In a death test the child's vector is lost, and only
  // its stderr reaches the matcher.
  void note(std::string step) {
    if (to_stderr_) {
      std::fprintf(stderr, "step: %s\n", step.c_str());
    }
    // The log sink may fire from other threads, such as the scheduler, so appends are serialised.
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back(std::move(step));
  }
  // Returns a copy taken under the lock, safe to inspect while other threads still log.
  std::vector<std::string> steps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }

  bool fail_window = false;
  bool fail_tray = false;

  util::Result<std::string>
  create_window(const shell::WindowOptions &options) override {
    // Records which managed states already exist when a window is requested.
    note(fmt::format("window {} db={} bridge={} notifications={}", options.url,
                     try_state<ombrel::DbPool>() != nullptr,
                     try_state<ombrel::McpBridgeState>() != nullptr,
                     try_state<quorrin::NotificationState>() != nullptr));
    if (fail_window) {
      return util::err("no display");
    }
    return TestApp::create_window(options);
  }
  util::Result<std::shared_ptr<shell::Tray>>
  create_tray(shell::TrayOptions options) override {
    note("tray");
    if (fail_tray) {
      return util::err("no tray host");
    }
    return TestApp::create_tray(std::move(options));
  }

private:
  bool to_stderr_;
  std::mutex mutex_;
  std::vector<std::string> steps_;
};

// The real services, noted as they run; the bridge may be made to fail.
quorrin::StartupServices
noted_services(StepApp &app, std::optional<std::string> db_error,
               std::optional<std::string> bridge_error) {
  // Each lambda keeps its own copy of the real services, so it stays callable after this function
  // returns. The app is captured by reference and must outlive the returned services.
  auto real = quorrin::default_startup_services();
  quorrin::StartupServices services;
  services.init_db =
      [&app, real, db_error](
          shell::App &a) -> util::Result<std::shared_ptr<ombrel::DbPool>> {
    app.note("init_db");
    if (db_error) {
      return util::err(*db_error);
    }
    return real.init_db(a);
  };
  services.start_bridge =
      [&app, real, bridge_error](shell::App &a,
                                 std::string secret) -> util::Result<uint16_t> {
    // Notes only the secret's length, never its text.
    app.note(fmt::format("start_bridge secret={}", secret.size()));
    if (bridge_error) {
      return util::err(*bridge_error);
    }
    return real.start_bridge(a, std::move(secret));
  };
  return services;
}

TEST(Setup, StepsInOrderAndTheTwoLogLines) {
  TempHome home;
  StepApp app;
  auto status =
      quorrin::setup_app_with(app, noted_services(app, std::nullopt, {}));
  ASSERT_TRUE(status.ok()) << status.error();
  auto steps = app.steps();
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps[0], "init_db");
  EXPECT_EQ(steps[1], "[app_lib::ombrel::scheduled_tasks][INFO] [scheduler] "
                      "Starting background task scheduler");
  // The generated secret is 36 characters long.
  EXPECT_EQ(steps[2], "start_bridge secret=36");
  const auto bridge = app.try_state<ombrel::McpBridgeState>();
  ASSERT_TRUE(bridge);
  // The logged port must be the one stored in the managed bridge state.
  EXPECT_EQ(steps[3],
            fmt::format("[app_lib][INFO] MCP Bridge Server started on port {}",
                        bridge->port));
  // Every managed state exists before the first window, at START_URL.
  EXPECT_EQ(
      steps[4],
      "window quorrin://localhost db=true bridge=true notifications=true");
  EXPECT_EQ(steps[5], "tray");
  EXPECT_TRUE(tray::tray_slot());

  // The notification state starts at zero and unmuted, and init_db leaves its file in the app data
  // folder.
  auto notifications = app.try_state<quorrin::NotificationState>();
  EXPECT_EQ(notifications->count, 0);
  EXPECT_FALSE(notifications->muted);
  EXPECT_TRUE(std::filesystem::exists(app.paths().app_data_dir().value() /
                                      "vantorel.sqlite"));
}

// Unlike the other failures, a tray error does not abort the process. It comes back as the hook's
// error text.
TEST(Setup, ATrayThatCannotBeBuiltIsTheHooksError) {
  TempHome home;
  StepApp app;
  app.fail_tray = true;
  auto status = quorrin::setup_app_with(app, noted_services(app, {}, {}));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "no tray host");
}

class SetupDeath : public ::testing::Test {
protected:
  // The threadsafe style re-runs the test binary for the child, which avoids forking a process
  // that already has threads running.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  TempHome home_;
};

// The database failure aborts right after init_db. Its message follows the step, and no later step
// runs.
TEST_F(SetupDeath, DatabaseFailureStopsBeforeEverythingElse) {
  EXPECT_EXIT(
      {
        StepApp app(true);
        (void)quorrin::setup_app_with(
            app, noted_services(app,
                                std::string("unable to open database "
                                            "file"),
                                std::nullopt));
      },
      ::testing::KilledBySignal(SIGABRT),
      AllOf(HasSubstr("step: init_db\nFailed to initialize Ombrel DB: "
                      "unable to open database file\n"),
            Not(HasSubstr("[scheduler]")), Not(HasSubstr("start_bridge")),
            Not(HasSubstr("window")), Not(HasSubstr("tray"))));
}

// The scheduler has already started when the bridge fails. The error text is quoted in the abort
// message, and neither the window nor the tray is reached.
TEST_F(SetupDeath, BridgeFailureStopsBeforeTheWindow) {
  EXPECT_EXIT(
      {
        StepApp app(true);
        (void)quorrin::setup_app_with(
            app,
            noted_services(app, std::nullopt, std::string("Address in use")));
      },
      ::testing::KilledBySignal(SIGABRT),
      AllOf(HasSubstr("[scheduler] Starting background task scheduler"),
            HasSubstr("start_bridge secret=36\nFailed to start MCP Bridge "
                      "Server: \"Address in use\"\n"),
            Not(HasSubstr("window")), Not(HasSubstr("tray"))));
}

// A failed first window aborts the process, so the tray is never built.
TEST_F(SetupDeath, FirstWindowFailureStopsTheProcess) {
  EXPECT_EXIT(
      {
        StepApp app(true);
        app.fail_window = true;
        (void)quorrin::setup_app_with(app,
                                      noted_services(app, std::nullopt, {}));
      },
      ::testing::KilledBySignal(SIGABRT),
      AllOf(HasSubstr("Failed to open main window: no display\n"),
            Not(HasSubstr("step: tray"))));
}

} // namespace
