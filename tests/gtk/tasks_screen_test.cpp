// A person's path through the scheduled-tasks screen of the desktop
// executable under Xvfb: a task is created through the form, shows up in the
// list, is run against a fake model API, and its completed run is listed;
// the screen is captured in gtk-tasks-screen.png in the build folder. The
// task is then edited, switched off, run again, switched on, stopped,
// started again, edited to a schedule that never comes due and deleted.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app_identity.hpp"
#include "model_page_fixture.hpp"
#include "support/fake_http_server.hpp"

namespace {

using Json = nlohmann::json;

const std::string kModelReply = Json{
    {"content",
     Json::array({{{"type", "text"}, {"text", "Digest: nothing new."}}})},
    {"role", "assistant"},
    {"stop_reason", "end_turn"}}.dump();

class TasksScreenTest : public gtk_testing::ModelPageTest {};

TEST_F(TasksScreenTest, TaskCreatedInTheFormRunsAndListsItsRun) {
  model_.push_json(200, kModelReply);

  ASSERT_TRUE(launch("tasks"));

  // The start page links to the screen.
  eval("document.querySelector('nav a[href=\"/tasks.html\"]').click(); null");
  ASSERT_TRUE(wait_until("document.readyState === 'complete' && "
                         "location.pathname === '/tasks.html' && "
                         "!document.getElementById('tasks-empty').hidden"));

  // The form: a name, every 30 minutes, a prompt.
  Json reply =
      eval("document.getElementById('task-new').click();"
           "document.getElementById('task-name').value = 'Morning digest';"
           "document.getElementById('task-description').value = 'Unread chats';"
           "document.getElementById('task-every').focus();"
           "document.getElementById('task-every').value = '30';"
           "document.getElementById('task-message').value = 'Summarise my day';"
           "document.getElementById('task-form').requestSubmit(); true");
  ASSERT_EQ(reply.value("ok", Json()), true) << reply.dump();

  ASSERT_TRUE(wait_until(
      "(() => { const r = document.querySelector('#task-list tr.task');"
      " return !!r && r.querySelector('.name').textContent === 'Morning "
      "digest' && r.querySelector('.schedule').textContent === 'Every 30 "
      "minutes' && r.querySelector('input.switch').checked &&"
      " r.querySelector('.next').textContent !== '—' &&"
      " document.getElementById('editor').hidden; })()"))
      << eval("document.body.innerText").dump();

  // What the form stored.
  const Json tasks =
      eval("window.quorrin.invoke('scheduled_tasks_list', {})")["ok"]["tasks"];
  ASSERT_EQ(tasks.size(), 1u) << tasks.dump();
  EXPECT_EQ(tasks[0]["description"], "Unread chats");
  EXPECT_EQ(tasks[0]["schedule"]["everyMs"], 1800000);
  EXPECT_EQ(tasks[0]["payload"], (Json{{"kind", "agentTurn"},
                                       {"message", "Summarise my day"},
                                       {"model", nullptr},
                                       {"timeoutSeconds", nullptr}}));

  // Run now: the run shows up under the task and completes.
  eval("document.querySelector('#task-list tr.task button.run').click(); null");
  ASSERT_TRUE(wait_until(
      "(() => { const runs = document.querySelectorAll('#run-list tr.run');"
      " return !document.getElementById('runs').hidden && runs.length === 1 &&"
      " runs[0].classList.contains('completed') &&"
      " !!runs[0].querySelector('a.session-link') &&"
      " document.querySelector('#task-list .last').textContent"
      "   .startsWith('last run completed'); })()"))
      << eval("document.body.innerText").dump();
  EXPECT_EQ(eval("document.getElementById('runs-count').textContent")["ok"],
            "Showing 1 of 1 run.");
  EXPECT_EQ(eval("document.getElementById('runs-more').hidden")["ok"], true);
  ASSERT_EQ(model_.requests().size(), 1u);
  EXPECT_NE(model_.requests()[0].body.find("Summarise my day"),
            std::string::npos);

  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-tasks-screen.png"));

  // Edit: the form's own check refuses an empty interval beside the field,
  // then the changed name and interval are saved and listed.
  eval("document.querySelector('#task-list tr.task button.edit').click();"
       "document.getElementById('task-name').value = 'Evening digest';"
       "document.getElementById('task-every').value = '';"
       "document.getElementById('task-form').requestSubmit(); null");
  EXPECT_TRUE(
      wait_until("(f => !!f.dataset.fieldError && document.getElementById("
                 "f.dataset.fieldError).textContent.includes('whole number'))("
                 "document.getElementById('task-every'))"));
  eval("document.getElementById('task-every').value = '45';"
       "document.getElementById('task-form').requestSubmit(); null");
  EXPECT_TRUE(wait_until(
      "document.querySelector('#task-list .name').textContent === 'Evening "
      "digest' && document.querySelector('#task-list .schedule').textContent "
      "=== 'Every 45 minutes'"));

  // The switch turns the task off.
  eval("document.querySelector('#task-list input.switch').click(); null");
  EXPECT_TRUE(wait_until(
      "window.quorrin.invoke('scheduled_tasks_get', {taskId: "
      "document.querySelector('#task-list tr.task').dataset.taskId})"
      ".then(r => r.task.enabled === false &&"
      " !document.querySelector('#task-list input.switch').checked)"));

  // A second run is added to the runs shown.
  model_.push_json(200, kModelReply);
  eval("document.querySelector('#task-list tr.task button.run').click(); null");
  EXPECT_TRUE(wait_until(
      "document.querySelectorAll('#run-list tr.run.completed').length === 2 "
      "&& document.getElementById('runs-count').textContent === 'Showing 2 "
      "of 2 runs.'"))
      << eval("document.body.innerText").dump();

  // Stop clears the run state: the task says it is stopped, with its last
  // run from its history, and offers to start again, which gives it a next
  // run.
  eval("document.querySelector('#task-list input.switch').click(); null");
  ASSERT_TRUE(wait_until(
      "document.querySelector('#task-list input.switch').checked && "
      "document.querySelector('#task-list .next').textContent !== '—'"));
  eval("document.querySelector('#task-list tr.task button.stop').click(); "
       "null");
  EXPECT_TRUE(wait_until(
      "document.querySelector('#task-list .next').textContent === '—' && "
      "document.querySelector('#task-list .last').textContent"
      ".startsWith('stopped; last run completed, ') && "
      "!!document.querySelector('#task-list button.start')"))
      << eval("document.body.innerText").dump();
  EXPECT_EQ(eval("document.body.innerText.includes('never run')")["ok"], false);
  eval("document.querySelector('#task-list button.start').click(); null");
  EXPECT_TRUE(wait_until(
      "document.querySelector('#task-list .next').textContent !== '—' && "
      "!document.querySelector('#task-list button.start') && "
      "document.getElementById('tasks-status').textContent"
      ".startsWith('Started \"Evening digest\" again')"))
      << eval("document.body.innerText").dump();

  // An edit to a schedule that never comes due is said, as on creation.
  eval("document.querySelector('#task-list tr.task button.edit').click();"
       "document.querySelector('input[name=kind][value=cron]').click();"
       "document.getElementById('task-cron').value = 'not a cron';"
       "document.getElementById('task-form').requestSubmit(); null");
  EXPECT_TRUE(wait_until(
      "document.getElementById('editor').hidden && "
      "document.getElementById('tasks-status').classList.contains('error') && "
      "document.getElementById('tasks-status').textContent === 'Saved "
      "\"Evening digest\", but it never runs: its cron expression \"not a "
      "cron\" does not read.'"))
      << eval("document.body.innerText").dump();

  // Delete (two clicks) removes the task.
  eval("const b = document.querySelector('#task-list tr.task button.deny');"
       "b.click(); b.click(); null");
  EXPECT_TRUE(wait_until("!document.getElementById('tasks-empty').hidden && "
                         "document.getElementById('runs').hidden"));
}

// At a window of 800x600 the list and the runs fit: long task names wrap,
// the row's buttons and the runs' session column stay inside the page.
TEST_F(TasksScreenTest, ASmallWindowCutsNothingOff) {
  const std::filesystem::path config =
      home_.path() / ".config" / kAppIdentifier;
  std::filesystem::create_directories(config);
  std::ofstream(config / ".window-state.json") << Json{
      {"main",
       {{"width", 800},
        {"height", 600},
        {"x", 0},
        {"y", 0},
        {"maximized", false},
        {"visible", true},
        {"decorated", true},
        {"fullscreen", false}}}}.dump();
  model_.push_json(200, kModelReply);
  ASSERT_TRUE(launch("tasks-small"));
  ASSERT_LE(eval("window.innerWidth")["ok"].get<int>(), 800);

  const std::string create =
      "window.quorrin.invoke('scheduled_tasks_create', {input: {name: "
      "'Weekly summary of every unread chat and every open question', "
      "description: 'Posted to the team chat on Mondays', "
      "schedule: {kind: 'cron', expr: '0 0 9 * * MON'}, "
      "payload: {kind: 'agentTurn', message: 'Summarise'}}})"
      ".then(r => r.task.id)";
  const std::string id = eval(create)["ok"];
  const std::string off =
      eval("window.quorrin.invoke('scheduled_tasks_create', {input: {name: "
           "'Switched off', enabled: false, schedule: {kind: 'every', "
           "everyMs: 60000}, payload: {kind: 'agentTurn', message: 'x'}}})"
           ".then(r => r.task.id)")["ok"];
  eval("location.href = '/tasks.html'; null");
  ASSERT_TRUE(wait_until("document.readyState === 'complete' && "
                         "location.pathname === '/tasks.html' && "
                         "document.querySelectorAll('#task-list tr.task')"
                         ".length === 2"));

  // A switched-off task shows no next run although one is stored.
  EXPECT_EQ(eval("document.querySelector('#task-list tr[data-task-id=\"" + off +
                 "\"] .next').textContent")["ok"],
            "—");
  // The cron hint names the weekday numbering.
  eval("document.getElementById('task-new').click(); null");
  EXPECT_EQ(eval("document.querySelector('fieldset.schedule .meta')"
                 ".textContent.includes('1 = Sunday to 7 = Saturday')")["ok"],
            true);
  eval("document.getElementById('task-cancel').click(); null");

  eval("document.querySelector('#task-list tr[data-task-id=\"" + id +
       "\"] button.run').click(); null");
  ASSERT_TRUE(wait_until(
      "document.querySelectorAll('#run-list tr.run.completed').length === 1 "
      "&& !!document.querySelector('#run-list a.session-link')"))
      << eval("document.body.innerText").dump();

  // Every part a person needs lies inside the window, and nothing makes the
  // page scroll sideways.
  const Json fits = eval(
      "(() => { const width = document.documentElement.clientWidth;"
      " const out = [];"
      " if (document.documentElement.scrollWidth > width) out.push('page');"
      " document.querySelectorAll('#task-list button, #task-list .name,"
      "   #run-list td, #run-list a.session-link').forEach(e => {"
      "   const r = e.getBoundingClientRect();"
      "   if (r.width > 0 && (r.left < 0 || r.right > width ||"
      "       e.scrollWidth > e.clientWidth + 1))"
      "     out.push(e.className || e.tagName + ':' + e.textContent);"
      " });"
      " return out; })()");
  EXPECT_EQ(fits.value("ok", Json()), Json::array()) << fits.dump();
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-tasks-800x600.png"));
}

// A run that the model API refused: the last status and the run history say
// in words what failed, and the run links its session, which keeps the
// reply as it came.
TEST_F(TasksScreenTest, AFailedRunSaysItsErrorInWordsAndLinksItsSession) {
  const std::string refusal =
      R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})";
  model_.push_json(401, refusal);
  ASSERT_TRUE(launch("tasks-failed"));
  const Json created =
      eval("window.quorrin.invoke('scheduled_tasks_create', {input: {name: "
           "'Digest', schedule: {kind: 'every', everyMs: 3600000}, payload: "
           "{kind: 'agentTurn', message: 'Summarise'}}})");
  ASSERT_EQ(created["ok"]["success"], true) << created.dump();
  eval("location.href = '/tasks.html'; null");
  ASSERT_TRUE(wait_until("document.readyState === 'complete' && "
                         "location.pathname === '/tasks.html' && "
                         "!!document.querySelector('#task-list tr.task')"));

  eval("document.querySelector('#task-list tr.task button.run').click(); null");
  ASSERT_TRUE(wait_until(
      "document.querySelectorAll('#run-list tr.run.failed').length === 1 && "
      "!!document.querySelector('#run-list .error-cell .failure') && "
      "document.querySelector('#task-list .last').textContent"
      ".startsWith('last run failed')"))
      << eval("document.body.innerText").dump();

  // The words are those of the chat's error card for the same reply, with
  // the HTTP status; the row of the task says them too, and the raw reply
  // is folded away under Details.
  const Json chat = eval("window.modelFailures.of(" + Json(refusal).dump() +
                         ", {reason: 'http_status', status: 401}).summary");
  const std::string words = chat.value("ok", "");
  ASSERT_NE(words.find("401"), std::string::npos) << chat.dump();
  EXPECT_EQ(eval("document.querySelector('#run-list .error-cell .failure')"
                 ".textContent")["ok"],
            words);
  const std::string last =
      eval("document.querySelector('#task-list .last').textContent")["ok"];
  EXPECT_NE(last.find(words), std::string::npos) << last;
  EXPECT_EQ(eval("document.querySelector('#run-list .error-cell details')"
                 ".open")["ok"],
            false);
  EXPECT_EQ(eval("document.body.innerText.includes('{')")["ok"], false)
      << eval("document.body.innerText").dump();

  // The link names the run's session; the session holds the reply.
  const Json runs = eval(
      "window.quorrin.invoke('scheduled_tasks_list_runs', {taskId: "
      "document.querySelector('#task-list tr.task').dataset.taskId, limit: "
      "10, offset: 0})")["ok"]["runs"];
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  const std::string session = runs[0]["sessionId"];
  EXPECT_EQ(eval("document.querySelector('#run-list a.session-link')"
                 ".getAttribute('href')")["ok"],
            "/cowork.html#session=" + session);
  const Json messages =
      eval("window.quorrin.invoke('cowork_get_session', {sessionId: '" +
           session + "'})")["ok"];
  EXPECT_NE(messages.dump().find("invalid x-api-key"), std::string::npos)
      << messages.dump();
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-tasks-failed-run.png"));
}

