// The chat page joined to the other screens, as a person uses it under
// Xvfb against a fake model API: chatting with an agent, enabled skills in
// the system text, the page's addresses, scheduled runs kept apart from
// chats, and replies that name addresses elsewhere. Screenshots go to the
// build folder (gtk-chat-*.png).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_identity.hpp"
#include "model_page_fixture.hpp"
#include "ombrel/db.hpp"
#include "support/fake_http_server.hpp"

namespace {

using Json = nlohmann::json;
using gtk_testing::text_reply;

const char *const kSkillDescription = "Reads and fills PDF forms";
const char *const kRouting =
    "Available skills:\n- pdf-tools: Reads and fills PDF forms";

class ChatPageTest : public gtk_testing::ModelPageTest {
protected:
  std::filesystem::path data_dir() const {
    return home_.path() / ".local" / "share" / kAppIdentifier;
  }

  // An installed skill, found by the scan and on by default.
  void install_skill() {
    const std::filesystem::path skill = data_dir() / "SKILLs" / "pdf-tools";
    std::filesystem::create_directories(skill);
    std::ofstream(skill / "SKILL.md")
        << "---\nname: pdf-tools\ndescription: " << kSkillDescription
        << "\nversion: 1.0.0\n---\n# PDF tools\n";
  }

  bool open(const std::string &path, const std::string &ready = "true") {
    eval("location.href = 'quorrin://localhost" + path + "'; null");
    return wait_until("document.readyState === 'complete' && "
                      "location.pathname + location.search + location.hash "
                      "=== '" +
                      path + "' && (" + ready + ")");
  }

  Json invoke(const std::string &cmd, const Json &args = Json::object()) {
    return eval("window.quorrin.invoke('" + cmd + "', " + args.dump() +
                ")")["ok"];
  }

  // True once an answer containing `text` is shown and nothing is pending.
  bool wait_for_answer(const std::string &text) {
    return wait_until("(() => { const v = document.getElementById('messages');"
                      " return [...v.querySelectorAll('.msg.assistant')].some("
                      "n => n.textContent.includes(" +
                      Json(text).dump() +
                      ")) && !v.querySelector('.pending') &&"
                      " !document.getElementById('send').disabled; })()");
  }

  // The system text of each request the fake model received.
  std::vector<std::string> systems() {
    std::vector<std::string> out;
    for (const auto &request : model_.requests()) {
      const Json body = Json::parse(request.body);
      out.push_back(body.value("system", std::string()));
    }
    return out;
  }

  std::string text() { return eval("document.body.innerText").dump(); }

  // Whether the message view is scrolled to its end and has more than a
  // screenful (so the scrolling was needed).
  bool at_latest_message() {
    return wait_until(
        "(() => { const v = document.getElementById('messages');"
        " return v.scrollHeight > v.clientHeight + 50 &&"
        " v.scrollHeight - v.scrollTop - v.clientHeight < 2; })()");
  }

