// The chat keeps the reader's place and the typist's keys, with real key
// presses and clicks (XTEST) under Xvfb against a fake model API: a reader
// scrolled back through a long chat stays there while a reply arrives and
// while another window sends in the same chat, a reader at the end follows;
// and a chat opened by any of the ways into it takes "hello" and Enter in its
// message box. Screenshots go to the build folder (gtk-keys-*.png).
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_page_fixture.hpp"
#include "support/sync.hpp"
#include "x11_window.hpp"

namespace {

using Json = nlohmann::json;
using gtk_testing::text_reply;

const std::vector<std::string> kHelloAndEnter = {"h", "e", "l",
                                                 "l", "o", "Return"};

class ChatKeysTest : public gtk_testing::ModelPageTest {
protected:
  // Opens `path` (with its query and fragment) afresh in the first window,
  // also where only its fragment differs from the page shown; true once
  // `ready` holds on the page opened.
  bool open_at(const std::string &path, const std::string &ready) {
    eval("(to => { window.beforeOpen = true; const same = to.pathname + "
         "to.search === location.pathname + location.search; location.href = "
         "to.href; if (same) location.reload(); })(new URL("
         "'quorrin://localhost" +
         path + "')); null");
    return wait_until("!window.beforeOpen && document.readyState === "
                      "'complete' && location.pathname + location.search + "
                      "location.hash === " +
                      Json(path).dump() + " && (" + ready + ")");
  }

  pid_t program() { return gtk_testing::program_in_group(process_->group()); }

  // Clicks the middle of the element `selector` finds, with the mouse; false
  // when it is not there or something else is drawn over it.
  bool click(const std::string &selector) {
    const Json at = eval("(e => { if (!e) return null; "
                         "e.scrollIntoView({block: 'nearest'}); "
                         "const r = e.getBoundingClientRect(); "
                         "const x = r.left + r.width / 2, y = r.top + "
                         "r.height / 2; const hit = "
                         "document.elementFromPoint(x, y); "
                         "return hit && e.contains(hit) ? [x, y] : null; })("
                         "document.querySelector(" +
                         Json(selector).dump() + "))")["ok"];
    return at.is_array() &&
           gtk_testing::click_in(program(),
                                 static_cast<int>(at[0].get<double>()),
                                 static_cast<int>(at[1].get<double>()));
  }

  // True once the model has received `count` requests.
  bool model_received(std::size_t count) {
    return testing_support::poll_until(
        [&] { return model_.requests().size() >= count; });
  }

  // True once the shown conversation holds `text` in a reply and no turn
  // runs.
  bool turn_over(const std::string &text, const std::string &label = {}) {
    return wait_until("(() => { const v = document.getElementById('messages');"
                      " return [...v.querySelectorAll('.msg.assistant')].some("
                      "n => n.textContent.includes(" +
                          Json(text).dump() +
                          ")) && !v.querySelector('.pending') &&"
                          " !document.getElementById('send').disabled; })()",
                      label);
  }

