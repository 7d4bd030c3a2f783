// Text that people and models write takes its direction from itself: a
// Hebrew or Arabic reply, bubble, title, list item, memory entry, question,
// task or agent name runs right to left, while the page's own words and a
// left-to-right paragraph beside them stay left to right. Screenshots go to
// the build folder (gtk-rtl-*.png).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_page_fixture.hpp"

namespace {

using Json = nlohmann::json;

const char *const kHebrew = "שלום עולם, זו תשובה.";
const char *const kArabic = "مرحبا بالعالم، هذا جواب.";

// One place on a page that shows text from outside the program.
struct Place {
  const char *what;
  const char *selector; // the first element it matches is looked at
  const char *text;     // the text it is expected to hold
  const char *direction;
};

class RtlTest : public gtk_testing::ModelPageTest {
protected:
  Json invoke(const std::string &cmd, const Json &args) {
    return eval("window.quorrin.invoke('" + cmd + "', " + args.dump() + ")");
  }

  // Each place's computed direction, once its text is shown there.
  void expect_directions(const std::vector<Place> &places) {
    for (const Place &p : places) {
      SCOPED_TRACE(p.what);
      const std::string node = "[...document.querySelectorAll(" +
                               Json(p.selector).dump() +
                               ")].find(n => (n.value || n.textContent)"
                               ".includes(" +
                               Json(p.text).dump() + "))";
      ASSERT_TRUE(wait_until("!!" + node))
          << eval("document.body.innerText").dump();
      EXPECT_EQ(eval("getComputedStyle(" + node + ").direction")["ok"],
                p.direction);
    }
  }
};

TEST_F(RtlTest, TextFromPeopleAndModelsRunsInItsOwnDirection) {
  window_size(1280, 800);
  ASSERT_TRUE(launch("rtl"));
  const std::string hebrew = kHebrew;
  const std::string arabic = kArabic;

  const Json agent = invoke(
      "agents_create",
      {{"request",
        {{"name", arabic}, {"description", hebrew}, {"systemPrompt", "x"}}}});
  ASSERT_TRUE(agent.contains("ok")) << agent.dump();
  ASSERT_TRUE(invoke("mcp_create", {{"data",
                                     {{"name", hebrew},
                                      {"description", arabic},
                                      {"transportType", "stdio"},
                                      {"configJson", {{"command", "srv"}}}}}})
                  .contains("ok"));
  ASSERT_TRUE(
      invoke("scheduled_tasks_create",
             {{"input",
               {{"name", hebrew},
                {"description", arabic},
                {"schedule", {{"kind", "every"}, {"everyMs", 3600000}}},
                {"payload", {{"kind", "agentTurn"}, {"message", "x"}}}}}})
          .contains("ok"));
  for (const std::string &entry : {hebrew, arabic}) {
    ASSERT_EQ(
        invoke("cowork_create_memory_entry", {{"text", entry}})["ok"].value(
            "success", false),
        true);
  }

  // A reply that mixes both directions, block by block.
  model_.push_json(200, gtk_testing::text_reply(
                            arabic + "\n\n- " + hebrew +
                            "\n\nA paragraph in English.\n\n> " + hebrew));
  ASSERT_TRUE(open_chat());
  ASSERT_NO_FATAL_FAILURE(send(hebrew));
  ASSERT_TRUE(wait_until("!!document.querySelector('#messages .markdown') && "
                         "!document.getElementById('send').disabled"));
  // Renamed with the list's own Rename.
  eval("document.querySelector('#sessions li button.rename').click(); null");
  ASSERT_TRUE(wait_until("!!document.querySelector('#sessions input')"));
  eval("const i = document.querySelector('#sessions input'); i.value = " +
       Json(arabic).dump() +
       "; i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', "
       "bubbles: true})); null");
  // A question with options and one answered in words.
  auto answer = ask_user(
      Json::array({{{"header", hebrew},
                    {"question", arabic},
                    {"options", Json::array({{{"label", hebrew},
                                              {"description", arabic}}})}},
                   {{"question", hebrew}}})
          .dump());

  expect_directions({
      {"the person's bubble", "#messages .msg.user", kHebrew, "rtl"},
      {"a reply's paragraph", "#messages .markdown p", kArabic, "rtl"},
      {"a reply's list item", "#messages .markdown li", kHebrew, "rtl"},
      {"a reply's quote", "#messages .markdown blockquote", kHebrew, "rtl"},
      {"an English paragraph beside them", "#messages .markdown p",
       "A paragraph in English.", "ltr"},
      {"the chat's title", "#chat-title", kArabic, "rtl"},
      {"the title in the list", "#sessions .title", kArabic, "rtl"},
      {"a question", "#prompts legend", kHebrew, "rtl"},
      {"an option", "#prompts .option-text", kHebrew, "rtl"},
      {"the page's own words", "#prompts .prompt button", "Allow", "ltr"},
  });
  // What a person types takes its direction as it is typed.
  eval("for (const f of [document.getElementById('prompt'), "
       "document.querySelector('#prompts input.answer-text')]) {"
       " f.value = " +
       Json(arabic).dump() +
       "; f.dispatchEvent(new Event('input', {bubbles: true})); } null");
  expect_directions({
      {"the message box", "#prompt", kArabic, "rtl"},
      {"an answer in words", "#prompts input.answer-text", kArabic, "rtl"},
  });
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-rtl-chat-1280.png"));

  eval("document.querySelector('.tabs [data-tab=\"memory\"]').click(); null");
  expect_directions({
      {"a Hebrew memory entry", "#memory-list .text", kHebrew, "rtl"},
      {"an Arabic memory entry", "#memory-list .text", kArabic, "rtl"},
  });

  struct Page {
    const char *path;
    std::vector<Place> places;
  };
  const Page pages[] = {
      {"/index.html",
       {{"a recent chat", "#recent a", kArabic, "rtl"},
        {"the next run's task", "#next-run strong", kHebrew, "rtl"},
        {"a waiting question", "#prompts legend", kHebrew, "rtl"}}},
      {"/agents.html",
       {{"an agent's name", "#agent-list .name", kArabic, "rtl"},
        {"an agent's description", "#agent-list .desc", kHebrew, "rtl"}}},
      {"/tasks.html",
       {{"a task's name", "#task-list .name", kHebrew, "rtl"},
        {"a task's description", "#task-list .desc", kArabic, "rtl"}}},
      {"/mcp.html",
       {{"a server's name", "#server-list .name", kHebrew, "rtl"},
        {"a server's description", "#server-list .desc", kArabic, "rtl"}}},
  };
  for (const Page &page : pages) {
    SCOPED_TRACE(page.path);
    ASSERT_TRUE(open_page(page.path));
    expect_directions(page.places);
  }
  ASSERT_TRUE(open_page("/index.html"));
  eval("document.querySelector('#prompts button.deny').click(); null");
  EXPECT_EQ(answer.get().body, R"({"behavior":"deny"})");
}

} // namespace