  // Starts a session with a long answer; its id.
  std::string long_session(const std::string &question) {
    std::string lines;
    for (int i = 1; i <= 80; ++i) {
      lines += "Line " + std::to_string(i) + " of the answer.\n\n";
    }
    model_.push_json(200, text_reply(lines + "The end of the answer."));
    send(question);
    if (!wait_for_answer("The end of the answer.")) {
      return {};
    }
    return invoke("cowork_list_sessions")["sessions"][0]["id"];
  }
};

// Agents page → Chat: the page names the agent; the first message and a
// continue carry its system prompt with the routing prompt of the enabled
// skill, its skills as the active ones, and the page keeps the agent of the
// session across a reload.
TEST_F(ChatPageTest, AgentCardChatCarriesTheAgentsPromptAndSkills) {
  install_skill();
  window_size(1280, 800);
  ASSERT_TRUE(launch("chat-agent"));
  const Json agent = invoke(
      "agents_create", {{"request",
                         {{"name", "Tax helper"},
                          {"icon", "🧾"},
                          {"systemPrompt", "You are the tax helper. MARK-7731"},
                          {"skillIds", {"pdf-tools"}}}}});
  const std::string id = agent["id"];
  ASSERT_TRUE(
      open("/agents.html", "!!document.querySelector('#agent-list li.agent')"));
  eval("[...document.querySelectorAll('#agent-list li.agent a')]"
       ".find(a => a.textContent === 'Chat').click(); null");
  ASSERT_TRUE(wait_until(
      "location.pathname === '/cowork.html' && location.search === '?agent=" +
      id +
      "' && document.readyState === 'complete' && "
      "document.getElementById('agent-choice').value === '" +
      id + "'"))
      << text();
  EXPECT_EQ(eval("document.getElementById('agent-choice').selectedOptions[0]"
                 ".textContent")["ok"],
            "🧾 Tax helper");

  // The bar of every page, with the page's own tabs below it.
  EXPECT_EQ(
      eval("[...document.querySelectorAll('header nav#app-nav a')]"
           ".map(a => a.textContent + ' ' + a.getAttribute('href'))")["ok"],
      (Json::array({"Home /index.html", "Chat /cowork.html",
                    "Agents /agents.html", "Skills /skills.html",
                    "MCP servers /mcp.html", "IM channels /im.html",
                    "Scheduled tasks /tasks.html", "Console /console.html"})));
  EXPECT_EQ(eval("[...document.querySelectorAll('nav.tabs [data-tab]')]"
                 ".map(b => b.textContent)")["ok"],
            (Json::array(
                {"Chat", "Memory", "Co-worker settings", "Model settings"})));

  model_.push_json(200, text_reply("Forms are ready."));
  model_.push_json(200, text_reply("Second answer."));
  ASSERT_NO_FATAL_FAILURE(send("Fill in my forms."));
  ASSERT_TRUE(wait_for_answer("Forms are ready.")) << text();
  EXPECT_EQ(eval("document.getElementById('chat-agent').textContent")["ok"],
            "With the agent Tax helper");
  ASSERT_NO_FATAL_FAILURE(send("And the next one?"));
  ASSERT_TRUE(wait_for_answer("Second answer.")) << text();

  const std::string expected =
      std::string("You are the tax helper. MARK-7731\n\n") + kRouting;
  EXPECT_EQ(systems(), (std::vector<std::string>{expected, expected}));
  // Both user messages went with the agent's skills.
  const std::string session =
      invoke("cowork_list_sessions")["sessions"][0]["id"];
  const Json messages =
      invoke("cowork_list_messages", {{"sessionId", session}});
  int with_skills = 0;
  for (const Json &m : messages) {
    if (m["type"] == "user") {
      const Json meta = m["metadata"].is_string()
                            ? Json::parse(m["metadata"].get<std::string>())
                            : m["metadata"];
      with_skills += meta["skillIds"] == Json::array({"pdf-tools"});
    }
  }
  EXPECT_EQ(with_skills, 2) << messages.dump();
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-chat-agent-1280.png"));

  // The page keeps the agent of the session: opened again, the session
  // names it and its next message carries the agent's prompt.
  ASSERT_TRUE(open("/cowork.html#session=" + session,
                   "document.getElementById('chat-agent').textContent === "
                   "'With the agent Tax helper'"))
      << text();
  model_.push_json(200, text_reply("Third answer."));
  ASSERT_NO_FATAL_FAILURE(send("Once more."));
  ASSERT_TRUE(wait_for_answer("Third answer.")) << text();
  ASSERT_EQ(systems().size(), 3u);
  EXPECT_EQ(systems()[2], expected);
}

// The system text that a new session sends, as the co-worker settings, the
// agent and the skill's switch make it.
TEST_F(ChatPageTest, EnabledSkillsFollowTheSystemPromptThatIsSent) {
  install_skill();
  ASSERT_TRUE(launch("chat-skills"));
  const std::string empty_agent =
      invoke("agents_create",
             {{"request", {{"name", "Blank"}, {"systemPrompt", "  "}}}})["id"];
  struct Case {
    const char *name;
    const char *configured; // the co-worker settings' system prompt
    bool skill_on;
    std::string agent; // the agent chosen for the session ("" for none)
    std::string expected;
  };
  const Case cases[] = {
      {"only the skills", "", true, "", kRouting},
      {"configured and skills", "Be brief.", true, "",
       std::string("Be brief.\n\n") + kRouting},
      {"agent without a prompt takes the configured one", "Be brief.", true,
       empty_agent, std::string("Be brief.\n\n") + kRouting},
      {"skill off", "Be brief.", false, "", "Be brief."},
  };
  ASSERT_TRUE(open("/cowork.html", "!!document.getElementById('prompt')"));
  size_t sent = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(invoke("cowork_set_config",
                     {{"config", {{"systemPrompt", c.configured}}}})
                  .value("success", false),
              true);
    ASSERT_EQ(
        invoke("skills_set_enabled",
               {{"options", {{"id", "pdf-tools"}, {"enabled", c.skill_on}}}})
            .value("success", false),
        true);
    // A new session, with the agent chosen in the page's picker.
    eval("document.getElementById('new-session').click(); null");
    ASSERT_TRUE(wait_until(
        "[...document.getElementById('agent-choice').options].some(o => "
        "o.value === " +
        Json(c.agent).dump() + ")"));
    eval("(() => { const s = document.getElementById('agent-choice');"
         " s.value = " +
         Json(c.agent).dump() +
         "; s.dispatchEvent(new Event('change')); })(); null");
    const std::string answer = std::string("Answer for ") + c.name;
    model_.push_json(200, text_reply(answer));
    ASSERT_NO_FATAL_FAILURE(send(std::string("Question: ") + c.name));
    ASSERT_TRUE(wait_for_answer(answer)) << text();
    ++sent;
    ASSERT_EQ(systems().size(), sent);
    EXPECT_EQ(systems().back(), c.expected);
  }
}

// The start page's ways in: "Set up the model" opens the model settings;
// a recent session opens at its latest message. The page's other addresses
// open their tabs.
TEST_F(ChatPageTest, StartPageLinksOpenTheModelSettingsAndASessionAtItsEnd) {
  std::filesystem::remove(data_dir() / "store.json");
  window_size(1280, 800);
  ASSERT_TRUE(launch("chat-start"));
  ASSERT_TRUE(wait_until("!document.getElementById('start-setup').hidden"));
  eval("document.querySelector('#start-setup a').click(); null");
  ASSERT_TRUE(
      wait_until("location.pathname === '/cowork.html' && "
                 "document.readyState === 'complete' && "
                 "!document.getElementById('tab-settings').hidden && "
                 "document.getElementById('tab-chat').hidden && "
                 "document.getElementById('api-key').offsetParent !== null"))
      << text();
  // The person saves the settings there.
  eval("document.getElementById('api-key').value = 'sk-test';"
       "document.getElementById('api-base-url').value = " +
       Json(model_.base_url()).dump() +
       ";"
       "document.getElementById('api-model').value = 'test-model';"
       "document.getElementById('settings-form').requestSubmit(); null");
  ASSERT_TRUE(wait_until(
      "document.getElementById('settings-status').textContent === 'Saved.'"));

  // Two chats with long answers; the start page lists both.
  eval("document.querySelector('[data-tab=chat]').click(); null");
  const std::string first = long_session("The first long question");
  ASSERT_FALSE(first.empty()) << text();
  eval("document.getElementById('new-session').click(); null");
  const std::string second = long_session("The second long question");
  ASSERT_FALSE(second.empty()) << text();
  ASSERT_TRUE(open("/index.html",
                   "document.querySelectorAll('#recent a').length === 2"))
      << text();
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-chat-start-1280.png"));

  // The older session's link opens it, scrolled to its latest message.
  eval("[...document.querySelectorAll('#recent a')].find(a => a.textContent "
       "=== 'The first long question').click(); null");
  ASSERT_TRUE(wait_until(
      "location.hash === '#session=" + first +
      "' && document.readyState === 'complete' && "
      "document.getElementById('chat-title').textContent === 'The first long "
      "question' && document.getElementById('messages').textContent"
      ".includes('The end of the answer.')"))
      << text();
  EXPECT_TRUE(at_latest_message());
  EXPECT_EQ(eval("document.querySelector('#sessions li.selected')"
                 ".dataset.sessionId")["ok"],
            first);

  // Switching to the other session in the list opens it at its end too.
  eval("document.getElementById('messages').scrollTop = 0; null");
  eval("document.querySelector('#sessions li[data-session-id=\"" + second +
       "\"] button.open').click(); null");
  ASSERT_TRUE(wait_until("document.getElementById('chat-title').textContent "
                         "=== 'The second long question'"));
  EXPECT_TRUE(at_latest_message());

  // The page's addresses, followed as the hash changes.
  struct Route {
    std::string hash;
    const char *shown; // true when the page shows what the address names
  };
  const Route routes[] = {
      {"#settings", "!document.getElementById('tab-settings').hidden && "
                    "document.getElementById('api-key').offsetParent !== null"},
      {"#new", "!document.getElementById('tab-chat').hidden && "
               "document.getElementById('chat-title').textContent === 'New "
               "session' && !document.getElementById('agent-pick').hidden"},
      {"#memory", "!document.getElementById('tab-memory').hidden"},
      {"#session=" + first,
       "!document.getElementById('tab-chat').hidden && "
       "document.getElementById('chat-title').textContent === 'The first "
       "long question'"},
      {"#config", "!document.getElementById('tab-config').hidden"},
      // An address that no chat ever had says so.
      {"#session=no-such-session",
       "document.getElementById('chat-title').textContent === 'No such "
       "chat' && document.getElementById('prompt').disabled"},
  };
  for (const Route &route : routes) {
    SCOPED_TRACE(route.hash);
    eval("location.hash = " + Json(route.hash).dump() + "; null");
    EXPECT_TRUE(wait_until(route.shown)) << text();
  }
}

