// What the screens say is so: a session's status reads the same on Home as
// in the chat list, Home's activity names no internal call, an address of a
// chat tells a deleted chat from one that never was, a chat whose agent was
// deleted says what its messages go without; a refused form says why beside
// the field and puts the keyboard there, a new action takes the last
// "Saved" away, and Escape in a rename gives the focus back to Rename.
#include <string>

#include <gtest/gtest.h>

#include "model_page_fixture.hpp"

namespace {

using Json = nlohmann::json;
using gtk_testing::text_reply;

class WordsTest : public gtk_testing::ModelPageTest {
protected:
  Json invoke(const std::string &cmd, const Json &args = Json::object()) {
    return eval("window.quorrin.invoke('" + cmd + "', " + args.dump() +
                ")")["ok"];
  }

  std::string text() { return eval("document.body.innerText").dump(); }

  // Starts a new session from the chat page with `message`; its id once
  // its turn has ended.
  std::string start_chat(const std::string &message) {
    eval("document.getElementById('new-session').click(); null");
    send(message);
    if (!wait_until("location.hash.startsWith('#session=') && "
                    "!!document.querySelector('#messages .msg.assistant') && "
                    "!document.querySelector('#messages .pending') && "
                    "!document.getElementById('send').disabled")) {
      return {};
    }
    return eval("decodeURIComponent(location.hash.slice(9))")["ok"];
  }

