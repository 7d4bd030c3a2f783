// A person's path through the agents, skills, MCP servers and IM channels
// screens of the desktop executable under Xvfb, and a screenshot of every
// screen at 1280x800 and at 800x600 (gtk-screen-*.png in the build folder).
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_identity.hpp"
#include "model_page_fixture.hpp"
#include "ombrel/agent_loop.hpp"
#include "page_audit.hpp"

namespace {

using Json = nlohmann::json;

class ScreensTest : public gtk_testing::ModelPageTest {
protected:
  bool open(const std::string &path, const std::string &ready = "true") {
    return open_page(path, ready);
  }

  // The reply of a command invoked from the page.
  Json invoke(const std::string &cmd, const Json &args = Json::object()) {
    return eval("window.quorrin.invoke('" + cmd + "', " + args.dump() +
                ")")["ok"];
  }

  std::string text() { return eval("document.body.innerText").dump(); }
};

struct Screen {
  const char *path;
  const char *ready; // true once the page shows its data
  const char *name;
};

const Screen kScreens[] = {
    {"/index.html", "!!document.querySelector('nav#app-nav a')", "home"},
    {"/cowork.html",
     "!!document.querySelector('nav#app-nav a') && "
     "document.querySelectorAll('nav.tabs [data-tab]').length === 4",
     "cowork"},
    {"/agents.html",
     "document.querySelectorAll('#preset-list li').length === 6", "agents"},
    {"/skills.html",
     "document.getElementById('routing-prompt').textContent !== ''", "skills"},
    {"/mcp.html", "!!document.querySelector('#bridge input.url')", "mcp"},
    {"/im.html", "!!document.querySelector('#platforms button')", "im"},
};

TEST_F(ScreensTest, EveryScreenIsReachedFromTheNavigationBar) {
  ASSERT_TRUE(launch("screens-nav"));
  for (const Screen &screen : kScreens) {
    SCOPED_TRACE(screen.path);
    // The bar is on every page and marks the page it is on.
    ASSERT_TRUE(open(screen.path, screen.ready)) << text();
    EXPECT_EQ(eval("document.querySelector('nav#app-nav a[aria-current=page]')"
                   ".getAttribute('href')")["ok"],
              screen.path == std::string("/index.html") ? "/index.html"
                                                        : screen.path);
    EXPECT_EQ(eval("document.querySelectorAll('nav#app-nav a').length")["ok"],
              8);
    ASSERT_NO_FATAL_FAILURE(
        screenshot(std::string("gtk-screen-") + screen.name + "-1280.png"));
  }
  // With model settings saved, the start page offers a new chat.
  ASSERT_TRUE(
      open("/index.html", "!document.getElementById('start-chat').hidden"));
  EXPECT_EQ(eval("document.getElementById('start-setup').hidden")["ok"], true);
}

TEST_F(ScreensTest, StartPageSendsANewcomerToTheModelSettings) {
  std::filesystem::remove(home_.path() / ".local" / "share" / kAppIdentifier /
                          "store.json");
  ASSERT_TRUE(launch("screens-new"));
  ASSERT_TRUE(wait_until("!document.getElementById('start-setup').hidden"));
  EXPECT_EQ(eval("document.getElementById('start-chat').hidden")["ok"], true);
  EXPECT_EQ(
      eval("document.querySelector('#start-setup a').getAttribute('href')")
          ["ok"],
      "/cowork.html#settings");
}

TEST_F(ScreensTest, ScreensFitA800x600Window) {
  // The window-state file gives the first window its size.
  const std::filesystem::path config =
      home_.path() / ".config" / kAppIdentifier;
  std::filesystem::create_directories(config);
  std::ofstream(config / ".window-state.json")
      << Json{{"main", {{"width", 800}, {"height", 600}, {"x", 0}, {"y", 0}}}}
             .dump();
  ASSERT_TRUE(launch("screens-small"));
  ASSERT_TRUE(wait_until("window.innerWidth <= 800"))
      << eval("window.innerWidth").dump();
  // A server whose card shows a long configuration, its secret masked.
  ASSERT_TRUE(
      eval("window.quorrin.invoke('mcp_create', {data: {name: 'files', "
           "description: 'Reads the project files', transportType: 'stdio', "
           "configJson: {command: 'npx', args: ['-y', 'files-server', "
           "'--root', '/srv/projects/very/long/path/to/the/files'], env: "
           "{API_KEY: 'sk-verysecret-99998888'}}}})")
          .contains("ok"));
  for (const Screen &screen : kScreens) {
    SCOPED_TRACE(screen.path);
    ASSERT_TRUE(open(screen.path, screen.ready)) << text();
    // Nothing is wider than the window.
    EXPECT_EQ(eval("document.documentElement.scrollWidth <= "
                   "window.innerWidth")["ok"],
              true)
        << eval("document.documentElement.scrollWidth").dump();
    ASSERT_NO_FATAL_FAILURE(
        screenshot(std::string("gtk-screen-") + screen.name + "-800.png"));
  }
}

TEST_F(ScreensTest, SkillInstalledFromALocalFolderAndSwitchedOff) {
  const std::filesystem::path source = home_.path() / "pdf-tools";
  std::filesystem::create_directories(source);
  std::ofstream(source / "SKILL.md")
      << "---\nname: pdf-tools\ndescription: Reads and fills PDF forms\n"
         "version: 1.2.0\n---\n# PDF tools\n";
  ASSERT_TRUE(launch("screens-skills"));
  ASSERT_TRUE(open("/skills.html"));

  // The folder chooser answers with the folder; the install starts at once.
  ASSERT_TRUE(
      client_->verb("chooser", {{"answer", {source.string()}}}).contains("ok"));
  eval("document.getElementById('install-browse').click(); null");
  ASSERT_TRUE(wait_until(
      "(() => { const c = document.querySelector('#skill-list li.skill');"
      " return !!c && c.querySelector('.name').textContent === 'pdf-tools' &&"
      " c.querySelector('input.switch').checked &&"
      " document.getElementById('install-status').textContent"
      "   .startsWith('Installed'); })()"))
      << text();
  EXPECT_TRUE(wait_until("document.getElementById('routing-prompt')"
                         ".textContent.includes('- pdf-tools: Reads')"));

  // The switch turns it off: the listing and the routing prompt agree.
  eval("document.querySelector('#skill-list li.skill input.switch').click(); "
       "null");
  ASSERT_TRUE(wait_until(
      "window.quorrin.invoke('skills_list', {}).then(r =>"
      " r.skills.length === 1 && r.skills[0].enabled === false &&"
      " !document.querySelector('#skill-list li.skill input.switch').checked)"))
      << text();
  EXPECT_TRUE(wait_until("document.getElementById('routing-prompt')"
                         ".textContent === 'Available skills:\\n'"));

  // Its settings: a field added in the form is stored as JSON.
  eval("document.querySelector('#skill-list li.skill button.edit').click(); "
       "null");
  ASSERT_TRUE(wait_until(
      "document.getElementById('config-form').dataset.skill === 'pdf-tools'"));
  eval("document.getElementById('config-new-key').value = 'pageLimit';"
       "document.getElementById('config-new-value').value = '40';"
       "document.getElementById('config-add').click();"
       "document.getElementById('config-form').requestSubmit(); null");
  ASSERT_TRUE(wait_until(
      "document.getElementById('config-status').textContent === 'Saved.'"))
      << text();
  EXPECT_EQ(invoke("skills_get_config", {{"skillId", "pdf-tools"}})["config"],
            (Json{{"pageLimit", 40}}));
  EXPECT_EQ(eval("document.querySelector('#config-fields "
                 "[data-key=\"pageLimit\"] input').value")["ok"],
            "40");
  EXPECT_EQ(eval("document.getElementById('skills-status').hidden")["ok"],
            true);
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-screen-skills-installed.png"));

  // A stored secret setting is not put into the page; saved untouched, it
  // stays as stored.
  const Json with_key = {{"apiKey", "sk-abcdefgh-1234"}, {"pageLimit", 40}};
  ASSERT_EQ(invoke("skills_set_config",
                   {{"skillId", "pdf-tools"}, {"config", with_key}})["success"],
            true);
  eval("document.querySelector('#skill-list li.skill button.edit').click(); "
       "null");
  const std::string key_field =
      "document.querySelector('#config-fields [data-key=\"apiKey\"] input')";
  ASSERT_TRUE(wait_until("!!" + key_field +
                         " && document.getElementById("
                         "'config-form').dataset.skill === 'pdf-tools'"));
  EXPECT_EQ(eval(key_field + ".value")["ok"], "");
  EXPECT_EQ(eval(key_field + ".placeholder")["ok"],
            "saved: ••••1234 (type to replace)");
  EXPECT_EQ(
      eval("document.documentElement.outerHTML.includes('abcdefgh')")["ok"],
      false);
  eval("document.getElementById('config-form').requestSubmit(); null");
  ASSERT_TRUE(wait_until(
      "document.getElementById('config-status').textContent === 'Saved.'"))
      << text();
  EXPECT_EQ(invoke("skills_get_config", {{"skillId", "pdf-tools"}})["config"],
            with_key);

  // A source that does not exist is reported in words, nothing installed.
  eval("document.getElementById('install-source').value = '/nowhere/at/all';"
       "document.getElementById('install-form').requestSubmit(); null");
  EXPECT_TRUE(wait_until("document.getElementById('install-status')"
                         ".classList.contains('error')"))
      << text();
  EXPECT_EQ(invoke("skills_list")["skills"].size(), 1u);
}

TEST_F(ScreensTest, PresetInstalledAndEdited) {
  ASSERT_TRUE(launch("screens-agents"));
  ASSERT_TRUE(
      open("/agents.html",
           "document.querySelectorAll('#preset-list li').length === 6"));
  eval("document.querySelector('#preset-list li[data-id=\"content-writer\"] "
       "button').click(); null");
  ASSERT_TRUE(wait_until(
      "(() => { const p = document.querySelector('#preset-list "
      "li[data-id=\"content-writer\"]');"
      " return p.querySelector('.badge') !== null &&"
      " p.querySelector('button').disabled &&"
      " document.querySelectorAll('#agent-list li.agent').length === 1; })()"))
      << text();
  // The card shows the name and language that the agent got.
  const Json installed = invoke("agents_get", {{"id", "content-writer"}});
  EXPECT_EQ(eval("document.querySelector('#preset-list li[data-id=\"content-"
                 "writer\"] .name').textContent")["ok"],
            installed["name"]);
  EXPECT_NE(eval("document.querySelector('#preset-list li[data-id=\"content-"
                 "writer\"]').textContent")["ok"]
                .get<std::string>()
                .find("system prompt in Chinese"),
            std::string::npos);

  // Edit: the form shows the stored agent; the new name and model are saved.
  eval("document.querySelector('#agent-list li.agent button.edit').click(); "
       "null");
  ASSERT_TRUE(wait_until(
      "document.getElementById('agent-system-prompt').value.length > 100 &&"
      " document.querySelectorAll('#agent-skills input').length === 4"));
  eval("document.getElementById('agent-name').value = 'Copy desk';"
       "document.getElementById('agent-model').value = 'writer-model';"
       "document.getElementById('agent-form').requestSubmit(); null");
  ASSERT_TRUE(wait_until(
      "document.querySelector('#agent-list li.agent .name').textContent === "
      "'Copy desk' && document.getElementById('editor').hidden"))
      << text();
  const Json agent = invoke("agents_get", {{"id", "content-writer"}});
  EXPECT_EQ(agent["name"], "Copy desk");
  EXPECT_EQ(agent["model"], "writer-model");
  EXPECT_EQ(agent["source"], "preset");
  EXPECT_EQ(agent["skillIds"].size(), 4u);

  // The switch turns the agent off.
  eval("document.querySelector('#agent-list input.switch').click(); null");
  EXPECT_TRUE(wait_until("window.quorrin.invoke('agents_get', {id: "
                         "'content-writer'}).then(a => a.enabled === false)"));
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-screen-agents-edited.png"));
}

TEST_F(ScreensTest, McpServerCreatedOnlyWithValidJson) {
  ASSERT_TRUE(launch("screens-mcp"));
  ASSERT_TRUE(
      open("/mcp.html", "!!document.querySelector('#bridge input.url')"));
  // The bridge's addresses are shown; its secret never in full.
  const Json config = invoke("mcp_refresh_bridge")["config"];
  EXPECT_EQ(eval("document.querySelector('#bridge input.url').value")["ok"],
            config["callbackUrl"]);
  const std::string secret = config["secret"];
  EXPECT_EQ(eval("document.body.innerHTML.includes('" + secret + "')")["ok"],
            false);
  EXPECT_EQ(eval("document.querySelector('#bridge code.secret').textContent"
                 ".endsWith('" +
                 secret.substr(secret.size() - 4) + "')")["ok"],
            true);

  // A configuration that is no JSON object is refused, and the reason is
  // said once, under the field.
  struct Refused {
    const char *config;
    const char *reason;
  };
  const Refused refused[] = {
      {"{\"command\": ", "is not valid JSON"},
      {"[{\"command\": \"files-server\"}]", "must be a JSON object ({ ... }), "
                                            "not an array."},
      {"42", "not a number."},
      {"\"files-server\"", "not a string."},
      {"null", "not null."},
  };
  eval("document.getElementById('server-new').click();"
       "document.getElementById('server-name').value = 'files'; null");
  for (const Refused &r : refused) {
    SCOPED_TRACE(r.config);
    eval("document.getElementById('server-config').value = " +
         Json(r.config).dump() +
         ";"
         "document.getElementById('server-form').requestSubmit(); null");
    ASSERT_TRUE(wait_until("document.getElementById('config-check')"
                           ".textContent.includes(" +
                           Json(r.reason).dump() + ")"))
        << text();
    EXPECT_EQ(eval("document.getElementById('editor').innerText.split(" +
                   Json(r.reason).dump() + ").length - 1")["ok"],
              1)
        << text();
    EXPECT_EQ(eval("document.getElementById('editor').hidden")["ok"], false);
  }
  EXPECT_EQ(invoke("mcp_list")["servers"].size(), 0u);

  eval("document.getElementById('server-config').value = "
       "'{\"command\": \"files-server\", \"args\": [\"--root\", \"/srv\"]}';"
       "document.getElementById('server-form').requestSubmit(); null");
  ASSERT_TRUE(wait_until(
      "document.querySelectorAll('#server-list li.server').length === 1 && "
      "document.getElementById('editor').hidden"))
      << text();
  const Json servers = invoke("mcp_list")["servers"];
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]["name"], "files");
  EXPECT_EQ(servers[0]["transportType"], "stdio");
  EXPECT_EQ(servers[0]["configJson"],
            (Json{{"args", {"--root", "/srv"}}, {"command", "files-server"}}));
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-screen-mcp-created.png"));
}