// A scheduled run's session is listed apart from the chats, and not among
// the start page's recent sessions.
TEST_F(ChatPageTest, ScheduledRunSessionsAreKeptApartFromChats) {
  ASSERT_TRUE(launch("chat-runs"));
  ASSERT_TRUE(open("/cowork.html", "!!document.getElementById('prompt')"));
  model_.push_json(200, text_reply("A chat answer."));
  ASSERT_NO_FATAL_FAILURE(send("A chat of mine"));
  ASSERT_TRUE(wait_for_answer("A chat answer.")) << text();

  model_.push_json(200, text_reply("Digest done."));
  const Json created = invoke(
      "scheduled_tasks_create",
      {{"input",
        {{"name", "Digest"},
         {"schedule", {{"kind", "every"}, {"everyMs", 3600000}}},
         {"payload", {{"kind", "agentTurn"}, {"message", "Summarise"}}}}}});
  ASSERT_EQ(created.value("success", false), true) << created.dump();
  const std::string task = created["task"]["id"];
  ASSERT_EQ(invoke("scheduled_tasks_run_manually", {{"taskId", task}})
                .value("success", false),
            true);
  ASSERT_TRUE(wait_until(
      "window.quorrin.invoke('scheduled_tasks_list_runs', {taskId: '" + task +
      "'}).then(r => r.runs.length === 1 && !!r.runs[0].sessionId)"));
  const std::string run_session = invoke(
      "scheduled_tasks_list_runs", {{"taskId", task}})["runs"][0]["sessionId"];

  // The list shows the chats; the runs are one click away.
  const std::string listed =
      "[...document.querySelectorAll('#sessions li')].map(li => "
      "li.dataset.sessionId)";
  ASSERT_TRUE(wait_until(
      "document.getElementById('scheduled-count').textContent === '(1)'"))
      << text();
  std::string chat;
  const Json sessions = invoke("cowork_list_sessions")["sessions"];
  for (const Json &s : sessions) {
    if (s["id"] != run_session) {
      chat = s["id"];
    }
  }
  EXPECT_EQ(eval(listed)["ok"], Json::array({chat}));
  eval("document.querySelector('#session-filter [data-filter=scheduled]')"
       ".click(); null");
  ASSERT_TRUE(wait_until(listed + ".join() === '" + run_session + "'"));
  eval("document.querySelector('#sessions li button.open').click(); null");
  ASSERT_TRUE(wait_until("document.getElementById('chat-title').textContent "
                         "=== 'Scheduled: Digest' && document.getElementById("
                         "'messages').textContent.includes('Digest done.')"))
      << text();

  // The start page lists only the chat.
  ASSERT_TRUE(
      open("/index.html", "document.querySelectorAll('#recent a').length > 0"));
  EXPECT_EQ(eval("[...document.querySelectorAll('#recent a')].map(a => "
                 "a.getAttribute('href'))")["ok"],
            Json::array({"/cowork.html#session=" + chat}));
}

