// Scheduled tasks through the real quorrin-headless: the driver client is
// the web UI; a fake model API on 127.0.0.1 answers the run's turn.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/driver_ui.hpp"
#include "support/fake_http_server.hpp"

namespace {

using testing_support::DriverUi;
using testing_support::FakeHttpServer;
using testing_support::HeadlessProcess;
using testing_support::ReplyStream;
using Json = nlohmann::json;

// Records a failure when the reply has no "ok" member, yet still returns a null value then, so the
// caller's own checks fail instead of throwing.
Json ok_of(const Json &reply) {
  EXPECT_TRUE(reply.contains("ok")) << reply;
  return reply.value("ok", Json());
}

// Saves model settings that point at the fake server, creates a daily cron task, checks that bad
// input is refused, runs the task by hand and reads the finished run back.
TEST(ScheduledTasksBlackbox, CreateRunAndListTheRun) {
  FakeHttpServer model;
  // One queued reply: the single turn the run makes is answered with the text "Done." and
  // end_turn; a second request would find no reply, and the test checks that only one came.
  model.push_json(
      200,
      Json{{"content", Json::array({{{"type", "text"}, {"text", "Done."}}})},
           {"role", "assistant"},
           {"stop_reason", "end_turn"}}
          .dump());
  DriverUi ui(QUORRIN_HEADLESS_BIN);
  EXPECT_EQ(ok_of(ui.invoke("save_api_config", {{"config",
                                                 {{"apiKey", "test-key"},
                                                  {"baseUrl", model.base_url()},
                                                  {"model", "test-model"}}}})),
            (Json{{"success", true}}));

  const Json created = ok_of(ui.invoke(
      "scheduled_tasks_create",
      {{"input",
        {{"name", "Digest"},
         {"schedule", {{"kind", "cron"}, {"expr", "0 0 9 * * *"}}},
         {"payload", {{"kind", "agentTurn"}, {"message", "Summarise"}}}}}}));
  ASSERT_EQ(created.value("success", false), true) << created;
  const std::string id = created["task"]["id"];
  // The six-field expression fires at 09:00:00 each day, so the next run time in epoch
  // milliseconds, modulo one day (86400000), must be 9 × 3600000 = 32400000.
  EXPECT_EQ(created["task"]["state"]["nextRunAtMs"].get<int64_t>() % 86400000,
            9 * 3600000);

  // An empty input object is refused with an error naming the first missing field, name.
  const Json rejected =
      ui.invoke("scheduled_tasks_create", {{"input", Json::object()}});
  EXPECT_EQ(rejected.value("err", Json()),
            "invalid args `input` for command `scheduled_tasks_create`: "
            "missing field `name`");

  const Json started =
      ok_of(ui.invoke("scheduled_tasks_run_manually", {{"taskId", id}}));
  EXPECT_EQ(started["run"]["status"], "running");
  // Waits for the status event before listing, so the run is expected to have finished, not still
  // running.
  ASSERT_TRUE(ui.wait_events("scheduled_tasks_status_update", 1));

  const Json runs =
      ok_of(ui.invoke("scheduled_tasks_list_runs", {{"taskId", id}}));
  ASSERT_EQ(runs["runs"].size(), 1u) << runs;
  EXPECT_EQ(runs["runs"][0]["status"], "completed");
  const Json messages = ok_of(ui.invoke(
      "cowork_list_messages", {{"sessionId", runs["runs"][0]["sessionId"]}}));
  // Two messages in the run's session; the second holds the model's text.
  ASSERT_EQ(messages.size(), 2u) << messages;
  EXPECT_EQ(messages[1]["content"], "Done.");
  EXPECT_EQ(model.requests().size(), 1u);

  const Json task = ok_of(ui.invoke("scheduled_tasks_get", {{"taskId", id}}));
  EXPECT_EQ(task["task"]["state"]["lastStatus"], "success");
  EXPECT_EQ(ok_of(ui.invoke("scheduled_tasks_count_runs", {{"taskId", id}})),
            (Json{{"success", true}, {"total", 1}}));
}

// Kills the process while a run waits on the model, then starts a new process on a copy of the
// data and checks that the run is closed as interrupted.
TEST(ScheduledTasksBlackbox, ARunCutOffByAKillIsClosedAtTheNextStart) {
  // The model never answers: the run is in progress when the process dies.
  FakeHttpServer model;
  // The reply never comes: the stream holds the connection until the client closes it, keeping the
  // run in progress.
  model.push_stream([](ReplyStream &out) { out.wait_for_close(); });
  auto first = std::make_unique<DriverUi>(QUORRIN_HEADLESS_BIN);
  ok_of(first->invoke("save_api_config", {{"config",
                                           {{"apiKey", "test-key"},
                                            {"baseUrl", model.base_url()},
                                            {"model", "test-model"}}}}));
  const Json created = ok_of(first->invoke(
      "scheduled_tasks_create",
      {{"input",
        {{"name", "Watch"},
         {"schedule", {{"kind", "every"}, {"everyMs", 1000}}},
         {"payload",
          {{"kind", "agentTurn"}, {"message", "Anything new?"}}}}}}));
  const std::string id = created["task"]["id"];
  const Json started =
      ok_of(first->invoke("scheduled_tasks_run_manually", {{"taskId", id}}));
  const std::string run_id = started["run"]["id"];
  // Polls for up to 30 s until the model has the request, so the kill surely lands while the run
  // is waiting on it.
  const auto limit =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (model.requests().empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(model.requests().size(), 1u);

  first->process().stop(); // SIGKILL
  const std::filesystem::path data = first->process().data_dir();
  // The next start finds the same data folder (its files; not the sockets
  // of the dead process).
  DriverUi second(QUORRIN_HEADLESS_BIN, [&](const HeadlessProcess &p) {
    namespace fs = std::filesystem;
    for (const auto &entry : fs::recursive_directory_iterator(data)) {
      // The path relative to the old folder keeps the same layout in the new one.
      const fs::path to = p.data_dir() / fs::relative(entry.path(), data);
      if (entry.is_directory()) {
        fs::create_directories(to);
      } else if (entry.is_regular_file()) {
        fs::create_directories(to.parent_path());
        fs::copy_file(entry.path(), to);
      }
    }
  });
  // Dropped only after the second process has started, since its callback copies from the first's
  // data folder.
  first.reset();

  const Json runs =
      ok_of(second.invoke("scheduled_tasks_list_runs", {{"taskId", id}}));
  ASSERT_EQ(runs["runs"].size(), 1u) << runs;
  const Json run = runs["runs"][0];
  EXPECT_EQ(run["id"], run_id);
  // The cut-off run is closed as failed with "Interrupted", given a finish time and a duration,
  // and the task's running mark is cleared.
  EXPECT_EQ(run["status"], "failed");
  EXPECT_EQ(run["error"], "Interrupted");
  EXPECT_TRUE(run["finishedAt"].is_string()) << run;
  EXPECT_TRUE(run["durationMs"].is_number_integer()) << run;
  const Json state = ok_of(
      second.invoke("scheduled_tasks_get", {{"taskId", id}}))["task"]["state"];
  EXPECT_EQ(state["runningAtMs"], nullptr);
  EXPECT_EQ(state["lastStatus"], "error");

  // Its due time has passed: the first check, 30 s after the start,
  // announces it again.
  bool announced = false;
  // Up to five waits, each with the helper's own timeout, so the total wait can reach past the
  // first check.
  for (int wait = 0; wait < 5 && !announced; ++wait) {
    announced = second.wait_events("scheduled_task_due", 1);
  }
  ASSERT_TRUE(announced);
  EXPECT_EQ(second.events_named("scheduled_task_due")[0].payload,
            (Json{{"taskId", id}, {"taskName", "Watch"}}));
}

} // namespace
