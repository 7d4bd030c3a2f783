/*
 * Runs a scheduled task on demand and keeps its run row and the task's state in step. The manual
 * command inserts a 'running' row, sets the task's runningAtMs to the row's start time, emits a
 * 'started' update and hands the task to a spawned thread. That thread creates a session, stores
 * the prompt, runs the agent loop or records a missing-settings reply, and ends through end_run,
 * which closes the row, rewrites the state, may deliver the answer and emits updates. The mark
 * ties a task's state to one run: db_update_task_after_run clears it or passes it on only when it
 * belongs to the run that ends. close_interrupted_runs fails every row still left 'running' and
 * clears the marks.
 */
#include "ombrel/scheduled_task_runner.hpp"

#include <limits>

#include "ombrel/agent_loop.hpp"
#include "ombrel/cowork_messages.hpp"
#include "ombrel/cowork_sessions.hpp"
#include "ombrel/missivo_query.hpp"
#include "ombrel/scheduled_task_commands.hpp"
#include "ombrel/scheduled_task_json.hpp"
#include "ombrel/scheduled_task_next_run.hpp"
#include "shell/shell.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/json_budget.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace ombrel {

using util::Json;

namespace {

constexpr std::string_view kLogTarget = "app_lib::ombrel";
// Sequence numbers in the run's session: the prompt is 1, the agent loop is given 2 as the base
// for its tool messages, and the final answer takes 100.
constexpr int64_t kUserSequence = 1;
constexpr int64_t kToolSequenceBase = 2;
constexpr int64_t kAnswerSequence = 100;

// Binds an absent text as SQL NULL and a present one as its text.
DbValue opt_value(const std::optional<std::string> &v) {
  return v ? DbValue(*v) : DbValue(nullptr);
}

// Sends the run-update event with the run object and a type string; the emit's own result is
// dropped, so a failed emit does not change the outcome of the run.
void emit_run_update(shell::App &app, const ScheduledTaskRun &run,
                     std::string_view type) {
  Json payload = Json::object();
  payload["run"] = task_run_to_json(run);
  payload["type"] = type;
  (void)app.emit(kRunUpdateEvent, payload);
}

constexpr const char *kRunByIdSql =
    "SELECT * FROM scheduled_task_runs WHERE id = ?";

// Reads one run back by its id; a missing row gives the shared no-rows error text.
util::Result<ScheduledTaskRun> read_run(DbPool &pool,
                                        const std::string &run_id) {
  auto row = pool.query_one(kRunByIdSql, {run_id});
  if (!row) {
    return std::move(row).take_error();
  }
  if (!*row) {
    return util::err(std::string(kNoRowsText));
  }
  return task_run_from_row(**row);
}

// A run row starts as 'running' with no session id; the session id is only written when the run is
// finished.
constexpr const char *kInsertRunSql =
    "INSERT INTO scheduled_task_runs (id, task_id, task_name, session_id, "
    "session_key, status, started_at)\n"
    "         VALUES (?, ?, ?, NULL, ?, 'running', ?)";

// The answer is sent only for an announce delivery whose channel matches the one checked here and
// that names a recipient, passed as chatId together with the result and the task name. Any other
// delivery is skipped silently, and a failed send is only logged.
void deliver_result(shell::App &app, const ScheduledTask &task,
                    const std::string &answer) {
  const auto *announce = std::get_if<DeliveryAnnounce>(&task.delivery);
  if (!announce || announce->channel != "missivo" || !announce->to) {
    return;
  }
  Json params = Json::object();
  params["chatId"] = *announce->to;
  params["result"] = answer;
  params["taskName"] = task.name;
  auto answered =
      send_missivo_query(app, std::string(kSendResultQuery), params);
  if (!answered) {
    util::log::warn(kLogTarget,
                    "[scheduled_task_run] Failed to deliver to Missivo: {}",
                    answered.error());
  }
}

// Each message gets a fresh id and empty-object metadata; the caller may replace the metadata
// afterwards.
MessageRecord run_message(const std::string &session_id, std::string type,
                          std::string content, int64_t at, int64_t sequence) {
  MessageRecord m;
  m.id = util::new_uuid_v4();
  m.session_id = session_id;
  m.type = std::move(type);
  m.content = std::move(content);
  m.metadata = "{}";
  m.created_at = at;
  m.sequence = sequence;
  return m;
}

constexpr const char *kTaskStateSql =
    "SELECT state_json FROM scheduled_tasks WHERE id = ?";
constexpr const char *kWriteStateSql =
    "UPDATE scheduled_tasks SET state_json = ?, updated_at = ? WHERE id = ?";

// Sets the task's runningAtMs to the start time of the run's row (so that
// a run's mark can be found again from its row), keeping the rest of its
// state.
util::Status mark_task_running(DbPool &pool, const std::string &task_id,
                               int64_t mark) {
  // Reading, changing and writing state_json happen in one transaction, so no other state write
  // falls between them. A state text that does not read is replaced by an empty state that holds
  // only the mark.
  return pool.transaction_void([&](Connection &conn) -> util::Status {
    const int64_t now = util::now_ms();
    auto row = conn.query_one(kTaskStateSql, {task_id});
    if (!row) {
      return std::move(row).take_error();
    }
    if (!*row) {
      return util::err(std::string(kNoRowsText));
    }
    auto text = (*row)->text("state_json");
    if (!text) {
      return std::move(text).take_error();
    }
    auto parsed = parse_task_state(*text);
    TaskState state = parsed ? std::move(*parsed) : TaskState{};
    state.running_at_ms = mark;
    auto written = serialize_task_state(state);
    if (!written) {
      return std::move(written).take_error();
    }
    auto updated = conn.execute(kWriteStateSql, {*written, now, task_id});
    if (!updated) {
      return std::move(updated).take_error();
    }
    return {};
  });
}

// Reports the task's current state after a run; a task that cannot be read, or no longer exists,
// sends nothing.
void emit_status_update(shell::App &app, DbPool &pool,
                        const std::string &task_id) {
  auto task = db_get_task(pool, task_id);
  if (task && *task) {
    Json payload = Json::object();
    payload["state"] = task_state_to_json((*task)->state);
    payload["taskId"] = task_id;
    (void)app.emit(kStatusUpdateEvent, payload);
  }
}

// An unusable reply in words for the run's error and the task's last error.
// A JSON object is the model API's error body ({"error": {"type",
// "message"}} or {"error": text}) or a reply without content; any other text
// (a page of another server, the client's error) is already what a person
// can read. The run's session keeps the reply as it came. The reply is the
// model API's body: its value is built through the budget for values read
// from outside, and one that would not fit it is said in words.
std::string unusable_reply_words(const std::string &reply) {
  util::JsonBuild built = util::build_json(reply);
  if (built.failure == util::JsonBuild::Failure::TooLarge) {
    return "response body too large: " + built.error;
  }
  const util::OwnedJson &parsed = built.value;
  if (!built.ok() || !parsed->is_object()) {
    return reply;
  }
  auto error = parsed->find("error");
  // A JSON object with no error member, or a null one, is treated as a reply without content.
  if (error == parsed->end() || error->is_null()) {
    return "The model API's reply holds no answer";
  }
  if (error->is_string()) {
    return "Model API error: " + error->get<std::string>();
  }
  // For example {"error": {"type": "overloaded", "message": "busy"}} becomes "Model API error
  // (overloaded): busy". {"error": "bad key"} became "Model API error: bad key" above. An error of
  // another kind, or an object with neither field as a string, gives just "Model API error".
  std::string words = "Model API error";
  if (error->is_object()) {
    auto type = error->find("type");
    if (type != error->end() && type->is_string()) {
      words += " (" + type->get<std::string>() + ")";
    }
    auto message = error->find("message");
    if (message != error->end() && message->is_string()) {
      words += ": " + message->get<std::string>();
    }
  }
  return words;
}

// Why a model turn gave no answer, in words; nothing when it did: a request
// that was never answered and a blank body are said by the reply itself; a
// reply the turn could not use (a status other than 2xx, a broken body, a
// body without a usable "content" list) in words of its body.
std::optional<std::string> turn_failure(const AgentLoopOutcome &outcome) {
  // No recorded failure means the reply is the answer.
  if (!outcome.failure) {
    return std::nullopt;
  }
  const std::string &reason = outcome.failure->reason;
  if (reason == kFailureRequest || reason == kFailureEmptyBody) {
    return outcome.reply;
  }
  return unusable_reply_words(outcome.reply);
}

// The end of every run: closes its row, writes the task's state, delivers a
// successful answer of a run that was not stopped, and reports.
void end_run(shell::App &app, DbPool &pool, const ScheduledTask &task,
             const std::string &run_id, const std::string &task_id,
             int64_t mark, int64_t started,
             const std::optional<std::string> &session_id,
             const std::optional<std::string> &answer,
             const std::optional<std::string> &failure) {
  // The schedule the run started with goes along, so a one-shot 'at' task is disabled by the
  // schedule that ran even if the stored one changed in the meantime.
  RunEnd end;
  end.success = !failure;
  end.error = failure;
  end.duration_ms = util::now_ms() - started;
  end.mark = mark;
  end.run_id = run_id;
  end.schedule = task.schedule;
  // Both writes are always attempted, even if the first one fails. Their errors are never
  // returned; they only decide whether the answer is delivered and which updates go out.
  auto finished = db_finish_task_run(pool, run_id, session_id, failure);
  auto written = db_update_task_after_run(pool, task_id, end);
  // A stopped or deleted task gets nothing; a state write that failed for
  // another reason does not hold the answer back.
  const bool wanted =
      written ? !written->stopped : written.error() != "Task not found";
  if (answer && !failure && wanted) {
    deliver_result(app, task, *answer);
  }
  // The 'completed' type is sent for failed runs as well; the status in the run object tells the
  // two apart.
  if (finished) {
    emit_run_update(app, *finished, "completed");
  }
  emit_status_update(app, pool, task_id);
}

} // namespace

