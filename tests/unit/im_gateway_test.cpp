// The gateway commands: switching a platform on and off in the document,
// the constant status, the test report and the local address.
#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>
#include <optional>
#include <string>

#include "compat_stubs/im_config.hpp"
#include "compat_stubs/im_gateway.hpp"
#include "ombrel/db.hpp"
#include "support/test_app.hpp"
#include "util/clock.hpp"

namespace {

using util::Json;

class ImGatewayTest : public ::testing::Test {
protected:
  // Each test gets a fresh database; a fatal failure here skips the test body.
  void SetUp() override {
    auto pool = ombrel::init_db(shell::PathResolver("io.quorrin.test"));
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
  }
  // Clears any test clock set by a test so it does not carry into later tests.
  void TearDown() override { util::set_test_clock({}); }

  // Stores the compact dump of a JSON value, in the same form the commands save.
  void store(const Json &document) {
    ASSERT_TRUE(ombrel::kv_set(*pool_, "im.config", util::dump_json(document)));
  }
  std::optional<std::string> stored() {
    auto r = ombrel::kv_get(*pool_, "im.config");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
  void clear() { ASSERT_TRUE(pool_->execute("DELETE FROM kv")); }

  // Runs start or stop on the platform. An error result is flagged and turned into an empty Json,
  // so the comparison that follows fails instead of dereferencing an error.
  Json call(bool start, const Json &platform) {
    auto r = start ? compat_stubs::im_start_gateway(platform, pool_)
                   : compat_stubs::im_stop_gateway(platform, pool_);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }

  testing_support::TempHome home_;
  std::shared_ptr<ombrel::DbPool> pool_;
};

// The whole reply of a successful start or stop.
const Json kSuccess = {{"success", true}};

TEST_F(ImGatewayTest, StartAndStopSwitchTheEnabledFlag) {
  struct Case {
    const char *what;
    std::optional<Json> before; // stored document
    bool start;
    Json platform;
    std::function<void(Json &)> expect; // applied to the defaults
  };
  // Start sets the section's "enabled" to true and stop sets it to false. The flag is merged over
  // the stored document and the defaults, and the whole document is saved. A name with no section,
  // even one with a space, gets a new section holding only the flag.
  const Case cases[] = {
      {"start a known section", std::nullopt, true, "wecom",
       [](Json &d) { d["wecom"]["enabled"] = true; }},
      {"other keys are kept", Json{{"wecom", {{"secret", "s"}}}}, true, "wecom",
       [](Json &d) {
         d["wecom"]["enabled"] = true;
         d["wecom"]["secret"] = "s";
       }},
      {"an unknown name gets a section of its own", std::nullopt, true,
       "matrix",
       [](Json &d) {
         d["matrix"] = Json{{"enabled", true}};
       }},
      {"stop replaces a text flag", Json{{"discord", {{"enabled", "yes"}}}},
       false, "discord", [](Json &d) { d["discord"]["enabled"] = false; }},
      {"stop an unknown name", std::nullopt, false, "x y",
       [](Json &d) {
         d["x y"] = Json{{"enabled", false}};
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    clear();
    if (c.before) {
      store(*c.before);
    }
    // The expected document is the defaults after the case's edit, matching what a full save
    // writes.
    Json expected = compat_stubs::im_config_defaults();
    c.expect(expected);
    EXPECT_EQ(call(c.start, c.platform), kSuccess);
    EXPECT_EQ(stored(), util::dump_json(expected));
  }
}

TEST_F(ImGatewayTest, StartAndStopFailures) {
  // An empty string, a null and a number are all treated as no platform.
  const Json missing = {{"error", "Missing platform"}, {"success", false}};
  clear();
  for (bool start : {true, false}) {
    for (const Json &platform : {Json(""), Json(nullptr), Json(3)}) {
      SCOPED_TRACE(platform.dump());
      EXPECT_EQ(call(start, platform), missing);
    }
  }
  // No refused call wrote anything, not even the defaults.
  EXPECT_EQ(stored(), std::nullopt);

  // A section that is not an object cannot be switched: the command says
  // so and writes nothing.
  for (const Json &document :
       {Json{{"qq", "off"}}, Json{{"qq", Json::array()}}, Json::array()}) {
    // The shape error is checked for a section that is text, a section that is a list, and a
    // document that is a list.
    SCOPED_TRACE(document.dump());
    store(document);
    EXPECT_EQ(call(true, "qq"),
              (Json{{"error", compat_stubs::im_section_shape_error("qq")},
                    {"success", false}}));
    EXPECT_EQ(stored(), util::dump_json(document));
  }

  // With the table gone, start must answer with the database's message instead of failing
  // outright.
  ASSERT_TRUE(pool_->execute("DROP TABLE kv"));
  const Json reply = call(true, "qq");
  EXPECT_EQ(reply["success"], false);
  EXPECT_NE(reply["error"].get<std::string>().find("no such table: kv"),
            std::string::npos)
      << reply;
}

TEST_F(ImGatewayTest, TestReportsTheGatewayNotRunning) {
  // Pins the clock so "testedAt" is a known number of milliseconds.
  util::set_test_clock([] { return int64_t{1700000000123}; });
  struct Case {
    Json platform;
    Json reported;
  };
  // A string platform is echoed as given, even when empty, and any other type is reported as
  // "unknown".
  const Case cases[] = {
      {"qq", "qq"},
      {"", ""},
      {5, "unknown"},
      {nullptr, "unknown"},
      {Json::object(), "unknown"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.platform.dump());
    auto r = compat_stubs::im_test_gateway(c.platform, "ignored", pool_);
    ASSERT_TRUE(r) << r.error();
    // Every case gets the same single warning check and a fail verdict, while success stays true.
    const Json expected = {
        {"result",
         {{"checks",
           Json::array(
               {Json{{"code", "ombrel_gateway_not_running"},
                     {"level", "warn"},
                     {"message", compat_stubs::kGatewayNotRunningMessage}}})},
          {"platform", c.reported},
          {"testedAt", 1700000000123},
          {"verdict", "fail"}}},
        {"success", true}};
    EXPECT_EQ(*r, expected);
  }
  // Testing the gateway reads no settings into storage and writes none.
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(ImGatewayTest, StatusIsConstant) {
  // The status is a fixed document: each platform is shown disconnected with null times and
  // errors, and the dingtalk, feishu and qq sections hold empty instance lists.
  const char *expected =
      R"({"status":{"dingtalk":{"instances":[]},)"
      R"("discord":{"botUsername":null,"connected":false,"lastError":null,)"
      R"("lastInboundAt":null,"lastOutboundAt":null,"startedAt":null,)"
      R"("starting":false},)"
      R"("dovaro":{"connected":false,"lastError":null,"lastInboundAt":null,)"
      R"("lastOutboundAt":null,"startedAt":null},)"
      R"("feishu":{"instances":[]},)"
      R"("kestrin":{"botAccount":null,"connected":false,"lastError":null,)"
      R"("lastInboundAt":null,"lastOutboundAt":null,"startedAt":null},)"
      R"("missivo":{"botUsername":null,"connected":false,"lastError":null,)"
      R"("lastInboundAt":null,"lastOutboundAt":null,"startedAt":null},)"
      R"("pavreth-bee":{"botAccount":null,"connected":false,"lastError":null,)"
      R"("lastInboundAt":null,"lastOutboundAt":null,"startedAt":null},)"
      R"("qq":{"instances":[]},)"
      R"("wecom":{"botId":null,"connected":false,"lastError":null,)"
      R"("lastInboundAt":null,"lastOutboundAt":null,"startedAt":null},)"
      R"("weixin":{"connected":false,"lastError":null,"lastInboundAt":null,)"
      R"("lastOutboundAt":null,"startedAt":null}},"success":true})";
  auto before = compat_stubs::im_get_status(pool_);
  ASSERT_TRUE(before);
  EXPECT_EQ(util::dump_json(*before), expected);
  // Enabling a platform in the settings must not change the reported status.
  EXPECT_EQ(call(true, "discord"), kSuccess);
  auto after = compat_stubs::im_get_status(pool_);
  ASSERT_TRUE(after);
  EXPECT_EQ(util::dump_json(*after), expected);
}

TEST_F(ImGatewayTest, LocalAddress) {
  // Towards a loopback peer the system picks the loopback address.
  EXPECT_EQ(compat_stubs::local_ipv4_towards("127.0.0.1"), "127.0.0.1");
  // A connect that fails (broadcast without permission, or no route at all)
  // falls back to the loopback address, never the wildcard.
  EXPECT_EQ(compat_stubs::local_ipv4_towards("255.255.255.255"), "127.0.0.1");
  // Text that is not an address also falls back to loopback instead of failing.
  EXPECT_EQ(compat_stubs::local_ipv4_towards("not an address"), "127.0.0.1");

  // The command: whatever the machine's routes, an IPv4 address.
  auto r = compat_stubs::im_get_local_ip();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["success"], true);
  ASSERT_TRUE((*r)["ip"].is_string());
  // The error-code overload reports a bad address through ec rather than by throwing.
  boost::system::error_code ec;
  boost::asio::ip::make_address_v4((*r)["ip"].get<std::string>(), ec);
  EXPECT_FALSE(ec) << (*r)["ip"];
}

} // namespace
