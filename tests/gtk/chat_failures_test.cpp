// Failures on the chat page, as a person meets them under Xvfb against a
// fake model API: a chat deleted while it is shown (in another window, by
// its address, or found out by a message that is refused), and a model
// request that fails (a plain-text 404). Screenshots of both, in the light
// and the dark theme at 1280x800 and 800x600, go to the build folder
// (gtk-failure-*.png).
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "model_page_fixture.hpp"
#include "page_audit.hpp"
#include "support/fake_http_server.hpp"

namespace {

using Json = nlohmann::json;
using gtk_testing::text_reply;

// The model API's answer to a base URL that already ends in /v1/messages:
// a plain-text 404 of the server in front of it.
testing_support::ScriptedReply not_found_page() {
  return testing_support::ScriptedReply{
      404,
      {{"content-type", "text/plain; charset=utf-8"}},
      "404 page not found",
      std::nullopt};
}

// What the page shows of the shown chat being deleted, and of the message
// box.
const char *const kGoneState = R"JS((() => {
  const notice = document.getElementById('chat-gone');
  const prompt = document.getElementById('prompt');
  const status = document.getElementById('chat-status');
  return {
    title: document.getElementById('chat-title').textContent,
    notice: notice ? notice.querySelector('strong').textContent : null,
    promptDisabled: prompt.disabled,
    sendDisabled: document.getElementById('send').disabled,
    typed: prompt.value,
    statusShown: !status.hidden,
  }; })())JS";

// The error card of the last failed reply.
const char *const kErrorCard = R"JS((() => {
  const cards = document.querySelectorAll('#messages .msg.assistant.error');
  const m = cards[cards.length - 1];
  if (!m) return null;
  const d = m.querySelector('details');
  const cause = m.querySelector('.failure-cause');
  return {
    said: m.querySelector('.failure').textContent,
    cause: cause ? cause.textContent : null,
    fold: d && d.querySelector('summary').textContent,
    raw: d && d.querySelector('pre').textContent,
    action: m.querySelector('button').textContent,
    answers: [...document.querySelectorAll(
      '#messages .msg.assistant:not(.error)')].map(n => n.textContent),
    listed: [...document.querySelectorAll('#sessions .session .meta')]
      .map(n => n.textContent),
  }; })())JS";

class ChatFailuresTest : public gtk_testing::ModelPageTest {
protected:
  Json invoke(const std::string &cmd, const Json &args = Json::object(),
              const std::string &label = {}) {
    return eval("window.quorrin.invoke('" + cmd + "', " + args.dump() + ")",
                label)["ok"];
  }

  // Reloads the page; returns once the new document is there.
  bool reload() {
    eval("window.beforeReload = true; location.reload(); null");
    return wait_until("!window.beforeReload && "
                      "document.readyState === 'complete' && "
                      "!!document.getElementById('prompt')");
  }

  std::string text() { return eval("document.body.innerText").dump(); }

  // Sends `question`; the id of the session it started, once its answer
  // containing `answer` is shown.
  std::string start_session(const std::string &question,
                            const std::string &answer) {
    send(question);
    if (!wait_until("[...document.querySelectorAll('#messages .msg.assistant')]"
                    ".some(n => n.textContent.includes(" +
                    Json(answer).dump() +
                    ")) && !document.querySelector('#messages .pending') && "
                    "location.hash.startsWith('#session=')")) {
      return {};
    }
    return eval("decodeURIComponent(location.hash.slice(9))")["ok"];
  }

  // Types `text` into the message box without sending it.
  void type(const std::string &text) {
    eval("document.getElementById('prompt').value = " + Json(text).dump() +
         "; null");
  }

  bool shows_gone() {
    return wait_until("!!document.getElementById('chat-gone') && "
                      "document.getElementById('prompt').disabled");
  }

  bool shows_error_card() {
    return wait_until(
        "!!document.querySelector('#messages .msg.assistant.error') && "
        "!document.querySelector('#messages .pending')");
  }
};

