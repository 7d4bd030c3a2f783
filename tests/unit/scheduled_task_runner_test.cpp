// Runs of scheduled tasks end to end: the command, the co-worker turn
// against a fake model API, the delivery through the UI query and the
// records that a run leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "dispatcher.hpp"
#include "ombrel/missivo_query.hpp"
#include "ombrel/scheduled_task_runner.hpp"
#include "support/cowork_fixture.hpp"
#include "util/log.hpp"

namespace {

using testing_support::text_reply_body;
using util::Json;

// A model reply held back until the test lets it go (or goes away).
class HeldReply {
public:
  // Opening the gate on destruction keeps a writer that is still waiting from holding the server
  // thread for the full minute.
  ~HeldReply() { release(); }
  // `open` is set under the lock and every waiter is woken. The wait checks `open`, so a release
  // that comes before the wait also lets the reply through.
  void release() {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    gate_->open = true;
    gate_->cv.notify_all();
  }
  // The stream lambda holds its own reference to the gate, so it stays valid after HeldReply is
  // gone. It waits at most one minute and then writes a complete HTTP response with Content-Length
  // and Connection: close, whether the wait ended by release or by timeout.
  testing_support::StreamWriter writer(const std::string &body) {
    return [gate = gate_, body](testing_support::ReplyStream &out) {
      {
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->cv.wait_for(lock, std::chrono::minutes(1),
                          [&] { return gate->open; });
      }
      out.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                body);
    };
  }

private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  // The gate is shared between the holder and every writer it hands out.
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

class ScheduledRunTest : public testing_support::CoworkTest {
protected:
  // pool_ is registered with the app so the commands find the database. The previous event handler
  // is wrapped rather than replaced: it still runs first, and a delivery query is then answered
  // with success while answer_delivery_ is true.
  void SetUp() override {
    CoworkTest::SetUp();
    app_.manage<ombrel::DbPool>(pool_);
    // The UI answers the delivery query too, unless told to stay silent.
    auto tools = app_.on_event;
    app_.on_event = [this, tools](const testing_support::RecordedEvent &e) {
      tools(e);
      if (e.name == "missivo-query" &&
          e.payload["queryType"] == "sendScheduledTaskResult" &&
          answer_delivery_) {
        (void)ombrel::missivo_query_response(
            app_, e.payload["queryId"].get<uint64_t>(), {{"success", true}});
      }
    };
  }
  // The query timeout and the log sink are reset, so one test's 50 ms timeout or warning capture
  // does not reach the next test.
  void TearDown() override {
    ombrel::set_missivo_query_timeout_for_tests(std::chrono::milliseconds(0));
    util::log::set_test_sink({});
  }

  // The command is looked up in the registry and invoked with its registered argument description.
  // An unknown name gives an error Result instead of a null dereference.
  util::Result<Json> call(const std::string &command, Json args) {
    const quorrin::CommandRow *row = quorrin::find_command(command);
    if (!row) {
      return util::err("not registered: " + command);
    }
    shell::Invoke invoke;
    invoke.command = command;
    invoke.args = std::move(args);
    return row->handler->call(app_, invoke, row->args);
  }

  // This answers the new task's id, or "" after recording the failure, so the test carries on and
  // fails later on its checks.
  std::string create(Json input) {
    auto r = call("scheduled_tasks_create", {{"input", std::move(input)}});
    EXPECT_TRUE(r) << r.error();
    return r ? (*r)["task"]["id"].get<std::string>() : "";
  }
  // The delivery key is added only for a non-null argument, so the default case sends input
  // without any delivery at all.
  static Json task_input(Json schedule, Json payload, Json delivery = nullptr) {
    Json input = {{"name", "Digest"},
                  {"schedule", std::move(schedule)},
                  {"payload", std::move(payload)}};
    if (!delivery.is_null()) {
      input["delivery"] = std::move(delivery);
    }
    return input;
  }
  static Json every_minute() { return {{"kind", "every"}, {"everyMs", 60000}}; }
  static Json turn(const std::string &message) {
    return {{"kind", "agentTurn"}, {"message", message}};
  }