TEST_F(ScreensTest, QqInstanceAddedAndRenamed) {
  ASSERT_TRUE(launch("screens-im"));
  ASSERT_TRUE(
      open("/im.html", "!!document.querySelector('#platforms button')"));
  eval("document.querySelector('#platforms button[data-platform=\"qq\"]')"
       ".click(); null");
  ASSERT_TRUE(wait_until("document.querySelector('#platform h2').textContent "
                         "=== 'QQ'"));
  eval("document.querySelector('#platform .inline-form input').value = "
       "'Support bot';"
       "document.querySelector('#platform .inline-form button').click(); null");
  ASSERT_TRUE(wait_until(
      "document.querySelectorAll('#platform li.instance').length === 1"))
      << text();
  Json qq = invoke("im_get_config")["config"]["qq"]["instances"];
  ASSERT_EQ(qq.size(), 1u);
  EXPECT_EQ(qq[0]["instanceName"], "Support bot");

  // The secret is a password field that shows nothing of an empty value.
  EXPECT_EQ(eval("document.querySelector('#platform li.instance "
                 "label[data-key=\"appSecret\"] input').type")["ok"],
            "password");
  eval("const f = document.querySelector('#platform li.instance "
       "label[data-key=\"instanceName\"] input'); f.value = 'Helpdesk';"
       "document.querySelector('#platform li.instance button.save').click(); "
       "null");
  ASSERT_TRUE(wait_until(
      "document.querySelector('#platform li.instance .instance-head strong')"
      ".textContent === 'Helpdesk'"))
      << text();
  qq = invoke("im_get_config")["config"]["qq"]["instances"];
  ASSERT_EQ(qq.size(), 1u);
  EXPECT_EQ(qq[0]["instanceName"], "Helpdesk");
  EXPECT_EQ(qq[0]["appSecret"], "");
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-screen-im-qq.png"));
}