// A chat deleted in another window: the page says so, closes the message
// box and keeps what was typed in it; submitting it sends nothing. Opened
// by its address, the deleted chat says the same.
TEST_F(ChatFailuresTest, AChatDeletedElsewhereSaysSoAndTakesNoMessage) {
  model_.push_json(200, text_reply("First answer."));
  ASSERT_TRUE(launch("failures-deleted"));
  ASSERT_TRUE(open_chat());
  const std::string id = start_session("Hello", "First answer.");
  ASSERT_FALSE(id.empty()) << text();

  const std::string second = open_second_window("/cowork.html");
  ASSERT_FALSE(second.empty()) << client_->verb("windows").dump();
  ASSERT_TRUE(wait_until("document.querySelectorAll('#sessions li').length "
                         "=== 1",
                         second));
  type("Words not sent yet");
  // The second window deletes it with its own Delete (asked once more).
  eval("document.querySelector('#sessions li button.deny').click();"
       "document.querySelector('#sessions li button.deny').click(); null",
       second);
  ASSERT_TRUE(shows_gone()) << text();
  EXPECT_EQ(eval(kGoneState)["ok"], (Json{{"title", "This chat was deleted"},
                                          {"notice", "This chat was deleted."},
                                          {"promptDisabled", true},
                                          {"sendDisabled", true},
                                          {"typed", "Words not sent yet"},
                                          {"statusShown", false}}));
  // What was shown of it stays readable.
  EXPECT_NE(text().find("First answer."), std::string::npos);

  // Submitting sends nothing: the page turns it away before any command
  // (a message would first read the settings that go with it).
  EXPECT_EQ(eval("window.invoked = []; const invoke = window.quorrin.invoke;"
                 "window.quorrin.invoke = (cmd, args) => {"
                 " window.invoked.push(cmd); return invoke(cmd, args); };"
                 "document.getElementById('composer').requestSubmit();"
                 "window.invoked")["ok"],
            Json::array());
  EXPECT_EQ(model_.requests().size(), 1u);
  EXPECT_EQ(eval(kGoneState)["ok"]["typed"], "Words not sent yet");
  EXPECT_EQ(eval(kGoneState)["ok"]["statusShown"], false);

  // "New session" in the notice opens the message box again, with the text.
  eval("document.querySelector('#chat-gone button').click(); null");
  ASSERT_TRUE(wait_until("!document.getElementById('prompt').disabled && "
                         "location.hash === '#new'"));
  EXPECT_EQ(eval("document.getElementById('prompt').value")["ok"],
            "Words not sent yet");

  // The address of the deleted chat, opened afresh.
  eval("history.replaceState(null, '', '#session=" + id + "'); null");
  ASSERT_TRUE(reload());
  ASSERT_TRUE(shows_gone()) << text();
  EXPECT_EQ(eval(kGoneState)["ok"]["title"], "This chat was deleted");
  EXPECT_EQ(eval(kGoneState)["ok"]["sendDisabled"], true);
}

// A page that has not heard of the delete (its list of sessions is one read
// before it) sends a message: the refusal, the database's text, comes
// folded under Details behind words, the page says the chat was deleted,
// and the text stays typed.
TEST_F(ChatFailuresTest, AMessageToADeletedChatIsRefusedInWords) {
  model_.push_json(200, text_reply("First answer."));
  ASSERT_TRUE(launch("failures-refused"));
  ASSERT_TRUE(open_chat());
  const std::string id = start_session("Hello", "First answer.");
  ASSERT_FALSE(id.empty()) << text();
  // From now on the page's list reads answer what was listed before.
  ASSERT_EQ(eval("window.quorrin.invoke('cowork_list_sessions', {}).then(r => "
                 "{ const invoke = window.quorrin.invoke;"
                 " window.quorrin.invoke = (cmd, args) => cmd === "
                 "'cowork_list_sessions' ? Promise.resolve(r) : "
                 "invoke(cmd, args); return r.sessions.length === 1; })")
                .value("ok", Json()),
            true);
  ASSERT_EQ(invoke("cowork_delete_session", {{"sessionId", id}}),
            (Json{{"success", true}}));
  // The delete's event has come and gone: the page still offers the box.
  ASSERT_TRUE(wait_until("window.quorrin.invoke('cowork_list_sessions', {})"
                         ".then(() => !document.getElementById('send')"
                         ".disabled)"));

  ASSERT_NO_FATAL_FAILURE(send("Are you still there?"));
  ASSERT_TRUE(shows_gone()) << text();
  ASSERT_TRUE(wait_until("!document.getElementById('chat-status').hidden && "
                         "!!document.querySelector('#chat-status details')"));
  const Json status =
      eval("(() => { const s = document.getElementById('chat-status');"
           " const d = s.querySelector('details');"
           " return {words: s.firstChild.textContent,"
           " fold: d.querySelector('summary').textContent,"
           " raw: d.querySelector('pre').textContent, open: d.open,"
           " typed: document.getElementById('prompt').value}; })()")["ok"];
  EXPECT_EQ(status["words"], "The message was not sent: this chat was deleted.")
      << status;
  EXPECT_EQ(status["fold"], "Details") << status;
  EXPECT_NE(status["raw"].get<std::string>().find("FOREIGN KEY"),
            std::string::npos)
      << status;
  EXPECT_EQ(status["open"], false) << status;
  EXPECT_EQ(status["typed"], "Are you still there?") << status;
  EXPECT_EQ(model_.requests().size(), 1u);
}

