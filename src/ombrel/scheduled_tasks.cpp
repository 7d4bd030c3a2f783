/*
 * Polls the task table on a thread of its own and announces each enabled task that is due and not
 * already running as an event to the UI; it never starts a run itself. The loop object shares one
 * mutex and condition variable between the polling thread and the caller of stop. stop raises a
 * flag, wakes the sleeping thread, and then blocks until that thread reports that it has left the
 * loop.
 */
#include "ombrel/scheduled_tasks.hpp"

#include <condition_variable>
#include <mutex>

#include "util/clock.hpp"
#include "util/log.hpp"

namespace ombrel {

namespace {

constexpr std::string_view kLogTarget = "app_lib::ombrel::scheduled_tasks";

class AnnouncerLoop : public DueTaskAnnouncer {
public:
  // Because stop waits for ended_, once it returns no announce_due_tasks call is in progress and
  // none will begin.
  void stop() override {
    std::unique_lock<std::mutex> lock(mutex_);
    stop_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return ended_; });
  }

  // Sleeps one interval; false when the loop is to end.
  bool sleep(std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate makes a stop that arrives before or during the wait end the wait at once. A
    // spurious wake-up just keeps waiting until the interval runs out.
    cv_.wait_for(lock, interval, [this] { return stop_; });
    return !stop_;
  }

  void end() {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool ended_ = false;
};

} // namespace

constexpr const char *kEnabledTasksSql =
    "SELECT * FROM scheduled_tasks WHERE enabled = 1 ORDER BY created_at ASC";

util::Result<std::vector<ScheduledTask>> due_tasks(DbPool &pool, int64_t now) {
  auto rows = pool.query(kEnabledTasksSql);
  if (!rows) {
    return std::move(rows).take_error();
  }
  std::vector<ScheduledTask> due;
  for (const Row &row : *rows) {
    auto task = task_from_row(row);
    if (!task) {
      continue;
    }
    const TaskState &s = task->state;
    // Tasks with no next run time are skipped, as are tasks whose running mark is still set. For
    // example, with now = 1000, a nextRunAtMs of 1000 is due and a nextRunAtMs of 1001 is not.
    if (s.next_run_at_ms && *s.next_run_at_ms <= now && !s.running_at_ms) {
      due.push_back(std::move(*task));
    }
  }
  return due;
}

void announce_due_tasks(shell::App &app, DbPool &pool) {
  auto due = due_tasks(pool, util::now_ms());
  if (!due) {
    util::log::error(kLogTarget, "[scheduler] Failed to check due tasks: {}",
                     due.error());
    return;
  }
  for (const ScheduledTask &task : *due) {
    util::log::info(kLogTarget,
                    "[scheduler] Task '{}' is due, triggering execution",
                    task.name);
    shell::Json payload = shell::Json::object();
    payload["taskId"] = task.id;
    payload["taskName"] = task.name;
    (void)app.emit(kTaskDueEvent, payload);
  }
}

std::shared_ptr<DueTaskAnnouncer>
start_due_task_announcer(shell::App &app, std::shared_ptr<DbPool> pool,
                         std::chrono::milliseconds interval) {
  util::log::info(kLogTarget, "[scheduler] Starting background task scheduler");
  auto loop = std::make_shared<AnnouncerLoop>();
  // The loop sleeps, so it gets a thread of its own rather than a pool
  // worker.
  app.spawn_thread([&app, pool = std::move(pool), interval, loop] {
    while (loop->sleep(interval)) {
      announce_due_tasks(app, *pool);
    }
    // This line is reached only after sleep has seen the stop flag, so stop is released only after
    // the last check has returned.
    loop->end();
  });
  return loop;
}

} // namespace ombrel
