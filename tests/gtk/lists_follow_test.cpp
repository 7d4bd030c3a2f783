// The chat and memory lists of two windows of the desktop executable under
// Xvfb: what one window changes, the other lists (on the native side's
// event), and a window that regains the focus reads its lists again (for
// changes that came with no event). An entry edited in one window and
// deleted in the other keeps what was typed and says why it was not saved.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app_identity.hpp"
#include "model_page_fixture.hpp"
#include "ombrel/db.hpp"

namespace {

using Json = nlohmann::json;

class ListsFollowTest : public gtk_testing::ModelPageTest {
protected:
  std::filesystem::path data_dir() const {
    return home_.path() / ".local" / "share" / kAppIdentifier;
  }

  Json invoke(const std::string &cmd, const Json &args = Json::object()) {
    return eval("window.quorrin.invoke('" + cmd + "', " + args.dump() +
                ")")["ok"];
  }

  std::string text(const std::string &label = {}) {
    return eval("document.body.innerText", label).dump();
  }

  // Opens the co-worker page in both windows; the second one's label.
  std::string open_both() {
    const std::string ready = "!!document.getElementById('prompt')";
    if (!open_page("/cowork.html", ready)) {
      return {};
    }
    const std::string second = open_second_window("/cowork.html");
    if (second.empty() || !wait_until(ready, second)) {
      return {};
    }
    return second;
  }

  // A row written straight into the database: no command, so no event.
  void add_session(ombrel::DbPool &pool, const std::string &id,
                   const std::string &title, int64_t at) {
    ASSERT_TRUE(pool.execute(
        "INSERT INTO cowork_sessions (id, title, status, cwd, system_prompt, "
        "execution_mode, created_at, updated_at) VALUES (?, ?, 'completed', "
        "'', '', 'local', ?, ?)",
        {id, title, at, at}));
  }

