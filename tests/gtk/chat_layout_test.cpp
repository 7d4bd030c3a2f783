// How the chat and the questions of agents fit the window under Xvfb:
// waiting questions scroll in a region of their own and leave Send and the
// Console's Invoke inside the window; Allow waits until every question has
// an answer; a table in a reply scrolls inside its message; and the program
// saves its window state and closes its database when it gets SIGTERM or
// SIGINT. Screenshots in both themes at 1280x800 and 800x600 go to the build
// folder (gtk-layout-*.png).
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_identity.hpp"
#include "model_page_fixture.hpp"
#include "ombrel/db.hpp"
#include "page_audit.hpp"
#include "x11_window.hpp"

namespace {

using Json = nlohmann::json;

// A window size and a theme.
struct View {
  int width;
  int height;
  bool dark;

  std::string name() const {
    return std::to_string(width) + "x" + std::to_string(height) +
           (dark ? "-dark" : "-light");
  }
};

const View kViews[] = {
    {800, 600, false}, {800, 600, true}, {1280, 800, false}, {1280, 800, true}};

// Three requests of an agent, each waiting for its answer.
const char *const kThreeRequests[] = {
    R"([{"header": "Deploy", "question": "Deploy build 142 to the staging servers now?",
         "multiSelect": false,
         "options": [
           {"label": "Yes", "description": "Ships build 142 to staging; the current build stops"},
           {"label": "No", "description": "Keeps the build that runs there today"}]}])",
    R"([{"header": "Regions", "question": "Which regions should receive the new build first?",
         "multiSelect": true,
         "options": [
           {"label": "eu", "description": "Frankfurt and Dublin"},
           {"label": "us", "description": "Virginia and Oregon"},
           {"label": "ap", "description": "Tokyo and Singapore"}]}])",
    R"([{"header": "Notes", "question": "Anything the reviewers should know before the release goes out?"}])",
};

class ChatLayoutTest : public gtk_testing::ModelPageTest {
protected:
  void TearDown() override {
    // A question still waiting ends with the program (its request fails),
    // not after the bridge's own time limit.
    client_.reset();
    process_.reset();
    waiting_.clear();
  }

  // Starts the program afresh with the window size and the system theme of
  // `view`; true once its start page shows in that theme.
  bool launch_in(const View &view, const std::string &name) {
    client_.reset();
    process_.reset();
    waiting_.clear();
    window_size(view.width, view.height);
    const std::filesystem::path settings =
        home_.path() / ".config" / "gtk-3.0" / "settings.ini";
    std::filesystem::create_directories(settings.parent_path());
    std::ofstream(settings) << "[Settings]\ngtk-application-prefer-dark-theme="
                            << (view.dark ? 1 : 0) << "\n";
    if (view.dark) {
      proxies_.set("GTK_THEME", "Adwaita:dark");
    } else {
      proxies_.unset("GTK_THEME");
    }
    return launch(name) &&
           wait_until("window.innerWidth <= " + std::to_string(view.width)) &&
           eval("matchMedia('(prefers-color-scheme: dark)').matches")["ok"] ==
               view.dark;
  }

  bool open(const std::string &path, const std::string &ready) {
    eval("window.beforeOpen = true; location.href = 'quorrin://localhost" +
         path + "'; null");
    return wait_until("!window.beforeOpen && document.readyState === "
                      "'complete' && location.pathname + location.search + "
                      "location.hash === '" +
                      path + "' && (" + ready + ")");
  }

  // Asks the three questions; true once the page shows all three.
  bool ask_three() {
    for (const char *request : kThreeRequests) {
      waiting_.push_back(ask_user(request));
    }
    return wait_until(kThreeShown);
  }