  Json task(const std::string &id) {
    auto r = call("scheduled_tasks_get", {{"taskId", id}});
    EXPECT_TRUE(r) << r.error();
    return r ? (*r)["task"] : Json();
  }
  // The row is found by id among the runs listed with limit -1. A null Json means that no run had
  // that id.
  Json run_row(const std::string &run_id) {
    auto r = call("scheduled_tasks_list_all_runs", {{"limit", -1}});
    EXPECT_TRUE(r);
    for (const auto &run : (*r)["runs"]) {
      if (run["id"] == run_id) {
        return run;
      }
    }
    return Json();
  }

  // Starts a run; answers the run id.
  std::string run(const std::string &task_id) {
    auto r = call("scheduled_tasks_run_manually", {{"taskId", task_id}});
    EXPECT_TRUE(r) << r.error();
    return r ? (*r)["run"]["id"].get<std::string>() : "";
  }
  // The fake model answers every request with the same text.
  void model_answers(const std::string &text) {
    use_fake_model();
    model_.set_handler([text](const testing_support::RecordedRequest &) {
      return testing_support::ScriptedReply{
          200,
          {{"content-type", "application/json"}},
          text_reply_body(text),
          std::nullopt};
    });
  }
  // This waits until n status update events have been recorded in total, which is why the loops
  // pass a running count.
  void wait_runs(std::size_t n) {
    ASSERT_TRUE(app_.wait_for_events("scheduled_tasks_status_update", n));
  }

  // Only the params of delivery queries are kept, in the order the UI received them.
  std::vector<Json> delivery_queries() {
    std::vector<Json> out;
    for (const auto &q : ui_.queries()) {
      if (q["queryType"] == "sendScheduledTaskResult") {
        out.push_back(q["params"]);
      }
    }
    return out;
  }

  // Waits until the fake model has received n requests.
  bool wait_requests(std::size_t n) {
    const auto limit =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (model_.requests().size() < n) {
      if (std::chrono::steady_clock::now() > limit) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // When false, delivery queries go unanswered, so the query timeout path runs.
  bool answer_delivery_ = true;
};

// The reply shows the run as started, with no session and no finish. Two run updates follow,
// `started` with exactly that run and then `completed`, and the stored row equals the completed
// one. The session is titled "Scheduled: " plus the task name. Its user message is sequence 1 and
// the answer is sequence 100. nextRunAtMs is lastRunAtMs plus everyMs, 60000.
TEST_F(ScheduledRunTest, ARunIsATurnWhoseAnswerIsStoredAndDelivered) {
  use_fake_model();
  model_.push_json(200, text_reply_body("Three unread chats."));
  const std::string id = create(task_input(
      every_minute(), turn("Summarise my unread chats"),
      {{"mode", "announce"}, {"channel", "missivo"}, {"to", "12345"}}));

  auto reply = call("scheduled_tasks_run_manually", {{"taskId", id}});
  ASSERT_TRUE(reply) << reply.error();
  const Json started = (*reply)["run"];
  EXPECT_EQ((*reply)["success"], true);
  EXPECT_EQ(started["status"], "running");
  EXPECT_EQ(started["sessionId"], nullptr);
  EXPECT_EQ(started["finishedAt"], nullptr);
  EXPECT_EQ(started["taskName"], "Digest");
  wait_runs(1);

  const auto updates = app_.events_named("scheduled_tasks_run_update");
  // Exactly two run updates come out: one start and one end.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].payload, Json({{"run", started}, {"type", "started"}}));
  EXPECT_EQ(updates[1].payload["type"], "completed");
  const Json finished = updates[1].payload["run"];
  EXPECT_EQ(finished["status"], "completed");
  EXPECT_EQ(finished["error"], nullptr);
  EXPECT_TRUE(finished["durationMs"].is_number_integer());
  EXPECT_EQ(run_row(started["id"]), finished);

  const std::string session = finished["sessionId"];
  EXPECT_EQ(session_status(session), "completed");
  auto title = pool_->query_one(
      "SELECT title, cwd, system_prompt, execution_mode FROM cowork_sessions "
      "WHERE id = ?",
      {session});
  ASSERT_TRUE(title && *title);
  EXPECT_EQ(*(*title)->text("title"), "Scheduled: Digest");
  EXPECT_EQ(*(*title)->text("execution_mode"), "local");
  const auto messages = rows(session);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].type, "user");
  EXPECT_EQ(messages[0].content, "Summarise my unread chats");
  EXPECT_EQ(messages[0].sequence, 1);
  EXPECT_EQ(messages[0].metadata, "{}");
  EXPECT_EQ(messages[1].type, "assistant");
  EXPECT_EQ(messages[1].content, "Three unread chats.");
  EXPECT_EQ(messages[1].sequence, 100);