// Every screen's delete asks again in the same words, and the second click
// deletes.
TEST_F(ScreensTest, DeleteAsksAgainInTheSameWordsOnEveryScreen) {
  const std::filesystem::path source = home_.path() / "pdf-tools";
  std::filesystem::create_directories(source);
  std::ofstream(source / "SKILL.md")
      << "---\nname: pdf-tools\ndescription: Reads PDF forms\n---\n";
  struct Case {
    std::string path;
    std::string setup;  // makes the item to delete
    std::string ready;  // the page shows what leads to the item
    std::string before; // what a person clicks to see the item, or ""
    std::string button; // the item's delete button
  };
  const Case cases[] = {
      {"/agents.html",
       "window.quorrin.invoke('agents_add_preset', {presetId: "
       "'content-writer'})",
       "true", "", "#agent-list li.agent button.deny"},
      {"/skills.html",
       "window.quorrin.invoke('skills_download', {source: " +
           Json(source.string()).dump() + "})",
       "true", "", "#skill-list li.skill button.deny"},
      {"/mcp.html",
       "window.quorrin.invoke('mcp_create', {data: {name: 'files', "
       "description: '', transportType: 'stdio', configJson: {}}})",
       "true", "", "#server-list li.server button.deny"},
      {"/im.html", "window.quorrin.invoke('im_add_qq_instance', {name: 'Bot'})",
       "!!document.querySelector('#platforms button[data-platform=\"qq\"]')",
       "document.querySelector('#platforms button[data-platform=\"qq\"]')"
       ".click()",
       "#platform li.instance button.deny"},
      {"/tasks.html",
       "window.quorrin.invoke('scheduled_tasks_create', {input: {name: "
       "'Digest', schedule: {kind: 'every', everyMs: 3600000}, payload: "
       "{kind: 'agentTurn', message: 'x'}}})",
       "true", "", "#task-list tr.task button.deny"},
  };
  ASSERT_TRUE(launch("screens-delete"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(eval(c.setup).contains("ok"));
    ASSERT_TRUE(open(c.path, c.ready)) << text();
    if (!c.before.empty()) {
      eval(c.before + "; null");
    }
    const std::string button = "document.querySelector('" + c.button + "')";
    ASSERT_TRUE(wait_until("!!" + button)) << text();
    EXPECT_EQ(eval(button + ".textContent")["ok"], "Delete");
    eval(button + ".click(); null");
    EXPECT_EQ(eval(button + ".textContent")["ok"], "Click again to delete");
    eval(button + ".click(); null");
    EXPECT_TRUE(wait_until("!" + button)) << text();
  }
  EXPECT_EQ(invoke("agents_list").size(), 0u);
  EXPECT_EQ(invoke("skills_list")["skills"].size(), 0u);
  EXPECT_EQ(invoke("mcp_list")["servers"].size(), 0u);
  EXPECT_EQ(invoke("im_get_config")["config"]["qq"]["instances"].size(), 0u);
  EXPECT_EQ(invoke("scheduled_tasks_list")["tasks"].size(), 0u);
}

// An armed delete button stays armed while the pointer is on it, past the
// hold time after which a button without the pointer disarms; the pointer
// leaving disarms it at once.
TEST_F(ScreensTest, AnArmedDeleteWaitsForThePointerToLeave) {
  ASSERT_TRUE(launch("screens-hold"));
  for (const char *name : {"first", "second"}) {
    ASSERT_TRUE(eval(std::string("window.quorrin.invoke('mcp_create', {data: "
                                 "{name: '") +
                     name +
                     "', description: '', transportType: 'stdio', "
                     "configJson: {}}})")
                    .contains("ok"));
  }
  ASSERT_TRUE(
      open("/mcp.html",
           "document.querySelectorAll('#server-list li.server').length === 2"));
  const std::string hovered =
      "document.querySelectorAll('#server-list button.deny')[0]";
  const std::string alone =
      "document.querySelectorAll('#server-list button.deny')[1]";
  // The pointer comes onto the first and clicks; the second is clicked
  // without the pointer on it (as from the keyboard), after the first.
  eval(hovered + ".dispatchEvent(new PointerEvent('pointerenter'));" + hovered +
       ".click(); null");
  eval(alone + ".click(); null");
  EXPECT_EQ(eval(hovered + ".textContent")["ok"], "Click again to delete");
  EXPECT_EQ(eval(alone + ".textContent")["ok"], "Click again to delete");

  // The second disarms once its hold time is over; the first, armed
  // before it, has passed its own and still asks.
  ASSERT_TRUE(wait_until(alone + ".textContent === 'Delete'"));
  EXPECT_EQ(eval(hovered + ".textContent")["ok"], "Click again to delete");
  EXPECT_EQ(eval(hovered + ".dataset.confirm")["ok"], "held");

  // The pointer leaves: it asks no more, and a click arms it again.
  eval(hovered + ".dispatchEvent(new PointerEvent('pointerleave')); null");
  EXPECT_EQ(eval(hovered + ".textContent")["ok"], "Delete");
  eval(hovered + ".click(); null");
  EXPECT_EQ(eval(hovered + ".textContent")["ok"], "Click again to delete");
  EXPECT_EQ(invoke("mcp_list")["servers"].size(), 2u);
}

// On a first start there is no skills folder: the page says how to add a
// skill and shows no error.
TEST_F(ScreensTest, AFreshSkillsPageShowsNoError) {
  ASSERT_TRUE(launch("screens-fresh-skills"));
  ASSERT_EQ(invoke("skills_get_root")["success"], false);
  ASSERT_TRUE(open("/skills.html",
                   "document.getElementById('routing-prompt').textContent !== "
                   "'' && !document.getElementById('skills-empty').hidden"))
      << text();
  EXPECT_EQ(eval("document.getElementById('skills-status').hidden")["ok"],
            true);
  EXPECT_EQ(eval("document.querySelectorAll('.status.error:not([hidden])')"
                 ".length")["ok"],
            0);
  EXPECT_EQ(eval("document.body.innerText.includes('not found')")["ok"], false)
      << text();
  EXPECT_EQ(eval("document.getElementById('skills-empty').textContent"
                 ".includes('Install one')")["ok"],
            true);
}

// The IM fields are named in words, a time in a unit a person reads while
// the document keeps milliseconds, and no secret is shown beyond its last
// four characters, nothing of a short one.
TEST_F(ScreensTest, ImFieldsInWordsAndSecretsMasked) {
  ASSERT_TRUE(launch("screens-im-words"));
  const std::string long_secret = "s3cr3t-0123456789-wxyz";
  const Json patch = {{"dovaro",
                       {{"aesKey", "abcd"},
                        {"appKey", "12345678"},
                        {"appSecret", "123456789"},
                        {"token", long_secret}}}};
  ASSERT_EQ(invoke("im_set_config",
                   {{"config", patch}, {"options", Json::object()}})["success"],
            true);
  ASSERT_TRUE(
      open("/im.html", "!!document.querySelector('#platforms button')"));
  eval("document.querySelector('#platforms button[data-platform=\"dovaro\"]')"
       ".click(); null");
  ASSERT_TRUE(wait_until(
      "!!document.querySelector('#platform label[data-key=\"token\"]')"));

  struct Secret {
    const char *key;
    std::string value;
    const char *shown; // the field's placeholder
  };
  const Secret secrets[] = {
      {"aesKey", "abcd", "saved: •••••••• (type to replace)"},
      {"appKey", "12345678", "saved: •••••••• (type to replace)"},
      {"appSecret", "123456789", "saved: ••••6789 (type to replace)"},
      {"token", long_secret, "saved: ••••wxyz (type to replace)"},
  };
  for (const Secret &secret : secrets) {
    SCOPED_TRACE(secret.key);
    const std::string field = std::string("document.querySelector('#platform "
                                          "label[data-key=\"") +
                              secret.key + "\"] input')";
    EXPECT_EQ(eval(field + ".type")["ok"], "password");
    EXPECT_EQ(eval(field + ".value")["ok"], "");
    EXPECT_EQ(eval(field + ".placeholder")["ok"], secret.shown);
    EXPECT_EQ(eval("document.documentElement.outerHTML.includes(" +
                   Json(secret.value).dump() + ")")["ok"],
              false);
  }

  struct Label {
    const char *key;
    const char *text;
  };
  const Label labels[] = {
      {"dmPolicy", "DM policy"},
      {"webhookBaseUrl", "Webhook base URL"},
      {"textChunkLimit", "Text chunk limit (characters)"},
      {"aesKey", "AES key"},
  };
  for (const Label &label : labels) {
    SCOPED_TRACE(label.key);
    EXPECT_EQ(eval(std::string("document.querySelector('#platform "
                               "label[data-key=\"") +
                   label.key + "\"]').firstChild.textContent")["ok"],
              label.text);
  }

  // A DingTalk session time-out is shown in minutes; a new value is
  // stored in milliseconds.
  eval("document.querySelector('#platforms button[data-platform=\"dingtalk\"]')"
       ".click();"
       "document.querySelector('#platform .inline-form input').value = 'Desk';"
       "document.querySelector('#platform .inline-form button').click(); null");
  const std::string timeout = "document.querySelector('#platform li.instance "
                              "label[data-key=\"sessionTimeout\"]')";
  ASSERT_TRUE(wait_until("!!" + timeout));
  EXPECT_EQ(eval(timeout + ".firstChild.textContent")["ok"],
            "Session timeout (minutes)");
  EXPECT_EQ(eval(timeout + ".querySelector('input').value")["ok"], "30");
  eval(timeout +
       ".querySelector('input').value = '45';"
       "document.querySelector('#platform li.instance button.save').click(); "
       "null");
  EXPECT_TRUE(
      wait_until("window.quorrin.invoke('im_get_config', {}).then(r => "
                 "r.config.dingtalk.instances[0].sessionTimeout === 2700000)"))
      << text();
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-screen-im-words.png"));
}

using gtk_testing::kPageAudit;

struct AuditedPage {
  const char *path;
  const char *ready; // true once the page shows its data
  const char *setup; // opens what the page hides at first (forms, editors)
  const char *shown; // true once that is shown
};

const AuditedPage kAuditedPages[] = {
    {"/index.html", "!!document.querySelector('nav#app-nav a')", "", "true"},
    {"/cowork.html", "!!document.getElementById('prompt')", "", "true"},
    {"/cowork.html", "!!document.getElementById('prompt')",
     "document.querySelector('[data-tab=\"config\"]').click()",
     "document.getElementById('config-working-directory').value !== '' && "
     "document.getElementById('config-builtin').open"},
    {"/agents.html",
     "document.querySelectorAll('#preset-list li').length === 6",
     "document.getElementById('agent-new').click();"
     "document.getElementById('agent-form').requestSubmit()",
     "!!document.querySelector('#agent-form .field-error:not([hidden])')"},
    {"/skills.html",
     "document.getElementById('routing-prompt').textContent !== ''",
     "document.getElementById('install-source').value = '/nowhere';"
     "document.getElementById('install-form').requestSubmit()",
     "document.getElementById('install-status').classList.contains('error')"},
    {"/mcp.html",
     "!!document.querySelector('#bridge input.url') && "
     "!!document.querySelector('#server-list li.server')",
     "document.querySelector('#server-list button.edit').click();"
     "window.formChecks.stale(document.getElementById('server-form'),"
     "  'This server was changed in another window.', () => {});"
     "window.formChecks.warn(document.getElementById('server-description'),"
     "  'Said about the field without refusing it.')",
     "!document.getElementById('editor').hidden && "
     "!document.querySelector('#server-form > .stale-notice').hidden && "
     "!!document.querySelector('.field-warning:not([hidden])')"},
    {"/im.html", "!!document.querySelector('#platforms button')",
     "document.querySelector('#platforms "
     "button[data-platform=\"qq\"]').click();"
     "document.querySelector('#platform .instance-head').click();"
     "document.querySelector('#platform .gateway button').click()",
     "!document.querySelector('#platform .instance-body').hidden && "
     "!document.querySelector('#platform .test-report').hidden"},
    {"/tasks.html", "!!document.querySelector('#task-list tr.task')",
     "document.querySelector('#task-list .name').click();"
     "document.getElementById('task-new').click()",
     "!document.getElementById('editor').hidden && "
     "!document.getElementById('runs').hidden"},
    {"/console.html", "!!document.querySelector('nav#app-nav a')", "", "true"},
};

TEST_F(ScreensTest, EveryPageIsReadableInBothThemesAndNamesItsFields) {
  const std::filesystem::path gtk_settings =
      home_.path() / ".config" / "gtk-3.0" / "settings.ini";
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    if (dark) {
      // The system prefers the dark theme.
      std::filesystem::create_directories(gtk_settings.parent_path());
      std::ofstream(gtk_settings)
          << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
      proxies_.set("GTK_THEME", "Adwaita:dark");
    }
    ASSERT_TRUE(launch(dark ? "audit-dark" : "audit-light"));
    if (!dark) {
      // Something on every screen: an agent, a server, an instance, a task.
      for (const char *setup :
           {"window.quorrin.invoke('agents_add_preset', {presetId: "
            "'content-writer'})",
            "window.quorrin.invoke('mcp_create', {data: {name: 'files', "
            "description: 'Reads files', transportType: 'stdio', configJson: "
            "{command: 'files-server', env: {API_KEY: 'sk-1234567890'}}}})",
            "window.quorrin.invoke('im_add_qq_instance', {name: 'Bot'})",
            "window.quorrin.invoke('scheduled_tasks_create', {input: {name: "
            "'Digest', description: 'Unread chats', schedule: {kind: 'every', "
            "everyMs: 3600000}, payload: {kind: 'agentTurn', message: "
            "'x'}}})"}) {
        ASSERT_TRUE(eval(setup).contains("ok")) << setup;
      }
    }
    for (const AuditedPage &page : kAuditedPages) {
      SCOPED_TRACE(page.path);
      ASSERT_TRUE(open(page.path, page.ready)) << text();
      if (*page.setup) {
        eval(std::string(page.setup) + "; null");
      }
      ASSERT_TRUE(wait_until(page.shown)) << text();
      const Json audit = eval(gtk_testing::kPageAudit)["ok"];
      EXPECT_EQ(audit["dark"], dark);
      EXPECT_GT(audit["texts"].get<int>(), 10);
      EXPECT_EQ(audit["low"], Json::array()) << audit.dump(1);
      EXPECT_EQ(audit["unknown"], Json::array()) << audit.dump(1);
      EXPECT_EQ(audit["unnamed"], Json::array()) << audit.dump(1);
      EXPECT_EQ(audit["outside"], Json::array()) << audit.dump(1);
      EXPECT_EQ(audit["unreachable"], Json::array()) << audit.dump(1);
      // Every control shows where the keyboard is, the navigation bar's
      // links on the teal header included.
      const Json focus = eval(gtk_testing::kFocusAudit)["ok"];
      EXPECT_GT(focus["rings"].get<int>(), 8) << focus.dump(1);
      EXPECT_EQ(focus["weak"], Json::array()) << focus.dump(1);
    }
  }
}

