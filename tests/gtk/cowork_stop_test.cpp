// Stop in the chat view of the desktop executable, against a fake model API
// that holds a request without answering: the person stops the turn, sees a
// plain "Stopped" note, and the next message goes out and is answered at
// once; what the held request brings later is never shown, and the session
// opened again later still reads the note.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app_identity.hpp"
#include "model_page_fixture.hpp"
#include "ombrel/db.hpp"
#include "support/fake_http_server.hpp"
#include "support/sync.hpp"

namespace {

using Json = nlohmann::json;
using gtk_testing::text_reply;

using CoworkStopTest = gtk_testing::ModelPageTest;

TEST_F(CoworkStopTest, StopFreesTheSessionAndNoLateReplyAppears) {
  // The first request is held: it is answered only after the next message
  // has been answered, and then only into a connection the program left.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto late_sent = std::make_shared<std::promise<void>>();
  std::future<void> late_done = late_sent->get_future();
  model_.push_stream([released, late_sent](testing_support::ReplyStream &out) {
    released.wait_for(std::chrono::seconds(120));
    const std::string body = text_reply("late reply");
    out.write("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
              "content-length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
    late_sent->set_value();
  });
  model_.push_json(200, text_reply("Answer after the stop."));
  testing_support::ReleaseAtEnd release_at_end{release};

  ASSERT_TRUE(launch("stop"));
  ASSERT_TRUE(open_chat());

  ASSERT_NO_FATAL_FAILURE(send("Take your time."));
  ASSERT_TRUE(wait_until("!!document.querySelector('#messages .pending') && "
                         "document.getElementById('send').disabled && "
                         "!document.getElementById('stop').hidden"));
  for (int attempt = 0; attempt < 6000 && model_.requests().empty();
       ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(model_.requests().size(), 1u);

  // Stop: the turn ends with a plain note, not an error, and Send is back.
  eval("document.getElementById('stop').click(); null");
  ASSERT_TRUE(wait_until(
      "(() => { const n = document.querySelector('#messages .msg.stopped');"
      " return !!n && n.textContent === 'Stopped' &&"
      " !document.querySelector('#messages .pending') &&"
      " !document.getElementById('send').disabled &&"
      " document.getElementById('stop').hidden; })()"))
      << shown_messages();
  EXPECT_EQ(eval("document.querySelectorAll('#messages .msg.error').length")
                .value("ok", Json()),
            0);
  EXPECT_EQ(eval("window.__QUORRIN__.invoke('cowork_list_sessions', {})"
                 ".then(r => r.sessions[0].status)")
                .value("ok", Json()),
            "idle");
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-cowork-stopped.png"));

  // The next message reaches the model while the stopped request is still
  // unanswered, and its answer is shown.
  ASSERT_NO_FATAL_FAILURE(send("Next question."));
  ASSERT_TRUE(wait_until(
      "[...document.querySelectorAll('#messages .msg.assistant')].some(n =>"
      " n.textContent.includes('Answer after the stop.')) &&"
      " !document.querySelector('#messages .pending')"))
      << shown_messages();
  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Json::parse(requests[1].body)["messages"][0]["content"],
            "Next question.");

  // Now the held request is answered: nothing of it appears, on screen or
  // stored, and the note stays.
  release.set_value();
  ASSERT_EQ(late_done.wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  const Json stored =
      eval("window.__QUORRIN__.invoke('cowork_list_sessions', {}).then(r =>"
           " window.__QUORRIN__.invoke('cowork_list_messages',"
           " {sessionId: r.sessions[0].id})).then(ms => ms.map(m =>"
           " m.type + ':' + m.content))")["ok"];
  EXPECT_EQ(stored, Json::array({"user:Take your time.", "assistant:Stopped",
                                 "user:Next question.",
                                 "assistant:Answer after the stop."}));
  const std::string shown = shown_messages();
  EXPECT_EQ(shown.find("late reply"), std::string::npos) << shown;
  EXPECT_EQ(eval("document.querySelector('#messages .msg.stopped') &&"
                 " document.querySelector('#messages .msg.stopped')"
                 ".textContent")
                .value("ok", Json()),
            "Stopped");
  EXPECT_EQ(eval("window.__QUORRIN__.invoke('cowork_list_sessions', {})"
                 ".then(r => r.sessions[0].status)")
                .value("ok", Json()),
            "completed");

  // Opened again from another page, with nothing left of the live view: the
  // stopped reply is still the plain note, read from what was stored.
  const std::string session_id =
      eval("window.__QUORRIN__.invoke('cowork_list_sessions', {})"
           ".then(r => r.sessions[0].id)")
          .value("ok", Json())
          .get<std::string>();
  eval("location.href = 'quorrin://localhost'; null");
  ASSERT_TRUE(wait_until("document.readyState === 'complete' && "
                         "location.pathname === '/'"));
  eval("location.href = 'quorrin://localhost/cowork.html#session=" +
       session_id + "'; null");
  ASSERT_TRUE(wait_until(
      "location.pathname === '/cowork.html' && [...document.querySelectorAll("
      "'#messages .msg.assistant')].some(n =>"
      " n.textContent.includes('Answer after the stop.'))"))
      << shown_messages();
  EXPECT_EQ(eval("[...document.querySelectorAll('#messages .msg.stopped')]"
                 ".map(n => n.textContent)")
                .value("ok", Json()),
            Json::array({"Stopped"}))
      << shown_messages();
  EXPECT_EQ(eval("document.querySelectorAll('#messages .msg.error').length")
                .value("ok", Json()),
            0);
}

// A turn under way when the program is ended (SIGTERM) says so where its
// reply would be, in the words of Stop's note, and the program started
// again shows the note under the question and the session "stopped".
TEST_F(CoworkStopTest, ATurnCutOffByTheProgramsEndSaysSoAfterARestart) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  model_.push_stream([released](testing_support::ReplyStream &out) {
    released.wait_for(std::chrono::seconds(120));
    out.write(
        "HTTP/1.1 500 Internal Server Error\r\ncontent-length: 0\r\n\r\n");
  });
  testing_support::ReleaseAtEnd release_at_end{release};

  ASSERT_TRUE(launch("cut-off"));
  ASSERT_TRUE(open_chat());
  ASSERT_NO_FATAL_FAILURE(send("Take your time."));
  ASSERT_TRUE(wait_until("!!document.querySelector('#messages .pending')"));
  for (int attempt = 0; attempt < 6000 && model_.requests().empty();
       ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(model_.requests().size(), 1u);
  const std::string session_id =
      eval("window.__QUORRIN__.invoke('cowork_list_sessions', {})"
           ".then(r => r.sessions[0].id)")
          .value("ok", Json())
          .get<std::string>();

  const pid_t program = gtk_testing::program_in_group(process_->group());
  ASSERT_GT(program, 0);
  client_.reset();
  ASSERT_EQ(::kill(program, SIGTERM), 0);
  const int status = process_->wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << process_->output();
  EXPECT_EQ(WEXITSTATUS(status), 0) << process_->output();

  // The program wrote the note as it ended.
  {
    auto db = ombrel::DbPool::open(home_.path() / ".local" / "share" /
                                   kAppIdentifier / ombrel::kDbFileName);
    ASSERT_TRUE(db.ok());
    auto rows = (*db)->query(
        "SELECT m.type, m.content, m.metadata, s.status FROM cowork_messages "
        "m JOIN cowork_sessions s ON s.id = m.session_id ORDER BY m.sequence");
    ASSERT_TRUE(rows.ok()) << rows.error();
    ASSERT_EQ(rows->size(), 2u);
    const auto &reply = rows->back();
    EXPECT_EQ(reply.text("type").value_or(""), "assistant");
    EXPECT_EQ(reply.text("content").value_or(""),
              "Stopped: the application ended before the reply");
    EXPECT_EQ(reply.text("metadata").value_or(""), R"({"stopped":true})");
    EXPECT_EQ(reply.text("status").value_or(""), "idle");
    EXPECT_TRUE((*db)->close(std::chrono::seconds(30)));
  }

  ASSERT_TRUE(launch("cut-off-again"));
  eval("location.href = 'quorrin://localhost/cowork.html#session=" +
       session_id + "'; null");
  ASSERT_TRUE(wait_until("location.pathname === '/cowork.html' && "
                         "!!document.querySelector('#messages .msg.stopped')"))
      << shown_messages();
  EXPECT_EQ(eval("[...document.querySelectorAll('#messages .msg')]"
                 ".map(n => n.className + ': ' + n.textContent)")
                .value("ok", Json()),
            Json::array({"msg user: Take your time.",
                         "msg assistant stopped empty: Stopped: the "
                         "application ended before the reply"}))
      << shown_messages();
  EXPECT_TRUE(
      wait_until("!document.querySelector('#messages .pending') && "
                 "!document.getElementById('send').disabled && "
                 "[...document.querySelectorAll('#sessions li')].some(n => "
                 "n.textContent.includes('stopped'))"))
      << eval("document.getElementById('sessions').innerText").dump();
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-cowork-cut-off.png"));
}

} // namespace