  // Where Send (or Invoke), the message box and the questions are, against
  // the window: every entry true when the page fits.
  Json fit(const std::string &button, const std::string &box) {
    return eval(R"((() => {
      const inside = n => { const r = n.getBoundingClientRect();
        return r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight &&
               r.right <= window.innerWidth; };
      const region = document.getElementById('prompts');
      const first = region.querySelector('.prompt').getBoundingClientRect();
      return {
        button: inside(document.querySelector()" +
                Json(button).dump() + R"()),
        box: inside(document.querySelector()" +
                Json(box).dump() + R"()),
        region: inside(region) && getComputedStyle(region).overflowY === 'auto',
        firstQuestionShown: first.top < window.innerHeight && first.bottom > 0,
        page: document.documentElement.scrollWidth <= window.innerWidth,
      }; })())")["ok"];
  }

  // The sizes behind a failed fit, to read in the failure message.
  std::string sizes(const std::string &button) {
    return eval("JSON.stringify({w: innerWidth, h: innerHeight, button: "
                "document.querySelector(" +
                Json(button).dump() +
                ").getBoundingClientRect(), region: "
                "document.getElementById('prompts').getBoundingClientRect()})")
        .dump();
  }

  // Writes a screenshot named after what it shows and the view.
  void shot(const std::string &what, const View &view) {
    screenshot("gtk-layout-" + what + "-" + view.name() + ".png");
  }

  static constexpr const char *kThreeShown =
      "document.readyState === 'complete' && "
      "document.querySelectorAll('#prompts .prompt').length === 3";

  std::vector<std::future<testing_support::HttpReply>> waiting_;
};

const Json kAllFit = {{"button", true},
                      {"box", true},
                      {"region", true},
                      {"firstQuestionShown", true},
                      {"page", true}};

// Three questions wait: on the chat page and on the Console, Send (Invoke)
// and the message box stay inside the window, the questions scroll in their
// own region, and the page is no wider than the window; at every size and
// in both themes.
TEST_F(ChatLayoutTest, ThreeWaitingQuestionsLeaveSendInsideTheWindow) {
  for (const View &view : kViews) {
    SCOPED_TRACE(view.name());
    ASSERT_TRUE(launch_in(view, "questions-" + view.name()));
    ASSERT_TRUE(open("/cowork.html", "!!document.getElementById('send')"));
    ASSERT_TRUE(ask_three());
    EXPECT_EQ(fit("#send", "#prompt"), kAllFit) << sizes("#send");
    if (view.height == 600) {
      // The region is what gives way: it scrolls.
      EXPECT_EQ(eval("(() => { const r = document.getElementById('prompts');"
                     " return r.scrollHeight > r.clientHeight; })()")["ok"],
                true);
    }
    // The questions read well in this theme and each field has a name.
    const Json audit = eval(gtk_testing::kPageAudit)["ok"];
    EXPECT_EQ(audit["dark"], view.dark);
    for (const char *list : {"low", "unknown", "unnamed"}) {
      EXPECT_EQ(audit[list], Json::array()) << list << ": " << audit.dump(1);
    }
    ASSERT_NO_FATAL_FAILURE(shot("questions-chat", view));

    ASSERT_TRUE(open("/console.html", kThreeShown));
    EXPECT_EQ(fit("#invoke-form button[type=submit]", "#args"), kAllFit)
        << sizes("#invoke-form button[type=submit]");
    ASSERT_NO_FATAL_FAILURE(shot("questions-console", view));

    // Denied one by one from the Console; each agent hears its answer (the
    // cards come in the order the requests arrived, which is not the order
    // they were sent in: all are denied before any answer is awaited).
    eval("for (let i = 0; i < 3; ++i) document.querySelector('#prompts "
         ".prompt button.deny').click(); null");
    for (auto &answer : waiting_) {
      EXPECT_EQ(answer.get().body, R"({"behavior":"deny"})");
    }
    waiting_.clear();
  }
}