// An MCP server's secrets (its environment, its headers, settings named a
// key, token, secret or password) show no more than their last four
// characters, on its card and in its editor; saved untouched, they stay as
// stored.
TEST_F(ScreensTest, McpServerSecretsShowOnlyTheirLastFourCharacters) {
  ASSERT_TRUE(launch("screens-mcp-secrets"));
  const Json config = {
      {"command", "files-server"},
      {"args", {"--root", "/srv"}},
      {"env", {{"API_KEY", "sk-verysecret-99998888"}, {"REGION", "eu-west"}}},
      {"headers", {{"Authorization", "Bearer abcdefghijkl"}}},
      {"auth", {{"clientSecret", "cs-hidden-77776666"}}},
      {"password", "short"}};
  ASSERT_EQ(invoke("mcp_create", {{"data",
                                   {{"name", "files"},
                                    {"description", ""},
                                    {"transportType", "stdio"},
                                    {"configJson", config}}}})["success"],
            true);
  ASSERT_TRUE(
      open("/mcp.html", "!!document.querySelector('#server-list li.server')"));
  const std::string card = "document.querySelector('#server-list li.server "
                           "pre.config').textContent";
  for (const char *shown :
       {"\"API_KEY\":\"••••8888\"", "\"REGION\":\"••••••••\"",
        "\"Authorization\":\"Bearer ••••ijkl\"",
        "\"clientSecret\":\"••••6666\"", "\"password\":\"••••••••\"",
        "\"/srv\""}) {
    EXPECT_EQ(eval(card + ".includes(" + Json(shown).dump() + ")")["ok"], true)
        << shown << " in " << eval(card).dump();
  }
  // Nothing more of them is anywhere in the page, the editor included.
  eval("document.querySelector('#server-list button.edit').click(); null");
  ASSERT_TRUE(wait_until("document.getElementById('server-config').value"
                         ".includes('••••8888')"));
  for (const char *secret :
       {"verysecret", "abcdefgh", "cs-hidden", "short", "eu-west"}) {
    EXPECT_EQ(eval("document.documentElement.outerHTML.includes('" +
                   std::string(secret) +
                   "') || document.getElementById("
                   "'server-config').value.includes('" +
                   secret + "')")["ok"],
              false)
        << secret;
  }
  // Saved with a new description and the masks left alone: the stored
  // secrets stay; a secret typed anew replaces the stored one.
  eval("const c = document.getElementById('server-config');"
       "c.value = c.value.replace('Bearer ••••ijkl', 'Bearer new-token-1');"
       "document.getElementById('server-description').value = 'Reads files';"
       "document.getElementById('server-form').requestSubmit(); null");
  ASSERT_TRUE(wait_until("document.getElementById('editor').hidden && "
                         "!!document.querySelector('#server-list .desc')"))
      << text();
  Json stored = config;
  stored["headers"]["Authorization"] = "Bearer new-token-1";
  EXPECT_EQ(invoke("mcp_list")["servers"][0]["configJson"], stored);
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-screen-mcp-secrets-1280.png"));
}

