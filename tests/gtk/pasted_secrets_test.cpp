// What a pasted command line carries, masked on the MCP servers screen:
// secrets placed by a seeded generator in the shapes a command line takes
// (a flag and its value apart, joined by "=" or by nothing, in one text,
// inside "sh -c", inside JSON text, inside an address, a database client's
// "-p" joined to its password, "PGPASSWORD=" before a program, a header
// whose name and value are items of their own) never reach the
// page's text or a field's value, on the card or in the editor, and a save
// of another field keeps them; names that only look like a secret's stay
// shown. Screenshots go to the build folder (gtk-pasted-*.png).
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model_page_fixture.hpp"

namespace {

using Json = nlohmann::json;

using gtk_testing::mask_of;

// One generated server: its configuration, the secrets in it and the
// values under names that only look like a secret's.
struct Shape {
  std::string what;
  Json config;
  std::vector<std::string> secrets;
  std::vector<std::string> shown;
};

// Secrets and the shapes of a pasted command line that carry them, from a
// fixed seed.
class ShapeGenerator {
public:
  explicit ShapeGenerator(std::uint32_t seed) : rng_(seed) {}

  int below(int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(rng_);
  }

  template <typename T, std::size_t N> const T &pick(const T (&items)[N]) {
    return items[static_cast<std::size_t>(below(static_cast<int>(N)))];
  }

  std::string text(const std::string &alphabet, int length) {
    std::string out;
    for (int i = 0; i < length; ++i) {
      out += alphabet[static_cast<std::size_t>(
          below(static_cast<int>(alphabet.size())))];
    }
    return out;
  }

  // A secret of the characters an address carries unescaped: mostly long
  // (its last four shown), sometimes of eight characters or fewer.
  std::string secret() {
    static const std::string letters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    static const std::string chars = letters + "0123456789-_.~";
    const int length = below(5) == 0 ? 6 + below(3) : 9 + below(32);
    return text(letters, 1) + text(chars, length - 1);
  }

  // A value under a name that is no secret's.
  std::string plain() {
    return "v" + text("abcdefghijkmnpqrstuvwxyz23456789", 11);
  }

