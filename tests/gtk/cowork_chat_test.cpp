// A person's path through the co-worker screen of the desktop executable:
// the chat view under Xvfb starts a session against a fake model API, the
// page itself answers the tool call, and the conversation is captured in a
// screenshot (gtk-cowork-chat.png in the build folder).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app_identity.hpp"
#include "model_page_fixture.hpp"
#include "support/fake_http_server.hpp"

namespace {

using Json = nlohmann::json;

std::string model_reply(const Json &content, const char *stop_reason) {
  return Json{
      {"content", content}, {"role", "assistant"}, {"stop_reason", stop_reason}}
      .dump();
}

class CoworkChatTest : public gtk_testing::ModelPageTest {};

TEST_F(CoworkChatTest, SessionStartedFromTheChatViewShowsItsToolCall) {
  model_.push_json(
      200,
      model_reply(Json::array({{{"type", "text"},
                                {"text", "Let me ask the echo tool."}},
                               {{"type", "tool_use"},
                                {"id", "toolu_1"},
                                {"name", "echo"},
                                {"input", {{"text", "hello from the page"}}}}}),
                  "tool_use"));
  model_.push_json(
      200,
      model_reply(Json::array({{{"type", "text"},
                                {"text", "The echo tool answered: hello from "
                                         "the page."}}}),
                  "end_turn"));

  ASSERT_TRUE(launch("chat"));

  eval("location.href = 'quorrin://localhost/cowork.html'; null");
  ASSERT_TRUE(wait_until("document.readyState === 'complete' && "
                         "location.pathname === '/cowork.html' && "
                         "!!document.getElementById('prompt')"));

  Json reply =
      eval("document.getElementById('prompt').value = 'Say hello through the "
           "echo tool.';"
           "document.getElementById('composer').requestSubmit(); true");
  ASSERT_EQ(reply.value("ok", Json()), true) << reply.dump();

  // The whole turn on screen: the question, the tool call with its input,
  // the result the page gave, and the final answer.
  ASSERT_TRUE(wait_until(
      "(() => { const v = document.getElementById('messages');"
      " return !!v.querySelector('.msg.user') &&"
      " !!v.querySelector('.tool.call') && !!v.querySelector('.tool.result') &&"
      " [...v.querySelectorAll('.msg.assistant')].some(n =>"
      "   n.textContent.includes('The echo tool answered')) &&"
      " !v.querySelector('.pending'); })()"))
      << eval("document.getElementById('messages').innerText").dump();

  const Json shown = eval(
      "(() => { const v = document.getElementById('messages');"
      " return {call: v.querySelector('.tool.call').innerText,"
      "         result: v.querySelector('.tool.result').innerText,"
      "         sessions: document.querySelectorAll('#sessions li').length}; "
      "})()")["ok"];
  EXPECT_NE(shown["call"].get<std::string>().find("echo"), std::string::npos);
  EXPECT_NE(shown["call"].get<std::string>().find("hello from the page"),
            std::string::npos);
  EXPECT_NE(shown["result"].get<std::string>().find("hello from the page"),
            std::string::npos);
  EXPECT_EQ(shown["sessions"], 1);

  // The model saw the page's tools and, on its second request, the page's
  // result for its tool call.
  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json first = Json::parse(requests[0].body);
  bool offers_echo = false;
  for (const Json &tool : first["tools"]) {
    offers_echo = offers_echo || tool["name"] == "echo";
  }
  EXPECT_TRUE(offers_echo) << first.dump();
  EXPECT_NE(requests[1].body.find("tool_result"), std::string::npos);
  EXPECT_NE(requests[1].body.find("hello from the page"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-cowork-chat.png"));
}

TEST_F(CoworkChatTest, DueTaskIsRunOnceWhileTwoPagesAreOpen) {
  model_.push_json(
      200,
      model_reply(Json::array({{{"type", "text"}, {"text", "Digest done."}}}),
                  "end_turn"));
  ASSERT_TRUE(launch("due"));

  const Json created =
      eval("window.__QUORRIN__.invoke('scheduled_tasks_create', {input: {"
           " name: 'Digest', schedule: {kind: 'every', everyMs: 3600000},"
           " payload: {kind: 'agentTurn', message: 'Summarise'}}})")["ok"];
  ASSERT_EQ(created.value("success", false), true) << created.dump();
  const std::string id = created["task"]["id"];

  // A second page of the application in a window of its own.
  ASSERT_EQ(eval("window.__QUORRIN__.invoke('open_new_window_cmd', "
                 "{url: '/cowork.html'})")
                .value("ok", Json()),
            true);
  std::string second;
  for (int attempt = 0; attempt < 6000 && second.empty(); ++attempt) {
    const Json windows = client_->verb("windows")["ok"];
    for (const Json &w : windows) {
      if (w["label"] != label_) {
        const Json ready = client_->verb(
            "eval", Json{{"label", w["label"]},
                         {"script", "document.readyState === 'complete' && "
                                    "!!window.__QUORRIN__"}});
        if (ready.value("ok", Json()) == true) {
          second = w["label"];
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(second.empty()) << client_->verb("windows").dump();

  // What the announcer sends every 30 seconds, heard by both pages.
  eval("window.__QUORRIN__.invoke('plugin:event|emit', {event: "
       "'scheduled_task_due', payload: {taskId: '" +
       id + "', taskName: 'Digest'}}); null");
  ASSERT_TRUE(
      wait_until("window.__QUORRIN__.invoke('scheduled_tasks_get', {taskId: '" +
                 id + "'}).then(r => r.task.state.lastStatus === 'success')"));
  const Json runs =
      eval("window.__QUORRIN__.invoke('scheduled_tasks_list_runs', "
           "{taskId: '" +
           id + "'})")["ok"];
  ASSERT_EQ(runs["runs"].size(), 1u) << runs.dump();
  EXPECT_EQ(runs["runs"][0]["status"], "completed");
  EXPECT_EQ(model_.requests().size(), 1u);
}

} // namespace
