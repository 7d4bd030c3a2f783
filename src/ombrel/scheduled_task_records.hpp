// Scheduled tasks and their runs: the records read from the rows of
// `scheduled_tasks` and `scheduled_task_runs`, the JSON text kept in the
// four JSON columns of a task, and the rules by which those texts are read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ombrel/db.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace ombrel {

// --- schedule ----------------------------------------------------------

struct ScheduleAt {
  std::string at;
  bool operator==(const ScheduleAt &) const = default;
};
struct ScheduleEvery {
  uint64_t every_ms = 0;
  std::optional<uint64_t> anchor_ms;
  bool operator==(const ScheduleEvery &) const = default;
};
struct ScheduleCron {
  std::string expr;
  std::optional<std::string> tz;
  std::optional<uint64_t> stagger_ms;
  bool operator==(const ScheduleCron &) const = default;
};
// Tag key "kind": "at", "every", "cron".
using TaskSchedule = std::variant<ScheduleAt, ScheduleEvery, ScheduleCron>;

// --- payload -----------------------------------------------------------

struct PayloadAgentTurn {
  std::string message;
  std::optional<uint32_t> timeout_seconds;
  std::optional<std::string> model;
  bool operator==(const PayloadAgentTurn &) const = default;
};
struct PayloadSystemEvent {
  std::string text;
  bool operator==(const PayloadSystemEvent &) const = default;
};
// Tag key "kind": "agentTurn", "systemEvent".
using TaskPayload = std::variant<PayloadAgentTurn, PayloadSystemEvent>;

// The prompt of a run: `message` of an agent turn, `text` of a system event.
const std::string &payload_prompt(const TaskPayload &payload);

// --- delivery ----------------------------------------------------------

struct DeliveryNone {
  bool operator==(const DeliveryNone &) const = default;
};
struct DeliveryAnnounce {
  std::optional<std::string> channel;
  std::optional<std::string> to;
  std::optional<std::string> account_id;
  std::optional<bool> best_effort;
  bool operator==(const DeliveryAnnounce &) const = default;
};
struct DeliveryWebhook {
  std::optional<std::string> to;
  bool operator==(const DeliveryWebhook &) const = default;
};
// Tag key "mode": "none", "announce", "webhook".
using TaskDelivery =
    std::variant<DeliveryNone, DeliveryAnnounce, DeliveryWebhook>;

// --- run state ---------------------------------------------------------

struct TaskState {
  std::optional<int64_t> next_run_at_ms;
  std::optional<int64_t> last_run_at_ms;
  std::optional<std::string> last_status;
  std::optional<std::string> last_error;
  std::optional<int64_t> last_duration_ms;
  std::optional<int64_t> running_at_ms;
  uint32_t consecutive_errors = 0;
  bool operator==(const TaskState &) const = default;
};

// --- rows --------------------------------------------------------------

struct ScheduledTask {
  std::string id;
  std::string name;
  std::string description;
  bool enabled = true;
  TaskSchedule schedule;
  std::string session_target;
  std::string wake_mode;
  TaskPayload payload;
  TaskDelivery delivery;
  std::optional<std::string> agent_id;
  std::optional<std::string> session_key;
  TaskState state;
  std::string created_at; // RFC 3339
  std::string updated_at; // RFC 3339
};

struct ScheduledTaskRun {
  std::string id;
  std::string task_id;
  std::string task_name;
  std::optional<std::string> session_id;
  std::optional<std::string> session_key;
  std::string status; // "running", "completed", "failed"
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<int64_t> duration_ms;
  std::optional<std::string> error;
};

// A task from one "SELECT *" row of `scheduled_tasks`. A delivery or state
// text that does not read gives the delivery of mode "none" or the empty
// state; a schedule or payload that does not read fails the row.
util::Result<ScheduledTask> task_from_row(const Row &row);

// A run from one "SELECT *" row of `scheduled_task_runs`.
util::Result<ScheduledTaskRun> task_run_from_row(const Row &row);

// --- column texts ------------------------------------------------------

// Compact JSON with the tag key first and every field of the variant, an
// absent optional field written as null.
util::Result<std::string> serialize_task_schedule(const TaskSchedule &value);
util::Result<std::string> serialize_task_payload(const TaskPayload &value);
util::Result<std::string> serialize_task_delivery(const TaskDelivery &value);
util::Result<std::string> serialize_task_state(const TaskState &value);

// The same records as ordered objects (the column form).
util::OrderedJson task_schedule_object(const TaskSchedule &value);
util::OrderedJson task_payload_object(const TaskPayload &value);
util::OrderedJson task_delivery_object(const TaskDelivery &value);
util::OrderedJson task_state_object(const TaskState &value);

// Reads a column text; failures found while the text is read carry
// " at line L column C".
util::Result<TaskSchedule> parse_task_schedule(std::string_view text);
util::Result<TaskPayload> parse_task_payload(std::string_view text);
util::Result<TaskDelivery> parse_task_delivery(std::string_view text);
util::Result<TaskState> parse_task_state(std::string_view text);

// The same records from JSON values that arrive inside command arguments
// (messages without a position).
util::Result<TaskSchedule> task_schedule_from_json(const util::Json &value);
util::Result<TaskPayload> task_payload_from_json(const util::Json &value);
util::Result<TaskDelivery> task_delivery_from_json(const util::Json &value);

// --- time text and diagnostics -----------------------------------------

// "2023-11-14T22:13:20.123+00:00": UTC, the milliseconds only when not 0.
// A count outside the calendar's years -262143 to 262142 gives the current
// time instead.
std::string epoch_ms_to_rfc3339(int64_t ms);

// The log rendering: `Every { every_ms: 60000, anchor_ms: None }`.
std::string debug_text(const TaskSchedule &value);
std::string debug_text(const TaskPayload &value);
std::string debug_text(const TaskDelivery &value);
// A text in double quotes with backslash escapes.
std::string debug_quoted(std::string_view text);

} // namespace ombrel