// A reply that is no model answer, as a scheduled run gets it: the run says
// its HTTP status and what the chat's error card says for the same reply.
TEST_F(TasksScreenTest, AFailedRunSaysItsHttpStatusAsTheChatDoes) {
  struct Case {
    const char *name;
    int status;
    const char *content_type;
    const char *body;
  };
  const Case cases[] = {
      {"plain 404", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"overloaded 529", 529, "application/json",
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
      {"200 without content", 200, "application/json", R"({"id":"x"})"},
  };
  for (const Case &c : cases) {
    model_.push(testing_support::ScriptedReply{
        c.status, {{"content-type", c.content_type}}, c.body, std::nullopt});
  }
  ASSERT_TRUE(launch("tasks-status"));
  for (const Case &c : cases) {
    const Json created =
        eval("window.quorrin.invoke('scheduled_tasks_create', {input: {name: " +
             Json(c.name).dump() +
             ", schedule: {kind: 'every', everyMs: 3600000}, payload: "
             "{kind: 'agentTurn', message: 'Summarise'}}})");
    ASSERT_EQ(created["ok"]["success"], true) << created.dump();
    const std::string id = created["ok"]["task"]["id"];
    const Json ran = eval(
        "window.quorrin.invoke('scheduled_tasks_run_manually', {taskId: '" +
        id +
        "'}).then(() => new Promise(done => { const check = () =>"
        " window.quorrin.invoke('scheduled_tasks_get', {taskId: '" +
        id +
        "'}).then(r => r.task.state.lastStatus ? done(r.task.state.lastStatus)"
        " : setTimeout(check, 20)); check(); }))");
    ASSERT_EQ(ran.value("ok", Json()), "error") << c.name << ran.dump();
  }
  ASSERT_TRUE(open_page("/tasks.html",
                        "document.querySelectorAll('#task-list tr.task')"
                        ".length === 3"));

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string row = "[...document.querySelectorAll('#task-list "
                            "tr.task')].find(r => r.querySelector('.name')"
                            ".textContent === " +
                            Json(c.name).dump() + ")";
    eval(row + ".querySelector('.name').click(); null");
    ASSERT_TRUE(wait_until(
        "!!document.querySelector('#run-list tr.run.failed .failure')"));
    const Json chat =
        eval("window.modelFailures.of(" + Json(c.body).dump() + ", {reason: " +
             Json(c.status == 200 ? "no_content" : "http_status").dump() +
             ", status: " + std::to_string(c.status) + "}).summary");
    const std::string words = chat.value("ok", "");
    EXPECT_NE(words.find(std::to_string(c.status)), std::string::npos)
        << chat.dump();
    EXPECT_EQ(eval("document.querySelector('#run-list .error-cell .failure')"
                   ".textContent")["ok"],
              words);
    EXPECT_TRUE(wait_until(row +
                           ".querySelector('.last').textContent"
                           ".includes(" +
                           Json(words).dump() + ")"))
        << eval(row + ".innerText").dump();
  }
}