  ASSERT_EQ(model_.requests().size(), 1u);
  EXPECT_NE(model_.requests()[0].body.find("Summarise my unread chats"),
            std::string::npos);
  // The delivery sends the task's `to` as chatId, together with the answer and the task name.
  EXPECT_EQ(delivery_queries(),
            (std::vector<Json>{{{"chatId", "12345"},
                                {"result", "Three unread chats."},
                                {"taskName", "Digest"}}}));

  const Json state = task(id)["state"];
  EXPECT_EQ(state["lastStatus"], "success");
  EXPECT_EQ(state["consecutiveErrors"], 0);
  EXPECT_EQ(state["runningAtMs"], nullptr);
  EXPECT_EQ(state["lastError"], nullptr);
  EXPECT_EQ(state["nextRunAtMs"].get<int64_t>(),
            state["lastRunAtMs"].get<int64_t>() + 60000);
  const auto status = app_.events_named("scheduled_tasks_status_update");
  EXPECT_EQ(status.back().payload, Json({{"state", state}, {"taskId", id}}));
}

// A disabled task still runs on request. Two runs started back to back each get their own session
// and request, and neither one turns the task on. Without a delivery no query is sent.
TEST_F(ScheduledRunTest, ADisabledTaskRunsTwiceAtOnceAndStaysDisabled) {
  use_fake_model();
  model_.push_json(200, text_reply_body("Green."));
  model_.push_json(200, text_reply_body("Green."));
  Json input = task_input(
      every_minute(), {{"kind", "systemEvent"}, {"text", "Check the build"}});
  input["enabled"] = false;
  const std::string id = create(input);
  const std::string first = run(id);
  const std::string second = run(id);
  wait_runs(2);

  ASSERT_EQ(model_.requests().size(), 2u);
  std::set<std::string> sessions;
  for (const auto &run_id : {first, second}) {
    const Json r = run_row(run_id);
    EXPECT_EQ(r["status"], "completed");
    sessions.insert(r["sessionId"].get<std::string>());
    const auto messages = rows(r["sessionId"]);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].content, "Check the build");
    EXPECT_EQ(messages[1].content, "Green.");
  }
  EXPECT_EQ(sessions.size(), 2u);
  const Json t = task(id);
  EXPECT_EQ(t["enabled"], false);
  EXPECT_EQ(t["state"]["lastStatus"], "success");
  EXPECT_EQ(t["state"]["runningAtMs"], nullptr);
  EXPECT_TRUE(delivery_queries().empty());
}