// A failed turn says in words what failed, with its HTTP status; the raw
// answer is folded under "Details".
TEST_F(ChatPageTest, FailedRepliesSayWhatFailed) {
  struct Case {
    const char *name;
    int status;
    std::string body;
    const char *said;    // in the error's first line
    const char *details; // in the folded raw answer, or nullptr for none
  };
  const Case cases[] = {
      {"key refused", 401,
       R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
       "The request to the model API failed, status 401, the API key was not "
       "accepted (authentication_error): invalid x-api-key",
       "\"authentication_error\""},
      {"overloaded", 529,
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "The model API is overloaded, status 529, overloaded_error: Overloaded",
       "\"overloaded_error\""},
      // A server's own failure is no refusal of the request.
      {"server failed", 500,
       R"({"type":"error","error":{"type":"api_error","message":"Internal error"}})",
       "The request to the model API failed, status 500, the model API failed "
       "(api_error): Internal error",
       "\"api_error\""},
      {"error body with 200", 200,
       R"({"type":"error","error":{"type":"api_error","message":"Try later"}})",
       "The request to the model API failed, status 200, the model API failed "
       "(api_error): Try later",
       "\"Try later\""},
      {"web page", 502,
       "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head>"
       "<body>bad gateway</body></html>",
       "The model API answered with a web page (HTTP status 502) instead of a "
       "reply: 502 Bad Gateway",
       "<body>bad gateway</body>"},
  };
  ASSERT_TRUE(launch("chat-errors"));
  ASSERT_TRUE(open("/cowork.html", "!!document.getElementById('prompt')"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    model_.push_json(c.status, c.body);
    eval("document.getElementById('new-session').click(); null");
    ASSERT_NO_FATAL_FAILURE(send(std::string("Case ") + c.name));
    ASSERT_TRUE(wait_until(
        "!!document.querySelector('#messages .msg.assistant.error') && "
        "!document.querySelector('#messages .pending')"))
        << text();
    const Json card =
        eval("(() => { const m = document.querySelector('#messages "
             ".msg.assistant.error'); const d = m.querySelector('details');"
             " return {said: m.querySelector('.failure').textContent,"
             " fold: d && d.querySelector('summary').textContent,"
             " raw: d && d.querySelector('pre').textContent}; })()")["ok"];
    EXPECT_NE(card["said"].get<std::string>().find(c.said), std::string::npos)
        << card.dump();
    EXPECT_EQ(card["fold"], "Details") << card.dump();
    EXPECT_NE(card["raw"].get<std::string>().find(c.details), std::string::npos)
        << card.dump();
  }
}

// What a reply names elsewhere is shown as a link and never fetched: a
// server of its own counts the requests, and a request the test makes
// itself afterwards marks the end of what the page asked for.
TEST_F(ChatPageTest, RemoteSourcesInARepliesAreShownAsLinksAndNeverFetched) {
  testing_support::FakeHttpServer sink;
  const std::string at = "http://127.0.0.1:" + std::to_string(sink.port());
  const std::string tiny_png =
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAA"
      "DUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  model_.push_json(200, text_reply("Here is the chart:\n\n![sales chart](" +
                                   at + "/leak.png?d=secret)\n\nand a dot " +
                                   "![dot](" + tiny_png + ")"));
  ASSERT_TRUE(launch("chat-remote"));
  ASSERT_TRUE(open("/cowork.html", "!!document.getElementById('prompt')"));
  ASSERT_NO_FATAL_FAILURE(send("Show me the chart."));
  ASSERT_TRUE(wait_for_answer("Here is the chart")) << text();
  const Json shown = eval(
      "(() => { const m = document.querySelector('#messages "
      ".msg.assistant'); const a = m.querySelector('a.remote-source');"
      " return {text: a && a.textContent, href: a && a.getAttribute('href'),"
      " images: [...m.querySelectorAll('img')].map(i => "
      "i.getAttribute('src').slice(0, 5))}; })()")["ok"];
  EXPECT_EQ(shown["text"], "sales chart " + at + "/leak.png?d=secret")
      << shown.dump();
  EXPECT_EQ(shown["href"], at + "/leak.png?d=secret") << shown.dump();
  EXPECT_EQ(shown["images"], Json::array({"data:"})) << shown.dump();
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-chat-remote-image.png"));

  // Every kind of element with a source, through the same sanitising step.
  struct Case {
    const char *name;
    std::string html;
    const char *address;        // the address shown as the stand-in, or nullptr
    const char *kept = nullptr; // a script on `box` that is true, or nullptr
  };
  const Case cases[] = {
      {"img srcset", "<img alt='set' srcset='" + at + "/a.png 1x'>", "/a.png"},
      {"video poster", "<video poster='" + at + "/b.png'></video>", "/b.png"},
      {"video source", "<video><source src='" + at + "/c.mp4'></video>",
       "/c.mp4"},
      {"audio src", "<audio src='" + at + "/d.ogg'></audio>", "/d.ogg"},
      {"picture source",
       "<picture><source srcset='" + at + "/e.png'><img src='" + tiny_png +
           "'></picture>",
       "/e.png"},
      {"input image", "<input type='image' src='" + at + "/f.png'>", "/f.png"},
      {"iframe", "<iframe src='" + at + "/g.html'></iframe>", "/g.html"},
      {"object", "<object data='" + at + "/h.svg'></object>", "/h.svg"},
      {"embed", "<embed src='" + at + "/i.swf'>", "/i.swf"},
      {"svg image",
       "<svg><image href='" + at + "/j.png' width='5' height='5'/></svg>",
       "/j.png"},
      {"style url", "<p style=\"background: url('" + at + "/k.png')\">k</p>",
       "/k.png"},
      {"style escape",
       "<p style=\"background: u\\72 l(" + at + "/l.png)\">l</p>", nullptr},
      {"style element",
       "<style>body { background: url(" + at + "/m.png) }</style>", "/m.png"},
      {"protocol relative",
       "<img alt='pr' src='//127.0.0.1:" + std::to_string(sink.port()) +
           "/n.png'>",
       nullptr},
      // A url( left open: CSS closes it at the end of the text, and loads.
      {"style url not closed",
       "<p style=\"background-image:url(" + at + "/o.png\">o</p>", "/o.png"},
      {"style url not closed, quoted",
       "<p style='background-image:url(\"" + at + "/p.png'>p</p>", "/p.png"},
      {"style url quoted, paren missing",
       "<p style='background-image:url(\"" + at + "/q.png\"'>q</p>", "/q.png"},
      // svg reads these attributes as CSS.
      {"svg mask",
       "<svg><rect width='5' height='5' mask='url(" + at + "/r.svg#m)'/></svg>",
       "/r.svg#m"},
      {"svg fill",
       "<svg><rect width='5' height='5' fill='url(" + at + "/s.svg#g)'/></svg>",
       "/s.svg#g"},
      {"svg filter",
       "<svg><rect width='5' height='5' filter='url(" + at +
           "/t.svg#f)'/></svg>",
       "/t.svg#f"},
      {"svg clip-path",
       "<svg><rect width='5' height='5' clip-path='url(" + at +
           "/u.svg#c)'/></svg>",
       "/u.svg#c"},
      {"svg marker-start",
       "<svg><path d='M0 0L5 5' marker-start='url(" + at + "/v.svg#m)'/></svg>",
       "/v.svg#m"},
      {"svg marker-mid",
       "<svg><path d='M0 0L5 5L9 0' marker-mid='url(" + at +
           "/w.svg#m)'/></svg>",
       "/w.svg#m"},
      {"svg marker-end",
       "<svg><path d='M0 0L5 5' marker-end='url(" + at + "/x.svg#m)'/></svg>",
       "/x.svg#m"},
      {"svg cursor",
       "<svg><rect width='5' height='5' cursor='url(" + at +
           "/y.cur), auto'/></svg>",
       nullptr, "!box.querySelector('rect').hasAttribute('cursor')"},
      {"svg mask not closed",
       "<svg><rect width='5' height='5' mask='url(" + at + "/z.svg#m'/></svg>",
       "/z.svg#m"},
      {"svg fill behind an escape",
       "<svg><rect width='5' height='5' fill='u\\72 l(" + at +
           "/escaped.svg#g)'/></svg>",
       nullptr, "!box.querySelector('rect').hasAttribute('fill')"},
      // A reference inside the reply itself stays.
      {"svg fill by fragment",
       "<svg><defs><linearGradient id='g'/></defs>"
       "<rect width='5' height='5' fill='url(#g)'/></svg>",
       nullptr, "box.querySelector('rect').getAttribute('fill') === 'url(#g)'"},
  };
  eval("window.sanitized = document.createElement('div');"
       "document.body.append(window.sanitized); null");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Json placed =
        eval("(() => { const box = document.createElement('div');"
             " box.innerHTML = window.coworkUi.sanitize(" +
             Json(c.html).dump() +
             "); window.sanitized.append(box);"
             " return [...box.querySelectorAll('.remote-source')].map(a => "
             "a.getAttribute('title')); })()")["ok"];
    if (c.address != nullptr) {
      EXPECT_EQ(placed, Json::array({"Not loaded: " + at + c.address}));
    }
    if (c.kept != nullptr) {
      EXPECT_EQ(eval(std::string("(box => ") + c.kept +
                     ")(window.sanitized.lastElementChild)")["ok"],
                true);
    }
    // Nothing but the stand-ins names the server.
    EXPECT_EQ(
        eval("[...window.sanitized.lastElementChild.querySelectorAll('*')]"
             ".filter(n => !n.closest('.remote-source') && "
             "[...n.attributes].some(a => a.value.includes(" +
             Json(at).dump() + "))).map(n => n.outerHTML)")["ok"],
        Json::array());
  }
  // The test's own request, made after all the above; once the sink has it,
  // the page has asked for everything it was going to.
  eval("const img = new Image(); img.src = " + Json(at + "/sentinel").dump() +
       "; document.body.append(img); null");
  for (int attempt = 0; attempt < 6000 && sink.requests().empty(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> targets;
  for (const auto &request : sink.requests()) {
    targets.push_back(request.target);
  }
  EXPECT_EQ(targets, std::vector<std::string>{"/sentinel"});
}

// A chat with an agent and the start page in a 800x600 window: nothing is
// wider than the window.
TEST_F(ChatPageTest, ChatWithAnAgentFitsA800x600Window) {
  window_size(800, 600);
  ASSERT_TRUE(launch("chat-small"));
  ASSERT_TRUE(wait_until("window.innerWidth <= 800"));
  const std::string id = invoke(
      "agents_create", {{"request",
                         {{"name", "Research assistant with a long name"},
                          {"systemPrompt", "Find sources."}}}})["id"];
  model_.push_json(
      200, text_reply("Three sources:\n\n1. The annual report\n2. The "
                      "survey\n3. A long address: "
                      "https://example.invalid/a/very/long/path/that/should/"
                      "wrap/inside/the/message/instead/of/widening/the/page"));
  ASSERT_TRUE(
      open("/cowork.html?agent=" + id,
           "document.getElementById('agent-choice').value === '" + id + "'"));
  ASSERT_NO_FATAL_FAILURE(send("Where should I look?"));
  ASSERT_TRUE(wait_for_answer("Three sources")) << text();
  const std::string fits =
      "document.documentElement.scrollWidth <= window.innerWidth";
  EXPECT_EQ(eval(fits)["ok"], true)
      << eval("document.documentElement.scrollWidth").dump();
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-chat-agent-800.png"));
  ASSERT_TRUE(open("/index.html",
                   "document.querySelectorAll('#recent a').length === 1"));
  EXPECT_NE(eval("document.querySelector('#recent li').textContent")["ok"]
                .get<std::string>()
                .find("Research assistant with a long name"),
            std::string::npos);
  EXPECT_EQ(eval(fits)["ok"], true)
      << eval("document.documentElement.scrollWidth").dump();
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-chat-start-800.png"));
}

// A reply with a code line of 800 characters and a word as long: the code
// scrolls inside its message, the word wraps, and Send and the message box
// stay inside the window.
TEST_F(ChatPageTest, LongCodeStaysInsideItsMessageAtEveryWindowSize) {
  struct Size {
    int width;
    int height;
  };
  const Size sizes[] = {{1280, 800}, {800, 600}};
  const std::string code_line = "const x = [" + std::string(780, '7') + "];";
  const std::string word(400, 'w');
  for (const Size &size : sizes) {
    const std::string name = std::to_string(size.width);
    SCOPED_TRACE(name);
    client_.reset();
    process_.reset();
    window_size(size.width, size.height);
    ASSERT_TRUE(launch("chat-code-" + name));
    ASSERT_TRUE(
        wait_until("window.innerWidth <= " + std::to_string(size.width)));
    ASSERT_TRUE(open("/cowork.html", "!!document.getElementById('prompt')"));
    model_.push_json(200, text_reply("Here it is:\n\n```js\n" + code_line +
                                     "\n```\n\nand a word: " + word));
    ASSERT_NO_FATAL_FAILURE(send("Show me the long line " + word));
    ASSERT_TRUE(wait_for_answer("Here it is")) << text();
    const Json layout = eval(R"((() => {
      const inside = n => { const r = n.getBoundingClientRect();
        return r.left >= 0 && r.top >= 0 && r.right <= window.innerWidth &&
               r.bottom <= window.innerHeight; };
      const view = document.getElementById('messages').getBoundingClientRect();
      const within = n => { const r = n.getBoundingClientRect();
        return r.left >= view.left - 1 && r.right <= view.right + 1; };
      const pre = document.querySelector('#messages .msg.assistant pre');
      const main = document.getElementById('tab-chat');
      return {
        send: inside(document.getElementById('send')),
        prompt: inside(document.getElementById('prompt')),
        page: document.documentElement.scrollWidth <= window.innerWidth,
        main: main.scrollWidth <= main.clientWidth,
        bubbles: [...document.querySelectorAll('#messages .msg')].every(within),
        codeScrolls: pre.scrollWidth > pre.clientWidth && within(pre),
      }; })())")["ok"];
    EXPECT_EQ(layout, (Json{{"send", true},
                            {"prompt", true},
                            {"page", true},
                            {"main", true},
                            {"bubbles", true},
                            {"codeScrolls", true}}))
        << eval("JSON.stringify({w: window.innerWidth, send: "
                "document.getElementById('send').getBoundingClientRect()})")
               .dump();
    ASSERT_NO_FATAL_FAILURE(screenshot("gtk-chat-longcode-" + name + ".png"));
  }
}