// Where each task stands, said on its row, and only that: stopped before
// its first run (with Start again, which works, and its switch off), never
// due with why (no Stop, which would change nothing), waiting for its first
// run (Stop and the switch on).
TEST_F(TasksScreenTest, EveryTaskSaysWhereItStands) {
  ASSERT_TRUE(launch("tasks-standing"));
  struct Case {
    const char *name;
    const char *schedule; // JS object
    bool stop;
    const char *text; // the row's words begin so
    const char *kind; // the class of the row's status cell
    bool start_again;
    bool offers_stop;
    bool switched_on;
  };
  const Case cases[] = {
      {"Stopped early", "{kind: 'every', everyMs: 3600000}", true,
       "stopped; not run yet", "stopped", true, false, false},
      {"Stopped cron", "{kind: 'cron', expr: '0 0 9 * * *'}", true,
       "stopped; not run yet", "stopped", true, false, false},
      {"Past once", "{kind: 'at', at: '2020-01-01T09:00:00Z'}", false,
       "never runs: its time, ", "never", false, false, true},
      {"Bad cron", "{kind: 'cron', expr: 'every morning'}", false,
       "never runs: its cron expression \"every morning\" does not read.",
       "never", false, false, true},
      {"February 31", "{kind: 'cron', expr: '0 0 0 31 2 *'}", false,
       "never runs: its cron expression matches no time before 2101.", "never",
       false, false, true},
      {"Waiting", "{kind: 'every', everyMs: 3600000}", false, "not run yet",
       "none", false, true, true},
  };
  for (const Case &c : cases) {
    const Json created =
        eval("window.quorrin.invoke('scheduled_tasks_create', {input: {name: " +
             Json(c.name).dump() + ", schedule: " + c.schedule +
             ", payload: {kind: 'agentTurn', message: 'x'}}}).then(r => "
             "r.task.id)");
    ASSERT_TRUE(created["ok"].is_string()) << created.dump();
    if (c.stop) {
      eval("window.quorrin.invoke('scheduled_tasks_stop', {taskId: '" +
           created["ok"].get<std::string>() + "'})");
    }
  }
  ASSERT_TRUE(open_page("/tasks.html",
                        "document.querySelectorAll('#task-list tr.task')"
                        ".length === 6 && [...document.querySelectorAll("
                        "'#task-list .last')].every(c => c.textContent)"));

  auto row = [](const char *name) {
    return "[...document.querySelectorAll('#task-list tr.task')].find(r => "
           "r.querySelector('.name').textContent === " +
           Json(name).dump() + ")";
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Json seen =
        eval("(r => ({text: r.querySelector('.last').textContent, kind: "
             "r.querySelector('.last').className, start: "
             "!!r.querySelector('button.start'), stop: "
             "!!r.querySelector('button.stop'), on: "
             "r.querySelector('input.switch').checked, next: "
             "r.querySelector('.next').textContent}))(" +
             row(c.name) + ")")["ok"];
    const std::string text = seen.value("text", "");
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    EXPECT_EQ(seen["kind"], std::string("last ") + c.kind);
    EXPECT_EQ(seen["start"], c.start_again);
    EXPECT_EQ(seen["stop"], c.offers_stop);
    EXPECT_EQ(seen["on"], c.switched_on) << "one state per row";
    EXPECT_EQ(seen["next"] == "—", c.stop || c.kind == std::string("never"))
        << seen.dump();
  }

  // Start again gives the task stopped before its first run a next run.
  eval(row("Stopped early") + ".querySelector('button.start').click(); null");
  EXPECT_TRUE(
      wait_until("(r => r.querySelector('.next').textContent !== '—' && "
                 "!r.querySelector('button.start') && "
                 "r.querySelector('.last').textContent === 'not run yet')(" +
                 row("Stopped early") +
                 ") && document.getElementById('tasks-status').textContent"
                 ".startsWith('Started \"Stopped early\" again')"))
      << eval("document.body.innerText").dump();
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-tasks-standing.png"));

  // The switch of a stopped task starts it again, as Start again does.
  eval(row("Stopped cron") + ".querySelector('input.switch').click(); null");
  EXPECT_TRUE(wait_until("(r => r.querySelector('input.switch').checked && "
                         "r.querySelector('.next').textContent !== '—' && "
                         "!r.querySelector('button.start') && "
                         "!!r.querySelector('button.stop'))(" +
                         row("Stopped cron") + ")"))
      << eval("document.body.innerText").dump();
}

