// The IM settings document: defaults, loading over the stored text, saving,
// the whole-document commands and their registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "command_args.hpp"
#include "compat_stubs/im_config.hpp"
#include "dispatcher.hpp"
#include "ombrel/db.hpp"
#include "support/headless_fixture.hpp"
#include "support/test_app.hpp"

namespace {

using util::Json;

// The full default document as the stored text must read.
const char *const kDefaultText =
    R"({"dingtalk":{"instances":[]},)"
    R"("discord":{"allowFrom":[],"botToken":"","debug":false,"dmPolicy":"open",)"
    R"("enabled":false,"groupAllowFrom":[],"groupPolicy":"allowlist",)"
    R"("guilds":{"*":{"requireMention":true}},"historyLimit":50,"mediaMaxMb":25,)"
    R"("proxy":"","streaming":"off"},)"
    R"("dovaro":{"aesKey":"","allowFrom":[],"appKey":"","appSecret":"",)"
    R"("connectionMode":"websocket","debug":true,"dmPolicy":"open",)"
    R"("enabled":false,"groupAllowFrom":[],"groupPolicy":"open",)"
    R"("richTextChunkLimit":5000,"textChunkLimit":3000,"token":"",)"
    R"("webhookBaseUrl":"","webhookPath":"/dovaro/callback","webhookPort":3100},)"
    R"("feishu":{"instances":[]},)"
    R"("kestrin":{"account":"","appKey":"","enabled":false,"token":""},)"
    R"("missivo":{"allowFrom":[],"botToken":"","debug":false,"dmPolicy":"open",)"
    R"("enabled":false,"groupAllowFrom":[],"groupPolicy":"allowlist",)"
    R"("groups":{"*":{"requireMention":true}},"historyLimit":50,)"
    R"("linkPreview":true,"mediaMaxMb":100,"proxy":"","replyToMode":"off",)"
    R"("streaming":"partial","webhookSecret":"","webhookUrl":""},)"
    R"("pavreth-bee":{"clientId":"","debug":true,"enabled":false,"secret":""},)"
    R"("qq":{"instances":[]},)"
    R"("settings":{"skillsEnabled":true,"systemPrompt":""},)"
    R"("wecom":{"allowFrom":[],"botId":"","debug":true,"dmPolicy":"open",)"
    R"("enabled":false,"groupAllowFrom":[],"groupPolicy":"open","secret":"",)"
    R"("sendThinkingMessage":true},)"
    R"("weixin":{"accountId":"","allowFrom":[],"debug":true,"dmPolicy":"open",)"
    R"("enabled":false,"groupAllowFrom":[],"groupPolicy":"open"}})";

// Fixture that gives each test its own database, with helpers that read and write the stored
// settings text under the "im.config" key directly, bypassing the commands under test.
class ImConfigTest : public ::testing::Test {
protected:
  // A fatal failure here makes gtest skip the test body, so no test runs without a pool.
  void SetUp() override {
    auto pool = ombrel::init_db(shell::PathResolver("io.quorrin.test"));
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
  }