// Allow is off until every question of a request has its answer and says
// which still wait for one; Allow clicked meanwhile sends nothing (the
// agent's request keeps waiting). A choice taken back makes its question
// wait again.
TEST_F(ChatLayoutTest, AllowWaitsUntilEveryQuestionHasAnAnswer) {
  ASSERT_TRUE(launch_in(kViews[2], "allow"));
  ASSERT_TRUE(open("/cowork.html", "!!document.getElementById('send')"));
  // What the page hands to the native side as an answer, seen as it goes.
  eval("window.sent = []; const ipc = window.quorrin; const invoke = "
       "ipc.invoke; ipc.invoke = (cmd, args) => { if (cmd === "
       "'resolve_ask_user') window.sent.push(args); return invoke(cmd, args); "
       "}; null");
  auto answer = ask_user(R"([
    {"header": "Deploy", "question": "Deploy now?", "options": [{"label": "Yes"}, {"label": "No"}]},
    {"header": "Regions", "question": "Which regions?", "multiSelect": true,
     "options": [{"label": "eu"}, {"label": "us"}, {"label": "ap"}]},
    {"header": "Notes", "question": "Anything to add?"}])");
  ASSERT_TRUE(wait_until("!!document.querySelector('#prompts .prompt')"));

  struct Step {
    const char *what;
    const char *action; // run in the page before the check
    const char *still;  // the words beside Allow; empty: none, Allow is on
  };
  const Step steps[] = {
      {"nothing chosen", "",
       R"(Still to answer: "Deploy", "Regions", "Notes")"},
      {"one chosen", "pick('Yes')", R"(Still to answer: "Regions", "Notes")"},
      {"a region ticked", "pick('eu')", R"(Still to answer: "Notes")"},
      {"the region taken back", "pick('eu')",
       R"(Still to answer: "Regions", "Notes")"},
      {"only spaces typed", "type('   ')",
       R"(Still to answer: "Regions", "Notes")"},
      {"all answered", "pick('eu'); pick('us'); type('Ship it')", ""},
  };
  eval("window.pick = label => [...document.querySelectorAll('#prompts "
       "label.option')].find(l => l.textContent === label)"
       ".querySelector('input').click();"
       "window.type = text => { const f = document.querySelector('#prompts "
       "input.answer-text'); f.value = text; f.dispatchEvent(new "
       "Event('input', {bubbles: true})); }; null");
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    if (*step.action) {
      eval(std::string(step.action) + "; null");
    }
    const Json shown = eval(R"((() => {
      const form = document.querySelector('#prompts .prompt');
      const allow = form.querySelector('.actions button:not(.deny)');
      const needs = form.querySelector('.needs');
      return { off: allow.disabled, still: needs.hidden ? '' : needs.textContent,
               named: allow.getAttribute('aria-describedby') === needs.id };
    })())")["ok"];
    const bool waits = *step.still != '\0';
    EXPECT_EQ(shown,
              (Json{{"off", waits}, {"still", step.still}, {"named", true}}));
    if (waits) {
      // Clicked while off, and clicked with the switch forced on: nothing
      // is sent and the question stays.
      const Json clicked = eval(R"((() => {
        const form = document.querySelector('#prompts .prompt');
        const allow = form.querySelector('.actions button:not(.deny)');
        allow.click();
        allow.disabled = false;
        allow.click();
        return { sent: window.sent.length, shown: form.isConnected, off: allow.disabled };
      })())")["ok"];
      EXPECT_EQ(clicked, (Json{{"sent", 0}, {"shown", true}, {"off", true}}));
      EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)),
                std::future_status::timeout);
    }
  }
  eval("document.querySelector('#prompts .prompt .actions "
       "button:not(.deny)').click(); null");
  const testing_support::HttpReply reply = answer.get();
  EXPECT_EQ(Json::parse(reply.body),
            (Json{{"behavior", "allow"},
                  {"answers",
                   {{"Deploy now?", "Yes"},
                    {"Which regions?", "eu, us"},
                    {"Anything to add?", "Ship it"}}}}));
  EXPECT_TRUE(wait_until("!document.querySelector('#prompts .prompt')"));
}