util::Result<Json> scheduled_tasks_run_manually(shell::App &app,
                                                const std::string &taskId,
                                                std::shared_ptr<DbPool> state) {
  if (!state) {
    return missing_db_error();
  }
  // The task is read once here and moved into the worker thread, so the whole run uses this
  // snapshot of schedule, payload and delivery.
  auto stored = db_get_task(*state, taskId);
  if (!stored) {
    return std::move(stored).take_error();
  }
  if (!*stored) {
    return util::err("Task not found");
  }
  ScheduledTask task = std::move(**stored);

  // One timestamp serves as both the row's started_at and the task's mark, which is how
  // db_update_task_after_run recognises this run's mark later.
  const std::string run_id = util::new_uuid_v4();
  const int64_t now = util::now_ms();
  auto inserted =
      state->execute(kInsertRunSql, {run_id, taskId, task.name,
                                     opt_value(task.session_key), now});
  if (!inserted) {
    return std::move(inserted).take_error();
  }
  // From here on a failure closes the run row again, so that no run stays
  // "running" without an executor, and reports its end.
  auto abandon = [&](util::Error e) -> util::Result<Json> {
    // Closes the row as failed with the error's text and no session. If closing fails as well, the
    // original error is still the one returned.
    if (auto closed =
            db_finish_task_run(*state, run_id, std::nullopt, e.text)) {
      emit_run_update(app, *closed, "completed");
    }
    emit_status_update(app, *state, taskId);
    return e;
  };
  auto run = read_run(*state, run_id);
  if (!run) {
    return abandon(std::move(run).take_error());
  }
  // When marking fails the row is closed as failed and the task's mark is never set, so its state
  // does not show this run as under way.
  if (auto marked = mark_task_running(*state, taskId, now); !marked) {
    return abandon(std::move(marked).take_error());
  }
  // The 'started' update goes out only once both the row and the mark exist.
  emit_run_update(app, *run, "started");

  // The thread holds its own pool pointer, the task and copies of the ids, so it can go on after
  // this call returns; the app is captured by reference.
  app.spawn_thread([&app, pool = state, task = std::move(task), run_id,
                    task_id = taskId, mark = now] {
    scheduled_task_run(app, pool, task, run_id, task_id, mark);
  });

  // The reply comes back at once with the run still 'running'; its outcome arrives later through
  // the update events.
  Json reply = Json::object();
  reply["run"] = task_run_to_json(*run);
  reply["success"] = true;
  return reply;
}

