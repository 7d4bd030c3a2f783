// Runs of scheduled tasks: the command that starts one, the executor that
// does the co-worker turn on the task's behalf and delivers its answer, and
// the two writes that close a run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ombrel/db.hpp"
#include "ombrel/scheduled_task_records.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace shell {
class App;
}

namespace ombrel {

inline constexpr std::string_view kRunUpdateEvent =
    "scheduled_tasks_run_update";
inline constexpr std::string_view kStatusUpdateEvent =
    "scheduled_tasks_status_update";
inline constexpr std::string_view kSendResultQuery = "sendScheduledTaskResult";
// The answer of a run when the model API settings are missing.
inline constexpr std::string_view kRunApiConfigMissingReply =
    "API config missing. Please configure your API key in Settings.";
inline constexpr std::string_view kNoRowsText =
    "no rows returned by a query that expected to return at least one row";

// Command: inserts a run row, marks the task running, emits the "started"
// update, starts the executor on a thread of its own and answers
// {"run": ..., "success": true} at once.
util::Result<util::Json>
scheduled_tasks_run_manually(shell::App &app, const std::string &taskId,
                             std::shared_ptr<DbPool> state);

// The executor: one co-worker session and model turn for the task.
void scheduled_task_run(shell::App &app, std::shared_ptr<DbPool> pool,
                        const ScheduledTask &task, const std::string &run_id,
                        const std::string &task_id);

// Closes a run row: "failed" with an error text, else "completed".
util::Result<ScheduledTaskRun>
db_finish_task_run(DbPool &pool, const std::string &run_id,
                   const std::optional<std::string> &session_id,
                   const std::optional<std::string> &error);

// Writes the task's state after a run: next due time, outcome, error count;
// a successful run of an "at" task also switches the task off.
util::Result<ScheduledTask>
db_update_task_after_run(DbPool &pool, const std::string &task_id, bool success,
                         const std::optional<std::string> &error,
                         int64_t duration_ms);

} // namespace ombrel