// A settings form is filled from a read; what the person types before the
// read is answered stays, and the fields they left get the stored values.
TEST_F(ScreensTest, WhatIsTypedWhileAFormLoadsIsKept) {
  ASSERT_TRUE(launch("screens-typed-early"));
  invoke("cowork_set_config",
         {{"config",
           {{"systemPrompt", "Stored prompt"}, {"workingDirectory", "/tmp"}}}});
  const std::string stored_model =
      invoke("get_api_config")["model"].get<std::string>();
  ASSERT_FALSE(stored_model.empty());
  struct Case {
    std::string tab, read, typed_into, left;
    std::string left_value;
  };
  const Case cases[] = {
      {"settings", "get_api_config", "api-base-url", "api-model", stored_model},
      {"config", "cowork_get_config", "config-system-prompt",
       "config-working-directory", "/tmp"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tab);
    ASSERT_TRUE(open("/cowork.html",
                     "!!document.getElementById('" + c.typed_into + "')"))
        << text();
    // The form's read is held until the page lets it go.
    eval("(read => { const invoke = window.quorrin.invoke;"
         "window.readDone = false;"
         "window.quorrin.invoke = (cmd, args) => {"
         "  const p = invoke(cmd, args);"
         "  if (cmd !== read) return p;"
         "  return new Promise(go => { window.releaseRead = () => go(p); })"
         "    .finally(() => setTimeout(() => { window.readDone = true; }, 0));"
         "}; })(" +
         Json(c.read).dump() + "); null");
    eval("document.querySelector('[data-tab=\"" + c.tab +
         "\"]').click(); null");
    ASSERT_TRUE(wait_until("typeof window.releaseRead === 'function'"));
    eval("document.getElementById('" + c.typed_into +
         "').value = 'typed meanwhile'; window.releaseRead(); null");
    ASSERT_TRUE(wait_until("window.readDone"));
    EXPECT_EQ(
        eval("document.getElementById('" + c.typed_into + "').value")["ok"],
        "typed meanwhile");
    EXPECT_EQ(eval("document.getElementById('" + c.left + "').value")["ok"],
              c.left_value);
  }
}

