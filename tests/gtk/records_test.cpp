// Edit forms of two windows of the desktop executable under Xvfb, at
// 800x600: a record deleted in one window is never saved from the other,
// whatever page edits it; the refusal's words are beside the form and in
// view, what was typed stays, and the list follows. Edit brings the editor
// into view. Screenshots: gtk-records-*.png in the build folder.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "model_page_fixture.hpp"

namespace {

using Json = nlohmann::json;

const char kTyped[] = "Typed here";

class RecordsTest : public gtk_testing::ModelPageTest {
protected:
  // True when the element `node` (a JS expression) is drawn and wholly
  // inside the window (to the pixel: a box may end on a fraction).
  static std::string in_view(const std::string &node) {
    return "(n => { if (!n) return false; const b = n.getBoundingClientRect();"
           " return b.height > 0 && b.top >= 0 && b.bottom <= innerHeight + 1; "
           "})(" +
           node + ")";
  }
};

// Window 1 edits a record and types; window 2 deletes the record with the
// command alone (no word of it reaches window 1 but the native side's event,
// where there is one). Window 1's save is refused in words beside the form,
// in view, and nothing is stored; what was typed stays. Once window 1
// regains the focus its list follows and the form says the record is gone.
TEST_F(RecordsTest, ASaveOfARecordDeletedInTheOtherWindowIsRefusedOnEveryPage) {
  window_size(800, 600);
  ASSERT_TRUE(launch("records-gone"));
  const std::string invoke_js = "window.quorrin.invoke";
  struct Case {
    const char *kind;
    std::string path;
    std::string create;  // makes the record (window 1)
    std::string show;    // brings the page's list into view, or ""
    std::string listed;  // true while the page lists the record
    std::string edit;    // opens the record's form
    std::string field;   // the field a person types into
    std::string remove;  // deletes the record (window 2)
    std::string save;    // sends the form
    std::string words;   // the refusal's words
    std::string said;    // what they say
    std::string nothing; // true when nothing of the record is stored
    std::string follows; // true once the list follows and the form says so
  };
  const Case cases[] = {
      {"agent", "/agents.html",
       invoke_js + "('agents_create', {request: {name: 'Writer'}})", "",
       "!!document.querySelector('#agent-list li.agent')",
       "document.querySelector('#agent-list li.agent button.edit').click()",
       "document.getElementById('agent-description')",
       invoke_js + "('agents_list', {}).then(l => " + invoke_js +
           "('agents_delete', {id: l[0].id}))",
       "document.getElementById('agent-form').requestSubmit()",
       "document.getElementById('editor-status')",
       "This agent was deleted in another window; it was not saved.",
       invoke_js + "('agents_list', {}).then(l => l.length === 0)",
       "!document.querySelector('#agent-list li.agent') && "
       "document.querySelector('#agent-form > .stale-notice').textContent"
       ".startsWith('This agent was deleted in another window')"},
      {"task", "/tasks.html",
       invoke_js + "('scheduled_tasks_create', {input: {name: 'Digest', "
                   "schedule: {kind: 'every', everyMs: 3600000}, payload: "
                   "{kind: 'agentTurn', message: 'Sum up'}}})",
       "", "!!document.querySelector('#task-list tr.task')",
       "document.querySelector('#task-list tr.task button.edit').click()",
       "document.getElementById('task-description')",
       invoke_js + "('scheduled_tasks_list', {}).then(r => " + invoke_js +
           "('scheduled_tasks_delete', {taskId: r.tasks[0].id}))",
       "document.getElementById('task-form').requestSubmit()",
       "document.getElementById('editor-status')",
       "This task was deleted in another window; it was not saved.",
       invoke_js + "('scheduled_tasks_list', {}).then(r => r.tasks.length "
                   "=== 0)",
       "!document.querySelector('#task-list tr.task') && "
       "document.querySelector('#task-form > .stale-notice').textContent"
       ".startsWith('This task was deleted in another window')"},
      {"mcp", "/mcp.html",
       invoke_js + "('mcp_create', {data: {name: 'Files'}})", "",
       "!!document.querySelector('#server-list li.server')",
       "document.querySelector('#server-list li.server button.edit').click()",
       "document.getElementById('server-description')",
       invoke_js + "('mcp_list', {}).then(r => " + invoke_js +
           "('mcp_delete', {id: r.servers[0].id}))",
       "document.getElementById('server-form').requestSubmit()",
       "document.getElementById('editor-status')",
       "This server was deleted in another window; it was not saved.",
       invoke_js + "('mcp_list', {}).then(r => r.servers.length === 0)",
       "!document.querySelector('#server-list li.server') && "
       "document.querySelector('#server-form > .stale-notice').textContent"
       ".startsWith('This server was deleted in another window')"},
      {"memory", "/cowork.html",
       invoke_js + "('cowork_create_memory_entry', {text: 'Likes tea'})",
       "document.querySelector('[data-tab=memory]').click()",
       "!!document.querySelector('#memory-list li .actions button')",
       "document.querySelector('#memory-list li .actions button').click()",
       "document.querySelector('#memory-list li.editing textarea')",
       invoke_js + "('cowork_list_memory_entries', {}).then(r => " + invoke_js +
           "('cowork_delete_memory_entry', {id: r.entries[0].id}))",
       "document.querySelector('#memory-list li.editing form')"
       ".requestSubmit()",
       "document.querySelector('#memory-list li.editing .edit-error')",
       "This entry was deleted in another window, so your change was not "
       "saved.",
       invoke_js + "('cowork_list_memory_entries', {}).then(r => "
                   "r.entries.length === 0)",
       "document.getElementById('memory-stats').textContent"
       ".startsWith('0 entries')"},
      {"skill", "/skills.html",
       invoke_js + "('skills_download', {source: " +
           Json(skill_source("pdf-tools").string()).dump() + "}).then(() => " +
           invoke_js +
           "('skills_set_config', {skillId: 'pdf-tools', config: {mode: "
           "'fast'}}))",
       "", "!!document.querySelector('#skill-list li.skill')",
       "document.querySelector('#skill-list li.skill button.edit').click()",
       "(f => f && document.getElementById('config-form').dataset.skill === "
       "'pdf-tools' ? f : null)(document.querySelector('#config-fields "
       ".field-row[data-key=\"mode\"] input'))",
       invoke_js + "('skills_delete', {id: 'pdf-tools'})",
       "document.getElementById('config-form').requestSubmit()",
       "document.getElementById('config-status')",
       "This skill was deleted in another window; it was not saved.",
       invoke_js + "('skills_get_config', {skillId: 'pdf-tools'}).then(r => "
                   "JSON.stringify(r.config) === '{}')",
       "!document.querySelector('#skill-list li.skill') && "
       "!document.getElementById('detail').hidden && "
       "document.querySelector('#config-form > .stale-notice').textContent"
       ".startsWith('This skill was deleted in another window')"},
      {"IM instance", "/im.html",
       invoke_js + "('im_add_qq_instance', {name: 'Bot'})",
       "document.querySelector('#platforms button[data-platform=\"qq\"]')"
       ".click()",
       "!!document.querySelector('#platform li.instance')",
       "document.querySelector('#platform li.instance .instance-head')"
       ".click()",
       "document.querySelector('#platform li.instance "
       "label[data-key=\"instanceName\"] input')",
       invoke_js + "('im_get_config', {}).then(r => " + invoke_js +
           "('im_delete_qq_instance', {instanceId: "
           "r.config.qq.instances[0].instanceId}))",
       "document.querySelector('#platform li.instance form.instance-body')"
       ".requestSubmit()",
       "document.querySelector('#platform li.instance .actions .status')",
       "This instance was deleted in another window; it was not saved.",
       invoke_js + "('im_get_config', {}).then(r => "
                   "r.config.qq.instances.length === 0)",
       "document.querySelector('#platform li.instance form.instance-body > "
       ".stale-notice').textContent.startsWith('This instance was deleted "
       "in another window')"},
  };
  std::string second;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(eval(c.create).contains("ok")) << c.create;
    ASSERT_TRUE(open_page(c.path));
    if (second.empty()) {
      second = open_second_window(c.path);
      ASSERT_FALSE(second.empty());
    }
    ASSERT_TRUE(open_page(c.path, "true", second));
    if (!c.show.empty()) {
      eval(c.show + "; null");
    }
    ASSERT_TRUE(wait_until(c.listed)) << page_text();

    // Window 1 opens the record and types.
    eval(c.edit + "; null");
    ASSERT_TRUE(wait_until("!!" + c.field)) << page_text();
    eval("(f => { f.value = " + Json(kTyped).dump() +
         "; f.dispatchEvent(new Event('input')); })(" + c.field + "); null");
    const std::string typed =
        "(f => !!f && f.value === " + Json(kTyped).dump() + ")(" + c.field +
        ")";

    // Window 2 deletes it; window 1 saves.
    ASSERT_TRUE(eval(c.remove, second).contains("ok"));
    eval(c.save + "; null");
    ASSERT_TRUE(wait_until("(n => !!n && !n.hidden && n.textContent === " +
                           Json(c.said).dump() + ")(" + c.words + ")"))
        << page_text();
    EXPECT_TRUE(wait_until(in_view(c.words)))
        << "the words are out of view: "
        << eval("(n => JSON.stringify(n.getBoundingClientRect()))(" + c.words +
                ")")
               .dump();
    EXPECT_EQ(eval(typed)["ok"], true) << "what was typed stays";
    EXPECT_EQ(eval(c.nothing, second)["ok"], true) << "nothing is stored";
    if (std::string(c.kind) == "skill") {
      ASSERT_NO_FATAL_FAILURE(screenshot("gtk-records-skill-refused.png"));
    }

    // Window 1 regains the focus: its list follows, the form stays.
    eval("window.dispatchEvent(new Event('focus')); null");
    EXPECT_TRUE(wait_until(c.follows)) << page_text();
    EXPECT_EQ(eval(typed)["ok"], true) << "what was typed stays";
    EXPECT_EQ(eval(c.nothing, second)["ok"], true) << "nothing is stored";
  }
}

