/*
 * Stores the schedule, payload, delivery and state of a task as JSON text and reads them back, and
 * builds ScheduledTask and ScheduledTaskRun records from database rows. Writers build an
 * OrderedJson with the tag key first and the variant's fields after, and the serialize_ functions
 * dump it to text. Readers scan text or a Json value, check the tag against its allowed names,
 * then read only that variant's fields, passing the tag key on to read_fields. Row readers combine
 * these parsers with epoch_ms_to_rfc3339 for stored millisecond times, and the debug_text
 * overloads give the log rendering.
 */
#include "ombrel/scheduled_task_records.hpp"

#include <ctime>

#include <fmt/format.h>

#include "command_args.hpp"
#include "ombrel/scheduled_task_calendar.hpp"
#include "ombrel/scheduled_task_field_reader.hpp"

namespace ombrel {

using util::Json;
using util::OrderedJson;
namespace tf = task_fields;

namespace {

// An absent optional becomes null, so each writer emits every key of its variant: an every
// schedule with no anchor carries "anchorMs": null.
template <class T> OrderedJson opt_json(const std::optional<T> &v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// Any exception thrown while dumping becomes an error result instead of leaving the serialize_
// function.
util::Result<std::string> write_text(const OrderedJson &o) {
  try {
    return util::dump_json(o);
  } catch (const std::exception &e) {
    return util::err(e.what());
  }
}

// --- readers --------------------------------------------------------------

using tf::into;
using tf::into_opt;

// The object's members must be there at all: a tagged record is an object.
util::Status expect_tagged_object(const tf::Scanned &s,
                                  std::string_view enum_name) {
  // Only an object can carry a tag. An array or scalar fails here, reported with its type and end
  // position, before any tag is read.
  if (s.is_object) {
    return {};
  }
  return util::err(tf::at_position(
      quorrin::invalid_type_text(
          s.value, fmt::format("internally tagged enum {}", enum_name)),
      s.end));
}

util::Result<TaskSchedule> schedule_from(const tf::Scanned &s) {
  if (auto ok = expect_tagged_object(s, "TaskSchedule"); !ok) {
    return std::move(ok).take_error();
  }
  // The lambda builds the message for a tag outside the three allowed names. Past this check kind
  // is one of them, so the last branch below handles cron.
  auto kind =
      tf::read_tag(s, "kind", {"at", "every", "cron"}, [](std::string_view v) {
        return fmt::format("unknown variant `{}`, expected one of `at`, "
                           "`every`, `cron`",
                           v);
      });
  if (!kind) {
    return std::move(kind).take_error();
  }
  if (*kind == "at") {
    ScheduleAt at;
    auto st = tf::read_fields(s, {{"at", into(at.at, &tf::read_text), true}},
                              false, "kind");
    if (!st) {
      return std::move(st).take_error();
    }
    return TaskSchedule(std::move(at));
  }
  if (*kind == "every") {
    ScheduleEvery every;
    auto st = tf::read_fields(
        s,
        {{"everyMs", into(every.every_ms, &tf::read_u64), true},
         {"anchorMs", into_opt(every.anchor_ms, &tf::read_u64)}},
        false, "kind");
    if (!st) {
      return std::move(st).take_error();
    }
    return TaskSchedule(every);
  }
  // Reached only for cron, since read_tag has already rejected every other name.
  ScheduleCron cron;
  auto st =
      tf::read_fields(s,
                      {{"expr", into(cron.expr, &tf::read_text), true},
                       {"tz", into_opt(cron.tz, &tf::read_text)},
                       {"staggerMs", into_opt(cron.stagger_ms, &tf::read_u64)}},
                      false, "kind");
  if (!st) {
    return std::move(st).take_error();
  }
  return TaskSchedule(std::move(cron));
}

util::Result<TaskPayload> payload_from(const tf::Scanned &s) {
  if (auto ok = expect_tagged_object(s, "TaskPayload"); !ok) {
    return std::move(ok).take_error();
  }
  auto kind = tf::read_tag(
      s, "kind", {"agentTurn", "systemEvent"}, [](std::string_view v) {
        return fmt::format("unknown variant `{}`, expected `agentTurn` "
                           "or `systemEvent`",
                           v);
      });
  if (!kind) {
    return std::move(kind).take_error();
  }
  if (*kind == "agentTurn") {
    PayloadAgentTurn turn;
    auto st = tf::read_fields(
        s,
        {{"message", into(turn.message, &tf::read_text), true},
         {"timeoutSeconds", into_opt(turn.timeout_seconds, &tf::read_u32)},
         {"model", into_opt(turn.model, &tf::read_text)}},
        false, "kind");
    if (!st) {
      return std::move(st).take_error();
    }
    return TaskPayload(std::move(turn));
  }
  // Reached only for systemEvent, the one name left after agentTurn.
  PayloadSystemEvent event;
  auto st = tf::read_fields(
      s, {{"text", into(event.text, &tf::read_text), true}}, false, "kind");
  if (!st) {
    return std::move(st).take_error();
  }
  return TaskPayload(std::move(event));
}

util::Result<TaskDelivery> delivery_from(const tf::Scanned &s) {
  if (auto ok = expect_tagged_object(s, "TaskDelivery"); !ok) {
    return std::move(ok).take_error();
  }
  auto mode = tf::read_tag(
      s, "mode", {"none", "announce", "webhook"}, [](std::string_view v) {
        return fmt::format("unknown variant `{}`, expected one of "
                           "`none`, `announce`, `webhook`",
                           v);
      });
  if (!mode) {
    return std::move(mode).take_error();
  }
  // none carries no fields, so nothing else in the object is read.
  if (*mode == "none") {
    return TaskDelivery(DeliveryNone{});
  }
  if (*mode == "announce") {
    DeliveryAnnounce a;
    // Every announce field is read with into_opt and none is marked true, so an announce object
    // holding only its mode is accepted.
    auto st = tf::read_fields(
        s,
        {{"channel", into_opt(a.channel, &tf::read_text)},
         {"to", into_opt(a.to, &tf::read_text)},
         {"accountId", into_opt(a.account_id, &tf::read_text)},
         {"bestEffort", into_opt(a.best_effort, &tf::read_bool)}},
        false, "mode");
    if (!st) {
      return std::move(st).take_error();
    }
    return TaskDelivery(std::move(a));
  }
  DeliveryWebhook w;
  auto st = tf::read_fields(s, {{"to", into_opt(w.to, &tf::read_text)}}, false,
                            "mode");
  if (!st) {
    return std::move(st).take_error();
  }
  return TaskDelivery(std::move(w));
}

util::Result<TaskState> state_from(const tf::Scanned &s) {
  // A task state is a plain struct rather than a tagged one, so only the object check applies and
  // no tag is read.
  if (!s.is_object) {
    return util::err(tf::at_position(
        quorrin::invalid_type_text(s.value, "struct TaskState"), s.end));
  }
  TaskState state;
  auto st = tf::read_fields(
      s,
      {{"nextRunAtMs", into_opt(state.next_run_at_ms, &tf::read_i64)},
       {"lastRunAtMs", into_opt(state.last_run_at_ms, &tf::read_i64)},
       {"lastStatus", into_opt(state.last_status, &tf::read_text)},
       {"lastError", into_opt(state.last_error, &tf::read_text)},
       {"lastDurationMs", into_opt(state.last_duration_ms, &tf::read_i64)},
       {"runningAtMs", into_opt(state.running_at_ms, &tf::read_i64)},
       {"consecutiveErrors", into(state.consecutive_errors, &tf::read_u32)}},
      true);
  if (!st) {
    return std::move(st).take_error();
  }
  return state;
}

// Shared by the four parse_ functions: a scanning failure, such as malformed text, is returned
// before the reader runs.
template <class T>
util::Result<T> parse_text(std::string_view text,
                           util::Result<T> (*reader)(const tf::Scanned &)) {
  auto scanned = tf::scan_text(text);
  if (!scanned) {
    return std::move(scanned).take_error();
  }
  return reader(*scanned);
}

// --- time ------------------------------------------------------------------

using calendar::floor_div;

// Years 0 to 9999 get four digits and no sign; any other year gets a sign and at least four
// digits, so -5 gives -0005 and 12345 gives +12345.
std::string year_text(int64_t year) {
  if (year >= 0 && year <= 9999) {
    return fmt::format("{:04}", year);
  }
  return year < 0 ? fmt::format("-{:04}", -year) : fmt::format("+{:04}", year);
}

std::string format_utc(int64_t seconds, std::string fraction) {
  // floor_div keeps the second of the day in 0 to 86399 even for negative input: seconds = -1
  // gives day -1 and 86399, printed as 23:59:59 of the day before the epoch.
  const int64_t days = floor_div(seconds, 86400);
  const int64_t secs = seconds - days * 86400;
  const calendar::Date date = calendar::civil_from_days(days);
  std::string out = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}",
                                year_text(date.year), date.month, date.day,
                                secs / 3600, (secs / 60) % 60, secs % 60);
  // An empty fraction leaves out the dot, and the offset is always written as +00:00.
  if (!fraction.empty()) {
    out += "." + fraction;
  }
  return out + "+00:00";
}

// --- diagnostics -------------------------------------------------------------

template <class T> std::string debug_opt(const std::optional<T> &v) {
  // Strings are quoted through debug_quoted, and other values go straight to fmt, so a bool prints
  // as true or false.
  if (!v) {
    return "None";
  }
  if constexpr (std::is_same_v<T, std::string>) {
    return "Some(" + debug_quoted(*v) + ")";
  } else {
    return fmt::format("Some({})", *v);
  }
}

} // namespace