// A reply holding a table wider than its message: the table scrolls
// sideways inside the message, its words stay whole (a cell of one word
// is on one line), and neither the message nor the page is wider than the
// window; at every size and in both themes.
TEST_F(ChatLayoutTest, ATableInAReplyScrollsInsideItsMessage) {
  std::string table = "| Service | Region | Throughput | Availability | "
                      "Latency-p99 | Deployments | Incidents | Owner-team | "
                      "Error-budget | Dependencies |\n|";
  for (int i = 0; i < 10; ++i) {
    table += "---|";
  }
  table += "\n";
  for (const char *service : {"checkout", "search", "notifications"}) {
    table += std::string("| ") + service +
             " | Frankfurt | 1200/s | 99.95% | 180ms | 14 | 2 | "
             "platform-reliability | 43% | inventory, payments |\n";
  }
  for (const View &view : kViews) {
    SCOPED_TRACE(view.name());
    ASSERT_TRUE(launch_in(view, "table-" + view.name()));
    ASSERT_TRUE(open("/cowork.html", "!!document.getElementById('send')"));
    model_.push_json(
        200, gtk_testing::text_reply("The services this week:\n\n" + table +
                                     "\nAll within their budgets."));
    ASSERT_NO_FATAL_FAILURE(send("How did the services do this week?"));
    ASSERT_TRUE(wait_until(
        "!!document.querySelector('#messages .msg.assistant table') && "
        "!document.querySelector('#messages .pending')"));
    const Json layout = eval(R"((() => {
      const msg = document.querySelector('#messages .msg.assistant');
      const frame = msg.querySelector('.table-scroll');
      const view = document.getElementById('messages').getBoundingClientRect();
      const box = msg.getBoundingClientRect();
      const oneLine = [...msg.querySelectorAll('td, th')]
        .filter(c => /^[\w.%]+$/.test(c.textContent.trim()))
        .every(c => { const r = document.createRange(); r.selectNodeContents(c);
                      return r.getClientRects().length === 1; });
      return {
        framed: !!frame && frame.contains(msg.querySelector('table')),
        scrolls: !!frame && frame.scrollWidth > frame.clientWidth &&
                 getComputedStyle(frame).overflowX === 'auto',
        message: box.left >= view.left - 1 && box.right <= view.right + 1 &&
                 box.right <= window.innerWidth,
        wordsWhole: oneLine,
        page: document.documentElement.scrollWidth <= window.innerWidth,
        send: document.getElementById('send').getBoundingClientRect().bottom <=
              window.innerHeight,
      }; })())")["ok"];
    EXPECT_EQ(layout, (Json{{"framed", true},
                            {"scrolls", true},
                            {"message", true},
                            {"wordsWhole", true},
                            {"page", true},
                            {"send", true}}));
    ASSERT_NO_FATAL_FAILURE(shot("table", view));
  }
}

