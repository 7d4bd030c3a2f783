// quorrin-headless driven from outside through its driver socket.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/headless_process.hpp"

namespace {

using testing_support::DriverClient;
using testing_support::HeadlessProcess;
using Json = nlohmann::json;

class Headless : public ::testing::Test {
protected:
  void SetUp() override { client_ = process_.connect(); }
  void TearDown() override {
    client_.reset();
    process_.stop();
  }

  HeadlessProcess process_{QUORRIN_HEADLESS_BIN};
  std::unique_ptr<DriverClient> client_;
};

TEST_F(Headless, StartsWithOneWindowAtTheStartUrlAndAPrivateSocket) {
  auto reply = client_->verb("windows");
  ASSERT_TRUE(reply.contains("ok")) << reply;
  const Json &windows = reply["ok"];
  ASSERT_EQ(windows.size(), 1u);
  const Json &w = windows[0];
  EXPECT_EQ(w["url"], "quorrin://localhost");
  EXPECT_EQ(w["label"].get<std::string>().size(), 36u);
  EXPECT_EQ(w["visible"], true);
  EXPECT_EQ(w["focused"], true);
  EXPECT_EQ(w["minimized"], false);
  EXPECT_EQ(w["maximized"], false);
  EXPECT_EQ(w["fullscreen"], false);

  struct stat st {};
  ASSERT_EQ(::stat(process_.socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::exists(process_.data_dir() / "vantorel.sqlite"));
  EXPECT_TRUE(
      std::filesystem::exists(process_.data_dir() / "logs" / "quorrin.log"));

  // The embedded web UI is served through the asset scheme.
  auto fetched =
      client_->verb("fetch", {{"url", "quorrin://localhost/index.html"}});
  EXPECT_EQ(fetched["ok"]["status"], 200) << fetched;
  EXPECT_EQ(fetched["ok"]["headers"]["content-type"], "text/html");
  auto missing = client_->verb("fetch", {{"url", "quorrin://localhost/x.js"}});
  EXPECT_EQ(missing["ok"]["headers"]["content-type"], "text/html") << missing;
}

TEST_F(Headless, StoreCommandsAndRejections) {
  auto set =
      client_->invoke("store_set", {{"key", "app_config"},
                                    {"value", {{"api", {{"baseUrl", "u"}}}}}});
  EXPECT_EQ(set, (Json{{"id", set["id"]}, {"ok", nullptr}}));
  auto got = client_->invoke("store_get", {{"key", "app_config"}});
  EXPECT_EQ(got["ok"], (Json{{"api", {{"baseUrl", "u"}}}}));

  struct Case {
    const char *cmd;
    Json args;
    Json err;
  };
  const Case cases[] = {
      {"store_get", Json::object(),
       "invalid args `key` for command `store_get`: command store_get missing "
       "required key key"},
      {"store_set",
       {{"key", "k"}},
       "invalid args `value` for command `store_set`: command store_set "
       "missing required key value"},
      {"store_get",
       {{"key", 1}},
       "invalid args `key` for command `store_get`: invalid type: integer `1`, "
       "expected a string"},
      {"nope", Json::object(), "Command nope not found"},
      {"Store_get", {{"key", "app_config"}}, "Command Store_get not found"},
  };
  for (const auto &c : cases) {
    auto reply = client_->invoke(c.cmd, c.args);
    EXPECT_EQ(reply["err"], c.err) << c.cmd << " " << c.args;
    EXPECT_FALSE(reply.contains("ok"));
  }
}

TEST_F(Headless, UiQueryAnsweredByTheClient) {
  const int64_t asked = client_->send(
      {{"cmd", "missivo_query"},
       {"args",
        {{"queryType", "getToolDefinitions"}, {"params", {{"a", 1}}}}}});
  const Json query = client_->wait_event("missivo-query");
  EXPECT_EQ(query["queryType"], "getToolDefinitions");
  EXPECT_EQ(query["params"], (Json{{"a", 1}}));
  EXPECT_EQ(query["queryId"], 1);
  auto answered = client_->invoke(
      "missivo_query_response",
      {{"queryId", query["queryId"]}, {"result", {{"tools", {"x"}}}}});
  EXPECT_EQ(answered["ok"], nullptr);
  auto reply = client_->wait_reply(asked);
  EXPECT_EQ(reply["ok"], (Json{{"tools", {"x"}}}));
}

TEST_F(Headless, DriverErrors) {
  struct Case {
    Json request;
    Json err;
  };
  const Case cases[] = {
      {{{"driver", "nope"}}, "unknown driver verb `nope`"},
      {{{"driver", "fetch"}}, "missing field `url`"},
      {{{"attach", "no-such-window"}}, "unknown window label `no-such-window`"},
      {{{"what", 1}}, "unknown request: expected `cmd`, `driver` or `attach`"},
  };
  for (const auto &c : cases) {
    auto reply = client_->wait_reply(client_->send(c.request));
    EXPECT_EQ(reply["err"], c.err) << c.request;
  }
  client_->send_line(R"({"cmd":"store_get"})");
  EXPECT_EQ(client_->wait_unnumbered(), (Json{{"err", "missing field `id`"}}));
  // The connection still serves after the errors.
  EXPECT_TRUE(client_->verb("windows").contains("ok"));
}

} // namespace