// --- writers --------------------------------------------------------------

OrderedJson task_schedule_object(const TaskSchedule &value) {
  OrderedJson o = OrderedJson::object();
  if (const auto *at = std::get_if<ScheduleAt>(&value)) {
    o["kind"] = "at";
    o["at"] = at->at;
  } else if (const auto *every = std::get_if<ScheduleEvery>(&value)) {
    o["kind"] = "every";
    o["everyMs"] = every->every_ms;
    o["anchorMs"] = opt_json(every->anchor_ms);
  } else {
    const auto &cron = std::get<ScheduleCron>(value);
    o["kind"] = "cron";
    o["expr"] = cron.expr;
    o["tz"] = opt_json(cron.tz);
    o["staggerMs"] = opt_json(cron.stagger_ms);
  }
  return o;
}

OrderedJson task_payload_object(const TaskPayload &value) {
  OrderedJson o = OrderedJson::object();
  if (const auto *turn = std::get_if<PayloadAgentTurn>(&value)) {
    o["kind"] = "agentTurn";
    o["message"] = turn->message;
    o["timeoutSeconds"] = opt_json(turn->timeout_seconds);
    o["model"] = opt_json(turn->model);
  } else {
    o["kind"] = "systemEvent";
    o["text"] = std::get<PayloadSystemEvent>(value).text;
  }
  return o;
}

