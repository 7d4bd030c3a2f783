// A person's path through the co-worker screen of the desktop executable:
// the chat view under Xvfb starts a session against a fake model API, the
// page itself answers the tool call, and the conversation is captured in a
// screenshot (gtk-cowork-chat.png in the build folder).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "app_identity.hpp"
#include "gtk_process.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "support/fake_http_server.hpp"

namespace {

using Json = nlohmann::json;
using gtk_testing::GtkProcess;
using gtk_testing::TempHome;
using testing_support::DriverClient;
using testing_support::FakeHttpServer;

std::string model_reply(const Json &content, const char *stop_reason) {
  return Json{
      {"content", content}, {"role", "assistant"}, {"stop_reason", stop_reason}}
      .dump();
}

class CoworkChatTest : public ::testing::Test {
protected:
  void SetUp() override {
    xvfb_run_ = gtk_testing::find_xvfb_run();
    if (xvfb_run_.empty()) {
      GTEST_SKIP() << "xvfb-run is not installed";
    }
    proxies_.clear_proxies();
    // The settings a person saves in the model settings screen.
    const std::filesystem::path data =
        home_.path() / ".local" / "share" / kAppIdentifier;
    std::filesystem::create_directories(data);
    std::ofstream(data / "store.json")
        << Json{{"app_config",
                 {{"api", {{"key", "sk-test"}, {"baseUrl", model_.base_url()}}},
                  {"model", {{"defaultModel", "test-model"}}}}}}
               .dump();
  }

  Json eval(const std::string &script) {
    return client_->verb("eval", Json{{"label", label_}, {"script", script}});
  }

  // Polls `script` in the page until it yields true.
  bool wait_until(const std::string &script) {
    for (int attempt = 0; attempt < 6000; ++attempt) {
      if (eval(script).value("ok", Json()) == true) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string xvfb_run_;
  testing_support::ScopedEnv proxies_;
  TempHome home_;
  FakeHttpServer model_;
  std::unique_ptr<GtkProcess> process_;
  std::unique_ptr<DriverClient> client_;
  std::string label_;
};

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

  process_ =
      std::make_unique<GtkProcess>(xvfb_run_, QUORRIN_GTK_BIN, home_, "chat");
  client_ = process_->connect();
  label_ = client_->verb("windows")["ok"][0]["label"].get<std::string>();
  ASSERT_TRUE(wait_until("document.readyState === 'complete' && "
                         "location.href === 'quorrin://localhost'"));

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

  const std::filesystem::path shot =
      std::filesystem::path(QUORRIN_BUILD_DIR) / "gtk-cowork-chat.png";
  std::filesystem::remove(shot);
  reply = client_->verb("screenshot",
                        Json{{"label", label_}, {"path", shot.string()}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  shell::gtk::GErrorOut error;
  auto image = shell::gtk::GObjectPtr<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_file(shot.c_str(), error.out()));
  ASSERT_TRUE(image) << error.message();
  EXPECT_GT(gdk_pixbuf_get_width(image.get()), 0);
}

TEST_F(CoworkChatTest, DueTaskIsRunOnceWhileTwoPagesAreOpen) {
  model_.push_json(
      200,
      model_reply(Json::array({{{"type", "text"}, {"text", "Digest done."}}}),
                  "end_turn"));
  process_ =
      std::make_unique<GtkProcess>(xvfb_run_, QUORRIN_GTK_BIN, home_, "due");
  client_ = process_->connect();
  label_ = client_->verb("windows")["ok"][0]["label"].get<std::string>();
  ASSERT_TRUE(wait_until("document.readyState === 'complete' && "
                         "location.href === 'quorrin://localhost'"));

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
