/*
 * Implements the scheduled-task commands over the scheduled_tasks table. They create, update,
 * list, get, delete, toggle, stop and resolve tasks by session key. Each command first checks the
 * shared pool, then turns rows into ScheduledTask values via task_from_row and replies with
 * {"success", "task"|"tasks"}. The next due time lives inside state_json, computed from the
 * schedule at creation and recomputed by rearm_task when an update or toggle calls for it. Update
 * and toggle read, write, optionally re-arm and re-read on one connection inside pool.transaction,
 * so the reply reflects the stored row. The channel commands always answer with empty lists.
 */
#include "ombrel/scheduled_task_commands.hpp"

#include "ombrel/cowork_messages.hpp"
#include "ombrel/scheduled_task_next_run.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace ombrel {

using util::Json;

namespace {

constexpr std::string_view kCommandTarget = "app_lib::ombrel";
constexpr std::string_view kDbTarget = "app_lib::ombrel::scheduled_tasks";

// An absent optional is written as SQL NULL instead of an empty string.
DbValue opt_value(const std::optional<std::string> &v) {
  return v ? DbValue(*v) : DbValue(nullptr);
}

Json task_reply(const ScheduledTask &task) {
  Json reply = Json::object();
  reply["success"] = true;
  reply["task"] = task_to_json(task);
  return reply;
}

Json success_only() {
  Json reply = Json::object();
  reply["success"] = true;
  return reply;
}

// Used for lookups that find nothing; these resolve successfully with success false, while
// database errors reject.
Json failure(std::string_view error) {
  Json reply = Json::object();
  reply["error"] = error;
  reply["success"] = false;
  return reply;
}

// One task from a query for at most one row.
util::Result<std::optional<ScheduledTask>>
task_of(util::Result<std::optional<Row>> row) {
  // Keeps the three outcomes apart: a database error, no row (empty optional), or a row that
  // task_from_row could not parse (an error).
  if (!row) {
    return std::move(row).take_error();
  }
  if (!*row) {
    return std::optional<ScheduledTask>();
  }
  auto task = task_from_row(**row);
  if (!task) {
    return std::move(task).take_error();
  }
  return std::optional<ScheduledTask>(std::move(*task));
}

} // namespace

// Shared by the pool and connection overloads, so a lookup inside a transaction runs the same
// query as one outside it.
constexpr const char *kGetTaskSql =
    "SELECT * FROM scheduled_tasks WHERE id = ?";

util::Result<std::optional<ScheduledTask>> db_get_task(DbPool &pool,
                                                       const std::string &id) {
  return task_of(pool.query_one(kGetTaskSql, {id}));
}

util::Result<std::optional<ScheduledTask>> db_get_task(Connection &conn,
                                                       const std::string &id) {
  return task_of(conn.query_one(kGetTaskSql, {id}));
}

namespace {

constexpr const char *kWriteStateSql =
    "UPDATE scheduled_tasks SET state_json = ?, updated_at = ? WHERE id = ?";

// Gives the task a next due time from now by its schedule, keeping the rest
// of its state.
util::Status rearm_task(Connection &conn, const ScheduledTask &task,
                        int64_t now) {
  // The copy keeps running_at_ms and every other state field; only next_run_at_ms changes, and
  // updated_at is set to now as well.
  TaskState state = task.state;
  state.next_run_at_ms = next_run_at_ms_from(task.schedule, now);
  auto text = serialize_task_state(state);
  if (!text) {
    return std::move(text).take_error();
  }
  auto written = conn.execute(kWriteStateSql, {*text, now, task.id});
  if (!written) {
    return std::move(written).take_error();
  }
  return {};
}

// The switch arms a task that is not running again when it was off (its due
// time may be long past) or has no due time (stopped, or a schedule that
// never came due).
bool switching_on_rearms(const ScheduledTask &stored, bool enabled) {
  // Traced cases: turning on a stored-off, idle task re-arms it; turning on an enabled task that
  // has a due time does not; turning off never re-arms, and neither does a running task.
  return enabled && !stored.state.running_at_ms &&
         (!stored.enabled || !stored.state.next_run_at_ms);
}

} // namespace

constexpr const char *kInsertTaskSql =
    "INSERT INTO scheduled_tasks (id, name, description, enabled, "
    "schedule_json, session_target, wake_mode, payload_json, delivery_json, "
    "agent_id, session_key, state_json, created_at, updated_at)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