void scheduled_task_run(shell::App &app, std::shared_ptr<DbPool> pool,
                        const ScheduledTask &task, const std::string &run_id,
                        const std::string &task_id, int64_t mark) {
  // The task state's last duration is counted from this point, while the run row's duration is
  // measured from the row's started_at.
  const int64_t started = util::now_ms();
  SessionRecord session;
  session.id = util::new_uuid_v4();
  session.title = "Scheduled: " + task.name;
  session.status = std::string(kStatusRunning);
  session.execution_mode = "local";
  session.created_at = util::now_ms();
  session.updated_at = session.created_at;

  // Without a session there is nothing to run in, so the run ends at once as failed, with the
  // insert's error text and no session id.
  auto created = pool->with(
      [&](Connection &conn) { return insert_session(conn, session); });
  if (!created) {
    util::log::error(kLogTarget,
                     "[scheduled_task_run] Failed to create session: {}",
                     created.error());
    end_run(app, *pool, task, run_id, task_id, mark, started, std::nullopt,
            std::nullopt, created.error());
    return;
  }

  // A failed insert of the prompt message is ignored, and the turn runs anyway.
  const std::string &prompt = payload_prompt(task.payload);
  (void)insert_message(*pool, run_message(session.id, "user", prompt,
                                          session.created_at, kUserSequence));

  std::string answer;
  std::optional<std::string> failure;
  // The reply is marked as the chat marks a failed turn, with the HTTP
  // status it came with, so that the screens word it the same way.
  std::optional<ModelFailure> marked;
  // Missing API settings still produce an answer message: a fixed reply that is also the run's
  // error, marked as a settings failure.
  if (auto config = read_api_config(app)) {
    AgentLoopOutcome outcome = run_agent_loop(app, *pool, session.id, prompt,
                                              "", *config, kToolSequenceBase);
    failure = turn_failure(outcome);
    marked = outcome.failure;
    answer = std::move(outcome.reply);
  } else {
    answer = std::string(kRunApiConfigMissingReply);
    failure = answer;
    marked = ModelFailure{std::string(kFailureSettings), std::nullopt};
  }
  const int64_t answered_at = util::now_ms();
  MessageRecord reply = run_message(session.id, "assistant", answer,
                                    answered_at, kAnswerSequence);
  // Only a turn with a failure gets the metadata {"failure": ...}; a good answer keeps the empty
  // object.
  if (marked) {
    reply.metadata =
        util::dump_json(util::Json{{"failure", model_failure_json(*marked)}});
  }
  (void)insert_message(*pool, reply);
  (void)set_session_status(*pool, session.id, kStatusCompleted, answered_at);

  // A failed turn still passes its reply as the answer; end_run holds back delivery whenever a
  // failure is set.
  end_run(app, *pool, task, run_id, task_id, mark, started, session.id, answer,
          failure);
}