  static std::string session(const std::string &id) {
    return "document.querySelector('#sessions li[data-session-id=\"" + id +
           "\"]')";
  }
  static std::string title_is(const std::string &id, const std::string &t) {
    return "(li => !!li && li.querySelector('.title').textContent === " +
           Json(t).dump() + ")(" + session(id) + ")";
  }
  static std::string memory_shows(int entries, const std::string &entry) {
    return "document.getElementById('memory-stats').textContent.startsWith(" +
           Json(std::to_string(entries) +
                (entries == 1 ? " entry (" : " entries ("))
               .dump() +
           ") && [...document.querySelectorAll('#memory-list li .text')]"
           ".some(t => t.textContent === " +
           Json(entry).dump() + ")";
  }
};

// Window 1 renames one chat, pins another, deletes a third and adds a
// memory entry, each through its own screen; window 2's lists follow.
// Then rows written with no event show in window 2 once it regains the
// focus.
TEST_F(ListsFollowTest, ChatAndMemoryListsFollowTheOtherWindow) {
  window_size(1280, 800);
  ASSERT_TRUE(launch("lists-follow"));
  auto pool = ombrel::DbPool::open(data_dir() / ombrel::kDbFileName);
  ASSERT_TRUE(pool) << pool.error();
  const int64_t at = 1700000000000;
  add_session(**pool, "plans", "Plans", at);
  add_session(**pool, "notes", "Notes", at + 1);
  add_session(**pool, "old", "Old chat", at + 2);
  const std::string second = open_both();
  ASSERT_FALSE(second.empty());
  for (const std::string &label : {label_, second}) {
    ASSERT_TRUE(wait_until("!!" + session("old"), label)) << text(label);
  }
  // Window 2 shows its memory; its chat list is drawn all the same.
  eval("document.querySelector('[data-tab=memory]').click(); null", second);
  ASSERT_TRUE(wait_until("document.getElementById('memory-stats')"
                         ".textContent.startsWith('0 entries')",
                         second));

  struct Change {
    const char *what;
    std::string act;     // in window 1, as a person does it
    std::string follows; // true in window 2 once its lists follow
  };
  const Change changes[] = {
      {"rename",
       session("plans") +
           ".querySelector('.actions button:nth-child(2)')"
           ".click();"
           "(i => { i.value = 'Travel plans'; "
           "i.dispatchEvent(new Event('input')); "
           "i.dispatchEvent(new KeyboardEvent('keydown', "
           "{key: 'Enter'})); })(" +
           session("plans") + ".querySelector('input'))",
       title_is("plans", "Travel plans")},
      {"pin", session("notes") + ".querySelector('.actions button').click()",
       session("notes") + ".classList.contains('pinned') && " +
           "document.querySelector('#sessions li') === " + session("notes")},
      {"delete",
       "(b => { b.click(); b.click(); })(" + session("old") +
           ".querySelector('.actions button.deny'))",
       "!" + session("old")},
      {"memory entry added",
       "document.getElementById('memory-text').value = 'Prefers trains';"
       "document.getElementById('memory-add').requestSubmit()",
       memory_shows(1, "Prefers trains")},
  };
  for (const Change &c : changes) {
    SCOPED_TRACE(c.what);
    eval(c.act + "; null");
    EXPECT_TRUE(wait_until(c.follows, second)) << text(second);
  }
  // Window 1 shows its own changes too.
  EXPECT_TRUE(
      wait_until(title_is("plans", "Travel plans") + " && !" + session("old")))
      << text();

  // Written with no event: window 2 reads its lists again when it regains
  // the focus, not before.
  add_session(**pool, "quiet", "Came quietly", at + 3);
  ASSERT_TRUE((*pool)->execute(
      "UPDATE cowork_sessions SET title = 'Plans, again' WHERE id = 'plans'"));
  ASSERT_TRUE((*pool)->execute(
      "INSERT INTO cowork_memory_entries (id, text, kind, created_at, "
      "updated_at) VALUES ('m-quiet', 'Reads at night', 'explicit', ?, ?)",
      {at, at}));
  EXPECT_EQ(eval("!" + session("quiet"), second)["ok"], true);
  eval("window.dispatchEvent(new Event('focus')); null", second);
  EXPECT_TRUE(wait_until("!!" + session("quiet") + " && " +
                             title_is("plans", "Plans, again") + " && " +
                             memory_shows(2, "Reads at night"),
                         second))
      << text(second);
}

// An entry is edited in window 1 and deleted in window 2: window 1 keeps
// the entry's form with what was typed, and its save says why nothing was
// stored. Nothing is created.
TEST_F(ListsFollowTest, AMemoryEditOfAnEntryDeletedElsewhereSaysSo) {
  window_size(1280, 800);
  ASSERT_TRUE(launch("lists-memory-gone"));
  ASSERT_EQ(invoke("cowork_create_memory_entry", {{"text", "Likes tea"}})
                .value("success", false),
            true);
  const std::string second = open_both();
  ASSERT_FALSE(second.empty());
  const std::string entry = "document.querySelector('#memory-list li')";
  for (const std::string &label : {label_, second}) {
    eval("document.querySelector('[data-tab=memory]').click(); null", label);
    ASSERT_TRUE(wait_until(memory_shows(1, "Likes tea"), label)) << text(label);
  }

  // Window 1 edits the entry.
  eval(entry + ".querySelector('.actions button').click(); null");
  const std::string typed =
      "document.querySelector('#memory-list li.editing textarea')";
  ASSERT_TRUE(wait_until("!!" + typed));
  eval("(t => { t.value = 'Likes green tea'; "
       "t.dispatchEvent(new Event('input')); })(" +
       typed + "); null");

  // Window 2 deletes it; window 1's list follows, and the form stays with
  // what was typed.
  eval("(b => { b.click(); b.click(); })(" + entry +
           ".querySelector('.actions button.deny')); null",
       second);
  ASSERT_TRUE(wait_until("document.getElementById('memory-stats')"
                         ".textContent.startsWith('0 entries')"))
      << text();
  EXPECT_EQ(eval(typed + ".value")["ok"], "Likes green tea");

  eval("document.querySelector('#memory-list li.editing .actions button')"
       ".click(); null");
  const std::string said = "document.querySelector('#memory-list li.editing "
                           ".edit-error')";
  ASSERT_TRUE(wait_until("!!" + said + " && !" + said + ".hidden")) << text();
  EXPECT_EQ(eval(said + ".textContent")["ok"],
            "This entry was deleted in another window, so your change was "
            "not saved.");
  EXPECT_EQ(eval(typed + ".value")["ok"], "Likes green tea");
  EXPECT_EQ(invoke("cowork_list_memory_entries")["entries"].size(), 0u);
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-lists-memory-gone-1280.png"));

  // Cancel ends the edit: the list is what is stored.
  eval("document.querySelector('#memory-list li.editing .actions "
       "button.plain').click(); null");
  EXPECT_TRUE(wait_until("document.querySelectorAll('#memory-list li')"
                         ".length === 0 && !document.getElementById("
                         "'memory-empty').hidden"))
      << text();
}

} // namespace