// Names without a break in them (a session's title, an agent's, a skill's,
// an MCP server's, a task's) on every page that shows them in a 800x600
// window: each wraps or is cut with its whole name in a tooltip, and no page
// is wider than the window.
TEST_F(ChatLayoutTest, LongNamesNeverWidenThePage) {
  const std::string name =
      "Quarterly-infrastructure-cost-review-for-the-platform-reliability-"
      "group-with-every-dependency-and-region-listed-one-after-the-other-"
      "until-the-end";
  // An installed skill of that name.
  const std::filesystem::path skill = home_.path() / ".local" / "share" /
                                      kAppIdentifier / "SKILLs" / "long-skill";
  std::filesystem::create_directories(skill);
  std::ofstream(skill / "SKILL.md")
      << "---\nname: " << name << "\ndescription: " << name
      << "\nversion: 1.0.0\n---\n# Long\n";
  ASSERT_TRUE(launch_in(kViews[0], "long-names"));
  const auto invoke = [&](const std::string &cmd, const Json &args) {
    return eval("window.quorrin.invoke('" + cmd + "', " + args.dump() + ")");
  };
  const Json agent = invoke(
      "agents_create", {{"request", {{"name", name}, {"systemPrompt", "x"}}}});
  ASSERT_TRUE(agent.contains("ok")) << agent.dump();
  const std::string agent_id = agent["ok"]["id"];
  ASSERT_TRUE(invoke("mcp_create", {{"data",
                                     {{"name", name},
                                      {"description", name},
                                      {"transportType", "stdio"},
                                      {"configJson", {{"command", name}}}}}})
                  .contains("ok"));
  ASSERT_TRUE(
      invoke("scheduled_tasks_create",
             {{"input",
               {{"name", name},
                {"description", name},
                {"schedule", {{"kind", "every"}, {"everyMs", 3600000}}},
                {"payload", {{"kind", "agentTurn"}, {"message", "x"}}}}}})
          .contains("ok"));
  model_.push_json(200, gtk_testing::text_reply("Noted."));
  ASSERT_TRUE(open("/cowork.html?agent=" + agent_id,
                   "document.getElementById('agent-choice').value === '" +
                       agent_id + "'"));
  ASSERT_NO_FATAL_FAILURE(send("Start"));
  ASSERT_TRUE(wait_until("!!document.querySelector('#messages .msg.assistant') "
                         "&& !document.getElementById('send').disabled"));
  const std::string session =
      invoke("cowork_list_sessions", Json::object())["ok"]["sessions"][0]["id"];
  ASSERT_TRUE(
      invoke("cowork_rename_session", {{"sessionId", session}, {"title", name}})
          .contains("ok"));

  struct Page {
    const char *path;
    const char *ready;
  };
  const Page pages[] = {
      {"/index.html", "document.querySelectorAll('#recent li').length === 1"},
      {"/cowork.html?agent=", "!!document.querySelector('#sessions .session')"},
      {"/agents.html", "!!document.querySelector('#agent-list li')"},
      {"/skills.html", "document.getElementById('routing-prompt').textContent "
                       "!== ''"},
      {"/mcp.html", "!!document.querySelector('#server-list li.server')"},
      {"/tasks.html", "!!document.querySelector('#task-list tr.task')"},
  };
  for (const Page &page : pages) {
    SCOPED_TRACE(page.path);
    std::string path = page.path;
    if (path.back() == '=') {
      path += agent_id + "#session=" + session;
    }
    eval("window.beforeOpen = true; location.href = 'quorrin://localhost" +
         path + "'; null");
    ASSERT_TRUE(wait_until(std::string("!window.beforeOpen && "
                                       "document.readyState === 'complete' && "
                                       "(") +
                           page.ready + ")"));
    // Every element that shows the name: inside the window, and either
    // wrapped or cut with the name in its tooltip.
    const Json shown = eval(R"((() => {
      const name = )" + Json(name).dump() +
                            R"(;
      const wrong = [];
      const all = [...document.querySelectorAll('body *')].filter(e =>
        e.getClientRects().length && [...e.childNodes].some(n =>
          n.nodeType === 3 && n.textContent.includes(name.slice(0, 40))));
      for (const e of all) {
        const r = e.getBoundingClientRect();
        const what = e.tagName.toLowerCase() + '.' + e.className;
        if (r.right > window.innerWidth + 1) wrong.push(what + ' past the window');
        const cut = e.scrollWidth > e.clientWidth + 1;
        if (cut && !(e.closest('[title]') &&
                     e.closest('[title]').title.includes(name.slice(0, 40))))
          wrong.push(what + ' cut without a tooltip');
      }
      const select = document.getElementById('agent-choice');
      if (select && select.getClientRects().length &&
          select.getBoundingClientRect().right > window.innerWidth + 1)
        wrong.push('the agent choice past the window');
      if (document.documentElement.scrollWidth > window.innerWidth)
        wrong.push('page ' + document.documentElement.scrollWidth + ' wide');
      for (const m of document.querySelectorAll('main'))
        if (m.getClientRects().length && m.scrollWidth > m.clientWidth + 1)
          wrong.push('main ' + m.scrollWidth + ' wide in ' + m.clientWidth);
      return { named: all.length, wrong: wrong };
    })())")["ok"];
    EXPECT_GT(shown["named"].get<int>(), 0);
    EXPECT_EQ(shown["wrong"], Json::array()) << shown.dump();
  }
}

// --- the end of the program by a signal ---------------------------------