// Wherever the chat page shows a command's rejection, the words come first
// and the raw text (here a database's) is folded under Details.
TEST_F(ChatFailuresTest, RejectionsSayWhatFailedWithTheRawTextUnderDetails) {
  struct Case {
    const char *cmd;    // the command that is rejected
    const char *act;    // what the person does
    const char *status; // where the page answers
    const char *words;
  };
  const Case cases[] = {
      {"cowork_set_session_pinned",
       "document.querySelector('#sessions li .actions button').click()",
       "chat-status", "The session could not be pinned."},
      {"cowork_delete_session",
       "document.querySelector('#sessions li button.deny').click();"
       "document.querySelector('#sessions li button.deny').click()",
       "chat-status", "The session could not be deleted."},
      {"cowork_create_memory_entry",
       "document.querySelector('[data-tab=memory]').click();"
       "document.getElementById('memory-text').value = 'Tea, no sugar';"
       "document.getElementById('memory-add').requestSubmit()",
       "memory-status", "The entry was not added."},
  };
  const std::string raw =
      "error returned from database: (code: 5) database is locked";
  model_.push_json(200, text_reply("First answer."));
  ASSERT_TRUE(launch("failures-rejections"));
  ASSERT_TRUE(open_chat());
  ASSERT_FALSE(start_session("Hello", "First answer.").empty()) << text();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cmd);
    ASSERT_EQ(eval("window.rejectNext = " + Json(c.cmd).dump() +
                   ";"
                   "if (!window.rejecting) { window.rejecting = true;"
                   " const invoke = window.quorrin.invoke;"
                   " window.quorrin.invoke = (cmd, args) => cmd === "
                   "window.rejectNext ? Promise.reject(" +
                   Json(raw).dump() + ") : invoke(cmd, args); } true")
                  .value("ok", Json()),
              true);
    eval(std::string(c.act) + "; null");
    const std::string node =
        "document.getElementById('" + std::string(c.status) + "')";
    ASSERT_TRUE(wait_until("!" + node + ".hidden && !!" + node +
                           ".querySelector('details')"))
        << text();
    const Json shown = eval(
        "(() => { const s = " + node +
        "; const d = s.querySelector('details');"
        " return {words: s.firstChild.textContent,"
        " fold: d.querySelector('summary').textContent,"
        " raw: d.querySelector('pre').textContent, open: d.open}; })()")["ok"];
    EXPECT_EQ(shown, (Json{{"words", c.words},
                           {"fold", "Details"},
                           {"raw", raw},
                           {"open", false}}));
    eval("document.querySelector('[data-tab=chat]').click(); null");
  }
}

// A base URL pasted with /v1/messages gets a plain-text 404: the reply is
// an error card with the status, the likely cause, the raw answer under
// Details and the way to the model settings; the session is listed as
// failed; a reload shows the same.
TEST_F(ChatFailuresTest, APlainText404ShowsTheErrorCardAlsoAfterAReload) {
  model_.push(not_found_page());
  ASSERT_TRUE(launch("failures-404"));
  ASSERT_TRUE(open_chat());
  ASSERT_NO_FATAL_FAILURE(send("Hello"));
  ASSERT_TRUE(shows_error_card()) << text();
  ASSERT_TRUE(wait_until("[...document.querySelectorAll('#sessions .meta')]"
                         ".some(n => n.textContent.includes('failed'))"));

  for (const bool reloaded : {false, true}) {
    SCOPED_TRACE(reloaded ? "after a reload" : "as it came");
    if (reloaded) {
      ASSERT_TRUE(reload());
      ASSERT_TRUE(shows_error_card()) << text();
      ASSERT_TRUE(wait_until("document.querySelectorAll('#sessions .meta')"
                             ".length === 1"));
    }
    const Json card = eval(kErrorCard)["ok"];
    ASSERT_TRUE(card.is_object()) << text();
    EXPECT_EQ(card["said"], "The model API answered with HTTP status 404 "
                            "instead of a reply.")
        << card;
    EXPECT_NE(card["cause"].get<std::string>().find(
                  "a base URL that already ends in /v1/messages"),
              std::string::npos)
        << card;
    EXPECT_EQ(card["fold"], "Details") << card;
    EXPECT_EQ(card["raw"], "404 page not found") << card;
    EXPECT_EQ(card["action"], "Open model settings") << card;
    EXPECT_EQ(card["answers"], Json::array()) << card;
    ASSERT_EQ(card["listed"].size(), 1u) << card;
    EXPECT_NE(card["listed"][0].get<std::string>().find("last reply failed"),
              std::string::npos)
        << card;
  }
  EXPECT_EQ(invoke("cowork_list_sessions")["sessions"][0]["status"], "failed");
  // The stored reply is the body as it came.
  const std::string id =
      eval("decodeURIComponent(location.hash.slice(9))")["ok"];
  const Json rows = invoke("cowork_list_messages", {{"sessionId", id}});
  ASSERT_EQ(rows.size(), 2u) << rows;
  EXPECT_EQ(rows[1]["content"], "404 page not found");
  EXPECT_EQ(rows[1]["metadata"],
            (Json{{"failure", {{"reason", "http_status"}, {"status", 404}}}}));

  eval("document.querySelector('#messages .msg.error button').click(); null");
  ASSERT_TRUE(wait_until("!document.getElementById('tab-settings').hidden && "
                         "location.hash === '#settings'"));
}