// Each case sets up the model API differently. `error` is the run's expected error text, matched
// only at its start when error_is_prefix is set. `session` is the raw reply that the answer
// message must show, or the error text when it is empty. `mark` is the failure object expected in
// that message's metadata.
TEST_F(ScheduledRunTest, ARunFailsWhenItsTurnGivesNoAnswer) {
  testing_support::FakeHttpServer closed;
  closed.close_listener();
  const std::string api_error =
      R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})";
  const std::string no_content =
      R"({"id":"msg_1","type":"message","role":"assistant","stop_reason":"end_turn"})";
  const std::string error_text = R"({"error":"overloaded"})";
  const std::string error_without_message =
      R"({"type":"error","error":{"type":"api_error"}})";
  struct Case {
    const char *name;
    std::function<void()> setup;
    std::string error; // "" for a successful run
    bool error_is_prefix = false;
    // What the run's session shows: the reply as it came ("" for the error).
    std::string session = {};
    // The reply's failure mark, as a chat turn marks it (null: none).
    Json mark = nullptr;
  };
  // The failure mark pairs a reason with the HTTP status, which is null when no response came
  // back.
  auto mark = [](const char *reason, Json status) {
    return Json{{"reason", reason}, {"status", std::move(status)}};
  };
  const Case cases[] = {
      {"answer",
       [&] {
         use_fake_model();
         model_.push_json(200, text_reply_body("All quiet."));
       },
       ""},
      {"no settings", [&] { write_settings(model_.base_url(), "  "); },
       std::string(ombrel::kRunApiConfigMissingReply), false, "",
       mark("settings_missing", nullptr)},
      {"refused connection", [&] { write_settings(closed.base_url()); },
       "Error: ", true, "", mark("request_failed", nullptr)},
      {"401 body",
       [&] {
         use_fake_model();
         model_.push_json(401, api_error);
       },
       "Model API error (authentication_error): invalid x-api-key", false,
       api_error, mark("http_status", 401)},
      {"error body with a text",
       [&] {
         use_fake_model();
         model_.push_json(529, error_text);
       },
       "Model API error: overloaded", false, error_text,
       mark("http_status", 529)},
      {"error body without a message",
       [&] {
         use_fake_model();
         model_.push_json(500, error_without_message);
       },
       "Model API error (api_error)", false, error_without_message,
       mark("http_status", 500)},
      {"reply without content",
       [&] {
         use_fake_model();
         model_.push_json(200, no_content);
       },
       "The model API's reply holds no answer", false, no_content,
       mark("no_content", 200)},
      {"empty body",
       [&] {
         use_fake_model();
         model_.push_json(200, "");
       },
       "Empty response", false, "", mark("empty_body", 200)},
      {"502 page",
       [&] {
         use_fake_model();
         model_.push_json(502, "<html>Bad gateway</html>");
       },
       "<html>Bad gateway</html>", false, "", mark("http_status", 502)},
      {"error status with a Messages body",
       [&] {
         use_fake_model();
         model_.push_json(500, text_reply_body("Not an answer."));
       },
       "Not an answer.", false, "", mark("http_status", 500)},
  };
  // A one-off task whose time is ahead: a successful run switches it off.
  const Json at = {{"kind", "at"}, {"at", "2999-01-01T00:00:00Z"}};
  const Json announce = {
      {"mode", "announce"}, {"channel", "missivo"}, {"to", "12345"}};
  // Runs and deliveries add up across cases, so counts are checked against a running total and a
  // count taken before each case.
  std::size_t done = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const auto delivered_before = delivery_queries().size();
    // Each case creates a new task, so consecutiveErrors starts from zero and a failure leaves it
    // at exactly 1.
    const std::string id = create(task_input(at, turn("Any news?"), announce));
    const std::string run_id = run(id);
    wait_runs(++done);

    const Json r = run_row(run_id);
    const Json t = task(id);
    const Json state = t["state"];
    const std::string session = r["sessionId"];
    const auto messages = rows(session);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].content, "Any news?");
    // The reply is marked as the chat marks a failed turn.
    const std::string marked = messages[1].metadata.value_or("");
    const auto metadata = util::parse_json(marked);
    ASSERT_TRUE(metadata) << marked;
    // A successful answer leaves the metadata as {}. A failure stores {"failure": mark}.
    const Json expected =
        c.mark.is_null() ? Json::object() : Json{{"failure", c.mark}};
    EXPECT_EQ(*metadata, expected);
    EXPECT_EQ(session_status(session), "completed");
    EXPECT_EQ(state["runningAtMs"], nullptr);
    // This is the epoch-millisecond value of the `at` text, unchanged by the run's outcome.
    EXPECT_EQ(state["nextRunAtMs"], 32472144000000);
    if (c.error.empty()) {
      EXPECT_EQ(r["status"], "completed");
      EXPECT_EQ(r["error"], nullptr);
      EXPECT_EQ(messages[1].content, "All quiet.");
      EXPECT_EQ(state["lastStatus"], "success");
      EXPECT_EQ(state["consecutiveErrors"], 0);
      EXPECT_EQ(t["enabled"], false);
      ASSERT_EQ(delivery_queries().size(), delivered_before + 1);
      EXPECT_EQ(delivery_queries().back()["result"], "All quiet.");
    } else {
      EXPECT_EQ(r["status"], "failed");
      // A null error becomes "", so the comparisons below work on a string.
      const std::string error = r["error"].is_string() ? r["error"] : "";
      if (c.error_is_prefix) {
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      } else {
        EXPECT_EQ(error, c.error);
      }
      // The session shows what the turn gave.
      EXPECT_EQ(messages[1].content, c.session.empty() ? error : c.session);
      EXPECT_EQ(state["lastStatus"], "error");
      EXPECT_EQ(state["lastError"], error);
      EXPECT_EQ(state["consecutiveErrors"], 1);
      EXPECT_EQ(t["enabled"], true);
      EXPECT_EQ(delivery_queries().size(), delivered_before);
    }
    // The end is reported: the closed run and the task's state.
    const auto updates = app_.events_named("scheduled_tasks_run_update");
    EXPECT_EQ(updates.back().payload,
              Json({{"run", r}, {"type", "completed"}}));
    EXPECT_EQ(app_.events_named("scheduled_tasks_status_update").back().payload,
              Json({{"state", state}, {"taskId", id}}));
  }
}

