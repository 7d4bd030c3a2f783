// The due-task announcer: which tasks it announces, and its loop.
#include <gtest/gtest.h>

#include <mutex>

#include "ombrel/db.hpp"
#include "ombrel/scheduled_task_records.hpp"
#include "ombrel/scheduled_tasks.hpp"
#include "support/test_app.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace {

using util::Json;

constexpr int64_t kNow = 1893488400000;

// Fixture: opens a fresh database from the test app's paths and captures each log line through a
// test sink, with a mutex so lines written while the announcer loop runs can be read safely from
// the test thread.
class AnnouncerTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto pool = ombrel::init_db(app_.paths());
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
    util::log::set_test_sink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // Clearing the sink and the test clock keeps a lambda that points at this fixture, and a fixed
  // clock, from carrying over into later tests.
  void TearDown() override {
    util::log::set_test_sink({});
    util::set_test_clock({});
  }

  // Inserts a task row directly, bypassing the commands, so states and schedules that the commands
  // would not produce can be stored; created_at is reused as updated_at and the payload is fixed.
  void add(const std::string &id, int64_t created_at, const std::string &state,
           int64_t enabled = 1,
           const std::string &schedule =
               R"({"kind":"every","everyMs":60000,"anchorMs":null})") {
    auto r = pool_->execute(
        "INSERT INTO scheduled_tasks (id, name, enabled, schedule_json, "
        "payload_json, state_json, created_at, updated_at) VALUES (?, ?, ?, ?, "
        "'{\"kind\":\"systemEvent\",\"text\":\"x\"}', ?, ?, ?)",
        {id, "Task " + id, enabled, schedule, state, created_at, created_at});
    ASSERT_TRUE(r) << r.error();
  }

  // Returns a copy taken under the lock, so callers never read the vector while the sink is
  // appending to it.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  testing_support::TempHome home_;
  testing_support::TestApp app_;
  std::shared_ptr<ombrel::DbPool> pool_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Of the eight rows only two are due: nextRunAtMs 1 is past kNow and nextRunAtMs equal to kNow
// also counts, while a set runningAtMs, enabled 0, a null nextRunAtMs, kNow + 1, an unreadable
// schedule and an unreadable state each exclude a row without failing the query.
TEST_F(AnnouncerTest, DueMeansEnabledPastItsTimeAndNotRunning) {
  const std::string at = std::to_string(kNow);
  add("late", 5, R"({"nextRunAtMs":1})");
  add("exactly-now", 3, R"({"nextRunAtMs":)" + at + "}");
  add("running", 1, R"({"nextRunAtMs":1,"runningAtMs":2})");
  add("disabled", 2, R"({"nextRunAtMs":1})", 0);
  add("never", 4, R"({"nextRunAtMs":null})");
  add("later", 6, R"({"nextRunAtMs":)" + std::to_string(kNow + 1) + "}");
  add("unreadable", 0, R"({"nextRunAtMs":1})", 1, R"({"kind":"Every"})");
  add("unreadable-state", 7, "garbage");

  auto due = ombrel::due_tasks(*pool_, kNow);
  ASSERT_TRUE(due) << due.error();
  std::vector<std::string> ids;
  for (const auto &t : *due) {
    ids.push_back(t.id);
  }
  // Here the order follows created_at: "exactly-now" (3) comes before "late" (5).
  EXPECT_EQ(ids, (std::vector<std::string>{"exactly-now", "late"}));

  // The announcer reads the time through the util clock, so it is pinned to kNow to match the
  // direct due_tasks call above.
  util::set_test_clock([] { return kNow; });
  ombrel::announce_due_tasks(app_, *pool_);
  const auto events = app_.events_named("scheduled_task_due");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload_text,
            R"({"taskId":"exactly-now","taskName":"Task exactly-now"})");
  EXPECT_EQ(events[1].payload["taskId"], "late");
  // One INFO line per announced task, in the same order as the events.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[app_lib::ombrel::scheduled_tasks][INFO] [scheduler] "
                         "Task 'Task exactly-now' is due, triggering execution",
                         "[app_lib::ombrel::scheduled_tasks][INFO] [scheduler] "
                         "Task 'Task late' is due, triggering execution"}));
}

// With the tables gone, the announcer reports the database error as a single ERROR line and emits
// no event instead of failing the caller.
TEST_F(AnnouncerTest, AFailedQueryIsLogged) {
  ASSERT_TRUE(pool_->execute("DROP TABLE scheduled_task_runs"));
  ASSERT_TRUE(pool_->execute("DROP TABLE scheduled_tasks"));
  ombrel::announce_due_tasks(app_, *pool_);
  EXPECT_TRUE(app_.events_named("scheduled_task_due").empty());
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0],
            "[app_lib::ombrel::scheduled_tasks][ERROR] [scheduler] Failed to "
            "check due tasks: error returned from database: (code: 1) no such "
            "table: scheduled_tasks");
}

// A 5 ms interval; the task's state is never changed, so it stays due and is announced again on
// each cycle until the announcer is stopped.
TEST_F(AnnouncerTest, TheLoopAnnouncesAgainEveryCycleUntilTheStateChanges) {
  add("due", 1, R"({"nextRunAtMs":1})");
  auto announcer = ombrel::start_due_task_announcer(
      app_, pool_, std::chrono::milliseconds(5));
  EXPECT_TRUE(app_.wait_for_events("scheduled_task_due", 3));
  announcer->stop();
  // The count is taken after stop, so waiting 250 ms (about fifty intervals) for one more event
  // must time out.
  const auto count = app_.events_named("scheduled_task_due").size();
  for (const auto &e : app_.events_named("scheduled_task_due")) {
    EXPECT_EQ(e.payload, Json({{"taskId", "due"}, {"taskName", "Task due"}}));
  }
  // Stopped: nothing more arrives in many intervals, and the first line was
  // the start.
  EXPECT_FALSE(app_.wait_for_events("scheduled_task_due", count + 1,
                                    std::chrono::milliseconds(250)));
  EXPECT_EQ(lines().front(), "[app_lib::ombrel::scheduled_tasks][INFO] "
                             "[scheduler] Starting background task scheduler");
}

// Uses the default interval and stops at once, so only the start line is logged and no check runs.
TEST_F(AnnouncerTest, NothingIsCheckedBeforeTheFirstInterval) {
  add("due", 1, R"({"nextRunAtMs":1})");
  auto announcer = ombrel::start_due_task_announcer(app_, pool_);
  announcer->stop();
  EXPECT_TRUE(app_.events_named("scheduled_task_due").empty());
  EXPECT_EQ(lines().size(), 1u);
}

} // namespace
