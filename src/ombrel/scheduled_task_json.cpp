/*
 * Converts scheduled tasks, runs and task states into JSON objects for the web UI, and reads the
 * create and update command inputs back from JSON. Both readers first pass the input through
 * scan_struct, which accepts either an object or a positional array. They then hand the scanned
 * members to tf::read_fields with one entry per key, each naming its target field and the reader
 * to apply. Nested schedule, payload, delivery and state objects are written and read by the
 * records functions, so this file only assembles the outer objects.
 */
#include "ombrel/scheduled_task_json.hpp"

#include <fmt/format.h>

#include "command_args.hpp"
#include "ombrel/scheduled_task_field_reader.hpp"

namespace ombrel {

using util::Json;
namespace tf = task_fields;

namespace {

// An empty optional becomes JSON null, so each key is still written: a task without an agent id
// gets "agentId": null.
template <class T> Json opt_value(const std::optional<T> &v) {
  return v ? Json(*v) : Json(nullptr);
}

using tf::into;
using tf::into_opt;

// Renders an optional in the log style of debug_text: None, or Some(...) with strings quoted by
// debug_quoted. bool has its own branch because the last branch goes through a debug_text
// overload.
template <class T> std::string debug_opt_text(const std::optional<T> &v) {
  if (!v) {
    return "None";
  }
  if constexpr (std::is_same_v<T, std::string>) {
    return "Some(" + debug_quoted(*v) + ")";
  } else if constexpr (std::is_same_v<T, bool>) {
    return *v ? "Some(true)" : "Some(false)";
  } else {
    return "Some(" + debug_text(*v) + ")";
  }
}

// An input is an object, or an array holding every field in declared
// order; the array is read as the object with those keys.
util::Result<tf::Scanned>
scan_struct(const Json &value, std::string_view name,
            std::initializer_list<std::string_view> keys) {
  if (value.is_object()) {
    return tf::scan_value(value);
  }
  if (!value.is_array()) {
    return util::err(
        quorrin::invalid_type_text(value, fmt::format("struct {}", name)));
  }
  // The array form must match the key list exactly. With the ten keys of CreateTaskInput, an array
  // of nine items fails here as "invalid length 9, expected struct CreateTaskInput with 10
  // elements", and eleven items fail in the next check.
  if (value.size() < keys.size()) {
    return util::err(
        fmt::format("invalid length {}, expected struct {} with {} elements",
                    value.size(), name, keys.size()));
  }
  if (value.size() > keys.size()) {
    return util::err(fmt::format(
        "invalid length {}, expected fewer elements in array", value.size()));
  }
  tf::Scanned out;
  // Marked as an object so the readers treat the positional form like an object input, with the
  // i-th item bound to the i-th key.
  out.is_object = true;
  std::size_t i = 0;
  for (std::string_view key : keys) {
    out.members.push_back(tf::Member{std::string(key), value[i++], {}, {}});
  }
  return out;
}

} // namespace

Json task_state_to_json(const TaskState &state) {
  return Json(task_state_object(state));
}

Json task_to_json(const ScheduledTask &task) {
  // The nested objects come from the OrderedJson writers and are wrapped as Json here. The state
  // goes through task_state_to_json, so both paths give the same object.
  Json o = Json::object();
  o["agentId"] = opt_value(task.agent_id);
  o["createdAt"] = task.created_at;
  o["delivery"] = Json(task_delivery_object(task.delivery));
  o["description"] = task.description;
  o["enabled"] = task.enabled;
  o["id"] = task.id;
  o["name"] = task.name;
  o["payload"] = Json(task_payload_object(task.payload));
  o["schedule"] = Json(task_schedule_object(task.schedule));
  o["sessionKey"] = opt_value(task.session_key);
  o["sessionTarget"] = task.session_target;
  o["state"] = task_state_to_json(task.state);
  o["updatedAt"] = task.updated_at;
  o["wakeMode"] = task.wake_mode;
  return o;
}

Json task_run_to_json(const ScheduledTaskRun &run) {
  Json o = Json::object();
  o["durationMs"] = opt_value(run.duration_ms);
  o["error"] = opt_value(run.error);
  o["finishedAt"] = opt_value(run.finished_at);
  o["id"] = run.id;
  o["sessionId"] = opt_value(run.session_id);
  o["sessionKey"] = opt_value(run.session_key);
  o["startedAt"] = run.started_at;
  o["status"] = run.status;
  o["taskId"] = run.task_id;
  o["taskName"] = run.task_name;
  return o;
}

util::Result<CreateTaskInput> CreateTaskInput::from_json(const Json &value) {
  auto scanned = scan_struct(value, "CreateTaskInput",
                             {"name", "description", "enabled", "schedule",
                              "sessionTarget", "wakeMode", "payload",
                              "delivery", "agentId", "sessionKey"});
  if (!scanned) {
    return std::move(scanned).take_error();
  }
  // name, schedule and payload are collected into optionals first because CreateTaskInput holds
  // them as plain values, which are only filled once every field has been read.
  std::optional<std::string> name;
  std::optional<TaskSchedule> schedule;
  std::optional<TaskPayload> payload;
  CreateTaskInput in;
  auto st = tf::read_fields(
      *scanned,
      {{"name", into(name, &tf::read_text), true},
       {"description", into_opt(in.description, &tf::read_text)},
       {"enabled", into_opt(in.enabled, &tf::read_bool)},
       {"schedule", into(schedule, &task_schedule_from_json), true},
       {"sessionTarget", into_opt(in.session_target, &tf::read_text)},
       {"wakeMode", into_opt(in.wake_mode, &tf::read_text)},
       {"payload", into(payload, &task_payload_from_json), true},
       {"delivery", into_opt(in.delivery, &task_delivery_from_json)},
       {"agentId", into_opt(in.agent_id, &tf::read_text)},
       {"sessionKey", into_opt(in.session_key, &tf::read_text)}},
      false);
  if (!st) {
    return std::move(st).take_error();
  }
  // These dereferences rely on the three entries marked true above: reaching this point means
  // read_fields returned no error with each of them filled.
  in.name = std::move(*name);
  in.schedule = std::move(*schedule);
  in.payload = std::move(*payload);
  return in;
}

util::Result<UpdateTaskInput> UpdateTaskInput::from_json(const Json &value) {
  // Unlike the create input there is no sessionKey here, so an array form must hold exactly nine
  // items. No entry is marked true, since every field of UpdateTaskInput is optional.
  auto scanned = scan_struct(value, "UpdateTaskInput",
                             {"name", "description", "enabled", "schedule",
                              "sessionTarget", "wakeMode", "payload",
                              "delivery", "agentId"});
  if (!scanned) {
    return std::move(scanned).take_error();
  }
  UpdateTaskInput in;
  auto st = tf::read_fields(
      *scanned,
      {{"name", into_opt(in.name, &tf::read_text)},
       {"description", into_opt(in.description, &tf::read_text)},
       {"enabled", into_opt(in.enabled, &tf::read_bool)},
       {"schedule", into_opt(in.schedule, &task_schedule_from_json)},
       {"sessionTarget", into_opt(in.session_target, &tf::read_text)},
       {"wakeMode", into_opt(in.wake_mode, &tf::read_text)},
       {"payload", into_opt(in.payload, &task_payload_from_json)},
       {"delivery", into_opt(in.delivery, &task_delivery_from_json)},
       {"agentId", into_opt(in.agent_id, &tf::read_text)}},
      false);
  if (!st) {
    return std::move(st).take_error();
  }
  return in;
}

// Required fields are printed directly: the name quoted, and the schedule and payload through
// their own debug_text overloads. The optional fields print as None or Some(...).
std::string debug_text(const CreateTaskInput &in) {
  return fmt::format(
      "CreateTaskInput {{ name: {}, description: {}, enabled: {}, schedule: "
      "{}, session_target: {}, wake_mode: {}, payload: {}, delivery: {}, "
      "agent_id: {}, session_key: {} }}",
      debug_quoted(in.name), debug_opt_text(in.description),
      debug_opt_text(in.enabled), debug_text(in.schedule),
      debug_opt_text(in.session_target), debug_opt_text(in.wake_mode),
      debug_text(in.payload), debug_opt_text(in.delivery),
      debug_opt_text(in.agent_id), debug_opt_text(in.session_key));
}

} // namespace ombrel