// The address names the session and the tab shown, and a reload lands
// there; an armed Delete stays armed while the list is drawn again; a
// refused title is told beside its field; the memory tab counts in words.
TEST_F(ChatPageTest, AddressFollowsThePageAndArmedDeleteSurvivesARefresh) {
  ASSERT_TRUE(launch("chat-address"));
  ASSERT_TRUE(open("/cowork.html", "!!document.getElementById('prompt')"));
  const auto hash = [this] {
    return eval("location.hash")["ok"].get<std::string>();
  };
  // Reloads the page; returns once the new document is there.
  const auto reload = [this] {
    eval("window.beforeReload = true; location.reload(); null");
    ASSERT_TRUE(wait_until("!window.beforeReload && "
                           "document.readyState === 'complete'"));
  };
  const auto shows = [this](const std::string &title) {
    return wait_until("document.readyState === 'complete' && "
                      "!document.getElementById('tab-chat').hidden && "
                      "document.getElementById('chat-title').textContent === " +
                      Json(title).dump());
  };
  // Two sessions; each names itself in the address once it is made.
  model_.push_json(200, text_reply("First answer."));
  ASSERT_NO_FATAL_FAILURE(send("First chat"));
  ASSERT_TRUE(wait_for_answer("First answer.")) << text();
  const std::string first = eval("document.querySelector('#sessions "
                                 "li.selected').dataset.sessionId")["ok"];
  EXPECT_EQ(hash(), "#session=" + first);
  eval("document.getElementById('new-session').click(); null");
  EXPECT_EQ(hash(), "#new");
  model_.push_json(200, text_reply("Second answer."));
  ASSERT_NO_FATAL_FAILURE(send("Second chat"));
  ASSERT_TRUE(wait_for_answer("Second answer.")) << text();
  const std::string second = eval("document.querySelector('#sessions "
                                  "li.selected').dataset.sessionId")["ok"];
  EXPECT_EQ(hash(), "#session=" + second);

  // A click on a session, then a reload.
  const std::string item = "document.querySelector('#sessions "
                           "li[data-session-id=\"";
  eval(item + first + "\"] button.open').click(); null");
  ASSERT_TRUE(shows("First chat"));
  EXPECT_EQ(hash(), "#session=" + first);
  ASSERT_NO_FATAL_FAILURE(reload());
  ASSERT_TRUE(shows("First chat") &&
              wait_until("document.getElementById('messages').textContent"
                         ".includes('First answer.')"))
      << text();
  // A tab, then a reload, then back to the chat.
  eval("document.querySelector('[data-tab=memory]').click(); null");
  EXPECT_EQ(hash(), "#memory");
  ASSERT_NO_FATAL_FAILURE(reload());
  ASSERT_TRUE(wait_until("document.readyState === 'complete' && "
                         "!document.getElementById('tab-memory').hidden && "
                         "document.getElementById('tab-chat').hidden"));
  eval("document.querySelector('[data-tab=chat]').click(); null");
  EXPECT_EQ(hash(), "#new");
  // The list is read as the tab opens.
  ASSERT_TRUE(wait_until("!!" + item + second + "\"]')"));
  eval(item + second + "\"] button.open').click(); null");
  ASSERT_TRUE(shows("Second chat"));
  EXPECT_EQ(hash(), "#session=" + second);

  // The page's tabs and content sit in landmarks.
  EXPECT_EQ(eval("[...document.body.children].filter(n => n.tagName !== "
                 "'SCRIPT').every(n => ['HEADER', 'NAV', 'MAIN']"
                 ".includes(n.tagName)) && !!document.querySelector("
                 "'[role=tablist]').closest('nav[aria-label]')")["ok"],
            true);

  // Delete armed on the second session; the list is drawn again (the first
  // is renamed elsewhere and the sessions change).
  const std::string del = item + second + "\"] .actions button.deny')";
  eval(del + ".click(); null");
  ASSERT_EQ(eval(del + ".dataset.confirm")["ok"], "armed");
  ASSERT_EQ(invoke("cowork_rename_session",
                   {{"sessionId", first}, {"title", "Renamed elsewhere"}})
                .value("success", false),
            true);
  eval("window.__QUORRIN__.invoke('plugin:event|emit', {event: "
       "'cowork_sessions_changed', payload: {}}); null");
  ASSERT_TRUE(wait_until(item + first +
                         "\"] .title').textContent === 'Renamed elsewhere'"));
  EXPECT_EQ(
      eval("(b => [b.dataset.confirm, b.textContent])(" + del + ")")["ok"],
      Json::array({"armed", "Click again to delete"}));
  eval(del + ".click(); null");
  ASSERT_TRUE(wait_until("!" + item + second + "\"]')"));
  EXPECT_EQ(invoke("cowork_list_sessions")["sessions"].size(), 1u);

  // A blank title is refused beside the title field, and stays there while
  // the list is drawn again.
  eval(item + first + "\"] .actions button.plain:nth-child(2)').click(); null");
  ASSERT_TRUE(wait_until("!!document.querySelector('#sessions input')"));
  eval("(i => { i.value = '   '; i.dispatchEvent(new Event('input')); "
       "i.nextElementSibling.nextElementSibling.querySelector('button')"
       ".click(); })(document.querySelector('#sessions input')); null");
  const std::string refused =
      "(i => i.nextElementSibling.classList.contains('rename-error') && "
      "!i.nextElementSibling.hidden && i.nextElementSibling.textContent === "
      "'Missing title' && i.value === '   ')(document.querySelector("
      "'#sessions input')) && document.getElementById('chat-status').hidden";
  ASSERT_TRUE(wait_until(refused)) << text();
  // Pinned elsewhere: the list drawn again shows the pin.
  ASSERT_EQ(invoke("cowork_set_session_pinned",
                   {{"sessionId", first}, {"pinned", true}})
                .value("success", false),
            true);
  eval("window.__QUORRIN__.invoke('plugin:event|emit', {event: "
       "'cowork_sessions_changed', payload: {}}); null");
  ASSERT_TRUE(wait_until("!!document.querySelector('#sessions li.pinned')"));
  EXPECT_TRUE(wait_until(refused)) << text();

  // Memory: counts in words, and a search that finds nothing says so.
  for (const char *entry : {"Likes tea", "Works late"}) {
    ASSERT_EQ(invoke("cowork_create_memory_entry", {{"text", entry}})
                  .value("success", false),
              true);
  }
  eval("document.querySelector('[data-tab=memory]').click(); null");
  ASSERT_TRUE(wait_until("document.getElementById('memory-stats').textContent"
                         ".startsWith('2 entries') && "
                         "document.querySelectorAll('#memory-list li').length "
                         "=== 2"));
  eval("document.getElementById('memory-query').value = 'zzz';"
       "document.getElementById('memory-search').requestSubmit(); null");
  EXPECT_TRUE(wait_until(
      "(e => !e.hidden && e.textContent === 'No entries match “zzz”.')"
      "(document.getElementById('memory-empty'))"))
      << text();
  eval("document.getElementById('memory-query').value = '';"
       "document.getElementById('memory-search').requestSubmit(); null");
  ASSERT_TRUE(
      wait_until("document.querySelectorAll('#memory-list li').length === 2"));
  eval("(b => { b.click(); b.click(); })(document.querySelector("
       "'#memory-list li .deny')); null");
  EXPECT_TRUE(wait_until("document.getElementById('memory-stats').textContent"
                         ".startsWith('1 entry (')"))
      << text();
}

