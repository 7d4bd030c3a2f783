// The bridge's connections: how clients that wait, stall, leave or lack the
// secret are kept or closed, and what a new client gets meanwhile.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ombrel/mcp_bridge.hpp"
#include "support/bridge_fixture.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"

namespace {

using namespace std::chrono_literals;
using namespace testing_support::bridge;
using testing_support::HttpConnection;
using testing_support::HttpHeaders;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::RecordedEvent;
using testing_support::TestApp;

TEST_F(BridgeTest, ClientThatHalfClosesAfterItsRequestStillGetsTheAnswer) {
  // Waits far longer than the test: only the answer ends them.
  ombrel::set_bridge_waits_for_tests(10min, 10min);
  auto state = state_;
  struct Case {
    const char *name;
    HttpRequest request;
    const char *event;
    std::function<void(const std::string &id)> answer;
    const char *reply;
    bool tools_behind; // a tools request sent behind it before the end
  };
  auto allow = [state](const std::string &id) {
    (void)ombrel::resolve_ask_user(id, {"allow", std::nullopt}, state);
  };
  const Case cases[] = {
      {"ask-user", ask_user_request("[]"), "cowork:stream:permission", allow,
       R"({"behavior":"allow"})", false},
      {"messenger query", query_request(R"({"selector":"s"})"), "missivo:query",
       [state](const std::string &id) {
         (void)ombrel::resolve_missivo_query(
             id, {true, util::Json(1), std::nullopt}, state);
       },
       R"({"success":true,"data":1})", false},
      {"ask-user with a request behind it", ask_user_request("[]"),
       "cowork:stream:permission", allow, R"({"behavior":"allow"})", true},
  };
  std::size_t seen = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    const std::size_t before = app_.events_named(c.event).size();
    std::string sent = testing_support::http_request_text(c.request);
    if (c.tools_behind) {
      sent += testing_support::http_request_text(
          {"GET", "/mcp/tools", with_secret(), ""});
    }
    ASSERT_TRUE(client.send(sent));
    ASSERT_TRUE(app_.wait_for_events(c.event, before + 1));
    client.shut_down_sending();
    let_the_bridge_see_it();
    EXPECT_EQ(state_->ask_user_pending->size() +
                  state_->bridge_query_pending->size(),
              1u);
    c.answer(request_id_of(app_.events_named(c.event).back()));
    HttpReply reply = client.read_reply();
    EXPECT_EQ(reply.error, "");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.reply);
    if (c.tools_behind) {
      EXPECT_EQ(client.read_reply().body, R"({"success":true,"tools":[]})");
    }
    // With no more requests to come, the bridge closes after the answer.
    EXPECT_TRUE(client.closed_by_server());
    // The event, and a question's withdrawal once answered; nothing more.
    seen += std::string(c.event) == "cowork:stream:permission" ? 2 : 1;
    EXPECT_EQ(app_.events().size(), seen);
  }
}

TEST_F(BridgeTest, ClientThatLeavesWhileWaitingIsGivenUp) {
  ombrel::set_bridge_waits_for_tests(10min, 10min);
  struct Case {
    const char *name;
    bool half_closed_first;
    bool reset; // else closed in the orderly way
  };
  const Case cases[] = {{"reset", false, true},
                        {"end of stream, then reset", true, true},
                        {"closed", false, false},
                        {"end of stream, then closed", true, false}};
  std::size_t round = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    round += 1;
    RawClient ask(port_);
    RawClient query(port_);
    ASSERT_TRUE(ask.send(ask_user_request("[]")));
    ASSERT_TRUE(query.send(query_request(R"({"selector":"s"})")));
    ASSERT_TRUE(app_.wait_for_events("cowork:stream:permission", round));
    ASSERT_TRUE(app_.wait_for_events("missivo:query", round));
    EXPECT_EQ(state_->ask_user_pending->size(), 1u);
    EXPECT_EQ(state_->bridge_query_pending->size(), 1u);
    if (c.half_closed_first) {
      ask.shut_down_sending();
      query.shut_down_sending();
      let_the_bridge_see_it();
    }
    if (c.reset) {
      ask.reset();
      query.reset();
    } else {
      ask.close();
      query.close();
    }
    EXPECT_TRUE(eventually([&] {
      return state_->ask_user_pending->size() == 0 &&
             state_->bridge_query_pending->size() == 0;
    }));
    // The question is withdrawn from the UI as well.
    ASSERT_TRUE(app_.wait_for_events("cowork:stream:permissionDismiss", round));
    auto permission = app_.events_named("cowork:stream:permission");
    auto dismiss = app_.events_named("cowork:stream:permissionDismiss");
    EXPECT_EQ(dismiss.back().payload["requestId"],
              request_id_of(permission.back()));
  }
}