OrderedJson task_delivery_object(const TaskDelivery &value) {
  OrderedJson o = OrderedJson::object();
  if (std::holds_alternative<DeliveryNone>(value)) {
    o["mode"] = "none";
  } else if (const auto *a = std::get_if<DeliveryAnnounce>(&value)) {
    o["mode"] = "announce";
    o["channel"] = opt_json(a->channel);
    o["to"] = opt_json(a->to);
    o["accountId"] = opt_json(a->account_id);
    o["bestEffort"] = opt_json(a->best_effort);
  } else {
    o["mode"] = "webhook";
    o["to"] = opt_json(std::get<DeliveryWebhook>(value).to);
  }
  return o;
}

// This object carries no tag, and its seven keys are the ones state_from reads back.
OrderedJson task_state_object(const TaskState &s) {
  OrderedJson o = OrderedJson::object();
  o["nextRunAtMs"] = opt_json(s.next_run_at_ms);
  o["lastRunAtMs"] = opt_json(s.last_run_at_ms);
  o["lastStatus"] = opt_json(s.last_status);
  o["lastError"] = opt_json(s.last_error);
  o["lastDurationMs"] = opt_json(s.last_duration_ms);
  o["runningAtMs"] = opt_json(s.running_at_ms);
  o["consecutiveErrors"] = s.consecutive_errors;
  return o;
}

// The result refers into payload, so it is only valid while that payload lives and is unchanged.
const std::string &payload_prompt(const TaskPayload &payload) {
  if (const auto *turn = std::get_if<PayloadAgentTurn>(&payload)) {
    return turn->message;
  }
  return std::get<PayloadSystemEvent>(payload).text;
}

// Each serialize_ function builds its object with the matching writer and dumps it through
// write_text; the parse_ functions below read the same shape from text.
util::Result<std::string> serialize_task_schedule(const TaskSchedule &value) {
  return write_text(task_schedule_object(value));
}
util::Result<std::string> serialize_task_payload(const TaskPayload &value) {
  return write_text(task_payload_object(value));
}
util::Result<std::string> serialize_task_delivery(const TaskDelivery &value) {
  return write_text(task_delivery_object(value));
}
util::Result<std::string> serialize_task_state(const TaskState &value) {
  return write_text(task_state_object(value));
}

util::Result<TaskSchedule> parse_task_schedule(std::string_view text) {
  return parse_text<TaskSchedule>(text, &schedule_from);
}
util::Result<TaskPayload> parse_task_payload(std::string_view text) {
  return parse_text<TaskPayload>(text, &payload_from);
}
util::Result<TaskDelivery> parse_task_delivery(std::string_view text) {
  return parse_text<TaskDelivery>(text, &delivery_from);
}
util::Result<TaskState> parse_task_state(std::string_view text) {
  return parse_text<TaskState>(text, &state_from);
}