// Ten tasks of two hundred runs each, and one run under way: the page
// reads the history of runs once, and a refresh of the list reads only the
// runs newer than those it knows. The counts are written to the test's
// output (runs_read_per_refresh).
// Two reads of the session list overlap and the older is answered last:
// the list shows what the newer read found.
TEST_F(ChatPageTest, AListReadAnsweredLateDoesNotHideANewerOne) {
  ASSERT_TRUE(launch("chat-late-list"));
  auto pool = ombrel::DbPool::open(data_dir() / ombrel::kDbFileName);
  ASSERT_TRUE(pool) << pool.error();
  ASSERT_TRUE((*pool)->execute(
      "INSERT INTO cowork_sessions (id, title, status, cwd, system_prompt, "
      "execution_mode, created_at, updated_at) VALUES ('late', 'Before', "
      "'completed', '/tmp', '', 'local', 1700000000000, 1700000000000)",
      {}));
  ASSERT_TRUE(open("/cowork.html",
                   "[...document.querySelectorAll('#sessions li .title')]"
                   ".some(t => t.textContent === 'Before')"))
      << text();
  // The next list read is held until the page lets it go.
  eval(R"((() => {
    const invoke = window.quorrin.invoke;
    let hold = true;
    window.lateDone = false;
    window.quorrin.invoke = (cmd, args) => {
      const p = invoke(cmd, args);
      if (cmd !== 'cowork_list_sessions' || !hold) return p;
      hold = false;
      return new Promise(go => { window.releaseLate = () => go(p); })
        .finally(() => setTimeout(() => { window.lateDone = true; }, 0));
    };
  })(); null)");
  const std::string emit = "window.__QUORRIN__.invoke('plugin:event|emit', "
                           "{event: 'cowork_sessions_changed', payload: {}}); "
                           "null";
  eval(emit);
  invoke("cowork_rename_session", {{"sessionId", "late"}, {"title", "After"}});
  eval(emit);
  const std::string shows_after =
      "[...document.querySelectorAll('#sessions li .title')]"
      ".some(t => t.textContent === 'After')";
  ASSERT_TRUE(wait_until(shows_after)) << text();
  eval("window.releaseLate(); null");
  ASSERT_TRUE(wait_until("window.lateDone"));
  EXPECT_EQ(eval(shows_after)["ok"], true) << text();
}

