// The due-task announcer: a background loop that tells the web UI, every
// 30 seconds, which enabled tasks are due and not running. It only
// announces; the UI starts a run with `scheduled_tasks_run_manually`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "ombrel/db.hpp"
#include "ombrel/scheduled_task_records.hpp"
#include "shell/shell.hpp"

namespace ombrel {

inline constexpr std::chrono::seconds kAnnouncerInterval{30};
inline constexpr std::string_view kTaskDueEvent = "scheduled_task_due";

// The enabled tasks whose nextRunAtMs is at or before now and that are not
// marked running, oldest first. Rows that do not read are left out.
util::Result<std::vector<ScheduledTask>> due_tasks(DbPool &pool, int64_t now);

// One check: logs and emits "scheduled_task_due" {taskId, taskName} for
// each due task; a failed query is logged.
void announce_due_tasks(shell::App &app, DbPool &pool);

// The running loop. The application never stops it; tests do.
class DueTaskAnnouncer {
public:
  virtual ~DueTaskAnnouncer() = default;
  // Ends the loop and waits until its current check is over; the loop
  // touches neither the application nor the pool afterwards.
  virtual void stop() = 0;
};

// Logs "[scheduler] Starting background task scheduler" and starts the loop
// on a thread of its own, holding its own reference to the pool; returns at
// once. Each cycle first sleeps one interval, then checks.
std::shared_ptr<DueTaskAnnouncer> start_due_task_announcer(
    shell::App &app, std::shared_ptr<DbPool> pool,
    std::chrono::milliseconds interval = kAnnouncerInterval);

} // namespace ombrel