// These scan an already parsed Json value, as the command inputs supply, instead of text.
util::Result<TaskSchedule> task_schedule_from_json(const Json &value) {
  return schedule_from(tf::scan_value(value));
}
util::Result<TaskPayload> task_payload_from_json(const Json &value) {
  return payload_from(tf::scan_value(value));
}
util::Result<TaskDelivery> task_delivery_from_json(const Json &value) {
  return delivery_from(tf::scan_value(value));
}

// Every required column, plus the parsed schedule and payload, is read before the task is built,
// and the first failure is returned as the error.
util::Result<ScheduledTask> task_from_row(const Row &row) {
  auto schedule_json = row.text("schedule_json");
  if (!schedule_json) {
    return std::move(schedule_json).take_error();
  }
  auto payload_json = row.text("payload_json");
  if (!payload_json) {
    return std::move(payload_json).take_error();
  }
  auto delivery_json = row.text("delivery_json");
  if (!delivery_json) {
    return std::move(delivery_json).take_error();
  }
  auto state_json = row.text("state_json");
  if (!state_json) {
    return std::move(state_json).take_error();
  }
  auto created_at = row.i64("created_at");
  if (!created_at) {
    return std::move(created_at).take_error();
  }
  auto updated_at = row.i64("updated_at");
  if (!updated_at) {
    return std::move(updated_at).take_error();
  }
  auto id = row.text("id");
  if (!id) {
    return std::move(id).take_error();
  }
  auto name = row.text("name");
  if (!name) {
    return std::move(name).take_error();
  }
  auto description = row.text("description");
  if (!description) {
    return std::move(description).take_error();
  }
  auto enabled = row.i32("enabled");
  if (!enabled) {
    return std::move(enabled).take_error();
  }
  // Parsed here, between column reads, so a bad schedule is reported before the remaining columns
  // are read.
  auto schedule = parse_task_schedule(*schedule_json);
  if (!schedule) {
    return std::move(schedule).take_error();
  }
  auto session_target = row.text("session_target");
  if (!session_target) {
    return std::move(session_target).take_error();
  }
  auto wake_mode = row.text("wake_mode");
  if (!wake_mode) {
    return std::move(wake_mode).take_error();
  }
  auto payload = parse_task_payload(*payload_json);
  if (!payload) {
    return std::move(payload).take_error();
  }
  ScheduledTask task;
  task.id = std::move(*id);
  task.name = std::move(*name);
  task.description = std::move(*description);
  // Any non-zero stored integer counts as enabled.
  task.enabled = *enabled != 0;
  task.schedule = std::move(*schedule);
  task.session_target = std::move(*session_target);
  task.wake_mode = std::move(*wake_mode);
  task.payload = std::move(*payload);
  // A delivery or state that fails to parse does not fail the row. The task gets DeliveryNone or a
  // default TaskState instead, unlike the schedule and payload above, which return the error.
  auto delivery = parse_task_delivery(*delivery_json);
  task.delivery =
      delivery ? std::move(*delivery) : TaskDelivery(DeliveryNone{});
  auto agent_id = row.opt_text("agent_id");
  // A failed read of an optional column is treated like an absent value.
  task.agent_id = agent_id ? std::move(*agent_id) : std::nullopt;
  auto session_key = row.opt_text("session_key");
  task.session_key = session_key ? std::move(*session_key) : std::nullopt;
  auto state = parse_task_state(*state_json);
  task.state = state ? std::move(*state) : TaskState{};
  task.created_at = epoch_ms_to_rfc3339(*created_at);
  task.updated_at = epoch_ms_to_rfc3339(*updated_at);
  return task;
}