// The 404's error card and a deleted chat, in the light and the dark theme
// at 1280x800 and 800x600: every text reads at 4.5:1, every field has a
// name, the message box and Send stay inside the window, and nothing is
// wider than it.
TEST_F(ChatFailuresTest, ErrorCardAndDeletedChatReadInBothThemesAndSizes) {
  struct Size {
    int width;
    int height;
  };
  const Size sizes[] = {{1280, 800}, {800, 600}};
  const std::filesystem::path gtk_settings =
      home_.path() / ".config" / "gtk-3.0" / "settings.ini";
  const char *const layout_script = R"JS((() => {
    const inside = n => { const r = n.getBoundingClientRect();
      return r.left >= 0 && r.top >= 0 && r.right <= window.innerWidth &&
             r.bottom <= window.innerHeight; };
    return {
      send: inside(document.getElementById('send')),
      prompt: inside(document.getElementById('prompt')),
      page: document.documentElement.scrollWidth <= window.innerWidth,
    }; })())JS";
  const Json fits = {{"send", true}, {"prompt", true}, {"page", true}};
  for (const bool dark : {false, true}) {
    if (dark) {
      // The system prefers the dark theme.
      std::filesystem::create_directories(gtk_settings.parent_path());
      std::ofstream(gtk_settings)
          << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
      proxies_.set("GTK_THEME", "Adwaita:dark");
    }
    for (const Size &size : sizes) {
      const std::string name =
          std::string(dark ? "dark-" : "light-") + std::to_string(size.width);
      SCOPED_TRACE(name);
      client_.reset();
      process_.reset();
      window_size(size.width, size.height);
      ASSERT_TRUE(launch("failures-look-" + name));
      ASSERT_TRUE(
          wait_until("window.innerWidth <= " + std::to_string(size.width)));
      ASSERT_TRUE(open_chat());
      model_.push(not_found_page());
      ASSERT_NO_FATAL_FAILURE(send("Hello " + name));
      ASSERT_TRUE(shows_error_card()) << text();
      eval("document.querySelector('#messages .msg.error details')"
           ".open = true; null");
      const auto audit = [&] {
        const Json found = eval(gtk_testing::kPageAudit)["ok"];
        EXPECT_EQ(found["dark"], dark);
        EXPECT_EQ(found["low"], Json::array()) << found.dump(1);
        EXPECT_EQ(found["unknown"], Json::array()) << found.dump(1);
        EXPECT_EQ(found["unnamed"], Json::array()) << found.dump(1);
        EXPECT_EQ(found["outside"], Json::array()) << found.dump(1);
        EXPECT_EQ(eval(layout_script)["ok"], fits);
      };
      audit();
      ASSERT_NO_FATAL_FAILURE(screenshot("gtk-failure-404-" + name + ".png"));

      // Deleted while shown (as by another window: the page's own Delete
      // would leave the chat).
      const std::string id =
          eval("decodeURIComponent(location.hash.slice(9))")["ok"];
      type("A question typed before the delete");
      ASSERT_EQ(invoke("cowork_delete_session", {{"sessionId", id}}),
                (Json{{"success", true}}));
      ASSERT_TRUE(shows_gone()) << text();
      audit();
      ASSERT_NO_FATAL_FAILURE(
          screenshot("gtk-failure-deleted-" + name + ".png"));
    }
  }
}

} // namespace
