// Runs of scheduled tasks end to end: the command, the co-worker turn
// against a fake model API, the delivery through the UI query and the
// records that a run leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dispatcher.hpp"
#include "ombrel/missivo_query.hpp"
#include "ombrel/scheduled_task_runner.hpp"
#include "support/cowork_fixture.hpp"
#include "util/log.hpp"

namespace {

using testing_support::text_reply_body;
using util::Json;

class ScheduledRunTest : public testing_support::CoworkTest {
protected:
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
  void TearDown() override {
    ombrel::set_missivo_query_timeout_for_tests(std::chrono::milliseconds(0));
    util::log::set_test_sink({});
  }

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

  std::string create(Json input) {
    auto r = call("scheduled_tasks_create", {{"input", std::move(input)}});
    EXPECT_TRUE(r) << r.error();
    return r ? (*r)["task"]["id"].get<std::string>() : "";
  }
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
  void wait_runs(std::size_t n) {
    ASSERT_TRUE(app_.wait_for_events("scheduled_tasks_status_update", n));
  }

  std::vector<Json> delivery_queries() {
    std::vector<Json> out;
    for (const auto &q : ui_.queries()) {
      if (q["queryType"] == "sendScheduledTaskResult") {
        out.push_back(q["params"]);
      }
    }
    return out;
  }

  bool answer_delivery_ = true;
};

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

TEST_F(ScheduledRunTest, WithoutApiSettingsTheRunCompletesWithTheFixedAnswer) {
  // A disabled system-event task runs, twice at once, and stays disabled.
  Json input = task_input(
      every_minute(), {{"kind", "systemEvent"}, {"text", "Check the build"}});
  input["enabled"] = false;
  const std::string id = create(input);
  const std::string first = run(id);
  const std::string second = run(id);
  wait_runs(2);

  EXPECT_TRUE(model_.requests().empty());
  std::set<std::string> sessions;
  for (const auto &run_id : {first, second}) {
    const Json r = run_row(run_id);
    EXPECT_EQ(r["status"], "completed");
    sessions.insert(r["sessionId"].get<std::string>());
    const auto messages = rows(r["sessionId"]);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].content, "Check the build");
    EXPECT_EQ(messages[1].content,
              "API config missing. Please configure your API key in Settings.");
  }
  EXPECT_EQ(sessions.size(), 2u);
  const Json t = task(id);
  EXPECT_EQ(t["enabled"], false);
  EXPECT_EQ(t["state"]["lastStatus"], "success");
  EXPECT_TRUE(delivery_queries().empty());
}

TEST_F(ScheduledRunTest, ASuccessfulRunOfAnAtTaskSwitchesItOff) {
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

TEST_F(ScheduledRunTest, DeliveryOnlyForTheMissivoChannelWithAChat) {
  ombrel::set_missivo_query_timeout_for_tests(std::chrono::milliseconds(50));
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
  std::mutex m;
  util::log::set_test_sink([&](std::string_view line) {
    if (line.find("[WARN]") != std::string_view::npos) {
      std::lock_guard<std::mutex> lock(m);
      warnings.emplace_back(line);
    }
  });
  answer_delivery_ = false;
  const std::string run_id = run(create(
      task_input(every_minute(), turn("x"),
                 {{"mode", "announce"}, {"channel", "missivo"}, {"to", "9"}})));
  wait_runs(++done);
  EXPECT_EQ(run_row(run_id)["status"], "completed");
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "[app_lib::ombrel][WARN] [scheduled_task_run] Failed to "
                "deliver to Missivo: Query timeout"}));
}

TEST_F(ScheduledRunTest, AFailedSessionInsertFailsTheRun) {
  const std::string id = create(task_input(every_minute(), turn("x")));
  ASSERT_TRUE(pool_->execute("DROP TABLE cowork_messages"));
  ASSERT_TRUE(pool_->execute("DROP TABLE cowork_sessions"));
  const std::string run_id = run(id);
  // No event marks the end of a failed run; its state write does.
  Json state;
  for (int i = 0; i < 1000; ++i) {
    state = task(id)["state"];
    if (state["lastStatus"] == "error") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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
  EXPECT_EQ(app_.events_named("scheduled_tasks_run_update").size(), 1u);
  EXPECT_TRUE(app_.events_named("scheduled_tasks_status_update").empty());
}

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
  EXPECT_TRUE(app_.events_named("scheduled_tasks_run_update").empty());
}

TEST_F(ScheduledRunTest, TheStateWriteAfterARun) {
  const std::string id = create(task_input(every_minute(), turn("x")));
  auto failed = ombrel::db_update_task_after_run(*pool_, id, false, "boom", 7);
  ASSERT_TRUE(failed) << failed.error();
  failed = ombrel::db_update_task_after_run(*pool_, id, false, "again", 8);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state.consecutive_errors, 2u);
  EXPECT_EQ(failed->state.last_error, "again");
  EXPECT_EQ(failed->state.last_duration_ms, 8);
  EXPECT_EQ(failed->state.last_status, "error");
  EXPECT_TRUE(failed->enabled);
  auto ok = ombrel::db_update_task_after_run(*pool_, id, true, std::nullopt, 9);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->state.consecutive_errors, 0u);
  EXPECT_FALSE(ok->state.last_error);

  auto gone = ombrel::db_update_task_after_run(*pool_, "nope", true, {}, 1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Task not found");
  auto no_run = ombrel::db_finish_task_run(*pool_, "nope", {}, {});
  ASSERT_FALSE(no_run);
  EXPECT_EQ(no_run.error(), ombrel::kNoRowsText);
}

} // namespace
