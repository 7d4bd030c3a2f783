/*
 * Answers the run-history commands. Two of them page through `scheduled_task_runs` newest first,
 * one for a single task and one across all tasks, and both hand their rows to one shared helper
 * that turns each row into a run object. A third command counts the runs of a task. Each command
 * first fails with the missing-database error when no pool is given.
 */
#include "ombrel/scheduled_task_run_listing.hpp"

#include "ombrel/cowork_messages.hpp"
#include "ombrel/scheduled_task_json.hpp"
#include "ombrel/scheduled_task_records.hpp"

namespace ombrel {

using util::Json;

namespace {

// A query error passes straight through. Otherwise every row is read as a run, and the first row
// that does not read fails the whole reply, so a reply never holds part of a page.
util::Result<Json> runs_reply(util::Result<std::vector<Row>> rows) {
  if (!rows) {
    return std::move(rows).take_error();
  }
  Json runs = Json::array();
  for (const Row &row : *rows) {
    auto run = task_run_from_row(row);
    if (!run) {
      return std::move(run).take_error();
    }
    runs.push_back(task_run_to_json(*run));
  }
  Json reply = Json::object();
  reply["runs"] = std::move(runs);
  reply["success"] = true;
  return reply;
}

} // namespace

constexpr const char *kListTaskRunsSql =
    "SELECT * FROM scheduled_task_runs WHERE task_id = ? ORDER BY started_at "
    "DESC LIMIT ? OFFSET ?";

util::Result<Json> scheduled_tasks_list_runs(
    const std::string &taskId, const std::optional<int64_t> &limit,
    const std::optional<int64_t> &offset, std::shared_ptr<DbPool> state) {
  if (!state) {
    return missing_db_error();
  }
  // With no limit and no offset this asks for the newest 20 runs of the task, starting at 0. With
  // limit 5 and offset 10 it gives the 11th to 15th runs by start time, newest first.
  return runs_reply(
      state->query(kListTaskRunsSql, {taskId, limit.value_or(kTaskRunsPageSize),
                                      offset.value_or(0)}));
}

constexpr const char *kCountTaskRunsSql =
    "SELECT COUNT(*) as count FROM scheduled_task_runs WHERE task_id = ?";

util::Result<Json> scheduled_tasks_count_runs(const std::string &taskId,
                                              std::shared_ptr<DbPool> state) {
  if (!state) {
    return missing_db_error();
  }
  auto row = state->query_one(kCountTaskRunsSql, {taskId});
  if (!row) {
    return std::move(row).take_error();
  }
  // COUNT(*) yields a row even for a task without runs, so an absent row is reported as an error
  // rather than as a total of zero.
  if (!*row) {
    return util::err(
        "no rows returned by a query that expected to return at least one row");
  }
  auto count = (*row)->i64("count");
  if (!count) {
    return std::move(count).take_error();
  }
  Json reply = Json::object();
  reply["success"] = true;
  reply["total"] = *count;
  return reply;
}

constexpr const char *kListAllRunsSql =
    "SELECT * FROM scheduled_task_runs ORDER BY started_at DESC LIMIT ? "
    "OFFSET ?";

util::Result<Json>
scheduled_tasks_list_all_runs(const std::optional<int64_t> &limit,
                              const std::optional<int64_t> &offset,
                              std::shared_ptr<DbPool> state) {
  if (!state) {
    return missing_db_error();
  }
  // The same paging over every task's runs, defaulting to the newest 50 from offset 0.
  return runs_reply(state->query(
      kListAllRunsSql, {limit.value_or(kAllRunsPageSize), offset.value_or(0)}));
}

} // namespace ombrel