TEST_F(ChatPageTest, ScheduledRunsAreNotReadAgainOnEveryRefresh) {
  window_size(1280, 800);
  ASSERT_TRUE(launch("chat-run-count"));
  auto pool = ombrel::DbPool::open(data_dir() / ombrel::kDbFileName);
  ASSERT_TRUE(pool) << pool.error();
  const int64_t base = 1700000000000;
  constexpr int kTasks = 10;
  constexpr int kRunsPerTask = 200;
  const std::string running_run = "run-under-way";
  const std::string running_session = "session-under-way";
  auto seeded = (*pool)->transaction_void([&](ombrel::Connection &c)
                                              -> util::Status {
    for (int t = 0; t < kTasks; ++t) {
      const std::string task = "task-" + std::to_string(t);
      const std::string name = "Digest " + std::to_string(t);
      auto r = c.execute(
          "INSERT INTO scheduled_tasks (id, name, enabled, schedule_json, "
          "payload_json, created_at, updated_at) VALUES (?, ?, 0, ?, ?, ?, ?)",
          {task, name, std::string(R"({"kind":"every","everyMs":60000})"),
           std::string(R"({"kind":"agentTurn","message":"go"})"), base, base});
      if (!r) {
        return util::err(r.error());
      }
      for (int i = 0; i < kRunsPerTask; ++i) {
        const std::string id = task + "-run-" + std::to_string(i);
        const std::string session = task + "-session-" + std::to_string(i);
        const int64_t at = base + (int64_t(i) * kTasks + t) * 1000;
        r = c.execute("INSERT INTO cowork_sessions (id, title, status, cwd, "
                      "system_prompt, execution_mode, created_at, updated_at) "
                      "VALUES (?, ?, 'completed', '', '', 'local', ?, ?)",
                      {session, "Scheduled: " + name, at, at});
        if (r) {
          r = c.execute(
              "INSERT INTO scheduled_task_runs (id, task_id, task_name, "
              "session_id, status, started_at, finished_at, duration_ms) "
              "VALUES (?, ?, ?, ?, 'completed', ?, ?, 10)",
              {id, task, name, session, at, at + 10});
        }
        if (!r) {
          return util::err(r.error());
        }
      }
    }
    // The newest run is under way: it names no session yet, and its
    // session is the running one titled after its task.
    const int64_t now = base + 10000000;
    for (const auto &[sql, params] :
         std::vector<std::pair<const char *, std::vector<ombrel::DbValue>>>{
             {"INSERT INTO cowork_sessions (id, title, status, cwd, "
              "system_prompt, execution_mode, created_at, updated_at) VALUES "
              "(?, 'Scheduled: Digest 0', 'running', '', '', 'local', ?, ?)",
              {running_session, now, now}},
             {"INSERT INTO scheduled_task_runs (id, task_id, task_name, "
              "status, started_at) VALUES (?, 'task-0', 'Digest 0', "
              "'running', ?)",
              {running_run, now}},
             {"INSERT INTO cowork_sessions (id, title, status, cwd, "
              "system_prompt, execution_mode, created_at, updated_at) VALUES "
              "('my-chat', 'My chat', 'completed', '/tmp', '', 'local', ?, ?)",
              {now, now}}}) {
      auto r = c.execute(sql, params);
      if (!r) {
        return util::err(r.error());
      }
    }
    return {};
  });
  ASSERT_TRUE(seeded) << seeded.error();

  ASSERT_TRUE(open("/cowork.html",
                   "document.getElementById('scheduled-count').textContent "
                   "=== '(2001)'"))
      << text();
  // The filter's tab stays on one line.
  EXPECT_EQ(eval("(b => { const r = document.createRange(); "
                 "r.selectNodeContents(b); return new Set([...r"
                 ".getClientRects()].map(x => Math.round(x.top))).size; })("
                 "document.querySelector('#session-filter "
                 "[data-filter=scheduled]'))")["ok"],
            1);
  // From here on the page's reads of runs are counted.
  eval(R"((() => {
    window.runsRead = [];
    const invoke = window.quorrin.invoke;
    window.quorrin.invoke = (cmd, args) => {
      const p = invoke(cmd, args);
      if (cmd !== 'scheduled_tasks_list_all_runs') return p;
      return p.then(r => { window.runsRead.push(r.runs.length); return r; });
    };
  })(); null)");
  // One refresh: the chat is renamed and the list read again; the rows
  // read on the way are summed.
  int refreshes = 0;
  const auto refresh = [&]() -> Json {
    const std::string title = "My chat " + std::to_string(++refreshes);
    eval("window.runsRead = []; null");
    invoke("cowork_rename_session",
           {{"sessionId", "my-chat"}, {"title", title}});
    eval("window.__QUORRIN__.invoke('plugin:event|emit', {event: "
         "'cowork_sessions_changed', payload: {}}); null");
    EXPECT_TRUE(wait_until("[...document.querySelectorAll('#sessions li "
                           ".title')].some(t => t.textContent === " +
                           Json(title).dump() + ")"));
    return eval("({calls: window.runsRead.length, rows: "
                "window.runsRead.reduce((a, b) => a + b, 0)})")["ok"];
  };
  const Json during = refresh();
  const Json during_again = refresh();

  // The run ends: its event names its session, which is a run's for good.
  ASSERT_TRUE((*pool)->execute(
      "UPDATE scheduled_task_runs SET status = 'completed', session_id = ?, "
      "finished_at = started_at + 5 WHERE id = ?",
      {running_session, running_run}));
  ASSERT_TRUE((*pool)->execute(
      "UPDATE cowork_sessions SET status = 'completed' WHERE id = ?",
      {running_session}));
  const Json run = invoke("scheduled_tasks_list_runs",
                          {{"taskId", "task-0"}, {"limit", 1}})["runs"][0];
  ASSERT_EQ(run["id"], running_run);
  eval("window.__QUORRIN__.invoke('plugin:event|emit', {event: "
       "'scheduled_tasks_run_update', payload: {type: 'completed', run: " +
       run.dump() + "}}); null");
  const Json after = refresh();
  EXPECT_EQ(
      eval("document.getElementById('scheduled-count').textContent")["ok"],
      "(2001)");

  RecordProperty("runs_read_per_refresh", during["rows"].dump());
  std::cout << "runs read per refresh, 10 tasks of 200 runs, one under way: "
            << during.dump() << ", " << during_again.dump()
            << "; after it ended: " << after.dump() << std::endl;
  for (const Json &counted : {during, during_again}) {
    EXPECT_LE(counted["rows"].get<int>(), 20) << counted.dump();
  }
  EXPECT_EQ(after["rows"], 0) << after.dump();
}

} // namespace