// The co-worker settings show the system prompt that an empty field sends,
// as the native side sends it, and say whether the field's text is sent in
// its place; a field of white space only is empty there too.
TEST_F(ScreensTest, CoworkerSettingsShowTheBuiltInPromptAnEmptyFieldSends) {
  ASSERT_TRUE(launch("screens-builtin-prompt"));
  const std::string field = "document.getElementById('config-system-prompt')";
  const std::string said =
      "document.getElementById('config-prompt-sent').textContent";
  const std::string builtin = "document.getElementById('config-builtin')";
  const std::string sent =
      "This field is empty: the built-in prompt below is sent.";
  const std::string not_sent =
      "The text of this field is sent; the built-in prompt is not.";
  Json config = invoke("cowork_get_config")["config"];
  const auto open_settings = [&](const std::string &stored) {
    config["systemPrompt"] = stored;
    ASSERT_EQ(invoke("cowork_set_config", {{"config", config}})["success"],
              true);
    ASSERT_TRUE(open("/cowork.html",
                     "!!document.querySelector('[data-tab=\"config\"]')"));
    eval("document.querySelector('[data-tab=\"config\"]').click(); null");
    ASSERT_TRUE(wait_until(
        "document.getElementById('config-working-directory').value !== '' && " +
        field + ".value === " + Json(stored).dump()))
        << text();
  };

  // A stored prompt is what is sent; the built-in one stays folded away.
  ASSERT_NO_FATAL_FAILURE(open_settings("Stored prompt"));
  EXPECT_EQ(eval(said)["ok"], not_sent);
  EXPECT_EQ(eval(builtin + ".open")["ok"], false);

  // None stored: the built-in prompt is shown, the native side's own text.
  ASSERT_NO_FATAL_FAILURE(open_settings(""));
  EXPECT_EQ(eval(said)["ok"], sent);
  EXPECT_EQ(eval(builtin + ".open")["ok"], true);
  const std::string shown = "document.getElementById('config-builtin-text')";
  EXPECT_EQ(eval(shown + ".getClientRects().length > 0")["ok"], true);
  EXPECT_EQ(eval(shown + ".textContent")["ok"].get<std::string>(),
            std::string(ombrel::DEFAULT_AGENT_SYSTEM_PROMPT));
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-cowork-builtin-prompt.png"));

  // What is typed decides it at once.
  const struct {
    const char *typed;
    std::string words;
  } typed[] = {
      {"Answer briefly.", not_sent},
      {" \n\u3000", sent},
      {"", sent},
  };
  for (const auto &t : typed) {
    SCOPED_TRACE(t.typed);
    eval(field + ".value = " + Json(t.typed).dump() + "; " + field +
         ".dispatchEvent(new Event('input')); null");
    EXPECT_EQ(eval(said)["ok"], t.words);
  }
}