  // Writes raw text rather than JSON, so malformed or oversized text can be planted for the
  // commands to find.
  void store(const std::string &text) {
    ASSERT_TRUE(ombrel::kv_set(*pool_, "im.config", text));
  }
  // Returns nullopt both when the key is absent and when the read itself fails; the EXPECT_TRUE
  // marks the second case as a failure, so the two cases stay distinguishable in results.
  std::optional<std::string> stored() {
    auto r = ombrel::kv_get(*pool_, "im.config");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
  // Empties the whole kv table, so each case starts with nothing stored under any key.
  void clear() { ASSERT_TRUE(pool_->execute("DELETE FROM kv")); }
  // Makes every write of the kv table fail; reads still work.
  void fail_writes() {
    // Both triggers are needed because a save may either insert a new row or update an existing
    // one; the abort text is what DatabaseFailuresResolveWithTheirText looks for in the reply.
    ASSERT_TRUE(
        pool_->execute("CREATE TRIGGER no_insert BEFORE INSERT ON kv "
                       "BEGIN SELECT RAISE(ABORT, 'kv is read-only'); END"));
    ASSERT_TRUE(
        pool_->execute("CREATE TRIGGER no_update BEFORE UPDATE ON kv "
                       "BEGIN SELECT RAISE(ABORT, 'kv is read-only'); END"));
  }

  // Declared before pool_, so it is constructed before SetUp runs and destroyed after the pool.
  testing_support::TempHome home_;
  std::shared_ptr<ombrel::DbPool> pool_;
};

// The comparison is on exact text, so key order and spacing in kDefaultText must match dump_json
// output byte for byte.
TEST_F(ImConfigTest, DefaultsSerialiseToTheFullDocument) {
  EXPECT_EQ(util::dump_json(compat_stubs::im_config_defaults()), kDefaultText);
}

TEST_F(ImConfigTest, GetLaysTheStoredDocumentOverTheDefaults) {
  struct Case {
    const char *what;
    std::optional<std::string> stored;
    // Applied to the defaults.
    std::function<void(Json &)> expect;
  };
  // Merge rules traced by the cases: a stored text that is not JSON, or JSON with trailing
  // non-space text, is ignored entirely; objects merge key by key; lists, nulls and scalars
  // replace what the defaults hold; a stored document that is not an object replaces the defaults
  // as a whole.
  const Case cases[] = {
      {"nothing stored", std::nullopt, [](Json &) {}},
      {"empty object", "{}", [](Json &) {}},
      {"one key of one section", R"({"missivo":{"enabled":true}})",
       [](Json &d) { d["missivo"]["enabled"] = true; }},
      {"not JSON", "{nope", [](Json &) {}},
      {"JSON followed by more", R"({"missivo":{"enabled":true}} x)",
       [](Json &) {}},
      {"white space after the value", "{\"qq\":{}} \n\t", [](Json &) {}},
      {"stored lists replace, unknown keys stay",
       R"({"qq":{"instances":[{"instanceId":"a"}],"extra":1},"mine":[2]})",
       [](Json &d) {
         // The stored list replaces the empty default list; it is not appended to.
         d["qq"]["instances"] = Json::array({Json{{"instanceId", "a"}}});
         d["qq"]["extra"] = 1;
         d["mine"] = Json::array({2});
       }},
      {"nested object merges key by key",
       R"({"discord":{"guilds":{"g1":{"requireMention":false}}}})",
       [](Json &d) {
         // Only g1 is added; the default "*" entry under guilds stays beside it.
         d["discord"]["guilds"]["g1"] = Json{{"requireMention", false}};
       }},
      {"a stored null replaces", R"({"settings":{"systemPrompt":null}})",
       [](Json &d) { d["settings"]["systemPrompt"] = nullptr; }},
      {"a section that is text replaces", R"({"dingtalk":"x"})",
       [](Json &d) { d["dingtalk"] = "x"; }},
      {"document null", "null", [](Json &d) { d = nullptr; }},
      {"document a list", "[1]", [](Json &d) { d = Json::array({1}); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing first keeps a document stored by an earlier case from leaking into this one.
    clear();
    if (c.stored) {
      store(*c.stored);
    }
    // Each case's expectation is the defaults after its edit, so a change to the defaults needs no
    // change to the cases.
    Json expected = compat_stubs::im_config_defaults();
    c.expect(expected);
    auto reply = compat_stubs::im_get_config(pool_);
    ASSERT_TRUE(reply) << reply.error();
    // A successful read answers with exactly two keys, the merged document under "config" and
    // success true.
    EXPECT_EQ(*reply, (Json{{"config", expected}, {"success", true}}));
    // Reading never writes.
    EXPECT_EQ(stored(), c.stored);
  }
}

TEST_F(ImConfigTest, SetMergesAndSavesTheWholeDocument) {
  struct Case {
    const char *what;
    std::optional<std::string> before;
    Json config;
    std::function<void(Json &)> expect; // applied to the defaults
  };
  // Each case saves a change and expects the change merged over the stored document, which is
  // itself laid over the defaults first.
  const Case cases[] = {
      {"empty object on a fresh database", std::nullopt, Json::object(),
       [](Json &) {}},
      {"one key", std::nullopt, Json{{"wecom", {{"botId", "b1"}}}},
       [](Json &d) { d["wecom"]["botId"] = "b1"; }},
      {"an empty instance list replaces the stored one",
       R"({"dingtalk":{"instances":[{"instanceId":"a"},{"instanceId":"b"}]}})",
       Json{{"dingtalk", {{"instances", Json::array()}}}}, [](Json &) {}},
      {"null is stored at its key", std::nullopt,
       Json{{"kestrin", {{"token", nullptr}}}},
       [](Json &d) { d["kestrin"]["token"] = nullptr; }},
      {"new sections are kept", std::nullopt, Json{{"custom", {{"a", 1}}}},
       [](Json &d) {
         d["custom"] = Json{{"a", 1}};
       }},
      {"over a stored document that is not an object", "[1,2]",
       Json{{"qq", {{"x", 1}}}},
       [](Json &d) {
         // Trace: the stored [1,2] replaces the defaults as a whole, as in the read test, and an
         // object laid over a list replaces it, so the result is just the config with no default
         // sections.
         d = Json{{"qq", {{"x", 1}}}};
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    clear();
    if (c.before) {
      store(*c.before);
    }
    Json expected = compat_stubs::im_config_defaults();
    c.expect(expected);
    // The second argument is the options value; these cases pass nullptr.
    auto reply = compat_stubs::im_set_config(c.config, nullptr, pool_);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, (Json{{"config", expected}, {"success", true}}));
    // The stored text is the whole document, compact and sorted.
    EXPECT_EQ(stored(), util::dump_json(expected));
  }

  // The first save of an empty change writes exactly the defaults.
  clear();
  // Passes 1 as the options value instead of nullptr; the saved text must still equal the defaults
  // exactly.
  ASSERT_TRUE(compat_stubs::im_set_config(Json::object(), 1, pool_));
  EXPECT_EQ(stored(), kDefaultText);

  // A stored null survives the next load.
  ASSERT_TRUE(compat_stubs::im_set_config(
      Json{{"settings", {{"systemPrompt", nullptr}}}}, nullptr, pool_));
  // Reads the document back through the loader rather than the command, so the null is checked as
  // stored, not as a reply echoes it.
  auto loaded = compat_stubs::im_config_load(*pool_);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE((*loaded)["settings"]["systemPrompt"].is_null());
}

// A config that is not an object would replace every platform's settings;
// it is refused and nothing is written.
TEST_F(ImConfigTest, SetRefusesAConfigThatIsNotAnObject) {
  // One stored document is shared by every case, so each refusal must leave it unchanged for the
  // next.
  store(R"({"wecom":{"secret":"s"}})");
  for (const Json &config :
       {Json("text"), Json(nullptr), Json::array(), Json(3), Json(false)}) {
    SCOPED_TRACE(config.dump());
    auto reply = compat_stubs::im_set_config(config, nullptr, pool_);
    ASSERT_TRUE(reply) << reply.error();
    // The refusal is a normal reply with success false, not an error result.
    EXPECT_EQ(*reply, (Json{{"error", "Invalid config"}, {"success", false}}));
    EXPECT_EQ(stored(), R"({"wecom":{"secret":"s"}})");
  }
}

// A change that would leave a stored document past the bound is refused
// in words and the stored text stays as it was, byte for byte; up to the
// bound it is saved. A document already past it (written some other way)
// still takes a change that does not make it longer.
TEST_F(ImConfigTest, ChangesPastTheBoundAreRefusedInWords) {
  // The bound on the stored text's length in bytes.
  constexpr std::size_t kLimit = compat_stubs::kImConfigSizeLimit;
  // Length of the stored defaults, the smallest text any save can produce here.
  const std::size_t defaults = std::string(kDefaultText).size();
  // The default systemPrompt is empty, so a prompt of n bytes makes the saved text exactly n bytes
  // longer than the defaults.
  auto prompt = [](std::size_t bytes) {
    return Json{{"settings", {{"systemPrompt", std::string(bytes, 'p')}}}};
  };
  auto too_large = [&](std::size_t bytes) {
    return Json{{"error", "The IM settings would be too large: " +
                              std::to_string(bytes) + " bytes (at most " +
                              std::to_string(kLimit) + ")"},
                {"success", false}};
  };
  struct Case {
    const char *name;
    std::optional<std::string> before;
    Json config;
    std::optional<std::size_t> refused_at; // the refused text's length
    // What a stored document past the bound keeps once it is read.
    std::optional<std::string> split = std::nullopt;
  };
  // Defaults with a prompt of kLimit bytes, so the whole text exceeds the bound by the length of
  // the defaults.
  Json past_document = compat_stubs::im_config_defaults();
  past_document["settings"]["systemPrompt"] = std::string(kLimit, 'p');
  const std::string past = util::dump_json(past_document);
  // The same document without "settings", which is what stays stored once the large section is set
  // aside.
  Json past_kept = past_document;
  past_kept.erase("settings");
  // Worked numbers: kLimit - defaults bytes of prompt give a text of exactly kLimit and are saved;
  // one byte more gives kLimit + 1 and is refused; a new top-level key of kLimit bytes adds two
  // quotes, a colon, the value 1 and a comma, so defaults + kLimit + 5; a prompt of kLimit + 1
  // over past is one byte longer than past.
  const Case cases[] = {
      {"filled to the bound", std::nullopt, prompt(kLimit - defaults),
       std::nullopt},
      {"one byte more", std::nullopt, prompt(kLimit - defaults + 1),
       kLimit + 1},
      {"one byte more over a stored document", kDefaultText,
       prompt(kLimit - defaults + 1), kLimit + 1},
      {"a long name in a new section", kDefaultText,
       Json{{std::string(kLimit, 'n'), 1}}, defaults + kLimit + 5},
      // The large section is set aside first, as at start.
      {"a stored document past the bound made smaller", past, prompt(1),
       std::nullopt},
      {"a stored document past the bound made longer", past, prompt(kLimit + 1),
       past.size() + 1, util::dump_json(past_kept)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    if (c.before) {
      store(*c.before);
    }
    auto reply = compat_stubs::im_set_config(c.config, nullptr, pool_);
    ASSERT_TRUE(reply) << reply.error();
    if (c.refused_at) {
      EXPECT_EQ(*reply, too_large(*c.refused_at));
      // When a stored document past the bound was split before the refusal, the split text stays
      // stored rather than the original.
      EXPECT_EQ(stored(), c.split ? c.split : c.before);
    } else {
      EXPECT_EQ((*reply)["success"], true);
      EXPECT_EQ(stored(), util::dump_json((*reply)["config"]));
      // Saved texts never exceed the bound.
      EXPECT_LE(stored()->size(), kLimit);
    }
  }
}

// A mask is only ever the secret stored at its place: a cut one is
// refused, the whole one keeps the secret.
// A stored document past the bound found at start: the sections that fit
// stay, the others are set aside whole in a private file beside the
// database, and together they hold exactly what was stored. A text that
// is no JSON object goes aside whole; one within the bound stays as it is.
TEST_F(ImConfigTest, ADocumentPastTheBoundAtStartSetsTheLargeSectionsAside) {
  constexpr std::size_t kLimit = compat_stubs::kImConfigSizeLimit;
  // The dovaro section is small, while qq holds an instance name of kLimit bytes, so the whole
  // document exceeds the bound because of qq alone.
  const Json large{{"dovaro", {{"token", "tok-123456789"}, {"enabled", true}}},
                   {"qq",
                    {{"instances",
                      {{{"instanceId", "q1"},
                        {"instanceName", std::string(kLimit, 'n')}}}}}}};
  struct Case {
    const char *name;
    std::string text;
    std::optional<std::string> aside; // what is set aside, or nothing
    std::string kept;                 // the stored text afterwards
  };
  // Expected outcomes: only the oversized qq section goes aside and dovaro stays; a top-level list
  // is not an object, so it goes aside whole and "{}" is stored; a text within the bound is left
  // as it is and no file is made.
  const Case cases[] = {
      {"a large section", large.dump(), Json{{"qq", large["qq"]}}.dump(),
       Json{{"dovaro", large["dovaro"]}}.dump()},
      {"no JSON object", "[" + std::string(kLimit, '1') + "]",
       "[" + std::string(kLimit, '1') + "]", "{}"},
      {"within the bound", R"({"dovaro":{"token":"t"}})", std::nullopt,
       R"({"dovaro":{"token":"t"}})"},
  };
  // Set-aside files are expected in the database's own folder.
  const auto folder = pool_->path().parent_path();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto &e : std::filesystem::directory_iterator(folder)) {
      // rfind with position 0 tests for the prefix; removing earlier files keeps each case's file
      // the only one present.
      if (e.path().filename().string().rfind("im.config.set-aside-", 0) == 0) {
        std::filesystem::remove(e.path());
      }
    }
    store(c.text);
    // The result holds the set-aside file's path, or no path when nothing was set aside.
    auto aside = compat_stubs::im_config_set_aside_oversized(*pool_);
    ASSERT_TRUE(aside) << aside.error();
    EXPECT_EQ(stored(), c.kept);
    ASSERT_EQ(aside->has_value(), c.aside.has_value());
    if (c.aside) {
      EXPECT_EQ((*aside)->parent_path(), folder);
      std::ifstream in(**aside, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_EQ(text.str(), *c.aside);
      // Only the owner may read or write the file, since it can hold secrets such as tokens.
      EXPECT_EQ(std::filesystem::status(**aside).permissions() &
                    std::filesystem::perms::all,
                std::filesystem::perms::owner_read |
                    std::filesystem::perms::owner_write);
    }
    // The settings can be changed again at once.
    auto set = compat_stubs::im_set_config(
        Json{{"settings", {{"systemPrompt", "p"}}}}, nullptr, pool_);
    // After any split, a save must succeed, so the stored text left behind is within the bound and
    // usable.
    ASSERT_TRUE(set);
    EXPECT_EQ(set->value("success", false), true) << *set;
  }
}

TEST_F(ImConfigTest, SetRefusesAMaskedPlaceholder) {
  // The mask is four bullet characters followed by a tail of the stored secret. A three-character
  // tail is refused with an error naming the key and nothing is written. The full four-character
  // tail is accepted, and the stored secret is kept in place of the mask.
  store(R"({"dovaro":{"token":"s3cr3t-0123456789-wxyz"}})");
  auto reply = compat_stubs::im_set_config(
      Json::parse(R"({"dovaro":{"token":"••••wxy"}})"), nullptr, pool_);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["success"], false);
  EXPECT_NE((*reply)["error"].get<std::string>().find("token"),
            std::string::npos);
  EXPECT_EQ(stored(), R"({"dovaro":{"token":"s3cr3t-0123456789-wxyz"}})");
  reply = compat_stubs::im_set_config(
      Json::parse(R"({"dovaro":{"token":"••••wxyz"}})"), nullptr, pool_);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["config"]["dovaro"]["token"], "s3cr3t-0123456789-wxyz");
}

TEST_F(ImConfigTest, DatabaseFailuresResolveWithTheirText) {
  store(R"({"qq":{"appId":"before"}})");
  // From here every insert or update of kv aborts, while reads still work.
  fail_writes();
  auto reply = compat_stubs::im_set_config(Json{{"qq", {{"appId", "after"}}}},
                                           nullptr, pool_);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["success"], false);
  EXPECT_NE((*reply)["error"].get<std::string>().find("kv is read-only"),
            std::string::npos)
      << *reply;
  // The failure reply carries only "error" and "success", with no "config".
  EXPECT_EQ(reply->size(), 2u);
  EXPECT_EQ(stored(), R"({"qq":{"appId":"before"}})");

  // With the table gone, even reads fail; both commands must still answer with a reply that quotes
  // the database's message.
  ASSERT_TRUE(pool_->execute("DROP TABLE kv"));
  for (auto r : {compat_stubs::im_get_config(pool_),
                 compat_stubs::im_set_config(Json::object(), nullptr, pool_)}) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["success"], false);
    EXPECT_NE((*r)["error"].get<std::string>().find("no such table: kv"),
              std::string::npos)
        << *r;
  }
}