// Creating an `at` task sets nextRunAtMs to its time. After a successful run the task is off. A
// time still ahead stays as the next due time, while a past time leaves nextRunAtMs null.
TEST_F(ScheduledRunTest, ASuccessfulRunOfAnAtTaskSwitchesItOff) {
  model_answers("Done.");
  const std::string id = create(task_input(
      {{"kind", "at"}, {"at", "2999-01-01T00:00:00Z"}}, turn("once")));
  EXPECT_EQ(task(id)["state"]["nextRunAtMs"], 32472144000000);
  run(id);
  wait_runs(1);
  const Json t = task(id);
  EXPECT_EQ(t["enabled"], false);
  // The time has not passed, so it stays the next due time.
  EXPECT_EQ(t["state"]["nextRunAtMs"], 32472144000000);

  const std::string past = create(task_input(
      {{"kind", "at"}, {"at", "2020-01-01T00:00:00Z"}}, turn("once")));
  run(past);
  wait_runs(2);
  EXPECT_EQ(task(past)["enabled"], false);
  EXPECT_EQ(task(past)["state"]["nextRunAtMs"], nullptr);
}

// A 50 ms query timeout keeps the unanswered case short. A delivery is sent only for mode
// `announce`, the exact lowercase channel `missivo`, and a present `to`. An empty `to` still
// delivers, with chatId "".
TEST_F(ScheduledRunTest, DeliveryOnlyForTheMissivoChannelWithAChat) {
  ombrel::set_missivo_query_timeout_for_tests(std::chrono::milliseconds(50));
  model_answers("Done.");
  struct Case {
    Json delivery;
    std::optional<std::string> chat; // delivered to
  };
  const Case cases[] = {
      {{{"mode", "announce"}, {"channel", "Missivo"}, {"to", "1"}}, {}},
      {{{"mode", "announce"}, {"channel", "missivo"}}, {}},
      {{{"mode", "announce"}, {"to", "1"}}, {}},
      {{{"mode", "webhook"}, {"to", "1"}}, {}},
      {{{"mode", "none"}}, {}},
      {nullptr, {}},
      {{{"mode", "announce"}, {"channel", "missivo"}, {"to", ""}}, ""},
  };
  std::size_t done = 0;
  for (const auto &c : cases) {
    const auto before = delivery_queries().size();
    run(create(task_input(every_minute(), turn("x"), c.delivery)));
    wait_runs(++done);
    const auto queries = delivery_queries();
    if (c.chat) {
      ASSERT_EQ(queries.size(), before + 1) << c.delivery;
      EXPECT_EQ(queries.back()["chatId"], *c.chat);
    } else {
      EXPECT_EQ(queries.size(), before) << c.delivery;
    }
  }

  // A delivery that gets no answer is logged; the run still completes.
  std::vector<std::string> warnings;
  // The sink can be called from the run's thread, so the warnings vector is guarded by a mutex.
  std::mutex m;
  util::log::set_test_sink([&](std::string_view line) {
    if (line.find("[WARN]") != std::string_view::npos) {
      std::lock_guard<std::mutex> lock(m);
      warnings.emplace_back(line);
    }
  });
  // From here on, delivery queries get no answer, so the delivery times out.
  answer_delivery_ = false;
  const std::string run_id = run(create(
      task_input(every_minute(), turn("x"),
                 {{"mode", "announce"}, {"channel", "missivo"}, {"to", "9"}})));
  wait_runs(++done);
  EXPECT_EQ(run_row(run_id)["status"], "completed");
  // The lock is held while the warnings are compared, so no late log line races the check.
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "[app_lib::ombrel][WARN] [scheduled_task_run] Failed to "
                "deliver to Missivo: Query timeout"}));
}

