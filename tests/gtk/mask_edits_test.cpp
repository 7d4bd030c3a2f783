// A masked value edited is no masked value: generated secrets, and edits of
// their mask from a seeded generator (dots deleted, down to one; text typed
// before, after and inside), are refused wherever a secret stands, by the
// page's one rule and beside the field on every screen that masks, and the
// stored secret stays.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_page_fixture.hpp"
#include "secret_forms.hpp"

namespace {

using Json = nlohmann::json;

const std::string kDot = "•";

// Secrets and edits of their masks, from a fixed seed.
class EditGenerator {
public:
  explicit EditGenerator(std::uint32_t seed) : rng_(seed) {}

  int below(int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(rng_);
  }

  std::string text(int length) {
    static const std::string chars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (int i = 0; i < length; ++i) {
      out += chars[static_cast<std::size_t>(
          below(static_cast<int>(chars.size())))];
    }
    return out;
  }

  // Mostly long secrets (their last four shown), some of eight characters
  // or fewer (shown as eight dots).
  std::string secret() {
    return "s" + (below(4) == 0 ? text(4 + below(4)) : text(8 + below(30)));
  }

  // The mask of `secret` edited: one to three edits, each deleting dots or
  // typing text before, after or inside it, so that at least one dot stays.
  std::string edit(const std::string &secret) {
    // The mask as characters (a dot is one).
    std::vector<std::string> chars;
    const int dots = secret.size() > 8 ? 4 : 8;
    for (int i = 0; i < dots; ++i) {
      chars.push_back(kDot);
    }
    if (secret.size() > 8) {
      for (char c : secret.substr(secret.size() - 4)) {
        chars.emplace_back(1, c);
      }
    }
    const int edits = 1 + below(3);
    for (int e = 0; e < edits; ++e) {
      int count = 0;
      for (const std::string &c : chars) {
        count += c == kDot ? 1 : 0;
      }
      const int kind = below(4);
      if (kind == 0 && count > 1) {
        // Delete dots, leaving one at least.
        int gone = 1 + below(count - 1);
        for (auto it = chars.begin(); it != chars.end() && gone > 0;) {
          if (*it == kDot && below(2) == 0) {
            it = chars.erase(it);
            --gone;
          } else {
            ++it;
          }
          if (it == chars.end() && gone > 0) {
            it = chars.begin();
          }
        }
      } else {
        const std::string typed = text(1 + below(4));
        const std::size_t at =
            kind == 1 ? 0
            : kind == 2 || chars.size() < 2
                ? chars.size()
                : 1 + static_cast<std::size_t>(
                          below(static_cast<int>(chars.size()) - 1));
        chars.insert(chars.begin() + static_cast<std::ptrdiff_t>(at), typed);
      }
    }
    std::string out;
    for (const std::string &c : chars) {
      out += c;
    }
    return out;
  }

private:
  std::mt19937 rng_;
};

// The places a secret stands in a configuration, with `v` in it.
const std::function<Json(const std::string &)> kPlaces[] = {
    [](const std::string &v) {
      return Json{{"env", {{"API_KEY", v}}}};
    },
    [](const std::string &v) {
      return Json{{"apiKey", v}};
    },
    [](const std::string &v) {
      return Json{{"args", {"--token", v}}};
    },
    [](const std::string &v) {
      return Json{{"args", {"--token=" + v}}};
    },
    [](const std::string &v) {
      return Json{{"args", {"-u", "admin:" + v}}};
    },
    [](const std::string &v) {
      return Json{{"args", {"-H", "Authorization: Bearer " + v}}};
    },
    [](const std::string &v) {
      return Json{{"command", "curl -s -u deploy:" + v + " https://h.example"}};
    },
    [](const std::string &v) {
      return Json{{"url", "https://bot:" + v + "@h.example/v1"}};
    },
    [](const std::string &v) {
      return Json{{"args", {"--config", Json{{"apiKey", v}}.dump()}}};
    },
};

using gtk_testing::mask_of;

class MaskEditsTest : public gtk_testing::ModelPageTest {};

// The page's rule over generated secrets in every place a secret stands:
// the mask as shown keeps the secret, and every edit of it is refused,
// naming where it stands.
TEST_F(MaskEditsTest, EditedMasksAreRefusedWhereverASecretStands) {
  ASSERT_TRUE(launch("mask-edits-rule"));
  ASSERT_TRUE(open_page("/mcp.html", "!!window.secrets"));
  EditGenerator generator(1215);
  Json cases = Json::array();
  constexpr int kCases = 1200;
  for (int i = 0; i < kCases; ++i) {
    const std::string secret = generator.secret();
    const auto &at = kPlaces[static_cast<std::size_t>(
        generator.below(static_cast<int>(std::size(kPlaces))))];
    cases.push_back({{"stored", at(secret)},
                     {"shown", at(mask_of(secret))},
                     {"edited", at(generator.edit(secret))}});
  }
  // Each case whose shown mask does not give back the stored value, or
  // whose edit is not refused, with what the rule answered.
  const Json wrong = eval("(" + cases.dump() + R"().flatMap(c => {
      const kept = window.secrets.unmaskSecrets(c.shown, c.stored);
      const edited = window.secrets.unmaskSecrets(c.edited, c.stored);
      const out = [];
      if (JSON.stringify(kept) !== JSON.stringify({value: c.stored}))
        out.push({c, kept});
      if (!edited.error || edited.value !== undefined ||
          !edited.error.startsWith('Enter the value of ' + edited.name + ' again'))
        out.push({c, edited});
      return out;
    }))");
  EXPECT_EQ(wrong["ok"], Json::array()) << wrong.dump(1);
  // One dot in a text where no secret stands is a dot, not a mask.
  EXPECT_EQ(
      eval("window.secrets.unmaskSecrets({description: 'a • b', "
           "args: ['--title', 'one • two']}, {})")["ok"],
      (Json{{"value",
             {{"description", "a • b"}, {"args", {"--title", "one • two"}}}}}));
}

