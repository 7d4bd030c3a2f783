// The commands that store, change, read and remove scheduled tasks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ombrel/db.hpp"
#include "ombrel/scheduled_task_json.hpp"
#include "ombrel/scheduled_task_records.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace ombrel {

// "SELECT * FROM scheduled_tasks WHERE id = ?": the task, nothing, or the
// database's or the row reader's error text.
util::Result<std::optional<ScheduledTask>> db_get_task(DbPool &pool,
                                                       const std::string &id);
// The same read on one connection (inside a transaction).
util::Result<std::optional<ScheduledTask>> db_get_task(Connection &conn,
                                                       const std::string &id);

// Stores a new task with its first due time; the task as read back.
util::Result<ScheduledTask> db_create_task(DbPool &pool,
                                           const CreateTaskInput &input);
// Lays the given fields over the stored task; the session key and creation
// time stay. A changed schedule, or switching on a task that was off and is
// not running, sets a new next due time from now; the rest of the state
// stays (an edit does not arm a stopped task again). Read and
// write are one immediate transaction, so a concurrent toggle, Stop or end
// of a run is never written over. "Task not found" when there is no such
// task.
util::Result<ScheduledTask> db_update_task(DbPool &pool,
                                           const std::string &task_id,
                                           const UpdateTaskInput &input);

// Commands; each rejects with the database's text when a statement fails.
util::Result<util::Json> scheduled_tasks_create(const CreateTaskInput &input,
                                                std::shared_ptr<DbPool> state);
util::Result<util::Json> scheduled_tasks_update(const std::string &taskId,
                                                const UpdateTaskInput &input,
                                                std::shared_ptr<DbPool> state);
util::Result<util::Json> scheduled_tasks_list(std::shared_ptr<DbPool> state);
util::Result<util::Json> scheduled_tasks_get(const std::string &taskId,
                                             std::shared_ptr<DbPool> state);
util::Result<util::Json> scheduled_tasks_delete(const std::string &taskId,
                                                std::shared_ptr<DbPool> state);
// Switching a task on that is not running sets a new next due time from now
// when it was off or had none; the rest of the state stays.
util::Result<util::Json> scheduled_tasks_toggle(const std::string &taskId,
                                                bool enabled,
                                                std::shared_ptr<DbPool> state);
util::Result<util::Json> scheduled_tasks_stop(const std::string &taskId,
                                              std::shared_ptr<DbPool> state);
util::Result<util::Json>
scheduled_tasks_resolve_session(const std::string &sessionKey,
                                std::shared_ptr<DbPool> state);
util::Result<util::Json>
scheduled_tasks_list_channels(std::shared_ptr<DbPool> state);
util::Result<util::Json> scheduled_tasks_list_channel_conversations(
    const std::string &channelId, const std::optional<std::string> &accountId,
    std::shared_ptr<DbPool> state);

} // namespace ombrel
