// A person's path through the co-worker screen of the desktop executable:
// the chat view under Xvfb talks to a fake model API, the page itself answers
// the tool calls, and the conversation is captured in screenshots
// (gtk-cowork-*.png in the build folder).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app_identity.hpp"
#include "model_page_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/sync.hpp"

namespace {

using Json = nlohmann::json;

std::string model_reply(const Json &content, const char *stop_reason) {
  return Json{
      {"content", content}, {"role", "assistant"}, {"stop_reason", stop_reason}}
      .dump();
}

class CoworkChatTest : public gtk_testing::ModelPageTest {
protected:
  // True once an answer containing `text` is shown and nothing is pending.
  bool wait_for_answer(const std::string &text) {
    return wait_until("(() => { const v = document.getElementById('messages');"
                      " return [...v.querySelectorAll('.msg.assistant')].some("
                      "n => n.textContent.includes(" +
                      Json(text).dump() +
                      ")) && !v.querySelector('.pending'); })()");
  }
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

  ASSERT_TRUE(launch("chat"));
  ASSERT_TRUE(open_chat());
  ASSERT_NO_FATAL_FAILURE(send("Say hello through the echo tool."));

  // The whole turn on screen: the question, the tool call with its input,
  // the result the page gave (both folded), and the final answer.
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
      " return {call: v.querySelector('.tool.call').textContent,"
      "         result: v.querySelector('.tool.result').textContent,"
      "         open: v.querySelectorAll('details[open]').length,"
      "         sessions: document.querySelectorAll('#sessions li').length}; "
      "})()")["ok"];
  EXPECT_NE(shown["call"].get<std::string>().find("echo"), std::string::npos);
  EXPECT_NE(shown["call"].get<std::string>().find("hello from the page"),
            std::string::npos);
  EXPECT_NE(shown["result"].get<std::string>().find("hello from the page"),
            std::string::npos);
  EXPECT_EQ(shown["sessions"], 1);
  EXPECT_EQ(shown["open"], 0);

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

// The co-worker settings, then a session through several messages: the
// configured system prompt and the page's tools go with the second message, a
// tool call runs once although two pages are open, a markdown reply is rendered
// with its HTML inert, Stop ends a running turn, an error reply leads to the
// model settings, and a refused message leaves nothing working.
TEST_F(CoworkChatTest, SessionContinuesWithToolsAndCanBeStopped) {
  const std::string markdown =
      "# Plan\n\n- first step\n- second step\n\n```\nint x = 1;\n```\n\n"
      "<script>window.injected = 1</script>\n\n"
      "Inline <img src=x onerror=\"window.injected = 2\"> "
      "[link](javascript:window.injected=3)";
  model_.push_json(
      200, model_reply(Json::array({{{"type", "text"}, {"text", markdown}}}),
                       "end_turn"));
  model_.push_json(
      200, model_reply(Json::array({{{"type", "tool_use"},
                                     {"id", "toolu_2"},
                                     {"name", "echo"},
                                     {"input", {{"text", "hello again"}}}}}),
                       "tool_use"));
  model_.push_json(
      200,
      model_reply(Json::array({{{"type", "text"}, {"text", "Echoed it."}}}),
                  "end_turn"));
  // The fourth request is held until the test ends; the fifth is answered
  // with an error body of the API.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  model_.push_stream([released](testing_support::ReplyStream &) {
    released.wait_for(std::chrono::seconds(120));
  });
  model_.push_json(
      401,
      R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})");
  testing_support::ReleaseAtEnd release_at_end{release};

  ASSERT_TRUE(launch("continue"));
  ASSERT_TRUE(open_chat());

  // The co-worker settings: a system prompt for every message.
  eval("document.querySelector('[data-tab=config]').click(); null");
  ASSERT_TRUE(wait_until(
      "document.getElementById('config-working-directory').value !== ''"));
  eval("document.getElementById('config-system-prompt').value = 'Answer "
       "briefly.'; document.getElementById('config-form').requestSubmit(); "
       "null");
  ASSERT_TRUE(wait_until(
      "document.getElementById('config-status').textContent === 'Saved.'"));
  // A bootstrap file written on the screen is in the working folder, and
  // choosing a file shows its content.
  ASSERT_TRUE(
      wait_until("!document.getElementById('bootstrap-content').disabled"));
  eval("document.getElementById('bootstrap-content').value = 'I like tea.';"
       "document.getElementById('bootstrap-form').requestSubmit(); null");
  ASSERT_TRUE(wait_until("document.getElementById('bootstrap-status')"
                         ".textContent === 'Saved USER.md.'"));
  ASSERT_TRUE(wait_until(
      "window.__QUORRIN__.invoke('cowork_read_bootstrap_file', "
      "{filename: 'USER.md'}).then(r => r.content === 'I like tea.')"));
  const std::string choose =
      "(name => { const s = document.getElementById('bootstrap-name');"
      " s.value = name; s.dispatchEvent(new Event('change')); return true; })";
  eval(choose + "('SOUL.md')");
  ASSERT_TRUE(wait_until("(() => { const c = "
                         "document.getElementById('bootstrap-content');"
                         " return !c.disabled && c.value === ''; })()"));
  eval(choose + "('USER.md')");
  ASSERT_TRUE(wait_until("(() => { const c = "
                         "document.getElementById('bootstrap-content');"
                         " return !c.disabled && c.value === 'I like tea.'; "
                         "})()"));
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-cowork-config.png"));
  eval("document.querySelector('[data-tab=chat]').click(); null");

  // 1. A markdown reply, rendered; none of its HTML runs or becomes markup.
  ASSERT_NO_FATAL_FAILURE(send("Make a plan."));
  ASSERT_TRUE(wait_for_answer("second step")) << shown_messages();
  const Json rendered = eval(
      "(() => { const m = [...document.querySelectorAll('#messages "
      ".msg.assistant')].pop();"
      " return {h1: m.querySelector('h1') && m.querySelector('h1').textContent,"
      "  items: m.querySelectorAll('ul > li').length,"
      "  code: m.querySelector('pre > code') && "
      "m.querySelector('pre > code').textContent,"
      "  scripts: document.querySelectorAll('#messages script, #messages img, "
      "#messages [onerror]').length,"
      "  jsLinks: [...m.querySelectorAll('a')].filter(a => "
      "(a.getAttribute('href') || '').startsWith('javascript')).length,"
      "  shownAsText: m.textContent.includes('<script>'),"
      "  injected: window.injected === undefined ? null : window.injected}; "
      "})()")["ok"];
  EXPECT_EQ(rendered["h1"], "Plan") << rendered.dump();
  EXPECT_EQ(rendered["items"], 2) << rendered.dump();
  EXPECT_EQ(rendered["code"], "int x = 1;\n") << rendered.dump();
  EXPECT_EQ(rendered["scripts"], 0) << rendered.dump();
  EXPECT_EQ(rendered["jsLinks"], 0) << rendered.dump();
  EXPECT_EQ(rendered["shownAsText"], true) << rendered.dump();
  EXPECT_TRUE(rendered["injected"].is_null()) << rendered.dump();

  // 2. A second page is open; both record what they answer to the native
  // side's queries.
  const std::string second = open_second_window("/cowork.html");
  ASSERT_FALSE(second.empty()) << client_->verb("windows").dump();
  const std::string record =
      "window.answered = []; const invoke = window.quorrin.invoke;"
      "window.quorrin.invoke = (cmd, args) => {"
      " if (cmd === 'missivo_query_response') "
      "window.answered.push(args.result);"
      " return invoke(cmd, args); }; true";
  ASSERT_EQ(eval(record).value("ok", Json()), true);
  ASSERT_EQ(eval(record, second).value("ok", Json()), true);

  ASSERT_NO_FATAL_FAILURE(send("Echo hello again."));
  ASSERT_TRUE(wait_for_answer("Echoed it.")) << shown_messages();

  auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 3u);
  const Json continued = Json::parse(requests[1].body);
  EXPECT_EQ(continued["system"], "Answer briefly.");
  EXPECT_EQ(continued["messages"][0]["content"], "Echo hello again.");
  bool offers_echo = false;
  for (const Json &tool : continued["tools"]) {
    offers_echo = offers_echo || (tool["name"] == "echo" &&
                                  tool["input_schema"]["type"] == "object");
  }
  EXPECT_TRUE(offers_echo) << continued["tools"].dump();
  EXPECT_NE(requests[2].body.find("hello again"), std::string::npos);

  int echo_runs = 0;
  for (const std::string &label : {std::string(), second}) {
    const Json answered = eval("window.answered", label)["ok"];
    for (const Json &answer : answered) {
      echo_runs +=
          answer.is_object() && answer.value("result", Json()) == "hello again";
    }
  }
  EXPECT_EQ(echo_runs, 1);
  // A tool call the person unfolds stays unfolded as the view is redrawn.
  eval("document.querySelector('#messages .tool.call summary').click(); null");

  // 3. A turn that runs: Send is off and Stop is offered; Stop ends it on
  // screen (a "Stopped" note) and in the stored status.
  ASSERT_NO_FATAL_FAILURE(send("Take your time."));
  ASSERT_TRUE(wait_until("!!document.querySelector('#messages .pending') && "
                         "document.getElementById('send').disabled && "
                         "!document.getElementById('stop').hidden"));
  for (int attempt = 0; attempt < 6000 && model_.requests().size() < 4;
       ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(model_.requests().size(), 4u);
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-cowork-running.png"));
  eval("document.getElementById('stop').click(); null");
  ASSERT_TRUE(wait_until("!document.querySelector('#messages .pending') && "
                         "!document.getElementById('send').disabled && "
                         "document.getElementById('stop').hidden && "
                         "!!document.querySelector('#messages .msg.stopped')"));
  const std::string status_script =
      "window.__QUORRIN__.invoke('cowork_list_sessions', {})"
      ".then(r => r.sessions[0].status)";
  EXPECT_EQ(eval(status_script)["ok"], "idle");

  // 4. The next reply, an error of the API: it is shown as an error with a
  // way to the model settings, and the session does not show as working.
  ASSERT_NO_FATAL_FAILURE(send("Check the key."));
  ASSERT_TRUE(wait_until(
      "!!document.querySelector('#messages .msg.assistant.error') && "
      "document.querySelector('#messages .msg.assistant.error').textContent"
      ".includes('invalid x-api-key')"))
      << shown_messages();
  ASSERT_TRUE(wait_until("window.__QUORRIN__.invoke('cowork_list_sessions', {})"
                         ".then(r => r.sessions[0].status === 'failed')"));
  EXPECT_EQ(eval("!document.querySelector('#messages .pending') && "
                 "!document.getElementById('send').disabled && "
                 "!!document.querySelector('#messages .tool.call[open]') && "
                 "!document.querySelector('#messages .tool.result[open]')")
                .value("ok", Json()),
            true);
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-cowork-continue.png"));

  // A session that another window deletes: the page says so, takes no
  // message and does not show as working.
  ASSERT_EQ(eval("window.__QUORRIN__.invoke('cowork_list_sessions', {})"
                 ".then(r => window.__QUORRIN__.invoke('cowork_delete_session',"
                 " {sessionId: r.sessions[0].id})).then(() => true)",
                 second)
                .value("ok", Json()),
            true);
  ASSERT_TRUE(wait_until("!!document.getElementById('chat-gone') && "
                         "document.getElementById('prompt').disabled && "
                         "document.getElementById('send').disabled && "
                         "!document.querySelector('#messages .pending')"));
  ASSERT_NO_FATAL_FAILURE(send("Are you still there?"));
  EXPECT_EQ(model_.requests().size(), 5u);

  eval("document.querySelector('#messages .msg.error button').click(); null");
  ASSERT_TRUE(wait_until("!document.getElementById('tab-settings').hidden"));
  // Nothing is judged before the person acts.
  EXPECT_EQ(eval("document.getElementById('settings-status').hidden")
                .value("ok", Json()),
            true);
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-cowork-settings.png"));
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

  // What the announcer sends every 30 seconds, heard by both pages; the
  // second comes before the first run call is answered.
  const std::string due = "window.__QUORRIN__.invoke('plugin:event|emit', "
                          "{event: 'scheduled_task_due', payload: {taskId: '" +
                          id + "', taskName: 'Digest'}});";
  eval(due + due + " null");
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

// Where the page has no Web Locks, the pages elect the runner through a mark
// in their shared storage. Two copies of the page script run here side by
// side with their own bridge stand-ins whose run calls are never answered.
// Each copy's timers are counted, so that the test waits until a page has
// settled whether it holds the mark.
TEST_F(CoworkChatTest, WithoutWebLocksOnePageRunsDueTasks) {
  ASSERT_TRUE(launch("mark"));
  const Json outcome = eval(R"((async () => {
    const source = await (await fetch('/js/roundtrips.js')).text();
    localStorage.clear();
    const tick = () => new Promise(r => setTimeout(r, 10));
    const until = async cond => {
      for (let i = 0; i < 3000 && !cond(); ++i) await tick();
      return cond();
    };
    function page() {
      const listeners = {}, handlers = {}, timers = [], runs = [];
      let pending = 0;
      const bridge = {
        listen: (name, cb) => { listeners[name] = cb; return Promise.resolve(() => {}); },
        invoke: (cmd, args) => {
          if (cmd === 'scheduled_tasks_run_manually') runs.push(args.taskId);
          return new Promise(() => {});
        },
        available: () => true,
      };
      const win = { quorrin: bridge, localStorage: localStorage,
                    addEventListener: (name, cb) => { handlers[name] = cb; } };
      const every = (fn, ms) => { const t = setInterval(fn, ms); timers.push(t); return t; };
      const later = (fn, ms) => {
        pending += 1;
        return setTimeout(() => { pending -= 1; fn(); }, ms);
      };
      new Function('window', 'navigator', 'setInterval', 'setTimeout', source)(
          win, {}, every, later);
      return {
        runs,
        settled: () => pending === 0,
        due: id => listeners['scheduled_task_due']({payload: {taskId: id, taskName: id}}),
        leave: () => { timers.forEach(clearInterval); handlers.pagehide(); },
      };
    }
    const a = page();
    // The first page has written its mark and settled that it holds it.
    const aHolds = await until(() => a.settled() && localStorage.getItem('quorrin-runner-mark') !== null);
    const b = page();
    const bSettled = await until(() => b.settled());
    a.due('t1'); b.due('t1'); a.due('t1');
    const first = {a: a.runs.slice(), b: b.runs.slice()};
    a.leave();
    // The second page takes the mark over at its next renewal.
    await until(() => { b.due('t2'); return b.runs.length > 0; });
    return {aHolds, bSettled, first, afterLeave: b.runs.slice()};
  })())")["ok"];
  EXPECT_EQ(outcome["aHolds"], true) << outcome.dump();
  EXPECT_EQ(outcome["bSettled"], true) << outcome.dump();
  // The first page runs the task, once although it was due twice before its
  // run call came back; the second page runs nothing until the first goes.
  EXPECT_EQ(outcome["first"]["a"], Json::array({"t1"})) << outcome.dump();
  EXPECT_EQ(outcome["first"]["b"], Json::array()) << outcome.dump();
  EXPECT_EQ(outcome["afterLeave"], Json::array({"t2"})) << outcome.dump();
}

} // namespace