constexpr const char *kRunStartedAtSql =
    "SELECT started_at FROM scheduled_task_runs WHERE id = ?";
constexpr const char *kFinishRunSql =
    "UPDATE scheduled_task_runs SET status = ?, session_id = ?, finished_at = "
    "?, duration_ms = ?, error = ? WHERE id = ?";

util::Result<ScheduledTaskRun>
db_finish_task_run(DbPool &pool, const std::string &run_id,
                   const std::optional<std::string> &session_id,
                   const std::optional<std::string> &error) {
  // The status depends only on whether an error is given: any error text makes the run 'failed'.
  const int64_t finished_at = util::now_ms();
  const char *status = error ? "failed" : "completed";
  auto row = pool.query_one(kRunStartedAtSql, {run_id});
  if (!row) {
    return std::move(row).take_error();
  }
  if (!*row) {
    return util::err(std::string(kNoRowsText));
  }
  auto started_at = (*row)->i64("started_at");
  if (!started_at) {
    return std::move(started_at).take_error();
  }
  // The duration is finished_at minus the stored started_at; a run started at 1000 and finished at
  // 4500 gets 3500.
  auto updated = pool.execute(
      kFinishRunSql, {std::string(status), opt_value(session_id), finished_at,
                      finished_at - *started_at, opt_value(error), run_id});
  if (!updated) {
    return std::move(updated).take_error();
  }
  return read_run(pool, run_id);
}

constexpr const char *kDisableTaskSql =
    "UPDATE scheduled_tasks SET enabled = 0, updated_at = ? WHERE id = ?";

constexpr const char *kOtherRunningRunSql =
    "SELECT MAX(started_at) AS started_at FROM scheduled_task_runs WHERE "
    "task_id = ? AND status = 'running' AND id != ?";