util::Result<ScheduledTask> db_create_task(DbPool &pool,
                                           const CreateTaskInput &input) {
  util::log::info(kDbTarget,
                  "[db_create_task] Starting task creation with name: {}",
                  input.name);
  // The id is generated here so the inserted row can be read back by it.
  const std::string id = util::new_uuid_v4();
  const int64_t now = util::now_ms();

  util::log::info(kDbTarget, "[db_create_task] Serializing schedule...");
  auto schedule = serialize_task_schedule(input.schedule);
  if (!schedule) {
    util::log::error(kDbTarget,
                     "[db_create_task] Failed to serialize schedule: {}",
                     schedule.error());
    return std::move(schedule).take_error();
  }
  util::log::info(kDbTarget, "[db_create_task] Serializing payload...");
  auto payload = serialize_task_payload(input.payload);
  if (!payload) {
    util::log::error(kDbTarget,
                     "[db_create_task] Failed to serialize payload: {}",
                     payload.error());
    return std::move(payload).take_error();
  }
  util::log::info(kDbTarget, "[db_create_task] Serializing delivery...");
  // A missing delivery is stored as the JSON text "null"; a given one replaces it only if it
  // serializes.
  util::Result<std::string> delivery = std::string("null");
  if (input.delivery) {
    delivery = serialize_task_delivery(*input.delivery);
  }
  if (!delivery) {
    util::log::error(kDbTarget,
                     "[db_create_task] Failed to serialize delivery: {}",
                     delivery.error());
    return std::move(delivery).take_error();
  }
  util::log::info(kDbTarget, "[db_create_task] Calculating next run time...");
  TaskState initial;
  initial.next_run_at_ms = next_run_at_ms(input.schedule);
  auto state = serialize_task_state(initial);
  if (!state) {
    util::log::error(kDbTarget,
                     "[db_create_task] Failed to serialize state: {}",
                     state.error());
    return std::move(state).take_error();
  }

  util::log::info(kDbTarget,
                  "[db_create_task] Inserting into database with id: {}", id);
  // Defaults for absent input: description "", enabled 1, session_target "main", wake_mode "now",
  // and NULL for agent_id and session_key. session_key is written only here; updates never change
  // it.
  auto inserted = pool.execute(
      kInsertTaskSql,
      {id, input.name, input.description.value_or(""),
       int64_t{input.enabled.value_or(true) ? 1 : 0}, *schedule,
       input.session_target.value_or("main"), input.wake_mode.value_or("now"),
       *payload, *delivery, opt_value(input.agent_id),
       opt_value(input.session_key), *state, now, now});
  if (!inserted) {
    util::log::error(kDbTarget, "[db_create_task] Database insert failed: {}",
                     inserted.error());
    return std::move(inserted).take_error();
  }
  util::log::info(kDbTarget, "[db_create_task] Task inserted, retrieving...");
  // Reading back makes the reply carry the values as stored, including the defaults filled in
  // above.
  auto task = db_get_task(pool, id);
  if (!task) {
    return std::move(task).take_error();
  }
  if (!*task) {
    return util::err("Failed to retrieve created task");
  }
  return std::move(**task);
}

constexpr const char *kUpdateTaskSql =
    "UPDATE scheduled_tasks SET name = ?, description = ?, enabled = ?, "
    "schedule_json = ?, session_target = ?, wake_mode = ?, payload_json = ?, "
    "delivery_json = ?, agent_id = ?, updated_at = ? WHERE id = ?";