// A form the browser's own checks refuse says why beside the field at
// fault, and no earlier message stays; the words go once the field is
// right.
TEST_F(ScreensTest, RefusedFormsSayWhyBesideTheField) {
  // No model settings yet: their check says which are missing.
  std::filesystem::remove(home_.path() / ".local" / "share" / kAppIdentifier /
                          "store.json");
  ASSERT_TRUE(launch("screens-refusals"));
  struct Refusal {
    std::string path;
    std::string ready;
    std::string fill;  // opens the form and fills it in wrongly
    std::string field; // the field at fault
    std::string form;
    std::string stale; // an earlier message of the form, or ""
  };
  const Refusal refusals[] = {
      {"/agents.html", "true",
       "document.getElementById('agent-new').click();"
       "document.getElementById('agent-name').value = ''",
       "agent-name", "agent-form", "editor-status"},
      {"/tasks.html", "true",
       "document.getElementById('task-new').click();"
       "document.getElementById('task-name').value = 'Digest';"
       "document.getElementById('task-every').value = '0'",
       "task-every", "task-form", "editor-status"},
      {"/cowork.html", "!!document.getElementById('settings-form')",
       "document.querySelector('[data-tab=\"settings\"]').click();"
       "document.getElementById('settings-check').click()",
       "api-base-url", "settings-form", "settings-status"},
      {"/tasks.html", "true",
       "document.getElementById('task-new').click();"
       "document.getElementById('task-name').value = 'Digest';"
       "document.getElementById('task-every').value = '-5'",
       "task-every", "task-form", "editor-status"},
  };
  // No two cases in a row on one page: each opens its page anew.
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.path + " " + r.field);
    ASSERT_TRUE(open(r.path, r.ready)) << text();
    eval(r.fill + "; null");
    const std::string stale = "document.getElementById('" + r.stale + "')";
    if (r.field == "api-base-url") {
      // The check said what is missing, in words; then a base URL that is
      // not one is typed.
      ASSERT_TRUE(wait_until(stale +
                             ".textContent.startsWith('Incomplete: "
                             "the API key, the base URL and the model are "
                             "missing.')"))
          << text();
      eval("document.getElementById('api-base-url').value = 'not a url'; null");
    } else {
      eval("(s => { s.textContent = 'Earlier words'; s.hidden = false; })(" +
           stale + "); null");
    }
    const std::string field = "document.getElementById('" + r.field + "')";
    eval("document.getElementById('" + r.form + "').requestSubmit(); null");
    const std::string said =
        "document.getElementById(" + field + ".dataset.fieldError)";
    ASSERT_TRUE(wait_until("!!" + field + ".dataset.fieldError && " + said +
                           ".textContent.length > 5 && !" + said + ".hidden"))
        << text();
    // Beside the field, named as its description, the old message gone.
    EXPECT_EQ(eval(said + ".previousElementSibling === " + field)["ok"], true);
    EXPECT_EQ(eval(field +
                   ".getAttribute('aria-describedby').split(' ')"
                   ".includes(" +
                   field + ".dataset.fieldError)")["ok"],
              true);
    EXPECT_EQ(eval(stale + ".hidden")["ok"], true) << text();
    // The words are the form's own where it has them, else the browser's.
    EXPECT_EQ(eval(said + ".textContent === window.formChecks.words(" + field +
                   ")")["ok"],
              true);
    // Put right, the words go.
    eval(field + ".value = " +
         (r.field == "api-base-url" ? "'https://api.example.com'"
          : r.field == "agent-name" ? "'Writer'"
                                    : "'5'") +
         "; " + field +
         ".dispatchEvent(new Event('input', {bubbles: true}));"
         "null");
    EXPECT_EQ(eval(said + ".hidden")["ok"], true);
  }
  EXPECT_EQ(invoke("agents_list").size(), 0u);
  EXPECT_EQ(invoke("scheduled_tasks_list")["tasks"].size(), 0u);
}

// IM channels: a negative number is refused in words beside its field and
// not stored; the confirmation of a save is beside its button, in view; an
// instance's name comes first; the connection test says in words that no
// gateway runs.
TEST_F(ScreensTest, ImRefusesNegativeNumbersAndConfirmsBesideSave) {
  ASSERT_TRUE(launch("screens-im-save"));
  ASSERT_TRUE(
      open("/im.html", "!!document.querySelector('#platforms button')"));
  eval("document.querySelector('#platforms button[data-platform=\"missivo\"]')"
       ".click(); null");
  const std::string limit =
      "document.querySelector('#platform label[data-key=\"historyLimit\"] "
      "input')";
  const std::string save =
      "document.querySelector('#platform form.section-form "
      "button[type=submit]')";
  ASSERT_TRUE(wait_until("!!" + limit));
  eval(limit + ".value = '-5'; " + save + ".scrollIntoView(); " + save +
       ".click(); null");
  const std::string said =
      "document.getElementById(" + limit + ".dataset.fieldError || 'none')";
  ASSERT_TRUE(wait_until("!!" + said + " && !" + said + ".hidden")) << text();
  EXPECT_EQ(eval(said + ".textContent === " + limit + ".validationMessage && " +
                 said + ".textContent.length > 5")["ok"],
            true)
      << eval(said + ".textContent").dump();
  EXPECT_EQ(invoke("im_get_config")["config"]["missivo"]["historyLimit"], 50);

  // A good value: "Saved." beside Save, inside the window.
  eval(limit + ".value = '20'; " + save + ".click(); null");
  const std::string status =
      "document.querySelector('#platform form.section-form .actions "
      ".status')";
  ASSERT_TRUE(wait_until("!!" + status + " && " + status +
                         ".textContent === 'Saved.' && !" + status + ".hidden"))
      << text();
  EXPECT_EQ(invoke("im_get_config")["config"]["missivo"]["historyLimit"], 20);
  EXPECT_EQ(eval("(() => { const r = " + status +
                 ".getBoundingClientRect();"
                 " return r.height > 0 && r.top >= 0 && r.bottom <= "
                 "window.innerHeight; })()")["ok"],
            true);
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-screen-im-saved-1280.png"));

  // An instance: its name first; its save confirmed beside its button.
  eval("document.querySelector('#platforms button[data-platform=\"feishu\"]')"
       ".click();"
       "document.querySelector('#platform .add-instance input').value = 'Desk';"
       "document.querySelector('#platform .add-instance').requestSubmit(); "
       "null");
  const std::string body = "document.querySelector('#platform li.instance "
                           ".instance-body')";
  ASSERT_TRUE(wait_until("!!" + body + " && !" + body + ".hidden")) << text();
  EXPECT_EQ(eval(body + ".querySelector('label').dataset.key")["ok"],
            "instanceName");
  eval(body +
       ".querySelector('label[data-key=\"mediaMaxMb\"] input').value = "
       "'-1';" +
       body + ".querySelector('button.save').click(); null");
  ASSERT_TRUE(wait_until(body + ".querySelector('label[data-key=\"mediaMaxMb\"]"
                                " .field-error:not([hidden])') !== null"))
      << text();
  eval(body +
       ".querySelector('label[data-key=\"mediaMaxMb\"] input').value = "
       "'12';" +
       body + ".querySelector('button.save').click(); null");
  ASSERT_TRUE(wait_until(body + " && " + body +
                         ".querySelector('.actions .status').textContent === "
                         "'Saved \"Desk\".'"))
      << text();
  EXPECT_EQ(
      invoke("im_get_config")["config"]["feishu"]["instances"][0]["mediaMaxMb"],
      12);

  // The test of the connection, in words first.
  eval("document.querySelector('#platform .gateway button').click(); null");
  const std::string report = "document.querySelector('#platform .test-report')";
  ASSERT_TRUE(wait_until("!" + report + ".hidden")) << text();
  const std::string words = eval(report + ".innerText")["ok"];
  EXPECT_EQ(words.find("ombrel_gateway_not_running"), std::string::npos)
      << words;
  EXPECT_NE(words.find("No IM gateway runs in this version"), std::string::npos)
      << words;
  EXPECT_EQ(words.find("back end"), std::string::npos) << words;
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-screen-im-instance-1280.png"));
}