  Shape next() {
    Shape shape;
    const std::string s = secret();
    shape.secrets.push_back(s);
    // The secret's carrier: a flag with its value, or words; the program
    // they are given to, the NAME=value words that set its environment
    // before it on a line, and the words after them.
    std::string flag;
    std::string value;
    std::vector<std::string> words;
    std::string program = "curl";
    std::vector<std::string> lead;
    std::vector<std::string> tail = {"https://api.example.test/v1"};
    switch (below(9)) {
    case 0: { // a header
      static const char *const names[] = {"Authorization", "X-Api-Key",
                                          "X-Auth-Token",  "Private-Token",
                                          "Cookie",        "TOKEN"};
      static const char *const schemes[] = {"Bearer ", "Token ", "Basic ", ""};
      const std::string name = pick(names);
      flag = below(2) ? "-H" : "--header";
      value = name + ": " +
              (name == "Authorization" ? std::string(pick(schemes)) : "") + s;
      shape.what = "header " + flag;
      break;
    }
    case 1: { // a user and password
      flag = below(2) ? "-u" : "--user";
      value = text("abcdefghijklmnopqrstuvwxyz", 3 + below(6)) + ":" + s;
      shape.shown.push_back(value.substr(0, value.find(':') + 1));
      shape.what = "user " + flag;
      break;
    }
    case 2: { // a flag named like a secret
      static const char *const flags[] = {"--token",    "--api-key",
                                          "--password", "--client-secret",
                                          "--auth",     "--pat"};
      flag = pick(flags);
      value = s;
      shape.what = "flag " + flag;
      break;
    }
    case 3: { // NAME=value
      static const char *const names[] = {"API_KEY", "GITHUB_TOKEN",
                                          "DB_PASSWORD", "SLACK_BOT_TOKEN"};
      words.push_back(std::string(pick(names)) + "=" + s);
      shape.what = "NAME=value";
      break;
    }
    case 4: { // an address
      static const char *const forms[] = {
          "https://deploy:%s@git.example.test/o/r",
          "https://api.example.test/v1?lang=en&token=%s",
          "https://app.example.test/cb#access_token=%s",
          "https://h.example.test/f?X-Amz-Signature=%s"};
      std::string url = pick(forms);
      url.replace(url.find("%s"), 2, s);
      if (below(2)) {
        words.push_back(url);
      } else if (below(2)) {
        words.push_back("--url");
        words.push_back(url);
      } else {
        words.push_back("--url=" + url);
      }
      shape.what = "address";
      break;
    }
    case 5: { // JSON text whose keys say secret
      const Json forms[] = {
          Json{{"apiKey", s}}, Json{{"auth", {{"password", s}}}},
          Json{{"headers", {{"Authorization", "Bearer " + s}}}},
          Json{{"args", {"--token", s}}}};
      const Json doc = forms[static_cast<std::size_t>(below(4))];
      words.push_back("--config");
      words.push_back(doc.dump());
      shape.what = "JSON text";
      break;
    }
    case 6: { // a secret's word at the end of a name of one word
      static const char *const names[] = {"PGPASSWORD",    "MYSQLPWD",
                                          "REDISPASSWORD", "GHTOKEN",
                                          "APPSECRET",     "PGPASS"};
      const std::string name = pick(names);
      lead.push_back(name + "=" + s);
      program = "psql";
      tail = {"-h", "db"};
      shape.shown.push_back(name + "=");
      shape.what = name + "=value before the program";
      break;
    }
    case 7: { // a database client's password joined to -p
      static const char *const clients[] = {"mysql", "mysqldump", "mariadb",
                                            "/usr/bin/mysql"};
      const std::string user =
          "-u" + text("abcdefghijklmnopqrstuvwxyz", 3 + below(6));
      program = pick(clients);
      words = {user, "-p" + s};
      tail = {"appdb"};
      shape.shown.push_back(user);
      shape.what = program + " -p joined";
      break;
    }
    default: { // a header's name and value in items of their own
      static const char *const names[] = {"Authorization", "X-Api-Key",
                                          "Private-Token", "Cookie"};
      static const char *const schemes[] = {"Bearer", "Token", "Basic"};
      const std::string name = pick(names);
      words = {below(2) ? "-H" : "--header"};
      if (name != "Authorization") {
        words.push_back(name + ":");
      } else if (below(2)) {
        words.push_back(name + ":");
        words.push_back(pick(schemes));
      } else {
        words.push_back(name + ": " + pick(schemes));
      }
      words.push_back(s);
      shape.shown.push_back(name + ":");
      shape.what = "header " + name + " split";
      break;
    }
    }
    // How a flag and its value are put: apart, joined by "=" (a long flag)
    // or by nothing (a short one), or in one text with a space.
    int join = 0;
    if (!flag.empty()) {
      join = below(3);
      if (join == 0) {
        words = {flag, value};
        shape.what += " apart";
      } else if (join == 1) {
        words = {flag + (flag.size() == 2 ? "" : "=") + value};
        shape.what += " joined";
      } else {
        words = {flag + " " + value};
        shape.what += " in one text";
      }
    }
    // A name that only looks like a secret's, before the secret.
    std::vector<std::string> decoy;
    static const char *const flags[] = {
        "--key-name", "--token-limit", "--token-file", "--public-key",
        "--sort-key", "--passage",     "--monkey",     "--bypass",
        "--compass",  "--author",      "--hotkey"};
    static const char *const keys[] = {
        "keyName", "tokenLimit", "publicKey", "sortKey", "passage",
        "monkey",  "bypass",     "compass",   "author",  "hotkey"};
    const std::string v = plain();
    shape.shown.push_back(v);
    Json top = Json::object();
    switch (below(3)) {
    case 0:
      decoy = {pick(flags), v};
      break;
    case 1:
      decoy = {std::string(pick(flags)) + "=" + v};
      break;
    default:
      top[pick(keys)] = v;
      break;
    }
    words.insert(words.begin(), decoy.begin(), decoy.end());
    // Where the words are: the arguments themselves (the environment's
    // through "env"), one command line, "sh -c" with that line, or a JSON
    // text of the arguments.
    std::vector<std::string> args = lead;
    if (!lead.empty()) {
      args.push_back(program);
    }
    args.insert(args.end(), words.begin(), words.end());
    args.insert(args.end(), tail.begin(), tail.end());
    const std::string command = lead.empty() ? program : "env";
    std::string line;
    for (const std::string &word : lead) {
      line += word + " ";
    }
    line += program == "curl" ? "curl -s" : program;
    const bool value_quoted = below(2) == 0;
    const char quote = below(2) ? '\'' : '"';
    for (const std::string &word : words) {
      line += " " + shell_word(word, value_quoted, quote);
    }
    for (const std::string &word : tail) {
      line += " " + word;
    }
    switch (below(4)) {
    case 0:
      top["command"] = command;
      top["args"] = args;
      shape.what += ", as arguments";
      break;
    case 1:
      top["command"] = line;
      shape.what += ", in a command line";
      break;
    case 2:
      top["command"] = "sh";
      top["args"] = {"-c", line};
      shape.what += ", inside sh -c";
      break;
    default:
      top["command"] = "runner";
      top["args"] = {"--spec",
                     Json{{"command", command}, {"args", args}}.dump()};
      shape.what += ", inside JSON text";
      break;
    }
    shape.config = std::move(top);
    return shape;
  }

private:
  // A word as a shell line writes it: quoted whole, or only its value after
  // "=" or a short flag.
  static std::string shell_word(const std::string &word, bool value_quoted,
                                char quote) {
    if (word.find_first_of(" \"'{}") == std::string::npos) {
      return word;
    }
    std::size_t at = 0;
    if (value_quoted && word.rfind("--", 0) == 0 &&
        word.find('=') != std::string::npos &&
        word.find('=') < word.find(' ')) {
      at = word.find('=') + 1;
    } else if (value_quoted && word.size() > 2 && word[0] == '-' &&
               word[1] != '-' && word[2] != ' ') {
      at = 2;
    }
    std::string rest = word.substr(at);
    const char q = rest.find(quote) == std::string::npos ? quote
                   : quote == '\''                       ? '"'
                                                         : '\'';
    return word.substr(0, at) + q + rest + q;
  }

