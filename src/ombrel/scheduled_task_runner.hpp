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

// The error of a run that a later start found still "running": the process
// ended during it.
inline constexpr std::string_view kInterruptedRunError = "Interrupted";

// Command: inserts a run row, marks the task running, emits the "started"
// update, starts the executor on a thread of its own and answers
// {"run": ..., "success": true} at once.
util::Result<util::Json>
scheduled_tasks_run_manually(shell::App &app, const std::string &taskId,
                             std::shared_ptr<DbPool> state);

// The executor: one co-worker session and model turn for the task. `mark`
// is the runningAtMs that the command set for this run (its start time). A run
// whose model turn gave no answer (no settings, a request that could not be
// sent, an API error or a reply without content) fails and delivers nothing;
// its error says why in words (an API error by its type and message) while
// its session keeps the reply as it came. A run whose task was stopped
// meanwhile delivers nothing and leaves the state as Stop left it. Every end
// emits the run and status updates.
void scheduled_task_run(shell::App &app, std::shared_ptr<DbPool> pool,
                        const ScheduledTask &task, const std::string &run_id,
                        const std::string &task_id, int64_t mark);

// Closes a run row: "failed" with an error text, else "completed".
util::Result<ScheduledTaskRun>
db_finish_task_run(DbPool &pool, const std::string &run_id,
                   const std::optional<std::string> &session_id,
                   const std::optional<std::string> &error);

// How a run ended, for the task's state.
struct RunEnd {
  bool success = true;
  std::optional<std::string> error;
  int64_t duration_ms = 0;
  // The runningAtMs that the run's start set (the start time of its row).
  // When given, a task whose mark was cleared meanwhile (Stop) is left as it
  // is, and a mark set by another run of the task stays.
  std::optional<int64_t> mark;
  // The run's row: the mark passes to another run of the task that is still
  // "running", so that the task stays marked until its last run ends.
  std::string run_id;
  // The schedule the run ran with (nothing: the stored one); a successful
  // run of an "at" schedule switches the task off.
  std::optional<TaskSchedule> schedule;
};

struct RunStateWrite {
  ScheduledTask task;   // as read back; as found when stopped
  bool stopped = false; // the mark was cleared: nothing was written
};

// Writes the task's state after a run, in one immediate transaction: next
// due time by the stored schedule, outcome, error count (held at its
// largest value); "Task not found" when the task is gone.
util::Result<RunStateWrite> db_update_task_after_run(DbPool &pool,
                                                     const std::string &task_id,
                                                     const RunEnd &end);

// At start-up, before any run can begin: closes every run row left
// "running" by an earlier process as "failed" with the error "Interrupted",
// and clears the running mark of every task (lastStatus "error", the error
// counted), so that the announcer takes them up again. Answers the number
// of runs closed.
util::Result<int64_t> close_interrupted_runs(DbPool &pool);

} // namespace ombrel