// IM settings with a fixed set of values are chosen from a list of those
// values on every platform and instance, never typed; a value stored
// outside the set (written by another client) is shown as it is and stays
// through a save of other fields, until another value is chosen.
TEST_F(ScreensTest, ImFixedChoicesAreListsAndKeepAStoredOddValue) {
  ASSERT_TRUE(launch("screens-im-choices"));
  ASSERT_EQ(invoke("im_set_config",
                   {{"config", {{"discord", {{"dmPolicy", "opne"}}}}},
                    {"options", Json::object()}})["success"],
            true);
  ASSERT_EQ(invoke("im_add_feishu_instance", {{"name", "Desk"}})["success"],
            true);
  ASSERT_TRUE(
      open("/im.html", "!!document.querySelector('#platforms button')"));
  struct Choice {
    const char *platform;
    const char *key;
    Json values; // the choices offered, in order
    const char *chosen;
  };
  const Json policies = {"open", "pairing", "allowlist", "disabled"};
  const Json groups = {"open", "allowlist", "disabled"};
  const Choice choices[] = {
      {"discord", "dmPolicy", Json::array({"opne"}), "opne"},
      {"discord", "groupPolicy", groups, "allowlist"},
      {"discord", "streaming", {"off", "partial", "block"}, "off"},
      {"missivo", "dmPolicy", policies, "open"},
      {"missivo", "replyToMode", {"off", "first", "all"}, "off"},
      {"missivo", "streaming", {"off", "partial", "block"}, "partial"},
      {"dovaro", "connectionMode", {"websocket", "webhook"}, "websocket"},
      {"wecom", "groupPolicy", groups, "open"},
      {"weixin", "dmPolicy", policies, "open"},
      {"feishu", "domain", {"feishu", "lark"}, "feishu"},
      {"feishu", "groupPolicy", groups, "open"},
  };
  Json odd = Json::array({"opne"});
  for (const Json &v : policies) {
    odd.push_back(v);
  }
  for (const Choice &c : choices) {
    SCOPED_TRACE(std::string(c.platform) + "." + c.key);
    eval(std::string("document.querySelector('#platforms button[data-platform="
                     "\"") +
         c.platform + "\"]').click(); null");
    const std::string field = std::string("document.querySelector('#platform "
                                          "label[data-key=\"") +
                              c.key + "\"]')";
    ASSERT_TRUE(wait_until("!!" + field)) << text();
    const Json seen =
        eval("(l => ({free: !!l.querySelector('input, textarea'), tag: "
             "l.querySelector('select') && l.querySelector('select').tagName, "
             "values: [...l.querySelectorAll('option')].map(o => o.value), "
             "chosen: l.querySelector('select') && "
             "l.querySelector('select').value}))(" +
             field + ")")["ok"];
    EXPECT_EQ(seen["free"], false) << seen.dump();
    EXPECT_EQ(seen["tag"], "SELECT") << seen.dump();
    EXPECT_EQ(seen["values"], c.chosen == std::string("opne") ? odd : c.values)
        << seen.dump();
    EXPECT_EQ(seen["chosen"], c.chosen) << seen.dump();
  }
  // A Feishu instance's streaming is a switch: it holds true or false.
  EXPECT_EQ(eval("document.querySelector('#platform label[data-key="
                 "\"streaming\"] input').type")["ok"],
            "checkbox");

  // The odd value stays through a save of another field, and reads as
  // stored.
  eval("document.querySelector('#platforms button[data-platform=\"discord\"]')"
       ".click(); null");
  const std::string save =
      "document.querySelector('#platform form.section-form "
      "button[type=submit]')";
  const std::string status =
      "document.querySelector('#platform form.section-form .actions "
      ".status')";
  const std::string policy =
      "document.querySelector('#platform label[data-key=\"dmPolicy\"] select')";
  ASSERT_TRUE(wait_until("!!" + policy));
  EXPECT_EQ(eval(policy + ".selectedOptions[0].textContent")["ok"],
            "opne (as stored; not one of the choices)");
  eval("document.querySelector('#platform label[data-key=\"historyLimit\"] "
       "input').value = '60'; " +
       save + ".click(); null");
  ASSERT_TRUE(
      wait_until(status + " && " + status + ".textContent === 'Saved.'"))
      << text();
  Json discord = invoke("im_get_config")["config"]["discord"];
  EXPECT_EQ(discord["historyLimit"], 60);
  EXPECT_EQ(discord["dmPolicy"], "opne");
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-screen-im-choices.png"));

  // Chosen from the list, a value of the set replaces it.
  ASSERT_TRUE(wait_until("!!" + policy));
  eval(policy + ".value = 'pairing'; " + policy +
       ".dispatchEvent(new Event('change', {bubbles: true})); " + save +
       ".click(); null");
  ASSERT_TRUE(wait_until("window.quorrin.invoke('im_get_config', {}).then(r "
                         "=> r.config.discord.dmPolicy === 'pairing')"))
      << text();
}

} // namespace