  std::mt19937 rng_;
};

class PastedSecretsTest : public gtk_testing::ModelPageTest {
protected:
  bool create_server(const std::string &name, const Json &config) {
    const Json reply =
        client_->invoke("mcp_create", {{"data",
                                        {{"name", name},
                                         {"description", ""},
                                         {"transportType", "stdio"},
                                         {"configJson", config}}}});
    return reply.contains("ok") && reply["ok"].value("success", false);
  }
};

// The page's look at one server (by its name): the text of its card, and
// the values of the editor's fields once Edit is pressed.
const char *const kShowServer = R"(
  window.showServer = function (name) {
    const card = [...document.querySelectorAll('#server-list li.card')]
      .find(c => c.querySelector('.name').textContent === name);
    if (!card) return null;
    const cardText = card.innerText + card.outerHTML;
    card.querySelector('button.edit').click();
    const form = document.getElementById('server-form');
    const fields = [...form.querySelectorAll('input, textarea, select')]
      .map(f => f.value).join('\n');
    return { card: cardText, editor: fields + form.innerText + form.outerHTML };
  };
  true)";

// Generated secrets in generated shapes of a pasted command line: on the
// card and in the editor each shows only its mask, names that are no
// secret's show their values, and a save that changes only the description
// keeps every secret as stored.
TEST_F(PastedSecretsTest, GeneratedCommandLinesShowNoSecretOnCardOrEditor) {
  ASSERT_TRUE(launch("pasted-property"));
  ShapeGenerator generator(20261215);
  std::vector<Shape> shapes;
  constexpr int kCases = 240;
  for (int i = 0; i < kCases; ++i) {
    shapes.push_back(generator.next());
    ASSERT_TRUE(
        create_server("case-" + std::to_string(i), shapes.back().config))
        << shapes.back().config.dump();
  }
  ASSERT_TRUE(
      open_page("/mcp.html", "document.querySelectorAll('#server-list li.card')"
                             ".length === " +
                                 std::to_string(kCases)))
      << page_text();
  ASSERT_EQ(eval(kShowServer)["ok"], true);
  // The whole page as it stands, before any editor is opened.
  const std::string whole = eval(
      "document.body.innerText + document.documentElement.outerHTML")["ok"];
  // Each server's card, and its editor opened, in one call.
  const Json views = eval("Array.from({length: " + std::to_string(kCases) +
                          "}, (_, i) => window.showServer('case-' + i))")["ok"];
  ASSERT_TRUE(views.is_array()) << views.dump();
  ASSERT_EQ(views.size(), static_cast<std::size_t>(kCases));
  for (int i = 0; i < kCases; ++i) {
    const Shape &shape = shapes[static_cast<std::size_t>(i)];
    SCOPED_TRACE("case-" + std::to_string(i) + ": " + shape.what + " " +
                 shape.config.dump());
    const Json &seen = views[static_cast<std::size_t>(i)];
    ASSERT_TRUE(seen.is_object()) << page_text();
    const std::string card = seen["card"];
    const std::string editor = seen["editor"];
    for (const std::string &secret : shape.secrets) {
      // Nothing of the secret but what its mask shows.
      const std::string hidden =
          secret.size() > 8 ? secret.substr(0, secret.size() - 4) : secret;
      EXPECT_EQ(whole.find(hidden), std::string::npos) << secret;
      EXPECT_EQ(card.find(hidden), std::string::npos) << card;
      EXPECT_EQ(editor.find(hidden), std::string::npos) << editor;
      EXPECT_NE(card.find(mask_of(secret)), std::string::npos) << card;
      EXPECT_NE(editor.find(mask_of(secret)), std::string::npos) << editor;
    }
    for (const std::string &value : shape.shown) {
      EXPECT_NE(card.find(value), std::string::npos) << card;
      EXPECT_NE(editor.find(value), std::string::npos) << editor;
    }
  }

  // Every configuration as shown, left as it is, stands for the stored one.
  Json configs = Json::array();
  for (const Shape &shape : shapes) {
    configs.push_back(shape.config);
  }
  EXPECT_EQ(
      eval(configs.dump() +
           ".filter(c => JSON.stringify(window.secrets.unmaskSecrets("
           "window.secrets.maskSecrets(c), c)) !== JSON.stringify({value: "
           "c}))")["ok"],
      Json::array());
  // A save of another field through the editor (every sixth server, as
  // each save draws the whole list again): the masks shown stand for the
  // stored secrets, and nothing else of the server changes.
  constexpr int kSavedEvery = 6;
  eval(R"(
    window.savedAll = undefined;
    (async () => {
      const failed = [];
      for (let i = 0; i < )" +
       std::to_string(kCases) + "; i += " + std::to_string(kSavedEvery) + R"() {
        window.showServer('case-' + i);
        const d = document.getElementById('server-description');
        d.value = 'saved ' + i;
        d.dispatchEvent(new Event('input', {bubbles: true}));
        document.getElementById('server-form').requestSubmit();
        for (let t = 0; t < 2000 && !document.getElementById('editor').hidden; t++) {
          await new Promise(r => setTimeout(r, 5));
        }
        if (!document.getElementById('editor').hidden) {
          failed.push('case-' + i + ': ' + document.getElementById('server-form').innerText);
          document.getElementById('server-cancel').click();
        }
      }
      window.savedAll = failed;
    })();
    null)");
  ASSERT_TRUE(wait_until("window.savedAll !== undefined"));
  EXPECT_EQ(eval("window.savedAll")["ok"], Json::array());
  const Json servers = call("mcp_list")["servers"];
  ASSERT_EQ(servers.size(), static_cast<std::size_t>(kCases));
  for (const Json &server : servers) {
    const std::string name = server["name"];
    const auto i = static_cast<std::size_t>(std::stoi(name.substr(5)));
    SCOPED_TRACE(name + ": " + shapes[i].what);
    EXPECT_EQ(server["description"],
              i % kSavedEvery == 0 ? "saved " + std::to_string(i) : "");
    EXPECT_EQ(server["configJson"], shapes[i].config);
  }
}

