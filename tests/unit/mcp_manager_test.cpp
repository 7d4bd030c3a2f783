/*
 * Tests the MCP server definition functions (create, list, update, set-enabled and delete) against
 * a fresh database built for each test. A test clock reads now_, so expected createdAt and
 * updatedAt values are known in advance. The table-driven test runs its steps in order on one
 * shared database, so each step's expected list depends on the rows earlier steps left behind.
 * Helpers find a server's id by name through mcp_list and read the raw config_json column, so
 * tests check both the reply and what was written.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ombrel/db.hpp"
#include "ombrel/mcp_manager.hpp"
#include "support/test_app.hpp"
#include "util/clock.hpp"

namespace {

using ombrel::DbPool;
using util::Json;

// A fresh database and a clock that the steps set.
class McpDefinitionsTest : public ::testing::Test {
protected:
  // A fatal failure in SetUp keeps the test body from running. The clock lambda captures this, so
  // later writes to now_ change what the code under test reads.
  void SetUp() override {
    auto pool = ombrel::init_db(shell::PathResolver("io.quorrin.test"));
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
    util::set_test_clock([this] { return now_; });
  }
  // Clears the clock so no later test calls a lambda bound to this destroyed fixture.
  void TearDown() override { util::set_test_clock(nullptr); }

  // Searches the current list linearly for an exact name and relies on mcp_list succeeding. An
  // unknown name returns a string no created server has, so callers then take the unknown-id path.
  std::string id_of(const std::string &name) {
    auto list = ombrel::mcp_list(pool_);
    for (const Json &server : (*list)["servers"]) {
      if (server["name"] == name) {
        return server["id"].get<std::string>();
      }
    }
    return "no-such-server";
  }

  // Reads the stored text directly rather than the parsed reply. A failed query or a missing row
  // gives an empty string.
  std::string stored_config(const std::string &name) {
    auto row = pool_->query_one(
        "SELECT config_json FROM mcp_servers WHERE name = ?", {name});
    return row && row->has_value() ? *(*row)->text("config_json") : "";
  }

  // Declared before pool_, so it is destroyed after the pool is released.
  testing_support::TempHome home_;
  std::shared_ptr<DbPool> pool_;
  // Each step sets this before running, so created and updated times equal the step's now.
  int64_t now_ = 0;
};

// One server as
// "name|description|transport|configJson|enabled|created|updated".
std::vector<std::string> summary(const Json &reply) {
  std::vector<std::string> out;
  // A reply without a servers array, such as an error object, becomes a one-element vector of its
  // whole dump, which is how the Missing id steps compare.
  if (!reply.contains("servers")) {
    return {reply.dump()};
  }
  // The id is left out so generated ids do not affect comparison. Because config, enabled and the
  // times go through dump(), a string config appears quoted and escaped while an object appears as
  // compact JSON.
  for (const Json &s : reply["servers"]) {
    out.push_back(s["name"].get<std::string>() + "|" +
                  s["description"].get<std::string>() + "|" +
                  s["transportType"].get<std::string>() + "|" +
                  s["configJson"].dump() + "|" + s["enabled"].dump() + "|" +
                  s["createdAt"].dump() + "|" + s["updatedAt"].dump());
  }
  return out;
}

// Expected lists are consistent with byte-wise ordering by name: "", then A, then New MCP Server,
// then a, b, c.
TEST_F(McpDefinitionsTest, CommandsTable) {
  // Error strings are compared whole, so any change in the database's wording breaks the
  // duplicate-name steps.
  const std::string duplicate = "error returned from database: (code: 2067) "
                                "UNIQUE constraint failed: mcp_servers.name";
  auto data = [](const char *text) { return Json::parse(text); };
  // Step lambdas capture this local copy by reference; that stays valid because the steps run
  // within this function.
  auto p = pool_;

  // A non-empty error means the step must fail with exactly that text, and its servers list is
  // ignored. Otherwise the reply is summarised and compared with servers.
  struct Step {
    const char *name;
    int64_t now;
    std::function<util::Result<Json>()> run;
    std::string error;                // expected rejection
    std::vector<std::string> servers; // expected list (or the reply's text)
  };
  // Null data or a non-string name creates New MCP Server with an empty description, stdio, {} and
  // enabled true. A second such create therefore hits the unique name, while an empty name is
  // accepted as a distinct name.
  const std::vector<Step> steps = {
      {"empty table", 1, [&] { return ombrel::mcp_list(p); }, "", {}},
      {"null data gives the defaults",
       1000,
       [&] { return ombrel::mcp_create(nullptr, p); },
       "",
       {"New MCP Server||stdio|{}|true|1000|1000"}},
      {"a second default name is refused",
       1001,
       [&] { return ombrel::mcp_create(nullptr, p); },
       duplicate,
       {}},
      {"a non-string name falls back to the default",
       1002,
       [&] { return ombrel::mcp_create(data(R"({"name":7})"), p); },
       duplicate,
       {}},
      {"empty name",
       1003,
       [&] { return ombrel::mcp_create(data(R"({"name":""})"), p); },
       "",
       {"||stdio|{}|true|1003|1003",
        "New MCP Server||stdio|{}|true|1000|1000"}},
      {"configJson as an object, stored compact with sorted keys",
       1004,
       [&] {
         // An object config is re-serialised compactly with sorted keys, so {"b":1,"a":[1, 2]}
         // becomes {"a":[1,2],"b":1}. The final raw-column check confirms this again.
         return ombrel::mcp_create(
             data(R"({"name":"b","configJson":{"b":1,"a":[1, 2]}})"), p);
       },
       "",
       {"||stdio|{}|true|1003|1003", "New MCP Server||stdio|{}|true|1000|1000",
        R"(b||stdio|{"a":[1,2],"b":1}|true|1004|1004)"}},
      {"configJson as a string",
       1005,
       [&] {
         // A string config is kept as a JSON string and not parsed into an object.
         return ombrel::mcp_create(
             data(R"({"name":"A","configJson":"{\"x\":1}"})"), p);
       },
       "",
       {R"(||stdio|{}|true|1003|1003)",
        R"(A||stdio|"{\"x\":1}"|true|1005|1005)",
        "New MCP Server||stdio|{}|true|1000|1000",
        R"(b||stdio|{"a":[1,2],"b":1}|true|1004|1004)"}},
      {"configJson null, other fields given",
       1006,
       [&] {
         // An explicit null config stays null rather than becoming {}. The expected row still has
         // enabled true, so create does not take the given enabled false.
         return ombrel::mcp_create(
             data(
                 R"({"name":"a","configJson":null,"description":"d","transportType":"sse","enabled":false})"),
             p);
       },
       "",
       {R"(||stdio|{}|true|1003|1003)",
        R"(A||stdio|"{\"x\":1}"|true|1005|1005)",
        "New MCP Server||stdio|{}|true|1000|1000",
        "a|d|sse|null|true|1006|1006",
        R"(b||stdio|{"a":[1,2],"b":1}|true|1004|1004)"}},
      {"delete the empty name and the default",
       1007,
       [&] {
         (void)ombrel::mcp_delete(id_of(""), p);
         // The first delete's reply is discarded; the second reply, checked against the list still
         // present, shows deletes return the remaining servers.
         return ombrel::mcp_delete(id_of("New MCP Server"), p);
       },
       "",
       {R"(A||stdio|"{\"x\":1}"|true|1005|1005)", "a|d|sse|null|true|1006|1006",
        R"(b||stdio|{"a":[1,2],"b":1}|true|1004|1004)"}},
      {"update only the description",
       2000,
       [&] {
         // Only the given field changes and updatedAt takes the clock, while createdAt stays 1004.
         // The following steps show a numeric name or null data also changes only updatedAt.
         return ombrel::mcp_update(id_of("b"), data(R"({"description":"new"})"),
                                   p);
       },
       "",
       {R"(A||stdio|"{\"x\":1}"|true|1005|1005)", "a|d|sse|null|true|1006|1006",
        R"(b|new|stdio|{"a":[1,2],"b":1}|true|1004|2000)"}},
      {"a numeric name changes only updatedAt",
       2001,
       [&] { return ombrel::mcp_update(id_of("b"), data(R"({"name":5})"), p); },
       "",
       {R"(A||stdio|"{\"x\":1}"|true|1005|1005)", "a|d|sse|null|true|1006|1006",
        R"(b|new|stdio|{"a":[1,2],"b":1}|true|1004|2001)"}},
      {"data null changes only updatedAt",
       2002,
       [&] { return ombrel::mcp_update(id_of("A"), nullptr, p); },
       "",
       {R"(A||stdio|"{\"x\":1}"|true|1005|2002)", "a|d|sse|null|true|1006|1006",
        R"(b|new|stdio|{"a":[1,2],"b":1}|true|1004|2001)"}},
      {"update every field",
       2003,
       [&] {
         // Every given field replaces the old one, including an empty description and an array
         // config. The renamed row moves to its sorted place as c, keeping createdAt 1006.
         return ombrel::mcp_update(
             id_of("a"),
             data(
                 R"({"name":"c","description":"","transportType":"http","configJson":[1]})"),
             p);
       },
       "",
       {R"(A||stdio|"{\"x\":1}"|true|1005|2002)",
        R"(b|new|stdio|{"a":[1,2],"b":1}|true|1004|2001)",
        "c||http|[1]|true|1006|2003"}},
      {"renaming onto a taken name is refused",
       2004,
       [&] {
         // The collision fails with the unique-constraint text, and the next step's list shows c
         // was left unchanged.
         return ombrel::mcp_update(id_of("c"), data(R"({"name":"A"})"), p);
       },
       duplicate,
       {}},
      {"unknown id changes nothing",
       2005,
       [&] {
         // An unknown id is not an error; the reply is simply the unchanged list.
         return ombrel::mcp_update("missing", data(R"({"name":"zzz"})"), p);
       },
       "",
       {R"(A||stdio|"{\"x\":1}"|true|1005|2002)",
        R"(b|new|stdio|{"a":[1,2],"b":1}|true|1004|2001)",
        "c||http|[1]|true|1006|2003"}},
      {"enabled absent disables",
       3000,
       [&] {
         // Anything but boolean true disables: an absent enabled here, and the number 1 at 3002.
         return ombrel::mcp_set_enabled(Json{{"id", id_of("A")}}, p);
       },
       "",
       {R"(A||stdio|"{\"x\":1}"|false|1005|3000)",
        R"(b|new|stdio|{"a":[1,2],"b":1}|true|1004|2001)",
        "c||http|[1]|true|1006|2003"}},
      {"enabled true enables",
       3001,
       [&] {
         return ombrel::mcp_set_enabled(
             Json{{"id", id_of("A")}, {"enabled", true}}, p);
       },
       "",
       {R"(A||stdio|"{\"x\":1}"|true|1005|3001)",
        R"(b|new|stdio|{"a":[1,2],"b":1}|true|1004|2001)",
        "c||http|[1]|true|1006|2003"}},
      {"enabled 1 is not a boolean and disables",
       3002,
       [&] {
         return ombrel::mcp_set_enabled(
             Json{{"id", id_of("A")}, {"enabled", 1}}, p);
       },
       "",
       {R"(A||stdio|"{\"x\":1}"|false|1005|3002)",
        R"(b|new|stdio|{"a":[1,2],"b":1}|true|1004|2001)",
        "c||http|[1]|true|1006|2003"}},
      {"missing id",
       3003,
       [&] { return ombrel::mcp_set_enabled(data(R"({"enabled":true})"), p); },
       "",
       {R"({"error":"Missing id","success":false})"}},
      {"id not text",
       3004,
       [&] { return ombrel::mcp_set_enabled(data(R"({"id":5})"), p); },
       "",
       {R"({"error":"Missing id","success":false})"}},
      {"options null",
       3005,
       [&] { return ombrel::mcp_set_enabled(nullptr, p); },
       "",
       {R"({"error":"Missing id","success":false})"}},
      {"unknown id to delete",
       3006,
       [&] { return ombrel::mcp_delete("missing", p); },
       "",
       {R"(A||stdio|"{\"x\":1}"|false|1005|3002)",
        R"(b|new|stdio|{"a":[1,2],"b":1}|true|1004|2001)",
        "c||http|[1]|true|1006|2003"}},
  };
  // SCOPED_TRACE labels failures with the step name. now_ is set before run, so the step's
  // timestamps use its own time.
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    now_ = step.now;
    auto reply = step.run();
    if (!step.error.empty()) {
      // ASSERT ends the whole test on an unexpected success, since later steps depend on this
      // step's effect.
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), step.error);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(summary(*reply), step.servers);
  }
  // The raw column keeps A's config as quoted JSON string text and b's as compact sorted JSON.
  EXPECT_EQ(stored_config("A"), R"("{\"x\":1}")");
  EXPECT_EQ(stored_config("b"), R"({"a":[1,2],"b":1})");
}

// The create reply holds only the new server plus success, with keys in sorted order. The
// generated id is read back and spliced into the expected text.
TEST_F(McpDefinitionsTest, ReplyHoldsSortedKeysAndTheNewId) {
  now_ = 42;
  auto reply = ombrel::mcp_create(Json::parse(R"({"name":"x"})"), pool_);
  ASSERT_TRUE(reply);
  const std::string id = (*reply)["servers"][0]["id"];
  // A length of 36 with '4' at index 14 matches the textual form of a version-4 UUID.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(
      reply->dump(),
      R"({"servers":[{"configJson":{},"createdAt":42,"description":"","enabled":true,"id":")" +
          id +
          R"(","name":"x","transportType":"stdio","updatedAt":42}],"success":true})");
}

// Rows written directly whose config_json is not exactly one JSON value list configJson as an
// empty object. This covers text after a valid object and an empty string.
TEST_F(McpDefinitionsTest, StoredConfigThatIsNotOneJsonValueListsAsEmpty) {
  for (const char *config : {"not json", R"({"a":1} x)", "", "[1,"}) {
    SCOPED_TRACE(config);
    // The table is emptied on each pass so servers[0] is the row just inserted.
    ASSERT_TRUE(pool_->execute("DELETE FROM mcp_servers"));
    ASSERT_TRUE(pool_->execute(
        "INSERT INTO mcp_servers (id, name, config_json, created_at, "
        "updated_at) VALUES ('i', 'n', ?, 1, 1)",
        {std::string(config)}));
    auto list = ombrel::mcp_list(pool_);
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)["servers"][0]["configJson"], Json::object());
  }
}

// A masked placeholder never takes a secret's place: a configuration
// holding one is rejected, naming its key, and nothing is written.
TEST_F(McpDefinitionsTest, ConfigHoldingAMaskedPlaceholderIsRejected) {
  // The update below sends a masked value under a different key, K2, and the error must name K2.
  ASSERT_TRUE(ombrel::mcp_create(
      Json::parse(R"({"name":"s","configJson":{"env":{"K":"sk-0123456789"}}})"),
      pool_));
  const std::string before = stored_config("s");
  const Json masked =
      Json::parse(R"({"configJson":{"env":{"K2":"••••6789"}}})");
  auto updated = ombrel::mcp_update(id_of("s"), masked, pool_);
  ASSERT_FALSE(updated);
  EXPECT_NE(updated.error().find("K2"), std::string::npos) << updated.error();
  // Comparing with the copy taken before shows the rejected update wrote nothing.
  EXPECT_EQ(stored_config("s"), before);
  Json created = masked;
  created["name"] = "t";
  // Create refuses the same masked config too, leaving only s in the list.
  EXPECT_FALSE(ombrel::mcp_create(created, pool_));
  EXPECT_EQ((*ombrel::mcp_list(pool_))["servers"].size(), 1u);
}

// Dropping the table makes the list query fail, and the database message comes back unchanged as
// the error.
TEST_F(McpDefinitionsTest, ListQueryFailureRejectsWithTheDatabaseText) {
  ASSERT_TRUE(pool_->execute("DROP TABLE mcp_servers"));
  auto list = ombrel::mcp_list(pool_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "error returned from database: (code: 1) no such "
                          "table: mcp_servers");
}

} // namespace