// With the session tables gone, the session insert fails. The run is closed as failed, with no
// session and the database error as its text, while nextRunAtMs is still set. The start and end
// updates are both sent.
TEST_F(ScheduledRunTest, AFailedSessionInsertFailsTheRun) {
  const std::string id = create(task_input(every_minute(), turn("x")));
  ASSERT_TRUE(pool_->execute("DROP TABLE cowork_messages"));
  ASSERT_TRUE(pool_->execute("DROP TABLE cowork_sessions"));
  const std::string run_id = run(id);
  wait_runs(1);
  const Json state = task(id)["state"];
  ASSERT_EQ(state["lastStatus"], "error");
  EXPECT_EQ(state["consecutiveErrors"], 1);
  EXPECT_EQ(state["runningAtMs"], nullptr);
  EXPECT_NE(state["nextRunAtMs"], nullptr);
  EXPECT_NE(state["lastError"].get<std::string>().find("cowork_sessions"),
            std::string::npos);
  const Json r = run_row(run_id);
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["sessionId"], nullptr);
  EXPECT_EQ(r["error"], state["lastError"]);
  EXPECT_TRUE(r["durationMs"].is_number_integer());
  const auto updates = app_.events_named("scheduled_tasks_run_update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1].payload, Json({{"run", r}, {"type", "completed"}}));
  EXPECT_EQ(app_.events_named("scheduled_tasks_status_update")[0].payload,
            Json({{"state", state}, {"taskId", id}}));
}

