// Questions from agents (the bridge's ask-user route) as a person meets them
// under Xvfb: a question asked while one page is open waits on every page
// that loads later, is answered from any of them, and leaves every page once
// answered. The question card's layout at 1280x800 and 800x600; screenshots
// go to the build folder (gtk-question-*.png).
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_page_fixture.hpp"
#include "support/http_client.hpp"

namespace {

using Json = nlohmann::json;

const char *const kQuestion = "Deploy the build to staging?";

// The questions as an agent sends them: a header, and options with
// descriptions.
const char *const kQuestions = R"([{
  "header": "Deploy",
  "question": "Deploy the build to staging?",
  "multiSelect": false,
  "options": [
    {"label": "Yes", "description": "Ships build 142 to the staging servers now"},
    {"label": "No", "description": "Keeps the build that runs there today"}
  ]
}])";

// True when the question's card is shown in the page.
const char *const kCardShown =
    "document.readyState === 'complete' && "
    "!!document.querySelector('#prompts .prompt') && "
    "document.querySelector('#prompts .prompt').textContent.includes("
    "'Deploy the build to staging?')";

class QuestionsTest : public gtk_testing::ModelPageTest {
protected:
  // Asks the question through the bridge, as an agent process does; the
  // future gives the bridge's answer.
  std::future<testing_support::HttpReply> ask() { return ask_user(kQuestions); }

  // Each option's control sits on the line of its label, just before it;
  // the option's description and the question's header are shown; nothing
  // is wider than the window. Empty when so, else what is wrong.
  std::string card_layout() {
    return eval(R"((() => {
      const card = document.querySelector('#prompts .prompt');
      const wrong = [];
      const header = card.querySelector('.question-header');
      if (!header || header.textContent !== 'Deploy' || header.offsetHeight === 0)
        wrong.push('no header');
      for (const row of card.querySelectorAll('label.option')) {
        const control = row.querySelector('input').getBoundingClientRect();
        const label = row.querySelector('.option-label').getBoundingClientRect();
        const middle = control.top + control.height / 2;
        if (middle < label.top || middle > label.bottom)
          wrong.push(row.textContent + ': control off its label\'s line');
        if (control.right > label.left || label.left - control.right > 16)
          wrong.push(row.textContent + ': control not just before its label');
        const words = row.querySelector('.option-description');
        if (!words || words.offsetHeight === 0 ||
            words.getBoundingClientRect().top < label.bottom - 1)
          wrong.push(row.textContent + ': no description beneath the label');
      }
      if (document.documentElement.scrollWidth > window.innerWidth)
        wrong.push('wider than the window');
      return wrong.join('; ');
    })())")["ok"]
        .get<std::string>();
  }
};

// Asked while Chat is open; Home, reached through the navigation bar, shows
// it, and so does a second window that opens on another screen; answering
// it on Home gives the agent that answer and takes it off both pages.
TEST_F(QuestionsTest, AQuestionAskedOnChatIsAnsweredOnHome) {
  window_size(1280, 800);
  ASSERT_TRUE(launch("questions"));
  ASSERT_TRUE(open_chat());
  auto answer = ask();
  ASSERT_TRUE(wait_until(kCardShown));

  eval("document.querySelector('nav a[href=\"/index.html\"]').click(); null");
  ASSERT_TRUE(wait_until(
      std::string("location.pathname === '/index.html' && ") + kCardShown));
  EXPECT_EQ(eval("document.querySelector('#prompts .empty').hidden")["ok"],
            true);
  EXPECT_EQ(card_layout(), "");
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-question-home-1280.png"));

  const std::string other = open_second_window("/skills.html");
  ASSERT_FALSE(other.empty());
  ASSERT_TRUE(wait_until(kCardShown, other));

  eval("[...document.querySelectorAll('#prompts label.option')]"
       ".find(l => l.textContent.includes('No')).querySelector('input')"
       ".click(); document.querySelector('#prompts .prompt .actions button')"
       ".click(); null");
  const testing_support::HttpReply reply = answer.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, std::string(R"({"behavior":"allow","answers":{")") +
                            kQuestion + R"(":"No"}})");
  EXPECT_TRUE(wait_until("!document.querySelector('#prompts .prompt') && "
                         "!document.querySelector('#prompts .empty').hidden"));
  EXPECT_TRUE(wait_until("!document.querySelector('#prompts .prompt') && "
                         "document.querySelector('section.questions').hidden",
                         other));
}

