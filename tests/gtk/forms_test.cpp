// The edit forms of the desktop executable under Xvfb: two windows editing
// one agent keep each other's edits, a task keeps its last run through
// Start again and edits, and forms refuse what they cannot store in words
// beside the field. Screenshots: gtk-forms-*.png in the build folder.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_identity.hpp"
#include "model_page_fixture.hpp"

namespace {

using Json = nlohmann::json;

class FormsTest : public gtk_testing::ModelPageTest {
protected:
};

// Window 2 saves a new description while window 1 has the same agent open;
// window 1 says so, keeps what was typed through a reload, and its save of
// the name alone leaves the description of window 2. Window 2's list shows
// window 1's name.
TEST_F(FormsTest, AStaleFormOfOneWindowDoesNotUndoAnothersEdit) {
  window_size(1280, 800);
  ASSERT_TRUE(launch("forms-two-windows"));
  const Json agent =
      call("agents_create", {{"request",
                              {{"name", "Writer"},
                               {"description", "Drafts posts"},
                               {"systemPrompt", "You write."}}}});
  const std::string id = agent["id"];
  const std::string card =
      "document.querySelector('#agent-list li.agent[data-id=\"" + id + "\"]')";
  const std::string ready = "document.readyState === 'complete' && !!" + card;

  ASSERT_TRUE(open_page("/agents.html", ready));
  const std::string second = open_second_window("/agents.html");
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(wait_until(ready, second));

  // Both windows open the agent's form.
  for (const std::string &label : {label_, second}) {
    eval(card + ".querySelector('button.edit').click(); null", label);
    ASSERT_TRUE(wait_until("document.getElementById('agent-description')"
                           ".value === 'Drafts posts'",
                           label));
  }

  // Window 1: the person starts typing a new name.
  eval("document.getElementById('agent-name').value = 'Editor'; null");

  // Window 2 saves a new description.
  eval("document.getElementById('agent-description').value = 'Edits posts';"
       "document.getElementById('agent-form').requestSubmit(); null",
       second);
  ASSERT_TRUE(wait_until("window.quorrin.invoke('agents_get', {id: '" + id +
                         "'}).then(a => a.description === 'Edits posts')"));

  // Window 1 says so, and what was typed stays.
  const std::string notice =
      "document.querySelector('#agent-form > .stale-notice')";
  ASSERT_TRUE(wait_until("!!" + notice + " && !" + notice + ".hidden"))
      << page_text();
  EXPECT_EQ(eval(notice + ".querySelector('span').textContent")["ok"],
            "This agent was changed in another window.");
  EXPECT_EQ(eval("document.getElementById('agent-name').value")["ok"],
            "Editor");
  EXPECT_EQ(eval("document.getElementById('agent-description').value")["ok"],
            "Drafts posts");
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-forms-changed-elsewhere-1280.png"));

  // Reload: the stored description comes in, the typed name stays.
  eval(notice + ".querySelector('button.reload').click(); null");
  EXPECT_EQ(eval("document.getElementById('agent-description').value")["ok"],
            "Edits posts");
  EXPECT_EQ(eval("document.getElementById('agent-name').value")["ok"],
            "Editor");
  EXPECT_EQ(eval(notice + ".hidden")["ok"], true);

  // Window 2 changes the system prompt meanwhile; window 1 saves its name
  // without reloading again: every edit stays.
  eval("document.querySelector('#agent-list li.agent button.edit').click();"
       "document.getElementById('agent-system-prompt').value = 'You edit.';"
       "document.getElementById('agent-form').requestSubmit(); null",
       second);
  ASSERT_TRUE(wait_until("window.quorrin.invoke('agents_get', {id: '" + id +
                         "'}).then(a => a.systemPrompt === 'You edit.')"));
  ASSERT_TRUE(wait_until("!" + notice + ".hidden")) << page_text();
  eval("document.getElementById('agent-form').requestSubmit(); null");
  ASSERT_TRUE(wait_until("document.getElementById('editor').hidden"))
      << page_text();
  const Json stored = call("agents_get", {{"id", id}});
  EXPECT_EQ(stored["name"], "Editor");
  EXPECT_EQ(stored["description"], "Edits posts");
  EXPECT_EQ(stored["systemPrompt"], "You edit.");

  // Window 2's list follows window 1's save.
  EXPECT_TRUE(wait_until(card + ".querySelector('.name').textContent === "
                                "'Editor'",
                         second))
      << page_text(second);
}

// The MCP screen in two windows editing one server. A stale form saved
// without Reload lays only what was changed over the stored configuration:
// the other window's secret stays. A value changed in both windows waits
// for Reload, which takes in the other window's values and keeps what was
// typed.
TEST_F(FormsTest, AStaleMcpFormKeepsTheOtherWindowsValues) {
  window_size(1280, 800);
  ASSERT_TRUE(launch("forms-mcp-stale"));
  const Json config = {{"command", "node"},
                       {"args", {"srv.js"}},
                       {"env", {{"API_KEY", "sk-live-OLD-1111"}}}};
  const Json created = call(
      "mcp_create", {{"data", {{"name", "Stale"}, {"configJson", config}}}});
  const std::string id = created["servers"][0]["id"];
  const std::string stored =
      "window.quorrin.invoke('mcp_list', {}).then(r => r.servers[0])";
  const std::string ready =
      "!!document.querySelector('#server-list li.server button.edit')";
  ASSERT_TRUE(open_page("/mcp.html", ready));
  const std::string second = open_second_window("/mcp.html");
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(wait_until(ready, second));

  // Opens the editor in both windows.
  const auto open_both = [&] {
    for (const std::string &label : {label_, second}) {
      eval("document.querySelector('#server-list li.server button.edit')"
           ".click(); null",
           label);
      ASSERT_TRUE(wait_until("!document.getElementById('editor').hidden && "
                             "document.getElementById('server-name').value "
                             "=== 'Stale'",
                             label));
    }
  };
  // Changes the configuration as the form shows it (masks and all) with
  // `change`, a function of the parsed object, and saves.
  const auto edit_config = [&](const std::string &change,
                               const std::string &label) {
    eval("(f => { const c = JSON.parse(f.value); (" + change +
             ")(c); f.value = JSON.stringify(c, null, 2); "
             "f.dispatchEvent(new Event('input')); })("
             "document.getElementById('server-config')); null",
         label);
  };
  const std::string submit =
      "document.getElementById('server-form').requestSubmit(); null";
  const std::string notice =
      "document.querySelector('#server-form > .stale-notice')";
  const std::string closed = "document.getElementById('editor').hidden";

  ASSERT_NO_FATAL_FAILURE(open_both());
  // Window 2 replaces the key; window 1 is told.
  eval("document.getElementById('server-config').value = " +
           Json(Json{{"command", "node"},
                     {"args", {"srv.js"}},
                     {"env", {{"API_KEY", "sk-live-NEW-2222"}}}}
                    .dump())
               .dump() +
           "; " + submit,
       second);
  ASSERT_TRUE(wait_until(closed, second)) << page_text(second);
  ASSERT_TRUE(wait_until("!!" + notice + " && !" + notice + ".hidden"))
      << page_text();
  // Window 1 adds an argument and saves without Reload.
  edit_config("c => c.args.push('--verbose')", label_);
  eval(submit);
  ASSERT_TRUE(wait_until(closed)) << page_text();
  EXPECT_EQ(eval(stored)["ok"]["configJson"],
            (Json{{"command", "node"},
                  {"args", {"srv.js", "--verbose"}},
                  {"env", {{"API_KEY", "sk-live-NEW-2222"}}}}));
  EXPECT_EQ(eval("document.getElementById('servers-status').textContent")["ok"],
            "Saved \"Stale\".");

  // Both windows change the arguments; window 1's save waits for Reload.
  // Window 2's list follows window 1's save first: an editor opened on the
  // list as it stood before would rightly take that save for a clash.
  ASSERT_TRUE(wait_until("document.getElementById('server-list').textContent"
                         ".includes('--verbose')",
                         second))
      << page_text(second);
  ASSERT_NO_FATAL_FAILURE(open_both());
  edit_config("c => { c.args = ['srv.js', '--port', '1']; }", second);
  eval(submit, second);
  ASSERT_TRUE(wait_until(closed, second)) << page_text(second);
  edit_config("c => { c.args = ['srv.js', '--port', '2']; "
              "c.command = 'nodejs'; }",
              label_);
  eval(submit);
  const std::string status =
      "document.getElementById('editor-status').textContent";
  ASSERT_TRUE(wait_until(status + ".startsWith('Changed here and in another "
                                  "window: args.')"))
      << page_text();
  EXPECT_EQ(eval(closed)["ok"], false);
  EXPECT_EQ(eval(notice + ".hidden")["ok"], false);
  EXPECT_EQ(eval("document.activeElement === " + notice +
                 ".querySelector('button.reload')")["ok"],
            true)
      << "the refused save sends the keyboard to Reload";
  EXPECT_EQ(eval(stored)["ok"]["configJson"]["args"],
            Json({"srv.js", "--port", "1"}));
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-forms-mcp-clash-1280.png"));

  // Reload: what was typed stays, the rest is as stored; the save then
  // stands.
  eval(notice + ".querySelector('button.reload').click(); null");
  const Json shown =
      Json::parse(eval("document.getElementById('server-config').value")["ok"]
                      .get<std::string>());
  EXPECT_EQ(shown["args"], Json({"srv.js", "--port", "2"}));
  EXPECT_EQ(shown["command"], "nodejs");
  EXPECT_EQ(shown["env"]["API_KEY"].get<std::string>().find("sk-live"),
            std::string::npos)
      << "the secret is shown masked";
  eval(submit);
  ASSERT_TRUE(wait_until(closed)) << page_text();
  EXPECT_EQ(eval(stored)["ok"]["configJson"],
            (Json{{"command", "nodejs"},
                  {"args", {"srv.js", "--port", "2"}},
                  {"env", {{"API_KEY", "sk-live-NEW-2222"}}}}));
  EXPECT_EQ(eval(stored)["ok"]["id"], id);
}

// A server deleted in window 2 while window 1 edits it: window 1's save is
// refused in words and creates nothing, whether it has heard of the
// deletion or not (then the list that the update answers tells).
TEST_F(FormsTest, AnMcpSaveOfAServerDeletedElsewhereIsRefused) {
  window_size(1280, 800);
  ASSERT_TRUE(launch("forms-mcp-gone"));
  const std::string ready =
      "!!document.querySelector('#server-list li.server button.edit')";
  ASSERT_TRUE(open_page("/mcp.html", "true"));
  const std::string second = open_second_window("/mcp.html");
  ASSERT_FALSE(second.empty());

  struct Case {
    const char *what;
    bool heard; // window 1 reads the list after the deletion
  };
  for (const Case c : {Case{"heard of it", true}, Case{"unaware", false}}) {
    SCOPED_TRACE(c.what);
    call("mcp_create", {{"data", {{"name", "Gone"}}}});
    for (const std::string &label : {label_, second}) {
      ASSERT_TRUE(open_page("/mcp.html", ready, label));
    }
    eval("document.querySelector('#server-list li.server button.edit')"
         ".click(); null");
    ASSERT_TRUE(wait_until("!document.getElementById('editor').hidden"));
    if (!c.heard) {
      // Every list read of window 1 answers the list as it was.
      eval("(() => { const invoke = window.quorrin.invoke; "
           "const before = invoke('mcp_list', {}); "
           "window.quorrin.invoke = (cmd, args) => cmd === 'mcp_list' ? "
           "before : invoke(cmd, args); })(); null");
    }
    eval("(b => { b.click(); b.click(); })(document.querySelector("
         "'#server-list li.server button.deny')); null",
         second);
    ASSERT_TRUE(
        wait_until("!document.querySelector('#server-list li')", second));
    if (c.heard) {
      ASSERT_TRUE(wait_until(
          "!document.querySelector('#server-form > .stale-notice').hidden"));
    }
    eval("document.getElementById('server-description').value = 'Kept?';"
         "document.getElementById('server-form').requestSubmit(); null");
    const std::string status =
        "document.getElementById('editor-status').textContent";
    ASSERT_TRUE(wait_until(status + " === 'This server was deleted in another "
                                    "window; it was not saved.'"))
        << page_text();
    EXPECT_EQ(eval("document.getElementById('editor').hidden")["ok"], false);
    EXPECT_EQ(eval("document.getElementById('server-description').value")["ok"],
              "Kept?");
    EXPECT_EQ(
        eval("document.getElementById('servers-status').textContent")["ok"],
        "");
    // Asked in window 2: window 1's list reads may be held.
    EXPECT_EQ(eval("window.quorrin.invoke('mcp_list', {})"
                   ".then(r => r.servers.length)",
                   second)["ok"],
              0);
  }
}

const std::string kModelReply = gtk_testing::text_reply("Digest: nothing new.");

// Stop clears a task's run state; Start again and edits give it a next run.
// Through all of them the row shows the last run from the task's history,
// never "never run".
TEST_F(FormsTest, ATaskKeepsItsLastRunThroughStartAgainAndEdits) {
  model_.push_json(200, kModelReply);
  ASSERT_TRUE(launch("forms-task-last-run"));
  const std::string id = call(
      "scheduled_tasks_create",
      {{"input",
        {{"name", "Digest"},
         {"schedule", {{"kind", "every"}, {"everyMs", 3600000}}},
         {"payload",
          {{"kind", "agentTurn"}, {"message", "Sum up"}}}}}})["task"]["id"];
  const std::string row =
      "document.querySelector('#task-list tr[data-task-id=\"" + id + "\"]')";
  const std::string last = row + ".querySelector('.last').textContent";
  ASSERT_TRUE(open_page("/tasks.html", "!!" + row));

  eval(row + ".querySelector('button.run').click(); null");
  ASSERT_TRUE(wait_until(
      "document.querySelectorAll('#run-list tr.run.completed').length === 1 "
      "&& " +
      last + ".startsWith('last run completed')"))
      << page_text();

  eval(row + ".querySelector('button.stop').click(); null");
  ASSERT_TRUE(wait_until(last + ".startsWith('stopped; last run completed, ')"))
      << page_text();

  struct Step {
    const char *what;
    std::string act; // the person's action on the row or the form
    std::string done;
  };
  const Step steps[] = {
      {"start again", row + ".querySelector('button.start').click()",
       row + ".querySelector('.next').textContent !== '—'"},
      {"edit the name",
       row + ".querySelector('button.edit').click();"
             "document.getElementById('task-name').value = 'Morning digest';"
             "document.getElementById('task-form').requestSubmit()",
       "document.getElementById('editor').hidden && " + row +
           ".querySelector('.name').textContent === 'Morning digest'"},
      {"edit the schedule",
       row + ".querySelector('button.edit').click();"
             "document.getElementById('task-every').value = '30';"
             "document.getElementById('task-form').requestSubmit()",
       "document.getElementById('editor').hidden && " + row +
           ".querySelector('.schedule').textContent === 'Every 30 minutes'"},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    eval(step.act + "; null");
    ASSERT_TRUE(wait_until(step.done)) << page_text();
    // The stored state holds no last run (Stop cleared it); the row tells
    // it from the history.
    EXPECT_TRUE(wait_until(last + ".startsWith('last run completed, ')"))
        << page_text();
    EXPECT_EQ(eval("document.body.innerText.includes('never run')")["ok"],
              false);
  }
  EXPECT_EQ(model_.requests().size(), 1u);
}

// Each form refuses what it cannot store with words beside the field at
// fault, and nothing is stored. A working folder that is not there is
// said beside its field, and the save stands.
TEST_F(FormsTest, FormsRefuseInWordsBesideTheFieldAndStoreNothing) {
  // No model settings yet.
  std::filesystem::remove(home_.path() / ".local" / "share" / kAppIdentifier /
                          "store.json");
  window_size(1280, 800);
  ASSERT_TRUE(launch("forms-refusals"));

  const std::string new_task =
      "document.getElementById('task-new').click();"
      "document.getElementById('task-name').value = 'Digest';"
      "document.getElementById('task-message').value = 'Sum up';";
  const std::string tasks_stored =
      "window.quorrin.invoke('scheduled_tasks_list', {})"
      ".then(r => r.tasks.length)";
  const std::string model_tab =
      "document.querySelector('[data-tab=\"settings\"]').click();";
  const std::string model_ready =
      "document.getElementById('api-key-stored').textContent !== ''";
  const std::string model_stored =
      "window.quorrin.invoke('get_api_config', {})";
  const std::string dovaro =
      "document.querySelector('#platforms button[data-platform=\"dovaro\"]')"
      ".click();";
  const std::string im_field =
      "document.querySelector('#platform label[data-key=\"%\"] input')";
  const std::string im_stored =
      "window.quorrin.invoke('im_get_config', {}).then(r => r.config.dovaro)";
  const auto im = [&](const std::string &key) {
    std::string field = im_field;
    field.replace(field.find('%'), 1, key);
    return field;
  };

  struct Refusal {
    const char *screen;
    std::string path;
    std::string open;   // opens the form, filled in rightly
    std::string ready;  // true once the form is filled
    std::string field;  // the field at fault
    std::string value;  // what is typed into it
    std::string form;   // the form it belongs to
    std::string words;  // part of what is said beside it
    std::string stored; // what is stored, before and after
    const char *shot;   // a screenshot of the refusal, or nullptr
  };
  const Refusal refusals[] = {
      {"tasks", "/tasks.html", new_task, "true",
       "document.getElementById('task-name')", "'   '",
       "document.getElementById('task-form')", "Give the task a name.",
       tasks_stored, "gtk-forms-refused-task-1280.png"},
      {"tasks", "/tasks.html",
       new_task + "document.querySelector('input[name=kind][value=at]')"
                  ".click();",
       "true", "document.getElementById('task-at')", "''",
       "document.getElementById('task-form')",
       "Choose the date and time of the run.", tasks_stored, nullptr},
      {"model settings", "/cowork.html", model_tab, model_ready,
       "document.getElementById('api-base-url')", "'ftp://models.example.com'",
       "document.getElementById('settings-form')",
       "The base URL must start with http:// or https://.", model_stored,
       nullptr},
      {"model settings", "/cowork.html", model_tab, model_ready,
       "document.getElementById('api-key')", "''",
       "document.getElementById('settings-form')",
       "Enter the API key: none is stored.", model_stored,
       "gtk-forms-refused-model-settings-1280.png"},
      {"model settings", "/cowork.html", model_tab, model_ready,
       "document.getElementById('api-base-url')", "''",
       "document.getElementById('settings-form')",
       "Enter the base URL of the model API: none is stored.", model_stored,
       nullptr},
      {"model settings", "/cowork.html", model_tab, model_ready,
       "document.getElementById('api-model')", "''",
       "document.getElementById('settings-form')",
       "Enter the model: none is stored.", model_stored, nullptr},
      {"IM", "/im.html", dovaro, "!!" + im("webhookPort"), im("webhookPort"),
       "'99999'", im("webhookPort") + ".form", "less than or equal to 65535",
       im_stored, nullptr},
      {"IM", "/im.html", dovaro, "!!" + im("webhookPort"), im("webhookPort"),
       "'0'", im("webhookPort") + ".form", "greater than or equal to 1",
       im_stored, nullptr},
      {"IM", "/im.html", dovaro, "!!" + im("webhookBaseUrl"),
       im("webhookBaseUrl"), "'not a url'", im("webhookBaseUrl") + ".form",
       "Webhook base URL is not a URL", im_stored, nullptr},
      {"IM", "/im.html", dovaro, "!!" + im("webhookBaseUrl"),
       im("webhookBaseUrl"), "'ftp://hooks.example.com'",
       im("webhookBaseUrl") + ".form",
       "Webhook base URL must start with http:// or https://.", im_stored,
       nullptr},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(std::string(r.screen) + " " + r.field + " = " + r.value);
    ASSERT_TRUE(open_page(r.path, "!!document.querySelector('nav#app-nav a')"))
        << page_text();
    // The IM page draws its platforms once their settings are read; a
    // click before that would find no button.
    if (std::string_view(r.screen) == "IM") {
      ASSERT_TRUE(wait_until("!!document.querySelector("
                             "'#platforms button[data-platform=\"dovaro\"]')"))
          << page_text();
    }
    eval(r.open + " null");
    ASSERT_TRUE(wait_until(r.ready)) << page_text();
    const Json before = eval(r.stored)["ok"];
    eval(r.field + ".value = " + r.value + "; " + r.form +
         ".requestSubmit(); null");
    const std::string said =
        "document.getElementById(" + r.field + ".dataset.fieldError || 'none')";
    ASSERT_TRUE(wait_until("!!" + said + " && !" + said + ".hidden"))
        << page_text();
    const std::string words = eval(said + ".textContent")["ok"];
    EXPECT_NE(words.find(r.words), std::string::npos) << words;
    EXPECT_EQ(eval(said + ".previousElementSibling === " + r.field)["ok"],
              true);
    EXPECT_EQ(eval(r.field + ".getAttribute('aria-invalid')")["ok"], "true");
    EXPECT_EQ(eval(r.stored)["ok"], before);
    if (r.shot) {
      ASSERT_NO_FATAL_FAILURE(screenshot(r.shot));
    }
  }
  EXPECT_EQ(eval(tasks_stored)["ok"], 0);
  EXPECT_EQ(eval(model_stored)["ok"],
            (Json{{"apiKey", ""}, {"baseUrl", ""}, {"model", ""}}));

  // A working folder that is not there: said beside the field, and saved.
  const std::string missing = (home_.path() / "no-such-folder").string();
  ASSERT_TRUE(open_page("/cowork.html",
                        "!!document.querySelector('[data-tab=\"config\"]')"));
  eval("document.querySelector('[data-tab=\"config\"]').click(); null");
  const std::string folder =
      "document.getElementById('config-working-directory')";
  ASSERT_TRUE(wait_until(folder + ".value !== ''")) << page_text();
  eval(folder + ".value = " + Json(missing).dump() +
       "; document.getElementById('config-form').requestSubmit(); null");
  const std::string warning =
      "document.getElementById(" + folder + ".dataset.fieldWarning || 'none')";
  ASSERT_TRUE(wait_until("!!" + warning + " && !" + warning + ".hidden"))
      << page_text();
  EXPECT_EQ(eval(warning + ".textContent")["ok"],
            "There is no folder " + missing +
                " yet; it is made when a bootstrap file is first read or "
                "written.");
  EXPECT_EQ(eval("document.getElementById('config-status').textContent")["ok"],
            "Saved.");
  EXPECT_EQ(call("cowork_get_config")["config"]["workingDirectory"], missing);
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-forms-missing-folder-1280.png"));

  // A folder that is there is not warned about.
  const std::string there = home_.path().string();
  eval(folder + ".value = " + Json(there).dump() +
       "; document.getElementById('config-form').requestSubmit(); null");
  ASSERT_TRUE(wait_until(warning + ".hidden")) << page_text();
  EXPECT_EQ(call("cowork_get_config")["config"]["workingDirectory"], there);
}

} // namespace
