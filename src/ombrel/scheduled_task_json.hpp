// Scheduled tasks as the web UI sees them: the JSON of tasks, runs and task
// states, and the two command inputs with which the UI writes a task.
#pragma once

#include <optional>
#include <string>

#include "ombrel/scheduled_task_records.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace ombrel {

// The fourteen keys of a task; every object, nested ones included, with its
// keys in sorted order and absent values as null.
util::Json task_to_json(const ScheduledTask &task);
// The ten keys of a run.
util::Json task_run_to_json(const ScheduledTaskRun &run);
// The seven keys of a task state; times stay milliseconds.
util::Json task_state_to_json(const TaskState &state);

// The argument `input` of `scheduled_tasks_create`.
struct CreateTaskInput {
  std::string name;
  std::optional<std::string> description;
  std::optional<bool> enabled;
  TaskSchedule schedule;
  std::optional<std::string> session_target;
  std::optional<std::string> wake_mode;
  TaskPayload payload;
  std::optional<TaskDelivery> delivery;
  std::optional<std::string> agent_id;
  std::optional<std::string> session_key;

  // Unknown keys are ignored and null is absent; `name`, `schedule` and
  // `payload` are required.
  static util::Result<CreateTaskInput> from_json(const util::Json &value);
};

// The argument `input` of `scheduled_tasks_update`: every key optional.
struct UpdateTaskInput {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<bool> enabled;
  std::optional<TaskSchedule> schedule;
  std::optional<std::string> session_target;
  std::optional<std::string> wake_mode;
  std::optional<TaskPayload> payload;
  std::optional<TaskDelivery> delivery;
  std::optional<std::string> agent_id;

  static util::Result<UpdateTaskInput> from_json(const util::Json &value);
};

// The log rendering: `CreateTaskInput { name: "Ping", description: None, ...
// }`.
std::string debug_text(const CreateTaskInput &input);

} // namespace ombrel