util::Result<ScheduledTask> db_update_task(DbPool &pool,
                                           const std::string &task_id,
                                           const UpdateTaskInput &input) {
  // The read, write, optional re-arm and re-read all run on the single connection that
  // pool.transaction provides.
  return pool.transaction<ScheduledTask>(
      [&](Connection &conn) -> util::Result<ScheduledTask> {
        auto stored = db_get_task(conn, task_id);
        if (!stored) {
          return std::move(stored).take_error();
        }
        if (!*stored) {
          return util::err("Task not found");
        }
        ScheduledTask task = std::move(**stored);
        const int64_t now = util::now_ms();
        // An edit that leaves a stopped task on does not arm it again; only
        // a new schedule or switching it on does.
        const bool rearm =
            (input.schedule && *input.schedule != task.schedule) ||
            (input.enabled && *input.enabled && !task.enabled &&
             !task.state.running_at_ms);

        if (input.name) {
          task.name = *input.name;
        }
        if (input.description) {
          task.description = *input.description;
        }
        if (input.enabled) {
          task.enabled = *input.enabled;
        }
        if (input.schedule) {
          task.schedule = *input.schedule;
        }
        if (input.session_target) {
          task.session_target = *input.session_target;
        }
        if (input.wake_mode) {
          task.wake_mode = *input.wake_mode;
        }
        if (input.payload) {
          task.payload = *input.payload;
        }
        if (input.delivery) {
          task.delivery = *input.delivery;
        }
        if (input.agent_id) {
          task.agent_id = *input.agent_id;
        }

        auto schedule = serialize_task_schedule(task.schedule);
        if (!schedule) {
          return std::move(schedule).take_error();
        }
        auto payload = serialize_task_payload(task.payload);
        if (!payload) {
          return std::move(payload).take_error();
        }
        // Unlike creation, delivery is always serialized from the task value, with or without new
        // input.
        auto delivery = serialize_task_delivery(task.delivery);
        if (!delivery) {
          return std::move(delivery).take_error();
        }
        // state_json and session_key are left alone here; state changes only through rearm_task
        // below.
        auto updated = conn.execute(
            kUpdateTaskSql,
            {task.name, task.description, int64_t{task.enabled ? 1 : 0},
             *schedule, task.session_target, task.wake_mode, *payload,
             *delivery, opt_value(task.agent_id), now, task_id});
        if (!updated) {
          return std::move(updated).take_error();
        }
        // Runs after the update so the due time is computed from the schedule just written.
        if (rearm) {
          if (auto armed = rearm_task(conn, task, now); !armed) {
            return std::move(armed).take_error();
          }
        }
        auto reread = db_get_task(conn, task_id);
        if (!reread) {
          return std::move(reread).take_error();
        }
        if (!*reread) {
          return util::err("Failed to retrieve updated task");
        }
        return std::move(**reread);
      });
}

util::Result<Json> scheduled_tasks_create(const CreateTaskInput &input,
                                          std::shared_ptr<DbPool> state) {
  util::log::info(kCommandTarget, "[scheduled_tasks_create] Received input: {}",
                  debug_text(input));
  if (!state) {
    return missing_db_error();
  }
  auto task = db_create_task(*state, input);
  if (!task) {
    util::log::error(kCommandTarget,
                     "[scheduled_tasks_create] Failed to create task: {}",
                     task.error());
    return std::move(task).take_error();
  }
  util::log::info(kCommandTarget,
                  "[scheduled_tasks_create] Task created successfully: {}",
                  task->id);
  return task_reply(*task);
}

util::Result<Json> scheduled_tasks_update(const std::string &taskId,
                                          const UpdateTaskInput &input,
                                          std::shared_ptr<DbPool> state) {
  if (!state) {
    return missing_db_error();
  }
  auto task = db_update_task(*state, taskId, input);
  if (!task) {
    return std::move(task).take_error();
  }
  return task_reply(*task);
}

constexpr const char *kListTasksSql =
    "SELECT * FROM scheduled_tasks ORDER BY created_at DESC";

util::Result<Json> scheduled_tasks_list(std::shared_ptr<DbPool> state) {
  util::log::info(kCommandTarget, "[scheduled_tasks_list] Listing all tasks");
  if (!state) {
    return missing_db_error();
  }
  // One row that fails to parse fails the whole listing, not just that task.
  auto fail = [](util::Error e) -> util::Result<Json> {
    util::log::error(kCommandTarget,
                     "[scheduled_tasks_list] Failed to list tasks: {}", e.text);
    return e;
  };
  // Ordered newest first by created_at.
  auto rows = state->query(kListTasksSql);
  if (!rows) {
    return fail(std::move(rows).take_error());
  }
  Json tasks = Json::array();
  for (const Row &row : *rows) {
    auto task = task_from_row(row);
    if (!task) {
      return fail(std::move(task).take_error());
    }
    tasks.push_back(task_to_json(*task));
  }
  util::log::info(kCommandTarget, "[scheduled_tasks_list] Found {} tasks",
                  tasks.size());
  Json reply = Json::object();
  reply["success"] = true;
  reply["tasks"] = std::move(tasks);
  return reply;
}