// The shapes a pasted command line was seen to show whole, each masked by
// the page's rule (the user of "-u" shown), and names that only look like
// a secret's, shown as they are: on the card and in the editor too.
TEST_F(PastedSecretsTest, NamedShapesAreMaskedAndLookAlikesShown) {
  window_size(1280, 800);
  ASSERT_TRUE(launch("pasted-named"));
  ASSERT_TRUE(open_page("/mcp.html", "!!window.secrets"));
  const std::string x = "xk-0123456789-wxyz";
  const std::string m = "••••wxyz";
  struct Case {
    const char *what;
    Json stored;
    Json shown;
  };
  const Case masked[] = {
      {"--header=NAME: value",
       {"--header=Authorization: Bearer " + x},
       {"--header=Authorization: Bearer " + m}},
      {"-HNAME: value",
       {"-HAuthorization: Bearer " + x},
       {"-HAuthorization: Bearer " + m}},
      {"-H NAME: value in one item",
       {"-H X-Api-Key: " + x},
       {"-H X-Api-Key: " + m}},
      {"--header='NAME: value' in a command line",
       {"curl --header='X-Api-Key: " + x + "' -H'Authorization: Bearer " + x +
        "' https://h.example"},
       {"curl --header='X-Api-Key: " + m + "' -H'Authorization: Bearer " + m +
        "' https://h.example"}},
      {"a header left unquoted in a command line",
       {"curl -H Authorization: Bearer " + x + " -H X-Api-Key: " + x +
        " -HCookie: " + x + " https://h.example"},
       {"curl -H Authorization: Bearer " + m + " -H X-Api-Key: " + m +
        " -HCookie: " + m + " https://h.example"}},
      {"curl -u admin:X", {"curl -u admin:" + x}, {"curl -u admin:" + m}},
      {"-u and admin:X apart", {"-u", "admin:" + x}, {"-u", "admin:" + m}},
      {"--user and admin:X apart",
       {"--user", "admin:" + x},
       {"--user", "admin:" + m}},
      {"--user=admin:X and -uadmin:X",
       {"--user=admin:" + x, "-uadmin:" + x},
       {"--user=admin:" + m, "-uadmin:" + m}},
      {"-u inside sh -c",
       {"sh", "-c", "curl -fsS -u deploy:" + x + " https://h.example/x"},
       {"sh", "-c", "curl -fsS -u deploy:" + m + " https://h.example/x"}},
      {"JSON text whose key says secret",
       {"--config", "{\"apiKey\": \"" + x + "\"}"},
       {"--config", "{\"apiKey\": \"" + m + "\"}"}},
      {"JSON text with a number under a secret's name and an address",
       {"--config",
        "{\"pin\": {\"password\": 1234567890}, \"url\": \"https://u:" + x +
            "@h.example\"}"},
       {"--config",
        "{\"pin\": {\"password\": ••••7890}, \"url\": \"https://u:" + m +
            "@h.example\"}"}},
      {"address credentials inside any argument",
       {"--mirror=https://bot:" + x + "@git.example/r", "-e",
        "REPO=https://" + x + "@git.example/r"},
       {"--mirror=https://bot:" + m + "@git.example/r", "-e",
        "REPO=https://" + m + "@git.example/r"}},
      {"a database client's password joined to -p, inside sh -c",
       {"sh", "-c", "mysql -uroot -p" + x + " appdb"},
       {"sh", "-c", "mysql -uroot -p" + m + " appdb"}},
      {"-p joined after a database client among the arguments",
       {"exec", "-i", "db", "mariadb-dump", "-uroot", "-p" + x, "appdb"},
       {"exec", "-i", "db", "mariadb-dump", "-uroot", "-p" + m, "appdb"}},
      {"a name whose secret word is not split off",
       {"sh", "-c", "PGPASSWORD=" + x + " psql -h db", "MYSQLPWD=" + x,
        "PGPASS=" + x},
       {"sh", "-c", "PGPASSWORD=" + m + " psql -h db", "MYSQLPWD=" + m,
        "PGPASS=" + m}},
      {"a header split over items",
       {"-H", "Authorization:", "Bearer", x, "-H", "X-Api-Key:", x, "--header",
        "Authorization: Token", x},
       {"-H", "Authorization:", "Bearer", m, "-H", "X-Api-Key:", m, "--header",
        "Authorization: Token", m}},
      {"a header split over words of a command line",
       {"curl -H 'Authorization: Bearer' " + x + " -H X-Api-Key: " + x},
       {"curl -H 'Authorization: Bearer' " + m + " -H X-Api-Key: " + m}},
  };
  for (const Case &c : masked) {
    SCOPED_TRACE(c.what);
    const Json stored = {{"args", c.stored}};
    EXPECT_EQ(eval("window.secrets.maskSecrets(" + stored.dump() + ")")["ok"],
              (Json{{"args", c.shown}}));
    EXPECT_EQ(eval("window.secrets.unmaskSecrets(window.secrets.maskSecrets(" +
                   stored.dump() + "), " + stored.dump() + ")")["ok"],
              (Json{{"value", stored}}));
  }
  // Names whose last word is no secret's, as keys, flags, header lines and
  // NAME=value words: shown whole.
  const char *const look_alikes[] = {
      "keyName", "tokenLimit", "publicKey", "sortKey", "passage",
      "monkey",  "bypass",     "compass",   "author",  "hotkey"};
  for (const char *name : look_alikes) {
    SCOPED_TRACE(name);
    const Json plain = {
        {name, "plain-value-123456"},
        {"args",
         {std::string("--") + name, "plain-value-123456",
          std::string("--") + name + "=plain-value-123456",
          std::string("-H ") + name + ": plain-value-123456",
          std::string(name) + "=plain-value-123456", "--token-file",
          "/run/token.txt",
          "{\"" + std::string(name) + "\": \"plain-value-123456\"}"}}};
    EXPECT_EQ(eval("window.secrets.maskSecrets(" + plain.dump() + ")")["ok"],
              plain);
  }
  // "-p" of other programs is a port or a switch, and "-p" apart from its
  // word asks a database client for the password: all shown. A database
  // client named as the server's command takes "-pX" among its arguments,
  // in a JSON text too.
  const Json ports = {
      {"command", "sh"},
      {"args",
       {"-c", "ssh -p2222 h && docker run -p8080:80 img; mkdir -p /tmp/x && "
              "mysql -uroot -p appdb"}}};
  EXPECT_EQ(eval("window.secrets.maskSecrets(" + ports.dump() + ")")["ok"],
            ports);
  const Json client = {{"command", "/usr/bin/mysql"},
                       {"args", {"-uroot", "-p" + x, "appdb"}}};
  const Json in_text = {{"command", "runner"},
                        {"args", {"--spec", client.dump()}}};
  for (const Json &stored : {client, in_text}) {
    SCOPED_TRACE(stored.dump());
    const Json shown =
        eval("window.secrets.maskSecrets(" + stored.dump() + ")")["ok"];
    EXPECT_EQ(shown.dump().find("xk-0123"), std::string::npos) << shown;
    EXPECT_NE(shown.dump().find("-p" + m), std::string::npos) << shown;
    EXPECT_EQ(eval("window.secrets.unmaskSecrets(" + shown.dump() + ", " +
                   stored.dump() + ")")["ok"],
              (Json{{"value", stored}}));
  }

  // A pasted curl command on its card and in its editor.
  const Json pasted = {
      {"command", "sh"},
      {"args",
       {"-c", "curl -fsS -H 'Authorization: Bearer " + x +
                  "' --header='X-Api-Key: xk-live-556677889900-k3y9' -u "
                  "deploy:pw-0011223344-p4ss --passage notes "
                  "https://api.example.test/v1/search"}},
      {"env", {{"REGION", "eu-west-1"}}}};
  ASSERT_TRUE(create_server("Pasted curl", pasted));
  ASSERT_TRUE(open_page(
      "/mcp.html", "!!document.querySelector('#server-list button.edit')"));
  const std::string card =
      eval("document.querySelector('#server-list li.card').innerText")["ok"];
  for (const char *secret :
       {"xk-0123456789", "xk-live-5566778899", "pw-0011223344", "eu-west-1"}) {
    EXPECT_EQ(card.find(secret), std::string::npos) << card;
  }
  for (const char *shown : {"-u deploy:••••p4ss", "X-Api-Key: ••••k3y9",
                            "Bearer ••••wxyz", "--passage notes"}) {
    EXPECT_NE(card.find(shown), std::string::npos) << card;
  }
  eval("document.querySelector('#server-list li.card').scrollIntoView({block: "
       "'center'}); null");
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-pasted-curl-card.png"));
  eval("document.querySelector('#server-list button.edit').click(); null");
  const std::string editor = "document.getElementById('server-config')";
  ASSERT_TRUE(wait_until(editor + ".value.includes('deploy:••••p4ss')"))
      << eval(editor + ".value").dump();
  EXPECT_EQ(eval(editor + ".value.includes('pw-0011') || " + editor +
                 ".value.includes('xk-live') || " + editor +
                 ".value.includes('xk-0123')")["ok"],
            false);
  eval("document.getElementById('server-config').scrollIntoView({block: "
       "'center'}); null");
  ASSERT_NO_FATAL_FAILURE(screenshot("gtk-pasted-curl-editor.png"));
}

} // namespace
