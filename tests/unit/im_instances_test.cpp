// Adding, updating and deleting the instances of the DingTalk, Feishu and
// QQ sections.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "compat_stubs/im_config.hpp"
#include "compat_stubs/im_instances.hpp"
#include "ombrel/db.hpp"
#include "support/test_app.hpp"

namespace {

using compat_stubs::ImInstancePlatform;
using util::Json;

// Each test gets its own pool from init_db; the helpers wrap the three instance commands and
// return their reply, marking the test failed through EXPECT when the command yields an error
// instead, and handing back a null Json then so later checks fail rather than crash.
class ImInstancesTest : public ::testing::Test {
protected:
  // A failed open stops the test here with the error text, before any helper uses pool_.
  void SetUp() override {
    auto pool = ombrel::init_db(shell::PathResolver("io.quorrin.test"));
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
  }

  // Writes a whole document under the key the commands read; an ASSERT in a void helper returns
  // only from the helper, so the calling test goes on.
  void store(const Json &document) {
    ASSERT_TRUE(ombrel::kv_set(*pool_, "im.config", util::dump_json(document)));
  }
  // Gives the stored text as written, or nullopt both when nothing is stored and when the read
  // failed (the latter also flagged); comparing text checks the exact written form, not just equal
  // values.
  std::optional<std::string> stored() {
    auto r = ombrel::kv_get(*pool_, "im.config");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
  // Empties the whole kv table, so the next command finds no document and starts from the
  // defaults.
  void clear() { ASSERT_TRUE(pool_->execute("DELETE FROM kv")); }

  // Refusals are not errors here: they come back as a reply with success false, which the tests
  // inspect.
  Json add(const ImInstancePlatform &platform, const Json &name) {
    auto r = compat_stubs::im_add_instance(platform, name, pool_);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  Json update(const ImInstancePlatform &platform, const Json &id,
              const Json &config) {
    auto r = compat_stubs::im_set_instance_config(platform, id, config, pool_);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  Json remove(const ImInstancePlatform &platform, const Json &id) {
    auto r = compat_stubs::im_delete_instance(platform, id, pool_);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }

  // The defaults with the given instance list in one section.
  static Json with_instances(const char *section, Json list) {
    // Every other section keeps its defaults, so an expected document differs from the defaults
    // only in this one list.
    Json d = compat_stubs::im_config_defaults();
    d[section]["instances"] = std::move(list);
    return d;
  }

  // Declared before pool_, so it is built before the pool and destroyed after it.
  testing_support::TempHome home_;
  std::shared_ptr<ombrel::DbPool> pool_;
};

// Requires version digit 4 and a variant digit of 8, 9, a or b, lowercase only; a non-string id
// fails.
bool is_uuid_v4(const Json &id) {
  static const std::regex pattern(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return id.is_string() && std::regex_match(id.get<std::string>(), pattern);
}

// Each case starts from an empty store, so the new instance lands in the defaults; a name that is
// not a string (null, number, object) gives the platform's label, while any string, even empty or
// padded with spaces, is kept unchanged.
TEST_F(ImInstancesTest, AddAppendsANewInstanceOfThePlatformsKind) {
  // New instances as they are written, with ID and NAME in place of the id
  // and the name.
  const std::string dingtalk =
      R"({"allowFrom":[],"clientId":"","clientSecret":"","debug":false,)"
      R"("dmPolicy":"open","enabled":false,"gatewayBaseUrl":"",)"
      R"("groupPolicy":"open","groupSessionScope":"group","instanceId":ID,)"
      R"("instanceName":NAME,"separateSessionByConversation":true,)"
      R"("sessionTimeout":1800000,"sharedMemoryAcrossConversations":false})";
  const std::string feishu =
      R"({"allowFrom":[],"appId":"","appSecret":"","blockStreaming":false,)"
      R"("debug":false,"dmPolicy":"open","domain":"feishu","enabled":false,)"
      R"("footer":{"elapsed":true,"status":true},"groupAllowFrom":[],)"
      R"("groupPolicy":"open","groups":{"*":{"requireMention":true}},)"
      R"("historyLimit":50,"instanceId":ID,"instanceName":NAME,)"
      R"("mediaMaxMb":30,"replyMode":"auto","streaming":true})";
  const std::string qq =
      R"({"allowFrom":[],"appId":"","appSecret":"","debug":false,)"
      R"("dmPolicy":"open","enabled":false,"groupAllowFrom":[],)"
      R"("groupPolicy":"open","historyLimit":50,"imageServerBaseUrl":"",)"
      R"("instanceId":ID,"instanceName":NAME,"markdownSupport":true})";
  // References bind to the shape strings and platform constants, which outlive the loop.
  struct Case {
    const ImInstancePlatform &platform;
    const std::string &shape;
    Json name;
    const char *expected_name;
  };
  const Case cases[] = {
      {compat_stubs::kImQq, qq, nullptr, "QQ"},
      {compat_stubs::kImFeishu, feishu, 42, "Feishu"},
      {compat_stubs::kImFeishu, feishu, "", ""},
      {compat_stubs::kImDingTalk, dingtalk, Json::object(), "DingTalk"},
      {compat_stubs::kImDingTalk, dingtalk, " Team A ", " Team A "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.platform.key) + " " + c.name.dump());
    clear();
    const Json reply = add(c.platform, c.name);
    ASSERT_TRUE(is_uuid_v4(reply["instanceId"])) << reply;
    std::string text = c.shape;
    // The first "ID" and "NAME" are the placeholders, since no other key in the shapes holds them
    // in capitals; dump() adds the quotes, so the text becomes valid JSON.
    text.replace(text.find("ID"), 2, reply["instanceId"].dump());
    text.replace(text.find("NAME"), 4, Json(c.expected_name).dump());
    const Json expected =
        with_instances(c.platform.key, Json::array({Json::parse(text)}));
    // The reply carries the whole saved document, the new id and success, and no other member.
    EXPECT_EQ(reply, (Json{{"config", expected},
                           {"instanceId", reply["instanceId"]},
                           {"success", true}}));
    // Checks the instance's exact written form, key order included, not only its content.
    EXPECT_EQ(util::dump_json(reply["config"][c.platform.key]["instances"][0]),
              text);
    // The stored text equals the reply's document written out, so the reply shows what was saved.
    EXPECT_EQ(stored(), util::dump_json(expected));
  }
}

TEST_F(ImInstancesTest, AddKeepsOrderAndRepairsTheList) {
  const Json first = add(compat_stubs::kImQq, "one");
  const Json second = add(compat_stubs::kImQq, "two");
  // Two adds give distinct ids, and the second reply's list holds both in the order added.
  EXPECT_NE(first["instanceId"], second["instanceId"]);
  const Json &list = second["config"]["qq"]["instances"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["instanceId"], first["instanceId"]);
  EXPECT_EQ(list[1]["instanceId"], second["instanceId"]);

  // A stored value that is not a list gives way to a list of the new one.
  for (const Json &bad : {Json("x"), Json(nullptr), Json::object()}) {
    SCOPED_TRACE(bad.dump());
    // appKeep is unrelated to the list; its survival shows that only the list is replaced, not the
    // section.
    store(Json{{"feishu", {{"instances", bad}, {"appKeep", 1}}}});
    const Json reply = add(compat_stubs::kImFeishu, "f");
    const Json &section = reply["config"]["feishu"];
    ASSERT_EQ(section["instances"].size(), 1u);
    EXPECT_EQ(section["instances"][0]["instanceId"], reply["instanceId"]);
    EXPECT_EQ(section["appKeep"], 1);
  }
}

// When the section (or the document) is not an object the instance cannot
// be added; the command says so instead of answering an id of nothing.
TEST_F(ImInstancesTest, AddFailsWhenTheSectionIsNotAnObject) {
  struct Case {
    const char *what;
    Json document;
  };
  // A non-object section and a non-object document both give the shape error for "dingtalk", and
  // the stored text is left byte for byte as it was.
  const Case cases[] = {
      {"section is text", Json{{"dingtalk", "text"}}},
      {"section is a list", Json{{"dingtalk", Json::array()}}},
      {"document is a list", Json::array({1})},
      {"document is null", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    store(c.document);
    const Json reply = add(compat_stubs::kImDingTalk, "d");
    EXPECT_EQ(reply,
              (Json{{"error", compat_stubs::im_section_shape_error("dingtalk")},
                    {"success", false}}));
    EXPECT_EQ(stored(), util::dump_json(c.document));
  }
}

// Update merges the given keys into each instance whose instanceId equals the text id; keys not
// given stay as they were.
TEST_F(ImInstancesTest, UpdateMergesIntoEveryMatchingInstance) {
  const Json a = Json{{"instanceId", "a"}, {"appId", "x"}, {"enabled", false}};
  const Json a2 = Json{{"instanceId", "a"}, {"other", 1}};
  const Json b = Json{{"instanceId", "b"}, {"appId", "y"}};
  // Neither the bare number nor the instance with numeric id 5 may match the text "5", so this
  // list comes back unchanged.
  const Json odd = Json::array({Json(7), Json{{"instanceId", 5}}});
  struct Case {
    const char *what;
    Json id;
    Json config;
    Json list_before;
    Json list_after;
  };
  const Case cases[] = {
      {"only the given key changes", "a", Json{{"enabled", true}},
       Json::array({a, b}),
       Json::array(
           {Json{{"instanceId", "a"}, {"appId", "x"}, {"enabled", true}}, b})},
      {"duplicates all change", "a", Json{{"appId", "z"}},
       Json::array({a, b, a2}),
       Json::array(
           {Json{{"instanceId", "a"}, {"appId", "z"}, {"enabled", false}}, b,
            Json{{"instanceId", "a"}, {"other", 1}, {"appId", "z"}}})},
      {"no match still saves", "c", Json{{"appId", "z"}}, Json::array({a, b}),
       Json::array({a, b})},
      {"a blank id is an id that matches nothing", " ", Json{{"appId", "z"}},
       Json::array({a}), Json::array({a})},
      {"elements without a text id are skipped", "5", Json{{"x", 1}}, odd, odd},
  };
  // Every case saves, even with no match, and the reply's document is what was stored.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    store(with_instances("qq", c.list_before));
    const Json expected = with_instances("qq", c.list_after);
    EXPECT_EQ(update(compat_stubs::kImQq, c.id, c.config),
              (Json{{"config", expected}, {"success", true}}));
    EXPECT_EQ(stored(), util::dump_json(expected));
  }

  // No list at all: nothing to change, the document is still saved.
  clear();
  // With nothing stored, the defaults are read, nothing matches, and the defaults are written back
  // unchanged.
  const Json reply = update(compat_stubs::kImQq, "a", Json{{"x", 1}});
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(stored(), util::dump_json(compat_stubs::im_config_defaults()));
}

// Delete drops every object whose instanceId equals the id; other elements, the bare text "a"
// among them, stay in place.
TEST_F(ImInstancesTest, DeleteRemovesEveryMatchingInstance) {
  const Json a = Json{{"instanceId", "a"}};
  const Json b = Json{{"instanceId", "b"}, {"n", 1}};
  const Json c2 = Json{{"instanceId", "c"}};
  struct Case {
    const char *what;
    Json id;
    Json list_before;
    Json list_after;
  };
  const Case cases[] = {
      {"one", "b", Json::array({a, b, c2}), Json::array({a, c2})},
      {"duplicates", "a", Json::array({a, b, a, c2}), Json::array({b, c2})},
      {"no match", "zz", Json::array({a, b}), Json::array({a, b})},
      {"odd elements stay", "a", Json::array({1, a, "a", nullptr}),
       Json::array({1, "a", nullptr})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    store(with_instances("feishu", c.list_before));
    const Json expected = with_instances("feishu", c.list_after);
    EXPECT_EQ(remove(compat_stubs::kImFeishu, c.id),
              (Json{{"config", expected}, {"success", true}}));
    EXPECT_EQ(stored(), util::dump_json(expected));
  }
}

// Instances with long names (a third of the bound each) are added while the
// document stays within its bound; the add that would pass it is refused
// in words and nothing is saved. A document past the bound still loses
// instances, and takes a new one once it is back within it.
TEST_F(ImInstancesTest, AddsPastTheBoundAreRefusedDeletesAlwaysTaken) {
  // Two names of a third of the limit fit alongside the rest of the document, while a third makes
  // the names alone reach the limit, so that add must be refused.
  const std::string name(compat_stubs::kImConfigSizeLimit / 3, 'n');
  const std::string too_large = "The IM settings would be too large: ";
  clear();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(add(compat_stubs::kImQq, name)["success"], true);
  }
  const auto before = stored();
  const Json refused = add(compat_stubs::kImQq, name);
  EXPECT_EQ(refused["success"], false);
  // rfind with position 0 tests that the error begins with the prefix; the rest of the wording is
  // not checked.
  EXPECT_EQ(refused.value("error", "").rfind(too_large, 0), 0u) << refused;
  // A refused add writes nothing: the stored text stays byte for byte the same.
  EXPECT_EQ(stored(), before);

  // Four such instances, stored some other way: the first call that reads
  // the document splits it as at start (the section, too large to keep,
  // goes whole into a set-aside file), and every change is then taken as
  // on a document within the bound.
  Json list = Json::array();
  for (const char *id : {"a", "b", "c", "d"}) {
    // Four such names put the stored document at four thirds of the limit, past it before any
    // command runs.
    list.push_back(compat_stubs::ImQqInstance(id, name));
  }
  store(with_instances("qq", list));
  struct Step {
    const char *name;
    std::function<Json()> run;
    bool taken;
  };
  // Every step is expected to be taken, adds included, because the first read splits the oversized
  // section off.
  const Step steps[] = {
      {"delete", [&] { return remove(compat_stubs::kImQq, "a"); }, true},
      {"add once the document was split",
       [&] { return add(compat_stubs::kImQq, "short"); }, true},
      {"delete again", [&] { return remove(compat_stubs::kImQq, "b"); }, true},
      {"add within the bound",
       [&] { return add(compat_stubs::kImQq, "short"); }, true},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.name);
    const auto stored_before = stored();
    const Json reply = step.run();
    // The reply is cut to 200 characters because its document holds names a third of the limit
    // long.
    EXPECT_EQ(reply["success"], step.taken) << reply.dump().substr(0, 200);
    // A step expected to be refused must leave the stored text as it was.
    if (!step.taken) {
      EXPECT_EQ(stored(), stored_before);
    }
  }
}

// Bad arguments are refused before storage is touched: nothing is stored before or after, so not
// even the defaults get saved.
TEST_F(ImInstancesTest, ArgumentsJudgedBeforeAnythingIsRead) {
  const Json missing_id = {{"error", "Missing instanceId"}, {"success", false}};
  const Json invalid = {{"error", "Invalid config"}, {"success", false}};
  clear();
  // An empty text, a number, null and an array all count as a missing id, while a blank " " does
  // not.
  for (const Json &id : {Json(""), Json(5), Json(nullptr), Json::array()}) {
    SCOPED_TRACE(id.dump());
    EXPECT_EQ(update(compat_stubs::kImDingTalk, id, Json::object()),
              missing_id);
    EXPECT_EQ(remove(compat_stubs::kImDingTalk, id), missing_id);
  }
  // A config that is not an object would replace the instance, id and all.
  for (const Json &config : {Json("x"), Json(nullptr), Json::array({1})}) {
    SCOPED_TRACE(config.dump());
    EXPECT_EQ(update(compat_stubs::kImDingTalk, "a", config), invalid);
  }
  EXPECT_EQ(stored(), std::nullopt);
}

// With the table dropped every read or write fails; each command must still answer with a reply of
// exactly success and error, SQLite's message inside, rather than an error result.
TEST_F(ImInstancesTest, DatabaseFailuresResolveWithTheirText) {
  ASSERT_TRUE(pool_->execute("DROP TABLE kv"));
  const Json replies[] = {
      add(compat_stubs::kImQq, "q"),
      update(compat_stubs::kImQq, "a", Json::object()),
      remove(compat_stubs::kImQq, "a"),
  };
  for (const Json &reply : replies) {
    EXPECT_EQ(reply["success"], false) << reply;
    EXPECT_EQ(reply.size(), 2u) << reply;
    EXPECT_NE(reply["error"].get<std::string>().find("no such table: kv"),
              std::string::npos)
        << reply;
  }
}

// Overlapping edits each start from the document the one before saved, so
// no add is lost.
TEST_F(ImInstancesTest, ConcurrentAddsAreAllKept) {
  // Forty adds in all share one pool; each thread records only ids from adds that succeeded.
  constexpr int kThreads = 8;
  constexpr int kAddsEach = 5;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // Each thread passes its index as the name and writes only its own slot of ids, so the threads
    // need no lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAddsEach; ++i) {
        auto r =
            compat_stubs::im_add_instance(compat_stubs::kImDingTalk, t, pool_);
        if (r && (*r)["success"] == true) {
          ids[t].push_back((*r)["instanceId"].get<std::string>());
        }
      }
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  std::set<std::string> returned;
  for (const auto &list : ids) {
    // Every add of every thread must have succeeded.
    EXPECT_EQ(list.size(), static_cast<std::size_t>(kAddsEach));
    returned.insert(list.begin(), list.end());
  }
  auto loaded = compat_stubs::im_config_load(*pool_);
  ASSERT_TRUE(loaded);
  std::set<std::string> kept;
  for (const Json &instance : (*loaded)["dingtalk"]["instances"]) {
    kept.insert(instance["instanceId"].get<std::string>());
  }
  // Forty distinct kept ids show that no add was lost and no id was repeated.
  EXPECT_EQ(kept.size(), static_cast<std::size_t>(kThreads * kAddsEach));
  // No id is stored that no reply returned, and none returned is missing from storage.
  EXPECT_EQ(kept, returned);
}

} // namespace