util::Result<Json> scheduled_tasks_get(const std::string &taskId,
                                       std::shared_ptr<DbPool> state) {
  if (!state) {
    return missing_db_error();
  }
  auto task = db_get_task(*state, taskId);
  if (!task) {
    return std::move(task).take_error();
  }
  if (!*task) {
    // An unknown id resolves with success false rather than rejecting.
    return failure("Task not found");
  }
  return task_reply(**task);
}

constexpr const char *kDeleteTaskSql =
    "DELETE FROM scheduled_tasks WHERE id = ?";

util::Result<Json> scheduled_tasks_delete(const std::string &taskId,
                                          std::shared_ptr<DbPool> state) {
  if (!state) {
    return missing_db_error();
  }
  // Deleting an id that matches no row still replies success.
  auto deleted = state->execute(kDeleteTaskSql, {taskId});
  if (!deleted) {
    return std::move(deleted).take_error();
  }
  return success_only();
}

constexpr const char *kSetEnabledSql =
    "UPDATE scheduled_tasks SET enabled = ?, updated_at = ? WHERE id = ?";

util::Result<Json> scheduled_tasks_toggle(const std::string &taskId,
                                          bool enabled,
                                          std::shared_ptr<DbPool> state) {
  if (!state) {
    return missing_db_error();
  }
  auto task = state->transaction<ScheduledTask>(
      [&](Connection &conn) -> util::Result<ScheduledTask> {
        auto stored = db_get_task(conn, taskId);
        if (!stored) {
          return std::move(stored).take_error();
        }
        if (!*stored) {
          return util::err("Task not found");
        }
        const int64_t now = util::now_ms();
        auto updated = conn.execute(kSetEnabledSql,
                                    {int64_t{enabled ? 1 : 0}, now, taskId});
        if (!updated) {
          return std::move(updated).take_error();
        }
        // Decided from the stored row read before the write, so stored.enabled is the old value.
        // The re-arm also uses that row's schedule and state.
        if (switching_on_rearms(**stored, enabled)) {
          if (auto armed = rearm_task(conn, **stored, now); !armed) {
            return std::move(armed).take_error();
          }
        }
        auto reread = db_get_task(conn, taskId);
        if (!reread) {
          return std::move(reread).take_error();
        }
        if (!*reread) {
          // The row was found at the start of this transaction, so this only triggers if it
          // vanished in between.
          return util::err("Task not found");
        }
        return std::move(**reread);
      });
  if (!task) {
    return std::move(task).take_error();
  }
  return task_reply(*task);
}

util::Result<Json> scheduled_tasks_stop(const std::string &taskId,
                                        std::shared_ptr<DbPool> state) {
  if (!state) {
    return missing_db_error();
  }
  // Replaces the whole stored state with a default TaskState and leaves enabled unchanged. An
  // unknown id still replies success.
  auto text = serialize_task_state(TaskState{});
  if (!text) {
    return std::move(text).take_error();
  }
  const int64_t now = util::now_ms();
  auto updated = state->execute(kWriteStateSql, {*text, now, taskId});
  if (!updated) {
    return std::move(updated).take_error();
  }
  return success_only();
}

constexpr const char *kTaskBySessionKeySql =
    "SELECT * FROM scheduled_tasks WHERE session_key = ?";

util::Result<Json>
scheduled_tasks_resolve_session(const std::string &sessionKey,
                                std::shared_ptr<DbPool> state) {
  if (!state) {
    return missing_db_error();
  }
  auto task = task_of(state->query_one(kTaskBySessionKeySql, {sessionKey}));
  if (!task) {
    return std::move(task).take_error();
  }
  if (!*task) {
    return failure("No task found for session key");
  }
  return task_reply(**task);
}

// Ignores the pool and needs no database, so it answers even without one.
util::Result<Json> scheduled_tasks_list_channels(std::shared_ptr<DbPool>) {
  Json reply = Json::object();
  reply["channels"] = Json::array();
  reply["success"] = true;
  return reply;
}

util::Result<Json>
scheduled_tasks_list_channel_conversations(const std::string &,
                                           const std::optional<std::string> &,
                                           std::shared_ptr<DbPool>) {
  Json reply = Json::object();
  reply["conversations"] = Json::array();
  reply["success"] = true;
  return reply;
}

} // namespace ombrel
