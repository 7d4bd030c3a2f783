// Secrets on the screens of the desktop executable under Xvfb: the masker's
// rule (a table run in the page itself), a masked value that keeps its
// secret through a rename, a placeholder that stands for no stored secret
// refused in words beside its field on every screen that masks, and the
// agents' skills that are not installed. Screenshots go to the build folder
// (gtk-secrets-*.png).
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model_page_fixture.hpp"
#include "secret_forms.hpp"

namespace {

using Json = nlohmann::json;

class SecretsTest : public gtk_testing::ModelPageTest {
protected:
  // A skill's secret (the skill "pdf-tools", apiKey ending "1234") and an
  // IM channel's (Dovaro's token, ending "wxyz"), stored as typed.
  void store_skill_and_im_secrets() {
    ASSERT_NO_FATAL_FAILURE(install_skill("pdf-tools"));
    ASSERT_EQ(call("skills_set_config",
                   {{"skillId", "pdf-tools"},
                    {"config", {{"apiKey", "sk-abcdefgh-1234"}}}})["success"],
              true);
    ASSERT_EQ(
        call("im_set_config",
             {{"config", {{"dovaro", {{"token", "s3cr3t-0123456789-wxyz"}}}}},
              {"options", Json::object()}})["success"],
        true);
  }
};

// The masker's rule, run in the page: what a screen shows of a value, and
// that the shown value, saved as it is, gives back the stored one.
TEST_F(SecretsTest, MaskerHidesSecretsInArgsAddressesAndQueries) {
  ASSERT_TRUE(launch("secrets-masker"));
  ASSERT_TRUE(open_page("/mcp.html", "!!window.secrets"));
  struct Case {
    const char *what;
    Json stored;
    Json shown;
  };
  const Case cases[] = {
      {"env and headers values, a short one wholly",
       {{"env", {{"API_KEY", "sk-live-0123456789-7781"}, {"REGION", "eu"}}},
        {"headers", {{"X-Trace", "on"}}}},
       {{"env", {{"API_KEY", "••••7781"}, {"REGION", "••••••••"}}},
        {"headers", {{"X-Trace", "••••••••"}}}}},
      {"settings named like a secret, at any depth",
       {{"auth", {{"clientSecret", "cs-hidden-77776666"}}},
        {"botToken", "12345678"},
        {"keyboard", "us"}},
       {{"auth", {{"clientSecret", "••••6666"}}},
        {"botToken", "••••••••"},
        {"keyboard", "us"}}},
      {"the value after a secret flag in args",
       {{"args",
         {"--api-key", "sk-args-44445555", "--token", "tok-123456789", "--root",
          "/srv/files"}}},
       {{"args",
         {"--api-key", "••••5555", "--token", "••••6789", "--root",
          "/srv/files"}}}},
      {"a secret flag followed by another flag masks no flag",
       {{"args", {"--token", "--verbose"}}},
       {{"args", {"--token", "--verbose"}}}},
      {"flags and names written with =",
       {{"args",
         {"--api-key=sk-eq-000011112222", "-e", "GITHUB_TOKEN=ghp_abcdefghij",
          "--root=/srv"}}},
       {{"args",
         {"--api-key=••••2222", "-e", "GITHUB_TOKEN=••••ghij",
          "--root=/srv"}}}},
      {"the password of an address's user part",
       {{"url", "https://bot:hunter2-secret@search.example/v1"},
        {"redis", "redis://:pw@cache:6379/0"},
        {"port", "http://localhost:8080/x@y"}},
       {{"url", "https://bot:••••cret@search.example/v1"},
        {"redis", "redis://:••••••••@cache:6379/0"},
        {"port", "http://localhost:8080/x@y"}}},
      {"query parameters named like a secret",
       {{"url", "https://s.example/q?token=tok-abcdefgh-9999&lang=en&api_key="
                "k1#key=x"},
        {"args",
         {"--endpoint", "https://s.example/?key=abc&access_token=at-"
                        "1234567890"}}},
       {{"url", "https://s.example/q?token=••••9999&lang=en&api_key=••••••••"
                "#key=••••••••"},
        {"args",
         {"--endpoint", "https://s.example/?key=••••••••&access_token=••••"
                        "7890"}}}},
      {"an address inside a longer text",
       {{"command", "connect https://u:p4ssw0rd-long@db.example now"}},
       {{"command", "connect https://u:••••long@db.example now"}}},
      {"numbers and empty texts stay",
       {{"env", {{"PORT", 8080}, {"EMPTY", ""}}}, {"args", Json::array()}},
       {{"env", {{"PORT", 8080}, {"EMPTY", ""}}}, {"args", Json::array()}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stored = c.stored.dump();
    EXPECT_EQ(eval("window.secrets.maskSecrets(" + stored + ")")["ok"],
              c.shown);
    // Left as shown, every secret is the stored one again.
    EXPECT_EQ(eval("window.secrets.unmaskSecrets(window.secrets."
                   "maskSecrets(" +
                   stored + "), " + stored + ")")["ok"],
              (Json{{"value", c.stored}}));
  }
}

// Every way a secret is named, each masked, beside the names that only
// look alike and stay in clear; run in the page through the one masking
// rule every screen uses.
TEST_F(SecretsTest, MaskerRuleTableBothWays) {
  ASSERT_TRUE(launch("secrets-rule"));
  ASSERT_TRUE(open_page("/mcp.html", "!!window.secrets"));
  const std::string s = "sk-abcdefgh-7781"; // shown as ••••7781
  const std::string m = "••••7781";
  struct Case {
    const char *what;
    Json stored;
    Json shown;
  };
  const Case cases[] = {
      // Flags and their values.
      {"--header with an authorization line",
       {{"args", {"--header", "Authorization: Bearer " + s}}},
       {{"args", {"--header", "Authorization: Bearer " + m}}}},
      {"-H with an API key line",
       {{"args", {"-H", "X-Api-Key: " + s}}},
       {{"args", {"-H", "X-Api-Key: " + m}}}},
      {"--auth, --bearer, --pass, --passphrase, --pat",
       {{"args",
         {"--auth", s, "--bearer", s, "--pass", s, "--passphrase", s, "--pat",
          s}}},
       {{"args",
         {"--auth", m, "--bearer", m, "--pass", m, "--passphrase", m, "--pat",
          m}}}},
      {"a flag and its value in one item",
       {{"args", {"--api-key " + s}}},
       {{"args", {"--api-key " + m}}}},
      {"a flag with = inside a command line",
       {{"command", "node srv.js --token=" + s}},
       {{"command", "node srv.js --token=" + m}}},
      {"NAME=value inside a shell line",
       {{"command", "export API_KEY=" + s + " && run"}},
       {{"command", "export API_KEY=" + m + " && run"}}},
      {"a header line in a text",
       {{"note", "TOKEN: " + s}},
       {{"note", "TOKEN: " + m}}},
      {"a quoted header inside a command",
       {{"command",
         "curl -H \"Authorization: Bearer " + s + "\" https://x.example"}},
       {{"command",
         "curl -H \"Authorization: Bearer " + m + "\" https://x.example"}}},
      // Keys, and values of any type under them.
      {"authorization, auth, bearer, pass, pwd, cookie, GITHUB_PAT",
       {{"authorization", "Bearer " + s},
        {"auth", s},
        {"bearer", s},
        {"pass", s},
        {"pwd", s},
        {"cookie", s},
        {"GITHUB_PAT", s}},
       {{"authorization", "Bearer " + m},
        {"auth", m},
        {"bearer", m},
        {"pass", m},
        {"pwd", m},
        {"cookie", m},
        {"GITHUB_PAT", m}}},
      {"lists, objects and numbers under secret keys",
       {{"apiKeys", {s, "short"}},
        {"secrets", {{"a", s}, {"b", {{"c", s}}}}},
        {"tokens", {s}},
        {"pin", {{"password", 1234567890}}}},
       {{"apiKeys", {m, "••••••••"}},
        {"secrets", {{"a", m}, {"b", {{"c", m}}}}},
        {"tokens", {m}},
        {"pin", {{"password", "••••7890"}}}}},
      // Addresses.
      {"?sig=, ?signature=, X-Amz-Signature=, ?code=, ?auth=",
       {{"urls",
         {"https://h.example/f?sig=" + s + "&v=1",
          "https://h.example/f?signature=" + s,
          "https://h.example/f?X-Amz-Date=1&X-Amz-Signature=" + s,
          "https://h.example/cb?code=" + s + "&state=ok",
          "https://h.example/?auth=" + s}}},
       {{"urls",
         {"https://h.example/f?sig=" + m + "&v=1",
          "https://h.example/f?signature=" + m,
          "https://h.example/f?X-Amz-Date=1&X-Amz-Signature=" + m,
          "https://h.example/cb?code=" + m + "&state=ok",
          "https://h.example/?auth=" + m}}}},
      {"a fragment's access token",
       {{"url",
         "https://h.example/cb#access_token=" + s + "&token_type=bearer"}},
       {{"url",
         "https://h.example/cb#access_token=" + m + "&token_type=bearer"}}},
      {"a token as the user name; a password holding @",
       {{"repo", "https://ghp_0123456789abcdefghij@git.example/o/r"},
        {"db", "postgres://app:p@ss-" + s + "@db.example/main"}},
       {{"repo", "https://••••ghij@git.example/o/r"},
        {"db", "postgres://app:" + m + "@db.example/main"}}},
      // Names that only look alike stay in clear.
      {"keyName, sortKey, tokenLimit, publicKey",
       {{"keyName", "primary"},
        {"sortKey", "created"},
        {"tokenLimit", 4096},
        {"publicKey", "ssh-ed25519 AAAAC3Nza"}},
       {{"keyName", "primary"},
        {"sortKey", "created"},
        {"tokenLimit", 4096},
        {"publicKey", "ssh-ed25519 AAAAC3Nza"}}},
      {"--token-file PATH, --key-path PATH",
       {{"args", {"--token-file", "/run/t.txt", "--key-path", "/etc/k.pem"}},
        {"command", "srv --token-file /run/t.txt --key-path=/etc/k.pem"}},
       {{"args", {"--token-file", "/run/t.txt", "--key-path", "/etc/k.pem"}},
        {"command", "srv --token-file /run/t.txt --key-path=/etc/k.pem"}}},
      {"a plain user name, a plain fragment, a plain header",
       {{"repo", "https://git@git.example/o/r.git#readme"},
        {"note", "Content-Type: text/plain"}},
       {{"repo", "https://git@git.example/o/r.git#readme"},
        {"note", "Content-Type: text/plain"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stored = c.stored.dump();
    EXPECT_EQ(eval("window.secrets.maskSecrets(" + stored + ")")["ok"],
              c.shown);
    EXPECT_EQ(eval("window.secrets.unmaskSecrets(window.secrets."
                   "maskSecrets(" +
                   stored + "), " + stored + ")")["ok"],
              (Json{{"value", c.stored}}));
  }
  // The model settings' base URL is masked by the same rule.
  EXPECT_EQ(eval("window.secrets.maskText('https://api.example/v1#token=" + s +
                 "')")["ok"],
            "https://api.example/v1#token=" + m);
}

// A masked value is put back to the stored secret it stands for wherever
// that can be told for sure; where it cannot, the value is refused and the
// refusal names the key (or flag) to enter again.
TEST_F(SecretsTest, PlaceholdersAreTiedToTheirSecretOrRefused) {
  ASSERT_TRUE(launch("secrets-unmask"));
  ASSERT_TRUE(open_page("/mcp.html", "!!window.secrets"));
  const Json stored = {
      {"env",
       {{"API_KEY", "sk-live-0123456789-7781"},
        {"A", "short-1"},
        {"B", "short-2"}}},
      {"args", {"--token", "tok-123456789"}},
      {"url", "https://bot:hunter2-secret@s.example/?key=k-abcdefgh-0001"}};
  struct Case {
    const char *what;
    Json edited;
    Json value;          // the value saved, when it is accepted
    const char *refused; // else the name the refusal gives
  };
  const Case cases[] = {
      {"a renamed key carries its secret",
       {{"env",
         {{"SEARCH_API_KEY", "••••7781"},
          {"A", "••••••••"},
          {"B", "••••••••"}}}},
       {{"env",
         {{"SEARCH_API_KEY", "sk-live-0123456789-7781"},
          {"A", "short-1"},
          {"B", "short-2"}}}},
       nullptr},
      {"a masked value moved to another object is found by its mask",
       {{"secrets", {{"key", "••••7781"}}}},
       {{"secrets", {{"key", "sk-live-0123456789-7781"}}}},
       nullptr},
      {"an arg moved in the list keeps its secret",
       {{"args", {"--quiet", "--token", "••••6789"}}},
       {{"args", {"--quiet", "--token", "tok-123456789"}}},
       nullptr},
      {"an address edited around its masked password",
       {{"url", "https://bot:••••cret@other.example/?key=••••0001&x=1"}},
       {{"url",
         "https://bot:hunter2-secret@other.example/?key=k-abcdefgh-0001&x=1"}},
       nullptr},
      {"a typed secret replaces the stored one",
       {{"env", {{"API_KEY", "sk-new-secret"}}}},
       {{"env", {{"API_KEY", "sk-new-secret"}}}},
       nullptr},
      {"a mask that matches no stored secret",
       {{"env", {{"SEARCH_API_KEY", "••••7782"}}}},
       nullptr,
       "SEARCH_API_KEY"},
      {"two short secrets renamed at once",
       {{"env",
         {{"API_KEY", "••••7781"}, {"C", "••••••••"}, {"D", "••••••••"}}}},
       nullptr,
       "C"},
      {"a mask after a flag that matches nothing",
       {{"args", {"--api-key", "••••0000"}}},
       nullptr,
       "--api-key"},
      {"a mask cut short",
       {{"env", {{"API_KEY", "••••778"}}}},
       nullptr,
       "API_KEY"},
      {"a bare mask", {{"env", {{"API_KEY", "••••"}}}}, nullptr, "API_KEY"},
      {"text typed after a mask",
       {{"env", {{"API_KEY", "••••7781x"}}}},
       nullptr,
       "API_KEY"},
      {"text typed before a mask",
       {{"env", {{"API_KEY", "x••••7781"}}}},
       nullptr,
       "API_KEY"},
      {"a cut mask as an address's password",
       {{"url", "https://bot:••••cre@s.example/"}},
       nullptr,
       "url"},
      {"a mask where no secret goes in an address",
       {{"url", "https://s.example/••••cret"}},
       nullptr,
       "url"},
      {"a cut mask as a flag's value",
       {{"args", {"--token=••••678"}}},
       nullptr,
       "--token"},
      {"a mask inside an address that matches nothing",
       {{"url", "https://bot:••••0000@s.example/"}},
       nullptr,
       "url"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Json r = eval("window.secrets.unmaskSecrets(" + c.edited.dump() +
                        ", " + stored.dump() + ")")["ok"];
    if (c.refused) {
      EXPECT_FALSE(r.contains("value")) << r.dump();
      EXPECT_EQ(r.value("name", ""), c.refused) << r.dump();
      EXPECT_EQ(
          r.value("error", "")
              .rfind(std::string("Enter the value of ") + c.refused + " again",
                     0),
          0u)
          << r.dump();
    } else {
      EXPECT_EQ(r, (Json{{"value", c.value}}));
    }
  }
  // With nothing stored (a new server), any placeholder is refused; a
  // stored value that is itself a placeholder is not kept either.
  EXPECT_EQ(eval("window.secrets.unmaskSecrets({env: {K: '••••7781'}})"
                 ".name")["ok"],
            "K");
  EXPECT_EQ(eval("window.secrets.unmaskSecrets({env: {K: '••••••••'}}, "
                 "{env: {K: '••••7781'}}).name")["ok"],
            "K");
}

// The MCP editor: a key renamed while its value is still the mask keeps the
// secret under the new name, as do the masked args and address parts left
// as shown.
TEST_F(SecretsTest, RenamedMcpKeyKeepsItsSecret) {
  ASSERT_TRUE(launch("secrets-rename"));
  const Json config = {
      {"command", "search-server"},
      {"args", {"--api-key", "sk-args-44445555", "--verbose"}},
      {"env", {{"API_KEY", "sk-live-0123456789-7781"}}},
      {"url",
       "https://bot:hunter2-secret@s.example/v1?token=tok-abcdefgh-9999"}};
  ASSERT_EQ(call("mcp_create", {{"data",
                                 {{"name", "Search"},
                                  {"description", ""},
                                  {"transportType", "stdio"},
                                  {"configJson", config}}}})["success"],
            true);
  ASSERT_TRUE(open_page("/mcp.html", "!!document.querySelector('#server-list "
                                     "button.edit')"));
  eval("document.querySelector('#server-list button.edit').click(); null");
  const std::string editor = "document.getElementById('server-config')";
  ASSERT_TRUE(
      wait_until(editor + ".value.includes('\"API_KEY\": \"••••7781\"')"))
      << eval(editor + ".value").dump();
  for (const char *secret : {"sk-live", "sk-args", "hunter2", "tok-abcdefgh"}) {
    EXPECT_EQ(eval("document.documentElement.outerHTML.includes('" +
                   std::string(secret) + "') || " + editor +
                   ".value.includes('" + secret + "')")["ok"],
              false)
        << secret;
  }
  // Only the key is renamed; an arg is put before the others.
  eval("const c = " + editor +
       ";"
       "c.value = c.value.replace('\"API_KEY\"', '\"SEARCH_API_KEY\"')"
       "  .replace('\"--api-key\"', '\"--quiet\", \"--api-key\"');"
       "c.dispatchEvent(new Event('input', {bubbles: true}));"
       "document.getElementById('server-form').requestSubmit(); null");
  ASSERT_TRUE(wait_until("document.getElementById('editor').hidden && "
                         "document.getElementById('servers-status')"
                         ".textContent === 'Saved \"Search\".'"))
      << page_text();
  Json expected = config;
  expected["env"] = {{"SEARCH_API_KEY", "sk-live-0123456789-7781"}};
  expected["args"] = {"--quiet", "--api-key", "sk-args-44445555", "--verbose"};
  EXPECT_EQ(call("mcp_list")["servers"][0]["configJson"], expected);
}

// A masked value that stands for no stored secret, or for more than one,
// is refused in words under the configuration, and nothing is saved.
TEST_F(SecretsTest, McpPlaceholderWithoutItsSecretIsRefused) {
  window_size(1280, 800);
  ASSERT_TRUE(launch("secrets-refused"));
  const Json config = {{"command", "search-server"},
                       {"env",
                        {{"API_KEY", "sk-live-0123456789-7781"},
                         {"REGION", "eu-west"},
                         {"ZONE", "b"}}}};
  ASSERT_EQ(call("mcp_create", {{"data",
                                 {{"name", "Search"},
                                  {"description", ""},
                                  {"transportType", "stdio"},
                                  {"configJson", config}}}})["success"],
            true);
  const Json before = call("mcp_list")["servers"];
  struct Case {
    const char *what;
    const char *from; // a text of the editor's configuration
    const char *to;   // what the person makes of it
    const char *name; // the key the refusal names
    const char *shot; // the screenshot's name
  };
  const Case cases[] = {
      {"a mask changed by hand", "\"API_KEY\": \"••••7781\"",
       "\"SEARCH_API_KEY\": \"••••7782\"", "SEARCH_API_KEY", "unmatched"},
      {"two short secrets renamed at once, masked alike",
       "\"REGION\": \"••••••••\",\n    \"ZONE\": \"••••••••\"",
       "\"AREA\": \"••••••••\",\n    \"SLOT\": \"••••••••\"", "AREA",
       "ambiguous"},
      {"a mask cut short", "\"API_KEY\": \"••••7781\"",
       "\"API_KEY\": \"••••778\"", "API_KEY", "cut"},
      {"a bare mask", "\"API_KEY\": \"••••7781\"", "\"API_KEY\": \"••••\"",
       "API_KEY", "bare"},
      {"text typed after a mask", "\"API_KEY\": \"••••7781\"",
       "\"API_KEY\": \"••••7781x\"", "API_KEY", "typed-after"},
      {"a cut mask inside an address", "\"command\": \"search-server\"",
       "\"command\": \"https://bot:••••778@h.example/\"", "command", "url"},
      {"a mask of nothing stored as a flag's value",
       "\"command\": \"search-server\"",
       "\"command\": \"search-server --token=••••0000\"", "command", "flag"},
  };
  ASSERT_TRUE(open_page("/mcp.html", "!!document.querySelector('#server-list "
                                     "button.edit')"));
  const std::string check = "document.getElementById('config-check')";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    eval("document.querySelector('#server-list button.edit').click(); null");
    ASSERT_TRUE(wait_until("document.getElementById('server-config').value"
                           ".includes(" +
                           Json(c.from).dump() + ")"))
        << eval("document.getElementById('server-config').value").dump();
    eval("const c = document.getElementById('server-config');"
         "c.value = c.value.replace(" +
         Json(c.from).dump() + ", " + Json(c.to).dump() +
         ");"
         "c.dispatchEvent(new Event('input', {bubbles: true}));"
         "document.getElementById('server-form').requestSubmit(); null");
    const std::string words =
        std::string("Enter the value of ") + c.name + " again";
    ASSERT_TRUE(wait_until(check + ".textContent.startsWith(" +
                           Json(words).dump() + ") && " + check +
                           ".classList.contains('error')"))
        << eval(check + ".textContent").dump();
    // Under the field, named as its description; the editor stays open.
    EXPECT_EQ(eval("document.getElementById('server-config')"
                   ".getAttribute('aria-describedby')")["ok"],
              "config-check");
    EXPECT_EQ(eval("document.getElementById('editor').hidden")["ok"], false);
    EXPECT_EQ(eval("document.getElementById('servers-status').textContent"
                   ".startsWith('Saved')")["ok"],
              false);
    EXPECT_EQ(call("mcp_list")["servers"], before);
    ASSERT_NO_FATAL_FAILURE(screenshot(std::string("gtk-secrets-mcp-refused-") +
                                       c.shot + "-1280.png"));
  }

  // A new server given a pasted mask is refused the same way.
  eval("document.getElementById('server-new').click();"
       "document.getElementById('server-name').value = 'Copy';"
       "const c = document.getElementById('server-config');"
       "c.value = '{\"env\": {\"TOKEN\": \"••••7781\"}}';"
       "c.dispatchEvent(new Event('input', {bubbles: true}));"
       "document.getElementById('server-form').requestSubmit(); null");
  ASSERT_TRUE(wait_until(check +
                         ".textContent.startsWith('Enter the value of TOKEN "
                         "again')"))
      << eval(check + ".textContent").dump();
  EXPECT_EQ(call("mcp_list")["servers"], before);
}

// The other screens that mask: a placeholder typed into a secret's field
// is refused beside that field when it is not the stored secret's mask,
// and nothing is stored; the stored secret's own mask keeps the secret.
TEST_F(SecretsTest, EveryMaskingScreenRefusesAPlaceholderItCannotTie) {
  ASSERT_TRUE(launch("secrets-screens"));
  ASSERT_NO_FATAL_FAILURE(store_skill_and_im_secrets());
  ASSERT_EQ(call("save_api_config",
                 {{"config", {{"apiKey", "sk-model-key-5678"}}}})["success"],
            true);
  struct Case {
    gtk_testing::SecretForm form;
    const char *ready; // the page shows what leads to the form
    const char *secret;
    const char *other_mask; // a mask of no stored secret
    const char *own_mask;   // the stored secret's mask
    const char *words;      // the start of the refusal
  };
  const Case cases[] = {
      {gtk_testing::kSkillSecretForm,
       "!!document.querySelector('#skill-list button.edit')",
       "sk-abcdefgh-1234", "••••9999", "••••1234",
       "Enter the value of apiKey again"},
      {gtk_testing::kImSecretForm,
       "!!document.querySelector('#platforms "
       "button[data-platform=\"dovaro\"]')",
       "s3cr3t-0123456789-wxyz", "••••0000", "••••wxyz",
       "Enter the value of Token again"},
      {gtk_testing::kModelSecretForm,
       "!!document.getElementById('settings-form')", "sk-model-key-5678",
       "••••0000", "••••5678", "Enter the value of the API key again"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.form.page);
    ASSERT_TRUE(open_page(c.form.page, c.ready)) << page_text();
    eval(std::string(c.form.open) + "; null");
    const std::string field = c.form.field;
    ASSERT_TRUE(wait_until("!!" + field + " && " + field +
                           ".getClientRects().length > 0"))
        << page_text();
    // Wait for the form's stored values (the field's placeholder or the
    // line under it names the stored mask).
    ASSERT_TRUE(wait_until("document.body.innerText.includes(" +
                           Json(c.own_mask).dump() + ") || " + field +
                           ".placeholder.includes(" + Json(c.own_mask).dump() +
                           ")"))
        << page_text();
    eval(field + ".value = " + Json(c.other_mask).dump() + "; " + field +
         ".dispatchEvent(new Event('input', {bubbles: true})); " + c.form.save +
         "; null");
    ASSERT_TRUE(wait_until("(f => !!f.dataset.fieldError && "
                           "!document.getElementById(f.dataset.fieldError)"
                           ".hidden)(" +
                           field + ")"))
        << page_text();
    const std::string said = words_beside(field);
    EXPECT_EQ(said.rfind(c.words, 0), 0u) << said;
    EXPECT_EQ(eval(c.form.read)["ok"], c.secret);

    // The stored secret's own mask is no change: the words go, and a save
    // keeps the secret.
    eval(field + ".value = " + Json(c.own_mask).dump() + "; " + field +
         ".dispatchEvent(new Event('input', {bubbles: true})); " + c.form.save +
         "; null");
    EXPECT_EQ(words_beside(field), "");
    ASSERT_TRUE(wait_until("document.body.innerText.includes('Saved') || "
                           "document.body.innerText.includes('Nothing "
                           "changed')"))
        << page_text();
    EXPECT_EQ(eval(c.form.read)["ok"], c.secret);
  }

  // Skills: a setting removed and added anew under another name with the
  // mask as its value carries the secret.
  ASSERT_TRUE(open_page("/skills.html"));
  eval("document.querySelector('#skill-list li.skill button.edit').click(); "
       "null");
  ASSERT_TRUE(wait_until("!!document.querySelector('#config-fields "
                         "[data-key=\"apiKey\"]')"));
  eval("document.querySelector('#config-fields [data-key=\"apiKey\"] "
       "button').click();"
       "document.getElementById('config-new-key').value = 'searchKey';"
       "document.getElementById('config-new-value').value = '••••1234';"
       "document.getElementById('config-add').click();"
       "document.getElementById('config-form').requestSubmit(); null");
  ASSERT_TRUE(wait_until(
      "document.getElementById('config-status').textContent === 'Saved.'"))
      << page_text();
  EXPECT_EQ(call("skills_get_config", {{"skillId", "pdf-tools"}})["config"],
            (Json{{"searchKey", "sk-abcdefgh-1234"}}));
}

// A mask cut short, bare, typed after or before, or inside an address or a
// flag's value, in a secret's field of every screen that masks: refused in
// words beside the field, and the stored secret stays.
TEST_F(SecretsTest, BrokenMasksAreRefusedBesideTheirFieldOnEveryScreen) {
  window_size(1280, 800);
  ASSERT_TRUE(launch("secrets-broken"));
  ASSERT_NO_FATAL_FAILURE(store_skill_and_im_secrets());
  const std::string base_url = call("get_api_config")["baseUrl"];
  ASSERT_EQ(call("save_api_config",
                 {{"config",
                   {{"apiKey", "sk-model-key-5678"},
                    {"baseUrl",
                     base_url + "/v1#token=tok-abcdefgh-4321"}}}})["success"],
            true);
  struct Screen {
    gtk_testing::SecretForm form;
    const char *ready;
    const char *own; // the stored secret's mask
    const char *shot;
  };
  const Screen screens[] = {
      {gtk_testing::kSkillSecretForm,
       "!!document.querySelector('#skill-list button.edit')", "••••1234",
       "skills"},
      {gtk_testing::kImSecretForm,
       "!!document.querySelector('#platforms "
       "button[data-platform=\"dovaro\"]')",
       "••••wxyz", "im"},
      {gtk_testing::kModelSecretForm,
       "!!document.getElementById('settings-form')", "••••5678", "model-key"},
  };
  for (const Screen &screen : screens) {
    SCOPED_TRACE(screen.form.page);
    const std::string own = screen.own;
    const std::string cut = own.substr(0, own.size() - 1);
    // What the person leaves in the field, and the part of it the words
    // quote.
    const std::pair<std::string, std::string> broken[] = {
        {cut, cut},
        {"••••", "••••"},
        {own + "x", own + "x"},
        {"x" + own, "x" + own},
        {"https://u:" + own + "@h.example/",
         "https://u:" + own + "@h.example/"},
        {"--token=" + own, "--token=" + own},
    };
    ASSERT_TRUE(open_page(screen.form.page, screen.ready)) << page_text();
    eval(std::string(screen.form.open) + "; null");
    const std::string field = screen.form.field;
    ASSERT_TRUE(wait_until("!!" + field + " && " + field +
                           ".getClientRects().length > 0 && (document.body."
                           "innerText.includes(" +
                           Json(own).dump() + ") || " + field +
                           ".placeholder.includes(" + Json(own).dump() + "))"))
        << page_text();
    const Json secret = eval(screen.form.read)["ok"];
    bool shot = false;
    for (const auto &[typed, quoted] : broken) {
      SCOPED_TRACE(typed);
      eval(field + ".value = " + Json(typed).dump() + "; " + field +
           ".dispatchEvent(new Event('input', {bubbles: true})); " +
           screen.form.save + "; null");
      ASSERT_TRUE(wait_until(
          "(f => !!f.dataset.fieldError && !document.getElementById(f.dataset"
          ".fieldError).hidden && document.getElementById(f.dataset."
          "fieldError).textContent.includes(" +
          Json("\"" + quoted + "\"").dump() + "))(" + field + ")"))
          << words_beside(field);
      EXPECT_EQ(words_beside(field).rfind("Enter the value of ", 0), 0u)
          << words_beside(field);
      // The refused field has the focus, and it and its words are in view.
      EXPECT_EQ(
          eval("(f => document.activeElement === f && "
               "f.getBoundingClientRect().top >= 0 && document."
               "getElementById(f.dataset.fieldError).getBoundingClientRect()"
               ".bottom <= innerHeight)(" +
               field + ")")["ok"],
          true)
          << eval("JSON.stringify(" + field +
                  ".getBoundingClientRect()) + ' scrolled ' + scrollY")
                 .dump();
      EXPECT_EQ(eval("document.body.innerText.includes('Saved')")["ok"], false);
      EXPECT_EQ(eval(screen.form.read)["ok"], secret);
      if (!shot) {
        ASSERT_NO_FATAL_FAILURE(screenshot(
            std::string("gtk-secrets-cut-mask-") + screen.shot + "-1280.png"));
        shot = true;
      }
    }
  }

  // The model settings' base URL: its masked token left as shown keeps the
  // address; a mask cut short in it, or one of no stored secret, is refused
  // beside the field.
  ASSERT_TRUE(
      open_page("/cowork.html", "!!document.getElementById('settings-form')"));
  eval("document.querySelector('[data-tab=\"settings\"]').click(); null");
  const std::string url = "document.getElementById('api-base-url')";
  ASSERT_TRUE(wait_until(
      url + ".value === " + Json(base_url + "/v1#token=••••4321").dump()))
      << eval(url + ".value").dump();
  for (const std::string &typed :
       {base_url + "/v1#token=••••432", base_url + "/v1?token=••••0000",
        base_url + "/••••4321"}) {
    SCOPED_TRACE(typed);
    eval(url + ".value = " + Json(typed).dump() + "; " + url +
         ".dispatchEvent(new Event('input', {bubbles: true})); "
         "document.getElementById('settings-form').requestSubmit(); null");
    ASSERT_TRUE(wait_until("(f => !!f.dataset.fieldError && "
                           "!document.getElementById(f.dataset.fieldError)"
                           ".hidden)(" +
                           url + ")"))
        << page_text();
    EXPECT_EQ(words_beside(url).rfind("Enter the value of the base URL", 0), 0u)
        << words_beside(url);
    EXPECT_EQ(call("get_api_config")["baseUrl"],
              base_url + "/v1#token=tok-abcdefgh-4321");
  }
}

// Forms whose fields keep no secret (an agent's, the co-worker's settings)
// refuse any mask beside the field, and nothing is stored.
TEST_F(SecretsTest, FieldsThatKeepNoSecretRefuseAnyMask) {
  ASSERT_TRUE(launch("secrets-nowhere"));
  struct Case {
    const char *page;
    const char *ready;
    const char *open;
    const char *field;
    const char *save;
    const char *read; // what is stored, read back
    const char *words;
  };
  const Case cases[] = {
      {"/agents.html", "!!document.getElementById('agent-new')",
       "document.getElementById('agent-new').click();"
       "document.getElementById('agent-name').value = 'Writer'",
       "document.getElementById('agent-system-prompt')",
       "document.getElementById('agent-form').requestSubmit()",
       "window.quorrin.invoke('agents_list', {}).then(l => l.length)",
       "Enter the system prompt again"},
      {"/cowork.html", "!!document.getElementById('config-form')",
       "document.querySelector('[data-tab=\"config\"]').click()",
       "document.getElementById('config-system-prompt')",
       "document.getElementById('config-form').requestSubmit()",
       "window.quorrin.invoke('cowork_get_config', {}).then(r => "
       "r.config.systemPrompt || '')",
       "Enter the system prompt again"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.page);
    ASSERT_TRUE(open_page(c.page, c.ready)) << page_text();
    const Json before = eval(c.read)["ok"];
    eval(std::string(c.open) + "; null");
    const std::string field = c.field;
    ASSERT_TRUE(wait_until(field + ".getClientRects().length > 0"));
    eval(field + ".value = 'Use the key ••••7781 for search.'; " + field +
         ".dispatchEvent(new Event('input', {bubbles: true})); " + c.save +
         "; null");
    ASSERT_TRUE(wait_until("(f => !!f.dataset.fieldError && "
                           "!document.getElementById(f.dataset.fieldError)"
                           ".hidden)(" +
                           field + ")"))
        << page_text();
    EXPECT_EQ(words_beside(field).rfind(c.words, 0), 0u) << words_beside(field);
    EXPECT_EQ(eval(c.read)["ok"], before);
  }
}

// A form left open while another window replaces the secret: the mask it
// shows stands for the old secret, which is no longer stored, so a save
// that moves it is refused and never puts the old secret back.
TEST_F(SecretsTest, MasksAreTiedToTheRecordAsStoredAtTheSave) {
  ASSERT_TRUE(launch("secrets-current"));
  ASSERT_EQ(
      call("mcp_create",
           {{"data",
             {{"name", "Stale"},
              {"configJson",
               {{"env",
                 {{"API_KEY", "sk-live-OLD-000000-7781"}}}}}}}})["success"],
      true);
  ASSERT_TRUE(open_page("/mcp.html", "!!document.querySelector('#server-list "
                                     "button.edit')"));
  eval("document.querySelector('#server-list button.edit').click(); null");
  const std::string editor = "document.getElementById('server-config')";
  ASSERT_TRUE(wait_until(editor + ".value.includes('••••7781')"));
  const std::string id = call("mcp_list")["servers"][0]["id"];
  // Elsewhere the key is replaced.
  ASSERT_EQ(
      client_
          ->invoke("mcp_update",
                   {{"id", id},
                    {"data",
                     {{"configJson",
                       {{"env", {{"API_KEY", "sk-live-NEW-000000-9999"}}}}}}}})
          .contains("ok"),
      true);
  eval("const c = " + editor +
       "; c.value = c.value.replace('\"API_KEY\"', '\"SEARCH_API_KEY\"');"
       "c.dispatchEvent(new Event('input', {bubbles: true}));"
       "document.getElementById('server-form').requestSubmit(); null");
  const std::string check = "document.getElementById('config-check')";
  ASSERT_TRUE(wait_until(check + ".textContent.startsWith('Enter the value of "
                                 "SEARCH_API_KEY again')"))
      << eval(check + ".textContent").dump();
  EXPECT_EQ(call("mcp_list")["servers"][0]["configJson"],
            (Json{{"env", {{"API_KEY", "sk-live-NEW-000000-9999"}}}}));
  EXPECT_EQ(eval("document.getElementById('editor').hidden")["ok"], false);
}

// The native guard of every command that stores a setting, through the
// driver: a mask cut short, bare, typed after, inside an address or as a
// flag's value is refused and nothing is stored; the whole mask of what
// is stored at its place keeps that value.
TEST_F(SecretsTest, EveryStoringCommandRefusesBrokenMasks) {
  ASSERT_TRUE(launch("secrets-native"));
  ASSERT_NO_FATAL_FAILURE(install_skill("pdf-tools"));
  const std::string secret = "sk-live-0123456789-cdef";
  const auto ok = [&](const std::string &cmd, const Json &args) {
    const Json reply = client_->invoke(cmd, args);
    EXPECT_TRUE(reply.contains("ok")) << cmd << ": " << reply.dump();
    return reply.value("ok", Json());
  };
  ASSERT_TRUE(
      ok("store_set",
         {{"key", "app_config"},
          {"value",
           {{"api",
             {{"key", secret}, {"baseUrl", "https://u:" + secret + "@h"}}},
            {"model", {{"defaultModel", "m"}}}}}})
          .is_null());
  const std::string agent =
      ok("agents_create",
         {{"request", {{"name", "Writer"}, {"systemPrompt", secret}}}})["id"];
  ok("mcp_create",
     {{"data", {{"name", "Search"}, {"configJson", {{"token", secret}}}}}});
  const std::string server = ok("mcp_list", {})["servers"][0]["id"];
  ok("skills_set_config",
     {{"skillId", "pdf-tools"}, {"config", {{"apiKey", secret}}}});
  ok("cowork_set_config", {{"config", {{"systemPrompt", secret}}}});
  ok("im_set_config",
     {{"config", {{"dovaro", {{"token", secret}}}}}, {"options", nullptr}});
  const std::string instance =
      ok("im_add_dingtalk_instance", {{"name", "Desk"}})["instanceId"];
  ok("im_set_dingtalk_instance_config", {{"instanceId", instance},
                                         {"config", {{"clientSecret", secret}}},
                                         {"options", nullptr}});

  // Each command with the value V at a secret's place, and what reads the
  // stored state back.
  struct Command {
    const char *cmd;
    std::function<Json(const Json &)> args;
  };
  const Command commands[] = {
      {"store_set",
       [](const Json &v) {
         return Json{{"key", "app_config"},
                     {"value", {{"api", {{"key", v}}}, {"model", Json()}}}};
       }},
      {"save_api_config",
       [](const Json &v) {
         return Json{{"config", {{"apiKey", v}}}};
       }},
      {"save_api_config",
       [](const Json &v) {
         return Json{{"config",
                      {{"baseUrl", "https://u:" + v.get<std::string>() +
                                       "@h/?token=" + v.get<std::string>()}}}};
       }},
      {"cowork_set_config",
       [](const Json &v) {
         return Json{{"config", {{"systemPrompt", v}}}};
       }},
      {"agents_create",
       [](const Json &v) {
         return Json{{"request", {{"name", "Copy"}, {"systemPrompt", v}}}};
       }},
      {"agents_update",
       [&](const Json &v) {
         return Json{{"id", agent}, {"updates", {{"systemPrompt", v}}}};
       }},
      {"mcp_create",
       [](const Json &v) {
         return Json{
             {"data", {{"name", "Copy"}, {"configJson", {{"token", v}}}}}};
       }},
      {"mcp_update",
       [&](const Json &v) {
         return Json{{"id", server},
                     {"data", {{"configJson", {{"token", v}}}}}};
       }},
      {"skills_set_config",
       [](const Json &v) {
         return Json{{"skillId", "pdf-tools"}, {"config", {{"apiKey", v}}}};
       }},
      {"im_set_config",
       [](const Json &v) {
         return Json{{"config", {{"dovaro", {{"token", v}}}}},
                     {"options", nullptr}};
       }},
      {"im_set_dingtalk_instance_config",
       [&](const Json &v) {
         return Json{{"instanceId", instance},
                     {"config", {{"clientSecret", v}}},
                     {"options", nullptr}};
       }},
      {"im_add_dingtalk_instance",
       [](const Json &v) {
         return Json{{"name", v}};
       }},
  };
  // Everything the commands above store, read back whole.
  const auto state = [&] {
    Json all = Json::object();
    all["app_config"] = ok("store_get", {{"key", "app_config"}});
    all["agents"] = ok("agents_list", {});
    all["mcp"] = ok("mcp_list", {});
    all["skills"] = ok("skills_get_config", {{"skillId", "pdf-tools"}});
    all["cowork"] = ok("cowork_get_config", {});
    all["im"] = ok("im_get_config", {});
    return all;
  };
  const Json before = state();
  const std::vector<std::string> broken = {
      "••••cde",          "••••",
      "••••cdefx",        "x••••cdef",
      "••••0000",         "https://u:••••cdef@host",
      "--token=••••cdef", "Bearer ••••cdef",
      "?token=••••cdef"};
  for (const Command &c : commands) {
    for (const std::string &v : broken) {
      SCOPED_TRACE(std::string(c.cmd) + " " + c.args(v).dump());
      const Json reply = client_->invoke(c.cmd, c.args(v));
      const std::string why = reply.contains("err")
                                  ? reply["err"].dump()
                                  : reply["ok"].value("error", std::string());
      EXPECT_NE(why.find("holds a masked value"), std::string::npos)
          << reply.dump();
    }
  }
  EXPECT_EQ(state(), before);

  // The whole mask of the value stored at its place keeps that value.
  ok("save_api_config", {{"config", {{"apiKey", "••••cdef"}}}});
  EXPECT_EQ(ok("get_api_config", {})["apiKey"], secret);
  ok("mcp_update",
     {{"id", server},
      {"data", {{"configJson", {{"token", "••••cdef"}, {"region", "eu"}}}}}});
  EXPECT_EQ(ok("mcp_list", {})["servers"][0]["configJson"],
            (Json{{"token", secret}, {"region", "eu"}}));
  EXPECT_EQ(ok("skills_set_config",
               {{"skillId", "pdf-tools"},
                {"config", {{"apiKey", "••••cdef"}}}})["success"],
            true);
  EXPECT_EQ(ok("skills_get_config", {{"skillId", "pdf-tools"}})["config"],
            (Json{{"apiKey", secret}}));
}

// An agent's card marks the skills it names that are not installed; the
// skill's delete names the agents that use it before it deletes.
TEST_F(SecretsTest, AgentCardsMarkSkillsNotInstalledAndDeleteNamesUsers) {
  window_size(1280, 800);
  ASSERT_TRUE(launch("secrets-agents"));
  ASSERT_NO_FATAL_FAILURE(install_skill("pdf-tools"));
  for (const char *name : {"Writer", "Reviewer"}) {
    ASSERT_TRUE(
        call("agents_create", {{"request",
                                {{"name", name},
                                 {"description", "Drafts and checks the forms"},
                                 {"skillIds", {"pdf-tools", "web-search"}}}}})
            .contains("id"));
  }
  ASSERT_TRUE(
      call("agents_create", {{"request", {{"name", "Loner"}}}}).contains("id"));
  const std::string card =
      "[...document.querySelectorAll('#agent-list li.agent')].find(c => "
      "c.querySelector('.name').textContent === 'Writer')";
  const std::string missing =
      "[...(" + card +
      ").querySelectorAll('.skill.missing')].map(s => s.dataset.skill)";
  ASSERT_TRUE(open_page("/agents.html", "!!(" + card + ")")) << page_text();
  ASSERT_TRUE(wait_until(missing + ".join() === 'web-search'")) << page_text();
  EXPECT_EQ(eval("(" + card +
                 ").querySelector('[data-skill=\"web-search\"] .badge')"
                 ".textContent")["ok"],
            "not installed");
  EXPECT_EQ(eval("(" + card + ").querySelector('.skills').innerText")["ok"],
            "Skills: pdf-tools, web-search not installed");
  ASSERT_NO_FATAL_FAILURE(
      screenshot("gtk-secrets-agent-not-installed-1280.png"));

  // The delete asks again, naming both agents that use the skill.
  ASSERT_TRUE(open_page("/skills.html", "!!document.querySelector('#skill-list "
                                        "li.skill button.deny')"));
  const std::string button =
      "document.querySelector('#skill-list li.skill button.deny')";
  const std::string note =
      "document.querySelector('#skill-list li.skill .delete-note')";
  eval(button + ".click(); null");
  EXPECT_EQ(eval(button + ".textContent")["ok"], "Click again to delete");
  ASSERT_TRUE(wait_until("!" + note + ".hidden")) << page_text();
  const std::string words = eval(note + ".textContent")["ok"];
  EXPECT_NE(words.find("\"Writer\""), std::string::npos) << words;
  EXPECT_NE(words.find("\"Reviewer\""), std::string::npos) << words;
  EXPECT_EQ(words.find("Loner"), std::string::npos) << words;
  ASSERT_NO_FATAL_FAILURE(
      screenshot("gtk-secrets-skill-delete-names-agents-1280.png"));
  EXPECT_EQ(eval(button + ".getAttribute('aria-describedby') === " + note +
                 ".id")["ok"],
            true);
  eval(button + ".click(); null");
  ASSERT_TRUE(wait_until("!document.querySelector('#skill-list li.skill')"))
      << page_text();

  // Now both skills are marked on the card.
  ASSERT_TRUE(open_page("/agents.html", "!!(" + card + ")")) << page_text();
  EXPECT_TRUE(wait_until(missing + ".join() === 'pdf-tools,web-search'"))
      << page_text();
}

} // namespace