// A chat of 200 messages reads by keyboard alone: from the message box,
// Shift+Tab brings the focus to the conversation, which shows its ring, and
// Page Up, Up and Home scroll it back to its first message, Page Down, Down
// and End forward to its last. Only real key presses (XTEST) move it.
TEST_F(ChatLayoutTest, ALongChatReadsByKeyboardAlone) {
  for (const View &view : kViews) {
    SCOPED_TRACE(view.name());
    ASSERT_TRUE(launch_in(view, "keys-" + view.name()));
    ASSERT_TRUE(open("/cowork.html", "!!document.getElementById('send')"));
    model_.push_json(200, gtk_testing::text_reply("Message 2"));
    ASSERT_NO_FATAL_FAILURE(send("Message 1"));
    ASSERT_TRUE(wait_until(
        "[...document.querySelectorAll('#messages .msg.assistant')].some(n => "
        "n.textContent.trim() === 'Message 2') && "
        "!document.querySelector('#messages .pending')"));
    const Json added = eval(R"((async () => {
      const id = (await window.quorrin.invoke('cowork_list_sessions', {}))
        .sessions[0].id;
      for (let i = 3; i <= 200; ++i) {
        await window.quorrin.invoke('cowork_add_message', {sessionId: id,
          message: {type: i % 2 ? 'user' : 'assistant',
                    content: 'Message ' + i, sequence: i}});
      }
      return id; })())");
    ASSERT_TRUE(added["ok"].is_string()) << added.dump();
    // Opened afresh from another page, as a person comes back to it.
    ASSERT_TRUE(open("/index.html", "true"));
    ASSERT_TRUE(open("/cowork.html#session=" + added["ok"].get<std::string>(),
                     "document.querySelectorAll('#messages .msg').length === "
                     "200"))
        << eval("document.querySelectorAll('#messages .msg').length").dump();
    const std::string top = "document.getElementById('messages').scrollTop";
    const std::string at_end =
        "(v => v.scrollHeight - v.scrollTop - v.clientHeight < 2)("
        "document.getElementById('messages'))";
    ASSERT_TRUE(wait_until(at_end)) << "a chat opens at its latest message";

    const pid_t program = gtk_testing::program_in_group(process_->group());
    ASSERT_GT(program, 0);
    eval("document.getElementById('prompt').focus(); null");
    // Each Shift+Tab is waited for before the next one.
    for (int tab = 0;
         tab < 10 && eval("document.activeElement.id")["ok"] != "messages";
         ++tab) {
      eval("window.focusWas = document.activeElement; null");
      ASSERT_TRUE(gtk_testing::press_keys_in(program, {"Shift_L+Tab"}));
      ASSERT_TRUE(wait_until("document.activeElement !== window.focusWas"));
    }
    ASSERT_TRUE(wait_until("document.activeElement.id === 'messages'"))
        << eval("document.activeElement.outerHTML.slice(0, 80)").dump();
    const Json ring = eval(
        "(s => ({style: s.outlineStyle, width: parseFloat(s.outlineWidth)"
        "}))(getComputedStyle(document.getElementById('messages')))")["ok"];
    EXPECT_EQ(ring["style"], "solid") << ring.dump();
    EXPECT_GE(ring["width"].get<double>(), 2.0) << ring.dump();
    const Json audit = eval(gtk_testing::kPageAudit)["ok"];
    EXPECT_EQ(audit["unreachable"], Json::array()) << audit.dump(1);
    EXPECT_EQ(audit["low"], Json::array()) << audit.dump(1);
    const Json focus = eval(gtk_testing::kFocusAudit)["ok"];
    EXPECT_EQ(focus["weak"], Json::array()) << focus.dump(1);
    eval("document.getElementById('messages').focus(); null");

    // Back through the conversation, each key moving it.
    double last = eval(top)["ok"].get<double>();
    ASSERT_GT(last, 1000.0);
    for (const char *key : {"Prior", "Up", "Prior"}) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(gtk_testing::press_keys_in(program, {key}));
      ASSERT_TRUE(wait_until(top + " < " + std::to_string(last)));
      last = eval(top)["ok"].get<double>();
    }
    ASSERT_TRUE(gtk_testing::press_keys_in(program, {"Home"}));
    ASSERT_TRUE(wait_until(top + " === 0"));
    EXPECT_EQ(eval("(v => { const first = v.querySelector('.msg'); "
                   "return first.textContent === 'Message 1' && "
                   "first.getBoundingClientRect().top >= "
                   "v.getBoundingClientRect().top; })("
                   "document.getElementById('messages'))")["ok"],
              true);
    EXPECT_EQ(eval("document.activeElement.id")["ok"], "messages");
    ASSERT_NO_FATAL_FAILURE(shot("keys-top", view));

    // And forward again to the end.
    last = 0;
    for (const char *key : {"Next", "Down"}) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(gtk_testing::press_keys_in(program, {key}));
      ASSERT_TRUE(wait_until(top + " > " + std::to_string(last)));
      last = eval(top)["ok"].get<double>();
    }
    ASSERT_TRUE(gtk_testing::press_keys_in(program, {"End"}));
    ASSERT_TRUE(wait_until(at_end));
  }
}