TEST_F(BridgeTest, ClientPastItsDeadlineIsClosedWhileAWaitingRequestIsNot) {
  ombrel::set_bridge_waits_for_tests(10min, 10min);
  ombrel::set_bridge_limits_for_tests(300ms, 0);
  RawClient waiting(port_);
  ASSERT_TRUE(waiting.send(ask_user_request("[]")));
  ASSERT_TRUE(app_.wait_for_events("cowork:stream:permission", 1));

  const HttpRequest tools{"GET", "/mcp/tools", with_secret(), ""};
  struct Case {
    const char *name;
    std::string sent;
    bool answered_first;
  };
  const Case cases[] = {
      {"nothing sent", "", false},
      {"part of a request head", "GET /mcp/tools HTTP/1.1\r\nHost: a\r\n",
       false},
      {"a head without its body",
       "POST /mcp/execute HTTP/1.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 40\r\n\r\n{",
       false},
      {"idle after an answer", testing_support::http_request_text(tools), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.sent));
    if (c.answered_first) {
      EXPECT_EQ(client.read_reply().status, 200);
    }
    EXPECT_TRUE(client.closed_by_server());
  }
  // The request that waits for the UI outlived every deadline above.
  allow_first_question(waiting);
}

TEST_F(BridgeTest, IdleConnectionsBeyondTheCapMakeWayForANewClient) {
  ombrel::set_bridge_waits_for_tests(10min, 10min);
  ombrel::set_bridge_limits_for_tests(10min, 3);
  const HttpRequest tools{"GET", "/mcp/tools", with_secret(), ""};
  // The oldest connection waits for the UI: it is neither idle nor counted.
  RawClient waiting(port_);
  ASSERT_TRUE(waiting.send(ask_user_request("[]")));
  ASSERT_TRUE(app_.wait_for_events("cowork:stream:permission", 1));
  // Three idle ones, in this order: nothing sent, part of a head, and one
  // kept alive after its answer.
  RawClient silent(port_);
  RawClient partial(port_);
  ASSERT_TRUE(partial.send("GET /mcp/tools HTTP/1.1\r\n"));
  RawClient kept(port_);
  ASSERT_TRUE(kept.send(tools));
  ASSERT_EQ(kept.read_reply().status, 200);

  // A fourth connection counted is over the cap: the one idle for the
  // longest goes.
  RawClient fresh(port_);
  ASSERT_TRUE(fresh.send(tools));
  HttpReply reply = fresh.read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"success":true,"tools":[]})");
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(partial.quiet_and_open());
  ASSERT_TRUE(kept.send(tools));
  EXPECT_EQ(kept.read_reply().status, 200);

  allow_first_question(waiting);
}

TEST_F(BridgeTest, NewClientIsTurnedAwayWhenNoConnectionIsIdle) {
  ombrel::set_bridge_limits_for_tests(10min, 1);
  // A client with the secret in the middle of its body is busy.
  const std::string body = execute_body_of_size(100);
  RawClient sending(port_);
  ASSERT_TRUE(
      sending.send(head_of_execute(with_secret(kExpectContinue), body.size())));
  ASSERT_EQ(sending.read_bytes(kContinue.size()), kContinue);
  RawClient fresh(port_);
  EXPECT_TRUE(fresh.closed_by_server());
  ASSERT_TRUE(sending.send(body));
  EXPECT_EQ(sending.read_reply().status, 200);
}

TEST_F(BridgeTest, ClientsWithoutTheSecretMakeWayBeforeIdleOnes) {
  ombrel::set_bridge_limits_for_tests(10min, 2);
  const HttpRequest tools{"GET", "/mcp/tools", with_secret(), ""};
  // The oldest connection is idle; the other stopped in the middle of a body
  // whose head lacks the secret.
  RawClient silent(port_);
  RawClient unproven(port_);
  ASSERT_TRUE(unproven.send(head_of_execute(kExpectContinue, 1000)));
  ASSERT_EQ(unproven.read_bytes(kContinue.size()), kContinue);
  ASSERT_TRUE(unproven.send("{"));
  // The first client over the cap: the one without the secret goes.
  RawClient first(port_);
  ASSERT_TRUE(first.send(tools));
  EXPECT_EQ(first.read_reply().status, 200);
  EXPECT_TRUE(unproven.closed_by_server());
  EXPECT_TRUE(silent.quiet_and_open());
  // The next one: now the idle one goes (the first is kept alive, idle
  // since after the silent one).
  RawClient second(port_);
  ASSERT_TRUE(second.send(tools));
  EXPECT_EQ(second.read_reply().status, 200);
  EXPECT_TRUE(silent.closed_by_server());
}

TEST_F(BridgeTest, BodyWithoutTheSecretHasTheShortDeadline) {
  ombrel::set_bridge_limits_for_tests(10min, 0, 200ms);
  struct Case {
    const char *name;
    HttpHeaders secret;
    bool closed_first;
  };
  const Case cases[] = {
      {"no secret", {}, true},
      {"wrong secret", {{"x-mcp-bridge-secret", "nope"}}, true},
      {"the secret", with_secret(), false},
  };
  const std::string body = execute_body_of_size(100);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const Case &c : cases) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->send(head_of_execute(c.secret, body.size())));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].closed_first) {
      EXPECT_TRUE(clients[i]->closed_by_server());
    }
  }
  // Those without the secret have been closed; the one with it is still
  // open and is answered once its body comes.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (!cases[i].closed_first) {
      EXPECT_TRUE(clients[i]->quiet_and_open());
      ASSERT_TRUE(clients[i]->send(body));
      EXPECT_EQ(clients[i]->read_reply().status, 200);
    }
  }
}