// An unknown task id fails with "Task not found". The trigger makes the state write that starts a
// run abort, so the command fails with the trigger's text. The run row still exists, closed as
// failed with that same error. Only the `completed` update is sent, with no `started`, and one
// status update goes out.
TEST_F(ScheduledRunTest, ACommandThatFailsLeavesNoRunRunning) {
  auto missing = call("scheduled_tasks_run_manually", {{"taskId", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Task not found");

  const std::string id = create(task_input(every_minute(), turn("x")));
  ASSERT_TRUE(pool_->execute(
      "CREATE TRIGGER no_state BEFORE UPDATE OF state_json ON scheduled_tasks "
      "BEGIN SELECT RAISE(ABORT, 'state is read-only'); END"));
  auto failed = call("scheduled_tasks_run_manually", {{"taskId", id}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("state is read-only"), std::string::npos);
  auto runs = call("scheduled_tasks_list_runs", {{"taskId", id}});
  ASSERT_TRUE(runs);
  ASSERT_EQ((*runs)["runs"].size(), 1u);
  EXPECT_EQ((*runs)["runs"][0]["status"], "failed");
  EXPECT_EQ((*runs)["runs"][0]["error"], failed.error());
  // No start was reported, but the end is.
  const auto updates = app_.events_named("scheduled_tasks_run_update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].payload,
            Json({{"run", (*runs)["runs"][0]}, {"type", "completed"}}));
  EXPECT_EQ(app_.events_named("scheduled_tasks_status_update").size(), 1u);
}

// Stop is called while the reply is held. The later end of the run then neither overwrites the
// cleared state (all null, zero errors, still enabled) nor delivers the answer. The run row is
// still closed as completed with the late answer and reported.
TEST_F(ScheduledRunTest, StopDuringARunIsNotUndoneByItsEnd) {
  use_fake_model();
  HeldReply held;
  model_.push_stream(held.writer(text_reply_body("Late answer.")));
  const std::string id = create(
      task_input(every_minute(), turn("x"),
                 {{"mode", "announce"}, {"channel", "missivo"}, {"to", "1"}}));
  const std::string run_id = run(id);
  // Waiting for the request makes sure the turn is in flight before Stop is called.
  ASSERT_TRUE(wait_requests(1));
  auto stopped = call("scheduled_tasks_stop", {{"taskId", id}});
  ASSERT_TRUE(stopped) << stopped.error();
  held.release();
  wait_runs(1);

  const Json t = task(id);
  EXPECT_EQ(
      util::dump_json(t["state"]),
      R"({"consecutiveErrors":0,"lastDurationMs":null,"lastError":null,"lastRunAtMs":null,"lastStatus":null,"nextRunAtMs":null,"runningAtMs":null})");
  EXPECT_EQ(t["enabled"], true);
  EXPECT_TRUE(delivery_queries().empty());
  // The run itself is closed with its outcome and reported.
  const Json r = run_row(run_id);
  EXPECT_EQ(r["status"], "completed");
  EXPECT_EQ(rows(r["sessionId"]).back().content, "Late answer.");
  EXPECT_EQ(app_.events_named("scheduled_tasks_run_update").back().payload,
            Json({{"run", r}, {"type", "completed"}}));
}

// Waiting for the request makes the update land while the run is in flight. nextRunAtMs is then
// the new `at` time.
TEST_F(ScheduledRunTest, ARunEndsByTheScheduleItRanWith) {
  // "every" changed to a one-off "at" during the run: the run's success does
  // not switch the task off, and the next due time is the new schedule's.
  use_fake_model();
  HeldReply held;
  model_.push_stream(held.writer(text_reply_body("Done.")));
  const std::string id = create(task_input(every_minute(), turn("x")));
  run(id);
  ASSERT_TRUE(wait_requests(1));
  const Json at = {{"kind", "at"}, {"at", "2999-01-01T00:00:00Z"}};
  auto updated = call("scheduled_tasks_update",
                      {{"taskId", id}, {"input", {{"schedule", at}}}});
  ASSERT_TRUE(updated) << updated.error();
  held.release();
  wait_runs(1);
  const Json t = task(id);
  EXPECT_EQ(t["enabled"], true);
  EXPECT_EQ(t["state"]["lastStatus"], "success");
  EXPECT_EQ(t["state"]["nextRunAtMs"], 32472144000000);
}

// The slow run's request is in flight before the fast one starts. After the fast run ends,
// runningAtMs still equals the slow run's started_at, so the mark is cleared only when the last
// open run ends.
TEST_F(ScheduledRunTest, ATaskStaysMarkedRunningUntilItsLastRunEnds) {
  use_fake_model();
  HeldReply held;
  model_.push_stream(held.writer(text_reply_body("Slow.")));
  model_.push_json(200, text_reply_body("Fast."));
  const std::string id = create(
      task_input(every_minute(), turn("x"),
                 {{"mode", "announce"}, {"channel", "missivo"}, {"to", "1"}}));
  const std::string slow = run(id);
  ASSERT_TRUE(wait_requests(1));
  run(id);
  wait_runs(1);
  // The fast run ended; the slow one still runs, so the task is not due.
  const Json marked = task(id)["state"];
  EXPECT_EQ(marked["lastStatus"], "success");
  auto slow_row = pool_->query_one(
      "SELECT started_at FROM scheduled_task_runs WHERE id = ?", {slow});
  ASSERT_TRUE(slow_row && *slow_row);
  EXPECT_EQ(marked["runningAtMs"], *(*slow_row)->i64("started_at"));
  held.release();
  wait_runs(2);
  EXPECT_EQ(task(id)["state"]["runningAtMs"], nullptr);
  EXPECT_EQ(run_row(slow)["status"], "completed");
  // Neither end was taken for a Stop: both answers went out.
  EXPECT_EQ(delivery_queries().size(), 2u);
}

// close_interrupted_runs closes every run still marked `running` as failed with "Interrupted". It
// sets a finish time and a positive duration (the run started at 1000 ms) and answers the count.
// That task's running mark is cleared, its error count goes from 2 to 3, and its nextRunAtMs of 5
// is kept. The idle task is untouched, and a second call closes nothing.
TEST_F(ScheduledRunTest, RunsCutOffByTheEndOfAProcessAreClosedAtStart) {
  const std::string cut = create(task_input(every_minute(), turn("x")));
  const std::string idle = create(task_input(every_minute(), turn("y")));
  ASSERT_TRUE(pool_->execute(
      "INSERT INTO scheduled_task_runs (id, task_id, task_name, status, "
      "started_at) VALUES ('r1', ?, 'T', 'running', 1000), ('r2', ?, 'T', "
      "'completed', 1000)",
      {cut, idle}));
  ASSERT_TRUE(pool_->execute(
      "UPDATE scheduled_tasks SET state_json = '{\"nextRunAtMs\":5,"
      "\"runningAtMs\":1000,\"consecutiveErrors\":2}' WHERE id = ?",
      {cut}));
  const Json idle_before = task(idle);

  auto closed = ombrel::close_interrupted_runs(*pool_);
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(*closed, 1);
  const Json r1 = run_row("r1");
  EXPECT_EQ(r1["status"], "failed");
  EXPECT_EQ(r1["error"], "Interrupted");
  EXPECT_TRUE(r1["finishedAt"].is_string());
  EXPECT_GT(r1["durationMs"].get<int64_t>(), 0);
  EXPECT_EQ(run_row("r2")["status"], "completed");
  EXPECT_EQ(run_row("r2")["error"], nullptr);

  const Json state = task(cut)["state"];
  EXPECT_EQ(state["runningAtMs"], nullptr);
  EXPECT_EQ(state["lastStatus"], "error");
  EXPECT_EQ(state["lastError"], "Interrupted");
  EXPECT_EQ(state["consecutiveErrors"], 3);
  EXPECT_EQ(state["nextRunAtMs"], 5); // due at the announcer's next check
  EXPECT_EQ(task(idle), idle_before);
  EXPECT_EQ(*ombrel::close_interrupted_runs(*pool_), 0);
}

// db_update_task_after_run is called directly. A failure counts one more error and stores its
// text, duration and status. A success sets the count back to 0 and clears lastError. The count
// stops at the u32 maximum.
TEST_F(ScheduledRunTest, TheStateWriteAfterARun) {
  using ombrel::RunEnd;
  const std::string id = create(task_input(every_minute(), turn("x")));
  // The helper leaves RunEnd's schedule unset; only the cases below set it.
  auto end = [](bool success, std::optional<std::string> error,
                int64_t duration) {
    RunEnd e;
    e.success = success;
    e.error = std::move(error);
    e.duration_ms = duration;
    return e;
  };
  auto failed =
      ombrel::db_update_task_after_run(*pool_, id, end(false, "boom", 7));
  ASSERT_TRUE(failed) << failed.error();
  failed = ombrel::db_update_task_after_run(*pool_, id, end(false, "again", 8));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->stopped);
  EXPECT_EQ(failed->task.state.consecutive_errors, 2u);
  EXPECT_EQ(failed->task.state.last_error, "again");
  EXPECT_EQ(failed->task.state.last_duration_ms, 8);
  EXPECT_EQ(failed->task.state.last_status, "error");
  EXPECT_TRUE(failed->task.enabled);
  auto ok =
      ombrel::db_update_task_after_run(*pool_, id, end(true, std::nullopt, 9));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->task.state.consecutive_errors, 0u);
  EXPECT_FALSE(ok->task.state.last_error);

  // The error count stops at its largest value.
  ASSERT_TRUE(
      pool_->execute("UPDATE scheduled_tasks SET state_json = "
                     "'{\"consecutiveErrors\":4294967295}' WHERE id = ?",
                     {id}));
  failed = ombrel::db_update_task_after_run(*pool_, id, end(false, "x", 1));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->task.state.consecutive_errors, 4294967295u);

  // Switching off follows the schedule the run ran with, not the stored one.
  const Json at = {{"kind", "at"}, {"at", "2999-01-01T00:00:00Z"}};
  struct Case {
    Json stored;
    ombrel::TaskSchedule ran;
    bool enabled_after;
  };
  // The schedule carried in RunEnd decides whether success turns the task off. A stored `at` run
  // as `every` stays on, and a stored `every` run as `at` goes off.
  const Case cases[] = {
      {at, ombrel::ScheduleEvery{60000, {}}, true},
      {every_minute(), ombrel::ScheduleAt{"2999-01-01T00:00:00Z"}, false},
  };
  for (const auto &c : cases) {
    const std::string task_id = create(task_input(c.stored, turn("x")));
    RunEnd e = end(true, std::nullopt, 1);
    e.schedule = c.ran;
    auto written = ombrel::db_update_task_after_run(*pool_, task_id, e);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->task.enabled, c.enabled_after) << c.stored;
  }

  // An unknown task id fails with "Task not found", while finishing an unknown run fails with the
  // database's no-rows text.
  auto gone = ombrel::db_update_task_after_run(*pool_, "nope",
                                               end(true, std::nullopt, 1));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Task not found");
  auto no_run = ombrel::db_finish_task_run(*pool_, "nope", {}, {});
  ASSERT_FALSE(no_run);
  EXPECT_EQ(no_run.error(), ombrel::kNoRowsText);
}

} // namespace