  std::string focused() {
    return eval("document.activeElement.outerHTML.slice(0, 120)").dump();
  }
};

// The reply held back until `release` is set, then answered as `text`.
testing_support::StreamWriter held_reply(std::shared_future<void> release,
                                         const std::string &text) {
  return [release, text](testing_support::ReplyStream &stream) {
    release.wait_for(std::chrono::seconds(120));
    const std::string body = text_reply(text);
    stream.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                 "Content-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
  };
}

// A long reply, so that a conversation thrown to its end would show it.
std::string long_reply(const std::string &name) {
  std::string text = name + " begins.";
  for (int i = 1; i <= 30; ++i) {
    text += "\n\nLine " + std::to_string(i) + " of " + name + ".";
  }
  return text + "\n\n" + name + " ends.";
}

// A chat of 200 messages read by keyboard: the reader at its end follows
// a reply; scrolled back with Page Up while a reply is on its way, the
// reader stays where they read, with the focus, when it arrives; at the
// top, the reader stays there while another window sends in the same chat
// and its reply arrives; back at the end, the reader follows that window's
// next turn.
TEST_F(ChatKeysTest, AReaderScrolledUpStaysWhileRepliesArrive) {
  window_size(1280, 800);
  ASSERT_TRUE(launch("keys-place"));
  ASSERT_TRUE(open_at("/cowork.html", "!!document.getElementById('send')"));
  model_.push_json(200, text_reply("Message 2"));
  ASSERT_NO_FATAL_FAILURE(send("Message 1"));
  ASSERT_TRUE(turn_over("Message 2"));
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
  const std::string chat =
      "/cowork.html#session=" + added["ok"].get<std::string>();
  ASSERT_TRUE(open_at(chat, "document.querySelectorAll('#messages .msg')"
                            ".length === 200"));
  const std::string top = "document.getElementById('messages').scrollTop";
  const std::string at_end =
      "(v => v.scrollHeight - v.scrollTop - v.clientHeight < 2)("
      "document.getElementById('messages'))";
  ASSERT_TRUE(wait_until(at_end));
  // Where the conversation stood after each time it was drawn.
  const std::string log_places =
      "window.places = []; new MutationObserver(() => window.places.push("
      "document.getElementById('messages').scrollTop)).observe("
      "document.getElementById('messages'), {childList: true}); true";
  ASSERT_EQ(eval(log_places)["ok"], true);
  const pid_t pid = program();
  ASSERT_GT(pid, 0);

  std::promise<void> first, second;
  testing_support::ReleaseAtEnd release_first{first};
  testing_support::ReleaseAtEnd release_second{second};
  model_.push_stream(
      held_reply(first.get_future().share(), long_reply("Reply A")));
  model_.push_stream(
      held_reply(second.get_future().share(), long_reply("Reply B")));

  // 1. At the end: the message typed and its reply are followed.
  ASSERT_TRUE(wait_until("document.activeElement.id === 'prompt'"))
      << focused();
  ASSERT_TRUE(gtk_testing::press_keys_in(pid, {"n", "e", "x", "t", "Return"}));
  ASSERT_TRUE(wait_until("!!document.querySelector('#messages .pending') && " +
                         at_end));
  ASSERT_TRUE(model_received(2));
  first.set_value();
  ASSERT_TRUE(turn_over("Reply A ends."));
  ASSERT_TRUE(wait_until(at_end)) << eval(top).dump();

  // 2. Scrolled back while a reply is on its way: Shift+Tab to the
  // conversation, three Page Up.
  ASSERT_TRUE(
      gtk_testing::press_keys_in(pid, {"a", "g", "a", "i", "n", "Return"}));
  ASSERT_TRUE(wait_until("!!document.querySelector('#messages .pending')"));
  ASSERT_TRUE(model_received(3));
  for (int tab = 0;
       tab < 10 && eval("document.activeElement.id")["ok"] != "messages";
       ++tab) {
    eval("window.focusWas = document.activeElement; null");
    ASSERT_TRUE(gtk_testing::press_keys_in(pid, {"Shift_L+Tab"}));
    ASSERT_TRUE(wait_until("document.activeElement !== window.focusWas"));
  }
  ASSERT_EQ(eval("document.activeElement.id")["ok"], "messages") << focused();
  double place = eval(top)["ok"].get<double>();
  for (int page = 0; page < 3; ++page) {
    ASSERT_TRUE(gtk_testing::press_keys_in(pid, {"Prior"}));
    ASSERT_TRUE(wait_until(top + " < " + std::to_string(place)));
    place = eval(top)["ok"].get<double>();
  }
  ASSERT_GT(place, 0.0);
  ASSERT_EQ(eval("window.places = []; true")["ok"], true);
  second.set_value();
  ASSERT_TRUE(turn_over("Reply B ends."));
  ASSERT_TRUE(wait_until("window.__QUORRIN__.invoke('cowork_list_sessions', "
                         "{}).then(r => r.sessions[0].status === "
                         "'completed')"));
  const Json kept = eval("({top: " + top +
                         ", places: window.places, focus: "
                         "document.activeElement.id})")["ok"];
  EXPECT_EQ(kept["top"].get<double>(), place) << kept.dump();
  EXPECT_FALSE(kept["places"].empty()) << kept.dump();
  for (const Json &at : kept["places"]) {
    EXPECT_EQ(at.get<double>(), place) << kept.dump();
  }
  EXPECT_EQ(kept["focus"], "messages");
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-keys-kept-place.png"));
  // The keys still read the conversation.
  ASSERT_TRUE(gtk_testing::press_keys_in(pid, {"Prior"}));
  ASSERT_TRUE(wait_until(top + " < " + std::to_string(place)));

  // 3. At the top while another window sends in the same chat.
  ASSERT_TRUE(gtk_testing::press_keys_in(pid, {"Home"}));
  ASSERT_TRUE(wait_until(top + " === 0"));
  const std::string other = open_second_window(chat);
  ASSERT_FALSE(other.empty()) << client_->verb("windows").dump();
  ASSERT_TRUE(wait_until("!!document.getElementById('send') && "
                         "!document.getElementById('send').disabled",
                         other));
  const std::string send_there =
      "(text => { document.getElementById('prompt').value = text; "
      "document.getElementById('composer').requestSubmit(); return true; })";
  ASSERT_EQ(eval("window.places = []; true")["ok"], true);
  model_.push_json(200, text_reply(long_reply("Reply C")));
  ASSERT_EQ(eval(send_there + "('From the other window')", other)["ok"], true);
  ASSERT_TRUE(model_received(4));
  ASSERT_TRUE(turn_over("Reply C ends."));
  ASSERT_TRUE(wait_until("window.__QUORRIN__.invoke('cowork_list_sessions', "
                         "{}).then(r => r.sessions[0].status === "
                         "'completed')"));
  const Json at_top = eval("({top: " + top + ", places: window.places})")["ok"];
  EXPECT_EQ(at_top["top"], 0) << at_top.dump();
  EXPECT_FALSE(at_top["places"].empty()) << at_top.dump();
  for (const Json &at : at_top["places"]) {
    EXPECT_EQ(at, 0) << at_top.dump();
  }
  EXPECT_EQ(eval("document.activeElement.id")["ok"], "messages");

  // 4. At the end, the other window's next turn is followed.
  ASSERT_TRUE(gtk_testing::press_keys_in(pid, {"End"}));
  ASSERT_TRUE(wait_until(at_end));
  model_.push_json(200, text_reply(long_reply("Reply D")));
  ASSERT_EQ(eval(send_there + "('Once more')", other)["ok"], true);
  ASSERT_TRUE(turn_over("Reply D ends."));
  EXPECT_TRUE(wait_until(at_end)) << eval(top).dump();
}

// "hello" and Enter, typed right after a chat is opened by each way into
// one, reach the model: the keys are in the chat's message box.
TEST_F(ChatKeysTest, HelloAndEnterAfterOpeningAChatAnyWaySendIt) {
  window_size(1280, 800);
  ASSERT_TRUE(launch("keys-open"));
  const Json agent = call(
      "agents_create",
      {{"request", {{"name", "Keys agent"}, {"systemPrompt", "Be brief."}}}});
  ASSERT_TRUE(agent.contains("id")) << agent.dump();
  const std::string agent_card = "#agent-list li.agent[data-id=\"" +
                                 agent["id"].get<std::string>() +
                                 "\"] a.button-link";
  const std::string chat_shown =
      "location.pathname === '/cowork.html' && "
      "!document.getElementById('tab-chat').hidden && "
      "!document.getElementById('prompt').disabled";
  const std::string session_shown =
      chat_shown +
      " && location.hash.startsWith('#session=') && "
      "document.querySelectorAll('#messages .msg.user').length > 0";
  struct Way {
    const char *what;
    const char *from;   // the page where the person starts ("": a chat)
    std::string click;  // what they click
    std::string opened; // holds once the chat is open
  };
  const Way ways[] = {
      {"the Chat link of the screens' navigation", "/index.html",
       "#app-nav a[href='/cowork.html']",
       chat_shown + " && location.hash === ''"},
      {"the New chat link of the start page", "/index.html",
       "#start-chat a[href='/cowork.html#new']",
       chat_shown + " && location.hash === '#new'"},
      {"an agent card's Chat", "/agents.html", agent_card,
       chat_shown + " && location.search.startsWith('?agent=')"},
      {"the Chat tab of the co-worker", "/cowork.html#memory",
       ".tabs [data-tab='chat']", chat_shown + " && location.hash === '#new'"},
      {"the New session button", "", "#new-session",
       chat_shown + " && location.hash === '#new'"},
      {"a session from the list", "/cowork.html#new",
       "#sessions li.session button.open", session_shown},
      {"a recent session's link on the start page", "/index.html", "#recent a",
       session_shown},
  };
  const pid_t pid = program();
  ASSERT_GT(pid, 0);
  std::size_t sent = 0;
  for (const Way &way : ways) {
    SCOPED_TRACE(way.what);
    const std::string from =
        *way.from ? way.from
                  : "/cowork.html#session=" +
                        call("cowork_list_sessions")["sessions"][0]["id"]
                            .get<std::string>();
    ASSERT_TRUE(open_at(from, "!!document.querySelector(" +
                                  Json(way.click).dump() + ")"))
        << page_text();
    ASSERT_TRUE(click(way.click)) << page_text();
    ASSERT_TRUE(wait_until(way.opened)) << page_text();
    const std::string reply = "Hello back, " + std::to_string(sent + 1) + ".";
    model_.push_json(200, text_reply(reply));
    // The keys are typed once the page shows the focus in the message box.
    ASSERT_TRUE(wait_until("document.activeElement === "
                           "document.getElementById('prompt')"))
        << focused();
    ASSERT_TRUE(gtk_testing::press_keys_in(pid, kHelloAndEnter));
    ASSERT_TRUE(model_received(++sent)) << focused();
    const Json request = Json::parse(model_.requests().back().body);
    EXPECT_EQ(request["messages"].back()["content"], "hello") << request.dump();
    ASSERT_TRUE(turn_over(reply)) << page_text();
    EXPECT_EQ(eval("document.getElementById('prompt').value")["ok"], "");
  }
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-keys-hello.png"));
}

} // namespace