// The card in a small window: the same layout, nothing wider than the
// window.
TEST_F(QuestionsTest, TheQuestionCardFitsA800x600Window) {
  window_size(800, 600);
  ASSERT_TRUE(launch("questions-small"));
  ASSERT_TRUE(wait_until("window.innerWidth <= 800"));
  auto answer = ask();
  ASSERT_TRUE(wait_until(kCardShown));
  EXPECT_EQ(card_layout(), "");
  eval("document.getElementById('prompts').scrollIntoView(); null");
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-question-home-800.png"));
  eval("document.querySelector('#prompts .prompt button.deny').click(); null");
  EXPECT_EQ(answer.get().body, R"({"behavior":"deny"})");
}

// A question left until its time runs out (shortened for the test) says so
// where it stood, keeps what was chosen and typed, and stays until it is
// dismissed; the agent got "deny".
TEST_F(QuestionsTest, AQuestionLeftUntilItsLimitSaysSoAndKeepsWhatWasTyped) {
  testing_support::ScopedEnv wait;
  wait.set("QUORRIN_ASK_USER_WAIT_MS", "10000");
  window_size(1280, 800);
  ASSERT_TRUE(launch("questions-expired"));
  auto answer = ask_user(R"([
    {"header": "Deploy", "question": "Deploy the build to staging?",
     "options": [{"label": "Yes"}, {"label": "No"}]},
    {"question": "Which branch?"}])");
  ASSERT_TRUE(wait_until(kCardShown));
  const Json typed =
      eval("(() => { const card = document.querySelector('#prompts .prompt');"
           " const field = card.querySelector('input.answer-text');"
           " field.value = 'release-2.4';"
           " field.dispatchEvent(new Event('input', {bubbles: true}));"
           " [...card.querySelectorAll('label.option')].find(l =>"
           "   l.textContent.includes('No')).querySelector('input').click();"
           " return !card.classList.contains('expired'); })()");
  ASSERT_EQ(typed.value("ok", Json()), true) << typed.dump();

  EXPECT_EQ(answer.get().body, R"({"behavior":"deny"})");
  ASSERT_TRUE(wait_until("document.querySelector('#prompts .prompt').classList"
                         ".contains('expired')"));
  const Json card = eval(
      "(card => ({note: card.querySelector('.expired-note').textContent,"
      " typed: card.querySelector('input.answer-text').value,"
      " chosen: [...card.querySelectorAll('input:checked')].map(c => c.value),"
      " buttons: [...card.querySelectorAll('button')].map(b => b.textContent),"
      " question: card.textContent.includes('Which branch?')}))("
      "document.querySelector('#prompts .prompt'))")["ok"];
  EXPECT_EQ(card["note"],
            "No answer in 2 minutes: the agent was told it was declined.");
  EXPECT_EQ(card["typed"], "release-2.4");
  EXPECT_EQ(card["chosen"], Json::array({"No"}));
  EXPECT_EQ(card["buttons"], Json::array({"Dismiss"}));
  EXPECT_EQ(card["question"], true);
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-question-expired.png"));

  eval("document.querySelector('#prompts .prompt button.dismiss').click(); "
       "null");
  EXPECT_TRUE(wait_until("!document.querySelector('#prompts .prompt') && "
                         "!document.querySelector('#prompts .empty').hidden"));
}

// Home in a small window with three questions waiting: the questions come
// before the lists, so the first one and its buttons are in view without
// scrolling the page.
TEST_F(QuestionsTest, ThreeQuestionsOnHomeAreInViewAt800x600) {
  window_size(800, 600);
  ASSERT_TRUE(launch("questions-home-three"));
  ASSERT_TRUE(wait_until("window.innerWidth <= 800"));
  std::vector<std::future<testing_support::HttpReply>> answers;
  for (int i = 0; i < 3; ++i) {
    answers.push_back(ask());
  }
  ASSERT_TRUE(
      wait_until("document.querySelectorAll('#prompts .prompt').length === 3"));
  const Json seen = eval(
      "(() => { const first = document.querySelector('#prompts .prompt');"
      " const allow = first.querySelector('.actions button');"
      " return {scrolled: window.scrollY,"
      " regionTop: document.getElementById('prompts').getBoundingClientRect()"
      "   .top,"
      " allowBottom: allow.getBoundingClientRect().bottom,"
      " height: window.innerHeight}; })()")["ok"];
  EXPECT_EQ(seen["scrolled"], 0) << seen.dump();
  EXPECT_LT(seen["regionTop"].get<double>(), seen["height"].get<double>() / 2)
      << seen.dump();
  EXPECT_LE(seen["allowBottom"].get<double>(), seen["height"].get<double>())
      << seen.dump();
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-question-home-800-three.png"));

  eval("for (let i = 0; i < 3; ++i) document.querySelector('#prompts "
       ".prompt button.deny').click(); null");
  for (auto &a : answers) {
    EXPECT_EQ(a.get().body, R"({"behavior":"deny"})");
  }
}

} // namespace