TEST_F(BridgeTest, StalledBodiesWithoutTheSecretDoNotShutOutClientsWithIt) {
  ombrel::set_bridge_limits_for_tests(10min, 256, 10min);
  constexpr std::size_t kStalled = 300;
  constexpr std::size_t kOverCap = kStalled - 256;
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (std::size_t i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(stalled.back()->send(head_of_execute({}, 1000) + "{"));
  }
  auto still_open = [&] {
    std::size_t open = 0;
    for (auto &client : stalled) {
      open += client->quiet_and_open() ? 1 : 0;
    }
    return open;
  };
  // Every one has been taken in: those over the cap are closed.
  ASSERT_TRUE(eventually([&] { return still_open() == kStalled - kOverCap; }));

  const HttpRequest requests[] = {
      {"GET", "/mcp/tools", with_secret(), ""},
      {"POST", "/mcp/execute", json_headers(with_secret()),
       execute_body_of_size(100)},
  };
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    HttpReply reply = request(requests[i % 2]);
    EXPECT_EQ(reply.error, "");
    EXPECT_EQ(reply.status, 200);
  }
  // Each client with the secret cost at most two stalled connections (its
  // own place, and that of the one before it while it was being closed).
  EXPECT_GE(still_open(), kStalled - kOverCap - 2 * 10);
}

// Bodies without the secret are read only within their sum. While stalled
// ones hold all of it (each charged the length it declares), another
// request without the secret is answered 401 before it sends any of its
// body, and its connection is closed; requests with the secret are served
// as ever. Once a stalled one is gone, a body without the secret is read
// again, and its reader's answer (here 400) comes before 401.
TEST_F(BridgeTest, BodiesWithoutTheSecretAreReadOnlyWithinTheirSum) {
  ombrel::set_bridge_limits_for_tests(10min, 0, 10min);
  constexpr std::size_t kStalled =
      ombrel::kBridgeUnprovenBodyBytes / ombrel::kBridgeBodyLimit;
  // Each stalled client waits for "100 Continue", which comes once its body
  // is charged, and sends one byte of it.
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (std::size_t i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(stalled.back()->send(head_of_execute(
        {{"Expect", "100-continue"}}, ombrel::kBridgeBodyLimit)));
    ASSERT_EQ(stalled.back()->read_bytes(kContinue.size()), kContinue);
    ASSERT_TRUE(stalled.back()->send("{"));
  }
  auto unread = std::make_unique<RawClient>(port_);
  ASSERT_TRUE(unread->send(head_of_execute({}, 100)));
  const HttpReply refused = unread->read_reply();
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "Unauthorized");
  EXPECT_TRUE(unread->closed_by_server());

  HttpReply served =
      request({"POST", "/mcp/execute", json_headers(with_secret()),
               execute_body_of_size(100)});
  EXPECT_EQ(served.status, 200);

  stalled.back()->reset();
  stalled.pop_back();
  ASSERT_TRUE(eventually([&] {
    return request({"POST", "/mcp/execute", json_headers(), "{x"}).status ==
           400;
  }));
  for (auto &client : stalled) {
    EXPECT_TRUE(client->quiet_and_open());
  }
}

TEST_F(BridgeTest, ClientsWaitingForTheUiAreNotCountedAgainstTheCap) {
  ombrel::set_bridge_waits_for_tests(10min, 10min);
  ombrel::set_bridge_limits_for_tests(10min, 256);
  constexpr std::size_t kWaiting = 300;
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (std::size_t i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(waiting.back()->send(i % 2 == 0
                                         ? query_request(R"({"selector":"s"})")
                                         : ask_user_request("[]")));
  }
  ASSERT_TRUE(app_.wait_for_events("missivo:query", kWaiting / 2));
  ASSERT_TRUE(app_.wait_for_events("cowork:stream:permission", kWaiting / 2));

  HttpReply reply = request({"GET", "/mcp/tools", with_secret(), ""});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"success":true,"tools":[]})");
  // All of them still wait, and each is answered when the UI answers.
  EXPECT_EQ(state_->ask_user_pending->size() +
                state_->bridge_query_pending->size(),
            kWaiting);
  for (const RecordedEvent &e : app_.events_named("missivo:query")) {
    (void)ombrel::resolve_missivo_query(
        request_id_of(e), {true, std::nullopt, std::nullopt}, state_);
  }
  for (const RecordedEvent &e : app_.events_named("cowork:stream:permission")) {
    (void)ombrel::resolve_ask_user(request_id_of(e), {"allow", std::nullopt},
                                   state_);
  }
  for (auto &client : waiting) {
    EXPECT_EQ(client->read_reply().status, 200);
  }
}

TEST(BridgeDescriptorLimit, StartUpRaisesTheSoftLimitToTheHardOne) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 128) {
    GTEST_SKIP() << "hard limit too low to lower the soft one";
  }
  rlimit lowered = limit;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(ombrel::raise_descriptor_limit(), limit.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, limit.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace
