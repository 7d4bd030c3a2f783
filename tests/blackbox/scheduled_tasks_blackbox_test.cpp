// Scheduled tasks through the real quorrin-headless: the driver client is
// the web UI; a fake model API on 127.0.0.1 answers the run's turn.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/driver_ui.hpp"
#include "support/fake_http_server.hpp"

namespace {

using testing_support::DriverUi;
using testing_support::FakeHttpServer;
using Json = nlohmann::json;

TEST(ScheduledTasksBlackbox, CreateRunAndListTheRun) {
  FakeHttpServer model;
  model.push_json(
      200,
      Json{{"content", Json::array({{{"type", "text"}, {"text", "Done."}}})},
           {"role", "assistant"},
           {"stop_reason", "end_turn"}}
          .dump());
  DriverUi ui(QUORRIN_HEADLESS_BIN);
  auto ok = [](const Json &reply) {
    EXPECT_TRUE(reply.contains("ok")) << reply;
    return reply.value("ok", Json());
  };
  EXPECT_EQ(ok(ui.invoke("save_api_config", {{"config",
                                              {{"apiKey", "test-key"},
                                               {"baseUrl", model.base_url()},
                                               {"model", "test-model"}}}})),
            (Json{{"success", true}}));

  const Json created = ok(ui.invoke(
      "scheduled_tasks_create",
      {{"input",
        {{"name", "Digest"},
         {"schedule", {{"kind", "cron"}, {"expr", "0 0 9 * * *"}}},
         {"payload", {{"kind", "agentTurn"}, {"message", "Summarise"}}}}}}));
  ASSERT_EQ(created.value("success", false), true) << created;
  const std::string id = created["task"]["id"];
  EXPECT_EQ(created["task"]["state"]["nextRunAtMs"].get<int64_t>() % 86400000,
            9 * 3600000);

  const Json rejected =
      ui.invoke("scheduled_tasks_create", {{"input", Json::object()}});
  EXPECT_EQ(rejected.value("err", Json()),
            "invalid args `input` for command `scheduled_tasks_create`: "
            "missing field `name`");

  const Json started =
      ok(ui.invoke("scheduled_tasks_run_manually", {{"taskId", id}}));
  EXPECT_EQ(started["run"]["status"], "running");
  ASSERT_TRUE(ui.wait_events("scheduled_tasks_status_update", 1));

  const Json runs =
      ok(ui.invoke("scheduled_tasks_list_runs", {{"taskId", id}}));
  ASSERT_EQ(runs["runs"].size(), 1u) << runs;
  EXPECT_EQ(runs["runs"][0]["status"], "completed");
  const Json messages = ok(ui.invoke(
      "cowork_list_messages", {{"sessionId", runs["runs"][0]["sessionId"]}}));
  ASSERT_EQ(messages.size(), 2u) << messages;
  EXPECT_EQ(messages[1]["content"], "Done.");
  EXPECT_EQ(model.requests().size(), 1u);

  const Json task = ok(ui.invoke("scheduled_tasks_get", {{"taskId", id}}));
  EXPECT_EQ(task["task"]["state"]["lastStatus"], "success");
  EXPECT_EQ(ok(ui.invoke("scheduled_tasks_count_runs", {{"taskId", id}})),
            (Json{{"success", true}, {"total", 1}}));
}

} // namespace