// The form judges only the schedule kind chosen, and refuses in its own
// words beside the field: an interval of 0 left under a chosen cron
// expression is saved; a bad interval and a blank prompt are refused and
// nothing is stored.
TEST_F(TasksScreenTest, TheFormJudgesOnlyWhatIsChosenInItsOwnWords) {
  ASSERT_TRUE(launch("tasks-form"));
  ASSERT_TRUE(open_page("/tasks.html",
                        "!document.getElementById('tasks-empty').hidden"));
  EXPECT_EQ(eval("document.getElementById('task-form').noValidate")["ok"],
            true);

  struct Refusal {
    const char *what;
    const char *fill; // script run on the open, filled form
    const char *field;
    const char *words;
  };
  const char *const interval =
      "The interval is a whole number of minutes, at least 1.";
  const Refusal refusals[] = {
      {"interval 0", "document.getElementById('task-every').value = '0';",
       "task-every", interval},
      {"interval not a number",
       "document.getElementById('task-every').value = 'ten';", "task-every",
       interval},
      {"interval with a fraction",
       "document.getElementById('task-every').value = '1.5';", "task-every",
       interval},
      {"blank prompt",
       "document.getElementById('task-message').value = '  \\n ';",
       "task-message",
       "Write the prompt: what the co-worker is to do at each run."},
  };
  const std::string open_filled =
      "document.getElementById('task-new').click();"
      "document.getElementById('task-name').value = 'Digest';"
      "document.querySelector('input[name=kind][value=every]').click();"
      "document.getElementById('task-every').value = '30';"
      "document.getElementById('task-message').value = 'Summarise';";
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.what);
    eval(open_filled + r.fill +
         "document.getElementById('task-form').requestSubmit(); null");
    const std::string field =
        "document.getElementById('" + std::string(r.field) + "')";
    EXPECT_TRUE(wait_until(
        "(f => !!f.dataset.fieldError && f.getAttribute('aria-invalid') === "
        "'true' && document.getElementById(f.dataset.fieldError).textContent"
        " === " +
        Json(r.words).dump() + ")(" + field + ")"))
        << eval("document.getElementById('editor').innerText").dump();
    EXPECT_EQ(eval("document.getElementById('editor').hidden")["ok"], false);
    eval("document.getElementById('task-cancel').click(); null");
  }
  EXPECT_EQ(eval("window.quorrin.invoke('scheduled_tasks_list', {})"
                 ".then(r => r.tasks.length)")["ok"],
            0);

  // Every 0, then Cron chosen: the unused interval stops nothing.
  eval(open_filled +
       "document.getElementById('task-every').value = '0';"
       "document.querySelector('input[name=kind][value=cron]').click();"
       "document.getElementById('task-cron').value = '0 0 9 * * *';"
       "document.getElementById('task-form').requestSubmit(); null");
  ASSERT_TRUE(wait_until("document.getElementById('editor').hidden && "
                         "!!document.querySelector('#task-list tr.task')"))
      << eval("document.getElementById('editor').innerText").dump();
  const Json tasks =
      eval("window.quorrin.invoke('scheduled_tasks_list', {})")["ok"]["tasks"];
  ASSERT_EQ(tasks.size(), 1u) << tasks.dump();
  EXPECT_EQ(tasks[0]["schedule"]["kind"], "cron");
  EXPECT_EQ(tasks[0]["schedule"]["expr"], "0 0 9 * * *");
  EXPECT_EQ(eval("document.getElementById('task-every').disabled")["ok"],
            false);
}

} // namespace