// Ensuring instances adds or repairs an "instances" list in the named section and leaves a section
// or document that is not an object untouched.
TEST_F(ImConfigTest, EnsureInstances) {
  struct Case {
    const char *what;
    Json document;
    Json expected;
  };
  const Json list = Json::array({1});
  // Any list is kept as it is, whatever its contents; a string or null is replaced by an empty
  // list.
  const Case cases[] = {
      {"no section", Json::object(),
       Json{{"qq", {{"instances", Json::array()}}}}},
      {"section without a list", Json{{"qq", {{"a", 1}}}},
       Json{{"qq", {{"a", 1}, {"instances", Json::array()}}}}},
      {"a list is kept", Json{{"qq", {{"instances", list}}}},
       Json{{"qq", {{"instances", list}}}}},
      {"a non-list is replaced", Json{{"qq", {{"instances", "x"}}}},
       Json{{"qq", {{"instances", Json::array()}}}}},
      {"a null is replaced", Json{{"qq", {{"instances", nullptr}}}},
       Json{{"qq", {{"instances", Json::array()}}}}},
      {"section that is not an object", Json{{"qq", 5}}, Json{{"qq", 5}}},
      {"document that is not an object", Json::array(), Json::array()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Json document = c.document;
    // Edits the document in place; nothing is read from or written to the database.
    compat_stubs::im_config_ensure_instances(document, "qq");
    EXPECT_EQ(document, c.expected);
  }
}

// Through the dispatcher: every IM row is registered, the required keys are
// checked by the table, and the commands answer with the managed pool.
TEST_F(ImConfigTest, CommandsThroughTheDispatcher) {
  // find_command returns nullptr for a name that is not registered.
  for (const char *name :
       {"im_add_dingtalk_instance", "im_add_feishu_instance",
        "im_add_qq_instance", "im_delete_dingtalk_instance",
        "im_delete_feishu_instance", "im_delete_qq_instance", "im_get_config",
        "im_get_local_ip", "im_get_status", "im_set_config",
        "im_set_dingtalk_instance_config", "im_set_feishu_instance_config",
        "im_set_qq_instance_config", "im_start_gateway", "im_stop_gateway",
        "im_sync_config", "im_test_gateway"}) {
    EXPECT_NE(quorrin::find_command(name), nullptr) << name;
  }

  // The commands find the database through the app, so the test's pool is handed to it here.
  testing_support::RunningApp running(2);
  running.app().manage<ombrel::DbPool>(pool_);
  // Builds the expected refusal from the same text helpers the dispatcher uses, so the test does
  // not depend on their wording.
  auto missing = [](const char *key, const char *command) {
    return Json(quorrin::invalid_args_text(
        key, command, quorrin::missing_key_text(command, key)));
  };
  struct Case {
    const char *command;
    const char *args;
    bool ok;
    Json expected;
  };
  // A required key that is absent is refused before the command runs; the last case shows that a
  // key present with a null value counts as present.
  const Case cases[] = {
      {"im_sync_config", "{}", true, Json{{"success", true}}},
      {"im_set_config", R"({"config":{}})", false,
       missing("options", "im_set_config")},
      {"im_set_config", R"({"options":{}})", false,
       missing("config", "im_set_config")},
      {"im_set_qq_instance_config", R"({"instanceId":"a","config":{}})", false,
       missing("options", "im_set_qq_instance_config")},
      {"im_add_feishu_instance", "{}", false,
       missing("name", "im_add_feishu_instance")},
      {"im_test_gateway", R"({"platform":"qq"})", false,
       missing("configOverride", "im_test_gateway")},
      {"im_set_config", R"({"config":{"qq":{"x":1}},"options":null})", true,
       [] {
         // The accepted save answers with the defaults plus the one added key.
         Json d = compat_stubs::im_config_defaults();
         d["qq"]["x"] = 1;
         return Json{{"config", d}, {"success", true}};
       }()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto answer = running.call(c.command, Json::parse(c.args));
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.value, c.expected);
  }
  // Only the accepted im_set_config wrote the document.
  auto loaded = compat_stubs::im_config_load(*pool_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["qq"]["x"], 1);

  // Only the reply's shape is checked, since the address depends on the machine.
  auto ip = running.call("im_get_local_ip", Json::object());
  EXPECT_TRUE(ip.ok);
  EXPECT_EQ(ip.value["success"], true);
  EXPECT_TRUE(ip.value["ip"].is_string());
}

// The sections of the defaults are kept first, whatever else the stored
// document holds; a document written past the bound while the program runs
// is split at its next read, as at start, and the read answers what was
// kept laid over the defaults.
TEST_F(ImConfigTest, ADocumentPastTheBoundKeepsTheKnownSectionsFirst) {
  // Two documents past the bound, each keeping the default dovaro section and setting the rest
  // aside.
  constexpr std::size_t kLimit = compat_stubs::kImConfigSizeLimit;
  const Json dovaro{{"token", "tok-123456789"}, {"enabled", true}};
  // Builds one object from dovaro followed by 20,000 keys x100000 to x119999 with their counters
  // as values. Each key is small, but together they pass the bound.
  std::string many = R"({"dovaro":)" + dovaro.dump();
  for (int i = 0; i < 20'000; ++i) {
    many += ",\"x" + std::to_string(100'000 + i) + "\":" + std::to_string(i);
  }
  many += "}";
  // Guards the premise: the text must really exceed the bound for the split to happen.
  ASSERT_GT(many.size(), kLimit);
  // A qq section whose single instance name alone is kLimit bytes long.
  const std::string large_qq = R"({"instances":[{"instanceName":")" +
                               std::string(kLimit, 'n') + R"("}]})";
  struct Case {
    const char *name;
    std::string text;
    std::string aside_text; // found as written in the set-aside file
  };
  const Case cases[] = {
      {"20,000 small sections of its own", many, R"("x119999":19999)"},
      {"a large section",
       R"({"dovaro":)" + dovaro.dump() + R"(,"qq":)" + large_qq + "}",
       R"("qq":)" + large_qq},
  };
  const auto folder = pool_->path().parent_path();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto &e : std::filesystem::directory_iterator(folder)) {
      if (e.path().filename().string().rfind("im.config.set-aside-", 0) == 0) {
        std::filesystem::remove(e.path());
      }
    }
    store(c.text);
    auto reply = compat_stubs::im_get_config(pool_);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["config"]["dovaro"]["token"], "tok-123456789");
    // qq went aside, so its empty list comes from the defaults.
    EXPECT_EQ((*reply)["config"]["qq"]["instances"], Json::array());
    ASSERT_TRUE(stored());
    // The kept text must fit within three quarters of the bound, not merely the bound itself.
    EXPECT_LE(stored()->size(), kLimit / 4 * 3);
    std::vector<std::filesystem::path> aside;
    for (const auto &e : std::filesystem::directory_iterator(folder)) {
      if (e.path().filename().string().rfind("im.config.set-aside-", 0) == 0) {
        aside.push_back(e.path());
      }
    }
    // Exactly one file is made, holding everything that was not kept.
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream in(aside[0], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find(c.aside_text), std::string::npos);
    // dovaro is a default section, so it is kept and never appears in the set-aside file.
    EXPECT_EQ(text.str().find("dovaro"), std::string::npos);
  }
}

} // namespace