// Every screen that keeps a secret: an edited mask typed in the secret's
// field is refused in words beside it, and the stored secret stays.
TEST_F(MaskEditsTest, EditedMasksAreRefusedBesideTheirFieldOnEveryScreen) {
  window_size(1280, 800);
  ASSERT_TRUE(launch("mask-edits-screens"));
  // A skill to hold a setting.
  ASSERT_NO_FATAL_FAILURE(install_skill("pdf-tools"));
  ASSERT_EQ(call("mcp_create", {{"data",
                                 {{"name", "Search"},
                                  {"configJson", Json::object()}}}})["success"],
            true);
  const std::string server = call("mcp_list")["servers"][0]["id"];
  struct Screen {
    gtk_testing::SecretForm form;
    std::function<Json(const std::string &)> store; // a command and its args
    const char *words; // where the refusal stands: beside the field, or this
  };
  const Screen screens[] = {
      {gtk_testing::kSkillSecretForm,
       [](const std::string &s) {
         return Json::array(
             {"skills_set_config",
              Json{{"skillId", "pdf-tools"}, {"config", {{"apiKey", s}}}}});
       },
       nullptr},
      {gtk_testing::kImSecretForm,
       [](const std::string &s) {
         return Json::array(
             {"im_set_config", Json{{"config", {{"dovaro", {{"token", s}}}}},
                                    {"options", Json::object()}}});
       },
       nullptr},
      {gtk_testing::kModelSecretForm,
       [](const std::string &s) {
         return Json::array(
             {"save_api_config", Json{{"config", {{"apiKey", s}}}}});
       },
       nullptr},
      {{"/mcp.html",
        "document.querySelector('#server-list button.edit').click()",
        "document.getElementById('server-config')",
        "document.getElementById('server-form').requestSubmit()",
        "window.quorrin.invoke('mcp_list', {}).then(r => "
        "r.servers[0].configJson.env.API_KEY)"},
       [&server](const std::string &s) {
         return Json::array(
             {"mcp_update",
              Json{{"id", server},
                   {"data", {{"configJson", {{"env", {{"API_KEY", s}}}}}}}}});
       },
       "document.getElementById('config-check')"},
  };
  EditGenerator generator(20261216);
  for (const Screen &screen : screens) {
    for (int round = 0; round < 3; ++round) {
      const std::string secret = generator.secret();
      SCOPED_TRACE(std::string(screen.form.page) + " " + secret);
      const Json store = screen.store(secret);
      const Json stored =
          client_->invoke(store[0].get<std::string>(), store[1]);
      ASSERT_TRUE(stored.contains("ok")) << stored.dump();
      // What the form opens from is there once the page has read its
      // records.
      const std::string open = screen.form.open;
      const std::string opener = open.substr(0, open.rfind(".click()"));
      ASSERT_TRUE(open_page(screen.form.page, "!!" + opener)) << page_text();
      eval(open + "; null");
      const std::string field = screen.form.field;
      ASSERT_TRUE(wait_until("!!" + field)) << page_text();
      const std::string mask = Json(mask_of(secret)).dump();
      // The form shows the stored secret's mask (as its value, its
      // placeholder or the line beside it).
      ASSERT_TRUE(wait_until("document.body.innerText.includes(" + mask +
                             ") || " + field + ".placeholder.includes(" + mask +
                             ") || " + field + ".value.includes(" + mask + ")"))
          << page_text();
      for (int e = 0; e < 4; ++e) {
        const std::string edited = generator.edit(secret);
        SCOPED_TRACE(edited);
        // The MCP editor holds the whole configuration: the mask is edited
        // where it stands in it.
        const std::string value = screen.words
                                      ? field + ".value.replace(" +
                                            Json(mask_of(secret)).dump() +
                                            ", " + Json(edited).dump() + ")"
                                      : Json(edited).dump();
        if (screen.words) {
          ASSERT_TRUE(wait_until(field + ".value.includes(" +
                                 Json(mask_of(secret)).dump() + ")"))
              << eval(field + ".value").dump();
        }
        eval("(f => { f.value = " + value +
             "; f.dispatchEvent(new Event('input', {bubbles: true})); " +
             screen.form.save + "; })(" + field + "); null");
        // The words quote the edited text.
        const std::string quoted = Json("\"" + edited + "\"").dump();
        if (screen.words) {
          const std::string check = screen.words;
          ASSERT_TRUE(
              wait_until(check +
                         ".textContent.startsWith('Enter the value of API_KEY "
                         "again') && " +
                         check + ".textContent.includes(" + quoted + ") && " +
                         check + ".classList.contains('error')"))
              << eval(check + ".textContent").dump();
          // Put the shown mask back for the next edit.
          eval("(f => { f.value = f.value.replace(" + Json(edited).dump() +
               ", " + Json(mask_of(secret)).dump() +
               "); f.dispatchEvent(new Event('input', {bubbles: true})); })(" +
               field + "); null");
        } else {
          ASSERT_TRUE(wait_until(
              "(f => !!f.dataset.fieldError && !document.getElementById(f."
              "dataset.fieldError).hidden && document.getElementById(f."
              "dataset.fieldError).textContent.includes(" +
              quoted + "))(" + field + ")"))
              << words_beside(field);
          EXPECT_EQ(words_beside(field).rfind("Enter the value of ", 0), 0u)
              << words_beside(field);
        }
        EXPECT_EQ(eval("document.body.innerText.includes('Saved')")["ok"],
                  false);
        EXPECT_EQ(eval(screen.form.read)["ok"], secret);
      }
    }
  }
}

} // namespace