  // Reloads the page; true once the chat page is back.
  bool reload() {
    eval("window.beforeReload = true; location.reload(); null");
    return wait_until("!window.beforeReload && document.readyState === "
                      "'complete' && !!document.getElementById('prompt')");
  }
};

// Stop leaves a session "idle", a failed turn "failed", an answered one
// "completed": Home words each as the chat list does.
TEST_F(WordsTest, HomeWordsSessionStatusesAsTheChatListDoes) {
  struct Case {
    const char *title;
    int status;
    std::string reply;
    bool stop; // stopped after its turn
    const char *words;
  };
  const Case cases[] = {
      {"Answered chat", 200, text_reply("Fine."), false, "replied"},
      {"Failed chat", 500,
       R"({"type":"error","error":{"type":"api_error","message":"down"}})",
       false, "last reply failed"},
      {"Stopped chat", 200, text_reply("Done."), true, "stopped"},
  };
  ASSERT_TRUE(launch("words-statuses"));
  ASSERT_TRUE(open_chat());
  for (const Case &c : cases) {
    model_.push_json(c.status, c.reply);
    const std::string id = start_chat(c.title);
    ASSERT_FALSE(id.empty()) << c.title << text();
    if (c.stop) {
      ASSERT_EQ(invoke("cowork_stop_session", {{"sessionId", id}})
                    .value("success", false),
                true);
    }
  }
  // The meta line of the listed session titled `title`.
  const auto meta = [&](const char *list, const char *item, const char *title) {
    const std::string node =
        std::string("[...document.querySelectorAll('") + list + " " + item +
        "')].find(n => n.textContent.includes(" + Json(title).dump() + "))";
    if (!wait_until("!!" + node)) {
      return std::string();
    }
    return eval(node + ".querySelector('.meta').textContent")["ok"]
        .get<std::string>();
  };
  // Both lists read afresh.
  ASSERT_TRUE(open_page("/cowork.html",
                        "document.querySelectorAll('#sessions li').length "
                        "=== 3"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.title);
    ASSERT_TRUE(
        wait_until("[...document.querySelectorAll('#sessions li')].some(n => "
                   "n.textContent.includes(" +
                   Json(c.title).dump() + ") && n.textContent.includes(" +
                   Json(c.words).dump() + "))"))
        << text();
  }
  ASSERT_TRUE(open_page(
      "/index.html", "document.querySelectorAll('#recent li').length === 3"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.title);
    const std::string home = meta("#recent", "li", c.title);
    EXPECT_NE(home.find(std::string(" · ") + c.words + " · "),
              std::string::npos)
        << home;
    for (const char *raw : {"idle", "completed", "· failed"}) {
      if (std::string(c.words).find(raw) == std::string::npos) {
        EXPECT_EQ(home.find(raw), std::string::npos) << home;
      }
    }
  }
}

// A tool call answered by Home shows in its activity in words, without the
// names of the calls between the page and the native side.
TEST_F(WordsTest, HomeActivityNamesNoInternalCall) {
  const auto reply = [](const Json &content, const char *stop) {
    return Json{
        {"content", content}, {"role", "assistant"}, {"stop_reason", stop}}
        .dump();
  };
  model_.push_json(200, reply(Json::array({{{"type", "tool_use"},
                                            {"id", "toolu_1"},
                                            {"name", "echo"},
                                            {"input", {{"text", "hi"}}}}}),
                              "tool_use"));
  model_.push_json(200, text_reply("Echoed."));
  ASSERT_TRUE(launch("words-activity"));
  ASSERT_TRUE(
      open_page("/index.html", "!!document.getElementById('activity')"));
  ASSERT_TRUE(
      invoke("cowork_start_session", {{"prompt", "Echo hi"}, {"title", "Echo"}})
          .value("success", false));
  ASSERT_TRUE(
      wait_until("document.getElementById('activity').textContent"
                 ".includes('Ran the tool \"echo\" for the co-worker')"))
      << text();
  const std::string activity =
      eval("document.getElementById('activity').innerText")["ok"];
  for (const char *name :
       {"executeTool", "getToolDefinitions", "missivo_query", "#"}) {
    EXPECT_EQ(activity.find(name), std::string::npos) << activity;
  }
}

// An address of a chat that was deleted reads so; one that no chat ever
// had says that instead.
TEST_F(WordsTest, AChatAddressTellsADeletedChatFromOneThatNeverWas) {
  model_.push_json(200, text_reply("First answer."));
  ASSERT_TRUE(launch("words-addresses"));
  ASSERT_TRUE(open_chat());
  const std::string deleted = start_chat("Soon gone");
  ASSERT_FALSE(deleted.empty()) << text();
  eval("document.querySelector('#sessions li button.deny').click();"
       "document.querySelector('#sessions li button.deny').click(); null");
  ASSERT_TRUE(
      wait_until("document.querySelectorAll('#sessions li').length === 0"));

  struct Case {
    const char *what;
    std::string id;
    const char *title;
    const char *notice;
  };
  const Case cases[] = {
      {"deleted", deleted, "This chat was deleted", "This chat was deleted."},
      {"never was", "no-such-chat", "No such chat",
       "No chat has this address."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    eval("history.replaceState(null, '', '#session=" + c.id + "'); null");
    ASSERT_TRUE(reload());
    ASSERT_TRUE(wait_until("!!document.getElementById('chat-gone') && "
                           "document.getElementById('prompt').disabled"))
        << text();
    EXPECT_EQ(eval("document.getElementById('chat-title').textContent")["ok"],
              c.title);
    EXPECT_EQ(
        eval("document.querySelector('#chat-gone strong').textContent")["ok"],
        c.notice);
  }
}

// A chat whose agent was deleted says that its messages go without the
// agent's prompt and skills.
TEST_F(WordsTest, AChatWhoseAgentWasDeletedSaysWhatItGoesWithout) {
  model_.push_json(200, text_reply("Hello from the agent."));
  ASSERT_TRUE(launch("words-agent"));
  const std::string agent =
      invoke("agents_create",
             {{"request",
               {{"name", "Tax helper"}, {"systemPrompt", "Be brief."}}}})["id"];
  eval("location.href = 'quorrin://localhost/cowork.html?agent=" + agent +
       "'; null");
  ASSERT_TRUE(wait_until("location.search === '?agent=" + agent +
                         "' && document.readyState === 'complete' && "
                         "!!document.getElementById('agent-choice') && "
                         "document.getElementById('agent-choice').value === '" +
                         agent + "'"));
  ASSERT_FALSE(start_chat("Hello").empty()) << text();
  ASSERT_TRUE(wait_until("document.getElementById('chat-agent').textContent "
                         "=== 'With the agent Tax helper'"))
      << text();
  invoke("agents_delete", {{"id", agent}});
  ASSERT_TRUE(reload());
  EXPECT_TRUE(wait_until(
      "document.getElementById('chat-agent').textContent === 'The agent of "
      "this chat was deleted; messages go without its prompt and skills'"))
      << text();
}

// A refused form: the words stand beside the field at fault, the keyboard
// goes to it, nothing is stored, and the page's last "Saved" goes.
TEST_F(WordsTest, ARefusedFormSaysWhyBesideTheFieldAndFocusesIt) {
  struct Case {
    const char *what;
    const char *path;
    const char *ready;
    const char *fill;  // fills the form wrongly and sends it
    const char *field; // the field refused
    const char *words; // what is said beside it
    const char *nothing_stored;
  };
  const Case cases[] = {
      {"an agent without a name", "/agents.html",
       "document.querySelectorAll('#preset-list li').length === 6",
       "document.getElementById('agent-new').click();"
       "document.getElementById('agent-description').focus();"
       "document.getElementById('agent-form').requestSubmit()",
       "#agent-name", "Give the agent a name.",
       "window.quorrin.invoke('agents_list', {}).then(l => l.length === 1)"},
      {"a blank memory entry", "/cowork.html",
       "!!document.getElementById('memory-add')",
       "document.querySelector('.tabs [data-tab=\"memory\"]').click();"
       "document.getElementById('memory-text').value = '   ';"
       "document.getElementById('memory-add').requestSubmit()",
       "#memory-text", "Write the text of the entry.",
       "window.quorrin.invoke('cowork_get_memory_stats', {})"
       ".then(r => r.stats.total === 0)"},
      {"a proxy that is not a URL", "/im.html",
       "!!document.querySelector('#platforms "
       "button[data-platform=\"discord\"]')",
       "document.querySelector('#platforms "
       "button[data-platform=\"discord\"]').click();"
       "document.querySelector('label[data-key=\"proxy\"] input').value = "
       "'not a url at all';"
       "document.querySelector('#platform form.section-form').requestSubmit()",
       "label[data-key=\"proxy\"] input",
       "Proxy URL is not a URL; write it as http://host:port.",
       "window.quorrin.invoke('im_get_config', {})"
       ".then(r => r.config.discord.proxy === '')"},
  };
  ASSERT_TRUE(launch("words-refused"));
  // One agent saved on the agents page, so that its "Saved" stands there.
  ASSERT_TRUE(open_page("/agents.html", cases[0].ready));
  eval("document.getElementById('agent-new').click();"
       "document.getElementById('agent-name').value = 'Kept';"
       "document.getElementById('agent-form').requestSubmit(); null");
  ASSERT_TRUE(wait_until("document.getElementById('agents-status') && "
                         "!document.getElementById('agents-status').hidden"))
      << text();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The first case is on the page already.
    if (&c != &cases[0]) {
      ASSERT_TRUE(open_page(c.path, c.ready)) << text();
    }
    eval(std::string(c.fill) + "; null");
    const std::string field =
        "document.querySelector(" + Json(c.field).dump() + ")";
    ASSERT_TRUE(wait_until(field + ".getAttribute('aria-invalid') === 'true'"))
        << text();
    EXPECT_EQ(eval("document.getElementById(" + field +
                   ".dataset.fieldError).textContent")["ok"],
              c.words);
    EXPECT_EQ(eval("document.activeElement === " + field)["ok"], true);
    EXPECT_TRUE(wait_until(c.nothing_stored));
    if (&c == &cases[0]) {
      // The agent saved before is no longer said to be saved.
      EXPECT_EQ(eval("document.getElementById('agents-status').hidden")["ok"],
                true);
    }
  }
}

// Enter in the memory box adds the entry, as it is, without a new line.
TEST_F(WordsTest, EnterInTheMemoryBoxAddsTheEntry) {
  ASSERT_TRUE(launch("words-memory"));
  ASSERT_TRUE(open_page("/cowork.html", "!!document.getElementById('prompt')"));
  eval("document.querySelector('.tabs [data-tab=\"memory\"]').click(); null");
  ASSERT_TRUE(wait_until("!document.getElementById('tab-memory').hidden"));
  eval("const f = document.getElementById('memory-text');"
       "f.value = 'Buy milk'; f.dispatchEvent(new KeyboardEvent('keydown', "
       "{key: 'Enter', bubbles: true, cancelable: true})); null");
  ASSERT_TRUE(wait_until("[...document.querySelectorAll('#memory-list "
                         ".text')].some(n => n.textContent === 'Buy milk')"))
      << text();
  EXPECT_EQ(eval("document.getElementById('memory-text').value")["ok"], "");
}

// Escape in a rename leaves the title as it was and gives the focus back to
// the Rename button it came from.
TEST_F(WordsTest, EscapeInARenameGivesTheFocusBackToRename) {
  model_.push_json(200, text_reply("Fine."));
  ASSERT_TRUE(launch("words-rename"));
  ASSERT_TRUE(open_chat());
  const std::string id = start_chat("Original title");
  ASSERT_FALSE(id.empty()) << text();
  eval("document.querySelector('#sessions li button.rename').click(); null");
  ASSERT_TRUE(wait_until("document.activeElement && "
                         "document.activeElement.dataset.renaming === '" +
                         id + "'"));
  eval("const i = document.activeElement; i.value = 'Not kept';"
       "i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', "
       "bubbles: true})); null");
  ASSERT_TRUE(wait_until("document.activeElement && document.activeElement"
                         ".matches('#sessions li[data-session-id=\"" +
                         id + "\"] button.rename')"))
      << eval("document.activeElement.outerHTML").dump();
  EXPECT_EQ(
      eval("document.querySelector('#sessions .title').textContent")["ok"],
      "Original title");
}

// The list drawn again before the title field has taken the focus (a reply
// or another window's change lands at that moment): the field shown then
// takes it, with the title selected for typing over.
TEST_F(WordsTest, ARenameDrawnAgainAtOnceStillTakesTheFocus) {
  model_.push_json(200, text_reply("Fine."));
  ASSERT_TRUE(launch("words-rename-redrawn"));
  ASSERT_TRUE(open_chat());
  const std::string id = start_chat("Original title");
  ASSERT_FALSE(id.empty()) << text();
  // Clicking the filter shown already draws the list again, in the same
  // turn as the Rename click.
  eval("document.querySelector('#sessions li button.rename').click();"
       "document.querySelector('#session-filter "
       "[aria-pressed=\"true\"]').click(); null");
  ASSERT_TRUE(wait_until("document.activeElement && "
                         "document.activeElement.dataset.renaming === '" +
                         id + "'"))
      << eval("document.activeElement.outerHTML").dump();
  EXPECT_EQ(eval("const i = document.activeElement;"
                 "i.value.substring(i.selectionStart, i.selectionEnd)")["ok"],
            "Original title");
}

} // namespace