util::Result<RunStateWrite> db_update_task_after_run(DbPool &pool,
                                                     const std::string &task_id,
                                                     const RunEnd &end) {
  // All reads and writes happen in one transaction, and the task is read again at the end, so the
  // task that is returned shows both the new state and any disabling.
  return pool.transaction<RunStateWrite>([&](Connection &conn)
                                             -> util::Result<RunStateWrite> {
    const int64_t now = util::now_ms();
    auto stored = db_get_task(conn, task_id);
    if (!stored) {
      return std::move(stored).take_error();
    }
    if (!*stored) {
      return util::err("Task not found");
    }
    ScheduledTask &task = **stored;
    // When the run carries a mark but the task holds none, nothing is written and the task comes
    // back flagged as stopped; end_run then skips delivery.
    if (end.mark && !task.state.running_at_ms) {
      return RunStateWrite{std::move(task), true};
    }
    TaskState state = task.state;
    // The next run is computed from the time the run ended, not from when it started.
    state.next_run_at_ms = next_run_at_ms_from(task.schedule, now);
    state.last_run_at_ms = now;
    state.last_duration_ms = end.duration_ms;
    // The mark passes to another run of the task that is still under
    // way; a mark that another run set stays.
    if (!end.mark || state.running_at_ms == end.mark) {
      auto other = conn.query_one(kOtherRunningRunSql, {task_id, end.run_id});
      if (!other) {
        return std::move(other).take_error();
      }
      std::optional<int64_t> next_mark;
      if (*other) {
        auto started = (*other)->opt_i64("started_at");
        if (!started) {
          return std::move(started).take_error();
        }
        next_mark = *started;
      }
      state.running_at_ms = next_mark;
    }
    state.last_status = end.success ? "success" : "error";
    state.last_error = end.error;
    if (end.success) {
      state.consecutive_errors = 0;
    } else if (state.consecutive_errors <
               std::numeric_limits<uint32_t>::max()) {
      ++state.consecutive_errors;
    }
    auto text = serialize_task_state(state);
    if (!text) {
      return std::move(text).take_error();
    }
    auto updated = conn.execute(kWriteStateSql, {*text, now, task_id});
    if (!updated) {
      return std::move(updated).take_error();
    }
    const TaskSchedule &ran = end.schedule ? *end.schedule : task.schedule;
    // Only a successful one-shot run disables the task; a failed 'at' task stays enabled with its
    // new next-run time.
    if (end.success && std::holds_alternative<ScheduleAt>(ran)) {
      auto disabled = conn.execute(kDisableTaskSql, {now, task_id});
      if (!disabled) {
        return std::move(disabled).take_error();
      }
    }
    auto reread = db_get_task(conn, task_id);
    if (!reread) {
      return std::move(reread).take_error();
    }
    if (!*reread) {
      return util::err("Task not found after update");
    }
    return RunStateWrite{std::move(**reread), false};
  });
}

constexpr const char *kCloseInterruptedRunsSql =
    "UPDATE scheduled_task_runs SET status = 'failed', finished_at = ?, "
    "duration_ms = ? - started_at, error = ? WHERE status = 'running'";
constexpr const char *kTaskStatesSql =
    "SELECT id, state_json FROM scheduled_tasks";

// Fails every run row still 'running', with the interrupted-run error and a duration from its
// started_at to now. It then clears the mark of each task whose state reads and holds one,
// counting that as an error. It returns the value that execute reports for the row update.
util::Result<int64_t> close_interrupted_runs(DbPool &pool) {
  return pool.transaction<int64_t>([&](Connection &conn)
                                       -> util::Result<int64_t> {
    const int64_t now = util::now_ms();
    auto closed = conn.execute(kCloseInterruptedRunsSql,
                               {now, now, std::string(kInterruptedRunError)});
    if (!closed) {
      return std::move(closed).take_error();
    }
    auto rows = conn.query(kTaskStatesSql);
    if (!rows) {
      return std::move(rows).take_error();
    }
    for (const Row &row : *rows) {
      auto id = row.text("id");
      auto text = row.text("state_json");
      // Tasks whose id or state text does not read, and tasks with no mark, are skipped without
      // failing the pass. A serialize or write failure ends the whole pass with its error.
      if (!id || !text) {
        continue;
      }
      auto state = parse_task_state(*text);
      if (!state || !state->running_at_ms) {
        continue;
      }
      state->running_at_ms.reset();
      state->last_status = "error";
      state->last_error = std::string(kInterruptedRunError);
      if (state->consecutive_errors < std::numeric_limits<uint32_t>::max()) {
        ++state->consecutive_errors;
      }
      auto written = serialize_task_state(*state);
      if (!written) {
        return std::move(written).take_error();
      }
      auto updated = conn.execute(kWriteStateSql, {*written, now, *id});
      if (!updated) {
        return std::move(updated).take_error();
      }
    }
    return *closed;
  });
}

} // namespace ombrel