util::Result<ScheduledTaskRun> task_run_from_row(const Row &row) {
  auto started_at = row.i64("started_at");
  if (!started_at) {
    return std::move(started_at).take_error();
  }
  auto finished_at = row.opt_i64("finished_at");
  auto id = row.text("id");
  if (!id) {
    return std::move(id).take_error();
  }
  auto task_id = row.text("task_id");
  if (!task_id) {
    return std::move(task_id).take_error();
  }
  auto task_name = row.text("task_name");
  if (!task_name) {
    return std::move(task_name).take_error();
  }
  auto session_id = row.opt_text("session_id");
  auto session_key = row.opt_text("session_key");
  auto status = row.text("status");
  if (!status) {
    return std::move(status).take_error();
  }
  auto duration_ms = row.opt_i64("duration_ms");
  auto error = row.opt_text("error");

  ScheduledTaskRun run;
  run.id = std::move(*id);
  run.task_id = std::move(*task_id);
  run.task_name = std::move(*task_name);
  run.session_id = session_id ? std::move(*session_id) : std::nullopt;
  run.session_key = session_key ? std::move(*session_key) : std::nullopt;
  run.status = std::move(*status);
  run.started_at = epoch_ms_to_rfc3339(*started_at);
  // finished_at is set only when the column read succeeded and held a value; otherwise it stays
  // absent.
  if (finished_at && *finished_at) {
    run.finished_at = epoch_ms_to_rfc3339(**finished_at);
  }
  run.duration_ms = duration_ms ? *duration_ms : std::nullopt;
  run.error = error ? std::move(*error) : std::nullopt;
  return run;
}

std::string epoch_ms_to_rfc3339(int64_t ms) {
  // Years -262143 to 262142 of the calendar, in seconds since 1970.
  constexpr int64_t kMinSeconds = -8334601228800LL; // -262143-01-01T00:00:00
  constexpr int64_t kMaxSeconds = 8210266876799LL;  // +262142-12-31T23:59:59
  // The seconds and the adjusted remainder split negative times consistently: ms = -1 gives second
  // -1 and 999 ms, printed as 23:59:59.999+00:00 of the day before the epoch.
  const int64_t seconds = floor_div(ms, 1000);
  const int64_t millis = ms % 1000 < 0 ? ms % 1000 + 1000 : ms % 1000;
  // Outside that range the current wall clock is formatted instead. Its fraction has 3, 6 or 9
  // digits, depending on how many trailing nanosecond digits are zero, and is left out when the
  // nanoseconds are zero.
  if (seconds < kMinSeconds || seconds > kMaxSeconds) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::string fraction;
    const long ns = ts.tv_nsec;
    if (ns % 1000000 == 0) {
      fraction = ns == 0 ? "" : fmt::format("{:03}", ns / 1000000);
    } else if (ns % 1000 == 0) {
      fraction = fmt::format("{:06}", ns / 1000);
    } else {
      fraction = fmt::format("{:09}", ns);
    }
    return format_utc(ts.tv_sec, fraction);
  }
  // Whole seconds print with no fraction; otherwise exactly three digits are written, so 50 ms
  // prints as .050.
  return format_utc(seconds, millis == 0 ? "" : fmt::format("{:03}", millis));
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\0':
      out += "\\0";
      break;
    default:
      if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\u{{{:x}}}", c);
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out + "\"";
}

// Each variant prints as its name followed by its fields, with strings quoted and optionals shown
// as None or Some(...).
std::string debug_text(const TaskSchedule &value) {
  if (const auto *at = std::get_if<ScheduleAt>(&value)) {
    return "At { at: " + debug_quoted(at->at) + " }";
  }
  if (const auto *every = std::get_if<ScheduleEvery>(&value)) {
    return fmt::format("Every {{ every_ms: {}, anchor_ms: {} }}",
                       every->every_ms, debug_opt(every->anchor_ms));
  }
  const auto &cron = std::get<ScheduleCron>(value);
  return fmt::format("Cron {{ expr: {}, tz: {}, stagger_ms: {} }}",
                     debug_quoted(cron.expr), debug_opt(cron.tz),
                     debug_opt(cron.stagger_ms));
}

std::string debug_text(const TaskPayload &value) {
  if (const auto *turn = std::get_if<PayloadAgentTurn>(&value)) {
    return fmt::format(
        "AgentTurn {{ message: {}, timeout_seconds: {}, model: {} }}",
        debug_quoted(turn->message), debug_opt(turn->timeout_seconds),
        debug_opt(turn->model));
  }
  return "SystemEvent { text: " +
         debug_quoted(std::get<PayloadSystemEvent>(value).text) + " }";
}

std::string debug_text(const TaskDelivery &value) {
  // A none delivery prints as the bare word None, the same text debug_opt gives an absent
  // optional.
  if (std::holds_alternative<DeliveryNone>(value)) {
    return "None";
  }
  if (const auto *a = std::get_if<DeliveryAnnounce>(&value)) {
    return fmt::format("Announce {{ channel: {}, to: {}, account_id: {}, "
                       "best_effort: {} }}",
                       debug_opt(a->channel), debug_opt(a->to),
                       debug_opt(a->account_id), debug_opt(a->best_effort));
  }
  return "Webhook { to: " + debug_opt(std::get<DeliveryWebhook>(value).to) +
         " }";
}

} // namespace ombrel