// SIGTERM and SIGINT end the program as its Quit does: the window state
// file holds the size and place the window was moved to, and the database
// is closed cleanly (no journal left behind, its content whole and kept).
TEST_F(ChatLayoutTest, ASignalSavesTheWindowStateAndClosesTheDatabase) {
  struct Case {
    int signal;
    const char *name;
    int x, y, width, height;
  };
  const Case cases[] = {{SIGTERM, "SIGTERM", 40, 30, 1000, 700},
                        {SIGINT, "SIGINT", 60, 50, 900, 640}};
  const std::filesystem::path data =
      home_.path() / ".local" / "share" / kAppIdentifier;
  const std::filesystem::path state =
      home_.path() / ".config" / kAppIdentifier / ".window-state.json";
  int entries = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(launch_in(kViews[2], std::string("signal-") + c.name));
    ASSERT_EQ(eval("window.quorrin.invoke('cowork_create_memory_entry', "
                   "{text: 'kept through " +
                   std::string(c.name) + "'}).then(r => r.success)")["ok"],
              true);
    ++entries;
    const pid_t program = gtk_testing::program_in_group(process_->group());
    ASSERT_GT(program, 0);
    ASSERT_TRUE(
        gtk_testing::move_window_of(program, c.x, c.y, c.width, c.height));
    ASSERT_TRUE(
        wait_until("window.innerWidth === " + std::to_string(c.width) +
                   " && window.innerHeight === " + std::to_string(c.height)));

    client_.reset();
    ASSERT_EQ(::kill(program, c.signal), 0);
    const int status = process_->wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << process_->output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << process_->output();

    std::ifstream in(state);
    const Json saved = Json::parse(in, nullptr, false);
    ASSERT_TRUE(saved.is_object()) << state;
    EXPECT_EQ(saved["main"]["width"], c.width) << saved.dump();
    EXPECT_EQ(saved["main"]["height"], c.height) << saved.dump();
    EXPECT_EQ(saved["main"]["x"], c.x) << saved.dump();
    EXPECT_EQ(saved["main"]["y"], c.y) << saved.dump();

    for (const char *left : {"-journal", "-wal", "-shm"}) {
      EXPECT_FALSE(std::filesystem::exists(
          data / (std::string(ombrel::kDbFileName) + left)))
          << left;
    }
    auto db = ombrel::DbPool::open(data / ombrel::kDbFileName);
    ASSERT_TRUE(db.ok());
    auto check = (*db)->query_one("PRAGMA integrity_check");
    ASSERT_TRUE(check.ok() && check->has_value());
    EXPECT_EQ((*check)->text("integrity_check").value_or(""), "ok");
    auto count =
        (*db)->query_one("SELECT count(*) AS n FROM cowork_memory_entries");
    ASSERT_TRUE(count.ok() && count->has_value());
    EXPECT_EQ((*count)->i32("n").value_or(-1), entries);
    EXPECT_TRUE((*db)->close(std::chrono::seconds(30)));
  }
}

} // namespace