// At 800x600 Edit brings the editor into view from its top, under a list
// long enough to push it below the window (the first field alone at the
// bottom edge is not enough); a save of a server refused for
// a value changed in both windows says which value and that it was not
// saved where it can be read.
TEST_F(RecordsTest, AtEightHundredBySixHundredEditorsAndRefusalsAreInView) {
  window_size(800, 600);
  ASSERT_TRUE(launch("records-in-view"));
  struct Page {
    const char *path;
    std::string create; // one record, its name given as `name`
    std::string edit;   // the last record's Edit button
    std::string title;
    std::string name; // the editor's first field
  };
  const Page pages[] = {
      {"/agents.html",
       "name => window.quorrin.invoke('agents_create', {request: {name}})",
       "[...document.querySelectorAll('#agent-list li.agent button.edit')]"
       ".pop()",
       "editor-title", "agent-name"},
      {"/tasks.html",
       "name => window.quorrin.invoke('scheduled_tasks_create', {input: "
       "{name, schedule: {kind: 'every', everyMs: 3600000}, payload: {kind: "
       "'agentTurn', message: 'Sum up'}}})",
       "[...document.querySelectorAll('#task-list tr.task button.edit')]"
       ".pop()",
       "editor-title", "task-name"},
      {"/mcp.html",
       "name => window.quorrin.invoke('mcp_create', {data: {name, "
       "configJson: {command: 'node', args: ['srv.js']}}})",
       "[...document.querySelectorAll('#server-list li.server button.edit')]"
       ".pop()",
       "editor-title", "server-name"},
  };
  for (const Page &p : pages) {
    SCOPED_TRACE(p.path);
    ASSERT_TRUE(eval("(async () => { const create = " + p.create +
                     "; for (let i = 1; i <= 8; ++i) await create('Record ' + "
                     "i); return true; })()")
                    .contains("ok"));
    ASSERT_TRUE(open_page(p.path, "!!" + p.edit)) << page_text();
    eval(p.edit + ".click(); null");
    const std::string title = "document.getElementById('" + p.title + "')";
    const std::string name = "document.getElementById('" + p.name + "')";
    // The editor starts in the upper half of the window, so that most of
    // it is in view, not only its first field at the bottom edge.
    const std::string editor = "document.getElementById('editor')";
    EXPECT_TRUE(wait_until(in_view(title) + " && " + in_view(name) + " && " +
                           editor +
                           ".getBoundingClientRect().top < "
                           "innerHeight / 2 && "
                           "document.activeElement === " +
                           name))
        << eval("JSON.stringify([" + title + ".getBoundingClientRect(), " +
                name + ".getBoundingClientRect()])")
               .dump();
  }
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-records-mcp-edit.png"));

  // Both windows edit "Record 1": window 2 changes its arguments and
  // saves, then window 1 does.
  const std::string second = open_second_window("/mcp.html");
  ASSERT_FALSE(second.empty());
  const std::string first_id =
      eval("document.querySelector('#server-list li.server').dataset.id")["ok"];
  const std::string edit_button = "document.querySelector('#server-list "
                                  "li.server[data-id=\"" +
                                  first_id + "\"] button.edit')";
  const std::string edit_it = edit_button + ".click()";
  ASSERT_TRUE(wait_until("!!" + edit_button, second));
  const auto set_args = [&](const std::string &args, const std::string &label) {
    eval("(f => { const c = JSON.parse(f.value); c.args = " + args +
             "; f.value = JSON.stringify(c, null, 2); "
             "f.dispatchEvent(new Event('input')); })("
             "document.getElementById('server-config')); "
             "document.getElementById('server-form').requestSubmit(); null",
         label);
  };
  for (const std::string &label : {label_, second}) {
    eval(edit_it + "; null", label);
    ASSERT_TRUE(wait_until("document.getElementById('server-name').value === "
                           "'Record 1'",
                           label));
  }
  set_args("['srv.js', '--port', '1']", second);
  ASSERT_TRUE(wait_until("document.getElementById('editor').hidden", second))
      << page_text(second);
  set_args("['srv.js', '--port', '2']", label_);
  const std::string notice =
      "document.querySelector('#server-form > .stale-notice')";
  ASSERT_TRUE(wait_until("!!" + notice + " && !" + notice + ".hidden && " +
                         notice + ".textContent.startsWith('Not saved: args')"))
      << page_text();
  EXPECT_EQ(eval(notice + ".querySelector('span').textContent")["ok"],
            "Not saved: args changed here and in another window. Reload to "
            "take in the other window's values; what you typed stays.");
  EXPECT_TRUE(wait_until(in_view(notice)))
      << eval(notice + ".getBoundingClientRect().top").dump();
  EXPECT_EQ(eval("document.activeElement === " + notice +
                 ".querySelector('button.reload')")["ok"],
            true);
  EXPECT_EQ(eval("window.quorrin.invoke('mcp_list', {}).then(r => "
                 "r.servers.find(s => s.id === '" +
                 first_id + "').configJson.args)")["ok"],
            Json({"srv.js", "--port", "1"}));
  // The records read again (the window takes the focus back, or the other
  // window's word of its change comes late): the refusal's words and the
  // keyboard stay where they are.
  eval("document.querySelector('#server-list li.server').dataset.seen = '1'; "
       "window.dispatchEvent(new Event('focus')); null");
  ASSERT_TRUE(wait_until(
      "!document.querySelector('#server-list li.server[data-seen]')"));
  EXPECT_EQ(eval(notice + ".querySelector('span').textContent")["ok"],
            "Not saved: args changed here and in another window. Reload to "
            "take in the other window's values; what you typed stays.");
  EXPECT_EQ(eval("document.activeElement === " + notice +
                 ".querySelector('button.reload')")["ok"],
            true);
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-records-mcp-refused.png"));
}

} // namespace
