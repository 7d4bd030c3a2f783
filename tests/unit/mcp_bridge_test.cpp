/*
 * Runs the bridge over real loopback connections through the BridgeTest fixture, which supplies
 * port_, the shared state_, and app_, which records emitted events, can fail emits and can react
 * to each one through on_event. The tests check the order of the request checks, the exact bytes
 * written for each HTTP version and connection mode, and how ask-user questions and Missivo
 * queries wait in their pending maps until resolve_ask_user or resolve_missivo_query answers them,
 * the wait runs out, or the client goes away. A byte budget shared by all waiting requests is
 * charged with measure_body's count. Many tests first shorten the waits or the budget through the
 * set_..._for_tests hooks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <malloc.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ombrel/bridge_checks.hpp"
#include "ombrel/mcp_bridge.hpp"
#include "support/bridge_fixture.hpp"
#include "support/http_client.hpp"
#include "support/sanitizer.hpp"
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

// Body of the 503 answer given when the waiting budget has no room for a new request.
constexpr const char *kWaitingFull =
    "Too many requests are waiting for the user; try again later";

// What a request's value holds once read, as the bridge charges it.
std::size_t held_by(const HttpRequest &request) {
  // The charge comes from the body text alone, so a test can size the waiting budget in whole
  // requests before sending any.
  return ombrel::measure_body(request.body).held_bytes();
}

// Each case goes through the fixture's request() on its own, and the whole reply is checked:
// status, content type and body. The order of the cases follows the order of the checks, so a
// request that fails two checks shows which one runs first.
TEST_F(BridgeTest, RequestPipelineTable) {
  const std::string tools_ok = R"({"success":true,"tools":[]})";
  const std::string not_found_search =
      R"({"content":[{"text":"Error: Tool not found: search","type":"text"}],"isError":true})";
  const std::string unsupported =
      "Expected request with `Content-Type: application/json`";
  const std::string too_large =
      "Failed to buffer the request body: length limit exceeded";
  const std::string too_many_values =
      "Failed to read the request body: it holds more than " +
      std::to_string(ombrel::kBridgeBodyValueLimit) + " JSON values";
  const std::string bad_json = "Failed to parse the request body as JSON: ";
  const std::string bad_record =
      "Failed to deserialize the JSON body into the target type: ";

  // body_is_prefix is for parser errors: only the fixed opening is compared, and the parser's
  // detail after it must be non-empty.
  struct Case {
    const char *name;
    HttpRequest request;
    int status;
    std::string content_type;
    std::string body;
    bool body_is_prefix = false;
  };
  // Value counts for the limit cases: {"questions":[...]} adds an object, a name and a list, so
  // limit-2 zeros make limit+1. The execute body adds an object, two names, a text and a list, so
  // limit-5 zeros make exactly the limit and limit-4 zeros make one more. In the ",nope" case the
  // count goes over before the syntax error is reached, so 413 is answered, not 400. The oversized
  // bodies without the secret get 413, so size is checked before the secret. The trailing true
  // inside a request's braces appears only in the two chunked cases.
  const Case cases[] = {
      // Routing comes first and checks no secret.
      {"unknown path", {"GET", "/nope", {}, ""}, 404, "", ""},
      {"trailing slash",
       {"GET", "/mcp/tools/", with_secret(), ""},
       404,
       "",
       ""},
      {"GET on a POST route", {"GET", "/askuser", {}, ""}, 405, "", ""},
      {"POST on the GET route",
       {"POST", "/mcp/tools", with_secret(), ""},
       405,
       "",
       ""},
      // The body reader, before the secret.
      {"no content type",
       {"POST", "/askuser", {}, R"({"questions":[]})"},
       415,
       kText,
       unsupported},
      {"text content type",
       {"POST", "/missivo/query", {{"Content-Type", "text/plain"}}, "{}"},
       415,
       kText,
       unsupported},
      {"json suffix type is accepted",
       {"POST",
        "/askuser",
        {{"Content-Type", "application/vnd.agent+json"}},
        R"({"questions":[]})"},
       401,
       kText,
       "Unauthorized"},
      {"json type with parameters and capitals",
       {"POST", "/mcp/execute",
        with_secret({{"Content-Type", "Application/JSON; charset=utf-8"}}),
        R"({"tool_name":"search","arguments":{}})"},
       200,
       kJson,
       not_found_search},
      {"body over 2 MiB",
       {"POST", "/mcp/execute", json_headers(),
        execute_body_of_size(ombrel::kBridgeBodyLimit + 1)},
       413,
       kText,
       too_large},
      {"chunked body over 2 MiB",
       {"POST", "/mcp/execute", json_headers(),
        execute_body_of_size(ombrel::kBridgeBodyLimit + 1), true},
       413,
       kText,
       too_large},
      {"body of exactly 2 MiB",
       {"POST", "/mcp/execute", json_headers(with_secret()),
        execute_body_of_size(ombrel::kBridgeBodyLimit)},
       200,
       kJson,
       not_found_search},
      {"chunked body",
       {"POST", "/mcp/execute", json_headers(with_secret()),
        execute_body_of_size(200), true},
       200,
       kJson,
       not_found_search},
      // An object, a name and a list: three values beside the zeros.
      {"body of one value more than the reader builds, no secret",
       {"POST", "/askuser", json_headers(),
        R"({"questions":)" + list_of_zeros(ombrel::kBridgeBodyValueLimit - 2) +
            "}"},
       413,
       kText,
       too_many_values},
      {"body of one value more than the reader builds, not JSON after it",
       {"POST", "/missivo/query", json_headers(with_secret()),
        R"({"params":)" + list_of_zeros(ombrel::kBridgeBodyValueLimit - 2) +
            ",nope"},
       413,
       kText,
       too_many_values},
      // An object, two names, a text and a list.
      {"body of as many values as the reader builds",
       {"POST", "/mcp/execute", json_headers(with_secret()),
        R"({"tool_name":"search","arguments":)" +
            list_of_zeros(ombrel::kBridgeBodyValueLimit - 5) + "}"},
       200,
       kJson,
       not_found_search},
      {"body of one value more than the reader builds, with the secret",
       {"POST", "/mcp/execute", json_headers(with_secret()),
        R"({"tool_name":"search","arguments":)" +
            list_of_zeros(ombrel::kBridgeBodyValueLimit - 4) + "}"},
       413,
       kText,
       too_many_values},
      {"not JSON, no secret",
       {"POST", "/mcp/execute", json_headers(), "{nope"},
       400,
       kText,
       bad_json,
       true},
      {"empty body",
       {"POST", "/askuser", json_headers(), ""},
       400,
       kText,
       bad_json,
       true},
      {"questions missing",
       {"POST", "/askuser", json_headers(), "{}"},
       422,
       kText,
       bad_record + "missing field `questions`"},
      {"selector not text",
       {"POST", "/missivo/query", json_headers(), R"({"selector":5})"},
       422,
       kText,
       bad_record + "invalid type: integer `5`, expected a string"},
      {"arguments missing",
       {"POST", "/mcp/execute", json_headers(), R"({"tool_name":"search"})"},
       422,
       kText,
       bad_record + "missing field `arguments`"},
      {"body not an object",
       {"POST", "/mcp/execute", json_headers(), "[1]"},
       422,
       kText,
       bad_record +
           "invalid type: sequence, expected struct McpExecuteRequest"},
      // The secret check.
      {"no secret header",
       {"GET", "/mcp/tools", {}, ""},
       401,
       kText,
       "Unauthorized"},
      {"bridge header",
       {"GET", "/mcp/tools", with_secret(), ""},
       200,
       kJson,
       tools_ok},
      {"bridge header in capitals",
       {"GET", "/mcp/tools", {{"X-MCP-Bridge-Secret", kSecret}}, ""},
       200,
       kJson,
       tools_ok},
      {"ask-user header alone",
       {"GET", "/mcp/tools", {{"X-Ask-User-Secret", kSecret}}, ""},
       200,
       kJson,
       tools_ok},
      {"wrong bridge header hides a right ask-user header",
       {"GET",
        "/mcp/tools",
        {{"x-mcp-bridge-secret", "wrong"}, {"x-ask-user-secret", kSecret}},
        ""},
       401,
       kText,
       "Unauthorized"},
      {"right bridge header, wrong ask-user header",
       {"GET",
        "/mcp/tools",
        {{"x-ask-user-secret", "wrong"}, {"x-mcp-bridge-secret", kSecret}},
        ""},
       200,
       kJson,
       tools_ok},
      {"secret in upper case",
       {"GET", "/mcp/tools", {{"x-mcp-bridge-secret", upper(kSecret)}}, ""},
       401,
       kText,
       "Unauthorized"},
      {"secret with an extra character",
       {"GET",
        "/mcp/tools",
        {{"x-mcp-bridge-secret", std::string(kSecret) + "0"}},
        ""},
       401,
       kText,
       "Unauthorized"},
      {"secret cut short",
       {"GET",
        "/mcp/tools",
        {{"x-mcp-bridge-secret", std::string(kSecret).substr(1)}},
        ""},
       401,
       kText,
       "Unauthorized"},
      {"first of repeated headers counts",
       {"GET",
        "/mcp/tools",
        {{"x-mcp-bridge-secret", "wrong"}, {"x-mcp-bridge-secret", kSecret}},
        ""},
       401,
       kText,
       "Unauthorized"},
      {"byte outside visible ASCII",
       {"GET",
        "/mcp/tools",
        {{"x-mcp-bridge-secret", std::string(kSecret) + "\xc3\xa9"}},
        ""},
       401,
       kText,
       "Unauthorized"},
      {"query text is not part of the path",
       {"GET", "/mcp/tools?verbose=1", with_secret(), ""},
       200,
       kJson,
       tools_ok},
      // The tool routes.
      {"execute without a secret",
       {"POST", "/mcp/execute", json_headers(),
        R"({"tool_name":"search","arguments":{}})"},
       401,
       kText,
       "Unauthorized"},
      {"execute a tool",
       {"POST", "/mcp/execute", json_headers(with_secret()),
        R"({"tool_name":"search","arguments":{}})"},
       200,
       kJson,
       not_found_search},
      {"execute on a server",
       {"POST", "/mcp/execute", json_headers(with_secret()),
        R"({"server_id":"abc","tool_name":"search","arguments":null})"},
       200,
       kJson,
       R"({"content":[{"text":"Error: Server not found: abc","type":"text"}],"isError":true})"},
      {"null server id counts as absent",
       {"POST", "/mcp/execute", json_headers(with_secret()),
        R"({"server_id":null,"tool_name":"x","extra":1,"arguments":[]})"},
       200,
       kJson,
       R"({"content":[{"text":"Error: Tool not found: x","type":"text"}],"isError":true})"},
      {"ask-user with a wrong secret",
       {"POST", "/askuser", json_headers({{"x-ask-user-secret", "wrong"}}),
        R"({"questions":[]})"},
       401,
       kText,
       "Unauthorized"},
      {"query with no secret",
       {"POST", "/missivo/query", json_headers(), R"({"selector":"#a"})"},
       401,
       kText,
       "Unauthorized"},
  };
  // Runs every case in turn on the one fixture; SCOPED_TRACE names the failing case.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = request(c.request);
    // An empty error means the connection worked; otherwise the remaining checks would compare an
    // empty reply.
    ASSERT_EQ(reply.error, "");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.content_type, c.content_type);
    // The second check requires the parser's detail after the fixed text, so an empty detail
    // fails.
    if (c.body_is_prefix) {
      EXPECT_EQ(reply.body.substr(0, c.body.size()), c.body);
      EXPECT_GT(reply.body.size(), c.body.size());
    } else {
      EXPECT_EQ(reply.body, c.body);
    }
  }
  // Nothing that was refused left a trace.
  EXPECT_TRUE(app_.events().empty());
  // Both pending maps are empty: no refused request, including those refused after the secret
  // check, registered a wait.
  EXPECT_EQ(state_->ask_user_pending->size(), 0u);
  EXPECT_EQ(state_->bridge_query_pending->size(), 0u);
}

// The 405 reply names the allowed method in an Allow header, and the connection stays usable for
// the next request.
TEST_F(BridgeTest, MethodNotAllowedNamesTheMethodAndConnectionsStayOpen) {
  HttpConnection connection(port_);
  HttpReply first = connection.send({"GET", "/askuser", {}, ""});
  EXPECT_EQ(first.status, 405);
  EXPECT_EQ(first.headers["allow"], "POST");
  // The same connection serves the next request.
  HttpReply second = connection.send({"GET", "/mcp/tools", with_secret(), ""});
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, R"({"success":true,"tools":[]})");
}

TEST_F(BridgeTest, ToolsAnswerBytesForEachVersionAndConnectionMode) {
  const std::string secret =
      std::string("x-mcp-bridge-secret: ") + kSecret + "\r\n";
  const std::string type = "Content-Type: application/json\r\n";
  const std::string length = "Content-Length: 27\r\n\r\n";
  const std::string body = R"({"success":true,"tools":[]})";
  struct Case {
    const char *name;
    std::string request;
    std::string answer;
    bool closes;
  };
  const Case cases[] = {
      {"HTTP/1.1 kept alive",
       "GET /mcp/tools HTTP/1.1\r\nHost: a\r\n" + secret + "\r\n",
       "HTTP/1.1 200 OK\r\n" + type + length + body, false},
      {"HTTP/1.1 with a query, kept alive",
       "GET /mcp/tools?x=1 HTTP/1.1\r\n" + secret + "\r\n",
       "HTTP/1.1 200 OK\r\n" + type + length + body, false},
      {"HTTP/1.1 closing",
       "GET /mcp/tools HTTP/1.1\r\nConnection: close\r\n" + secret + "\r\n",
       "HTTP/1.1 200 OK\r\n" + type + "Connection: close\r\n" + length + body,
       true},
      {"HTTP/1.1 with a body",
       "GET /mcp/tools HTTP/1.1\r\nContent-Length: 2\r\n" + secret + "\r\n{}",
       "HTTP/1.1 200 OK\r\n" + type + "Connection: close\r\n" + length + body,
       true},
      {"HTTP/1.0", "GET /mcp/tools HTTP/1.0\r\n" + secret + "\r\n",
       "HTTP/1.0 200 OK\r\n" + type + length + body, true},
      {"HTTP/1.0 kept alive",
       "GET /mcp/tools HTTP/1.0\r\nConnection: keep-alive\r\n" + secret +
           "\r\n",
       "HTTP/1.0 200 OK\r\n" + type + "Connection: keep-alive\r\n" + length +
           body,
       false},
  };
  // A fresh client for each case, so a case that closes cannot spoil the next one.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    // Only as many bytes as the expected answer are read, so extra bytes are caught by the quiet
    // check that follows.
    ASSERT_TRUE(client.send(c.request));
    EXPECT_EQ(client.read_bytes(c.answer.size()), c.answer);
    if (c.closes) {
      EXPECT_TRUE(client.closed_by_server());
    } else {
      // Kept alive, and nothing more than the answer was written.
      EXPECT_TRUE(client.quiet_and_open());
      // Sending the same request again on the kept connection shows it is still served after the
      // first answer.
      ASSERT_TRUE(client.send(c.request));
      EXPECT_EQ(client.read_bytes(c.answer.size()), c.answer);
    }
  }
}

// A head is read as its bytes come: in pieces cut anywhere, two heads in one
// write, a head cut short by the client's end of stream, a head past the
// limit that arrives in pieces.
TEST_F(BridgeTest, HeadsAreReadHoweverTheirBytesArrive) {
  // The request line is 25 bytes, and "Host: a\r\n" follows at offset 25.
  const std::string head = std::string("GET /mcp/tools HTTP/1.1\r\nHost: a\r\n"
                                       "x-mcp-bridge-secret: ") +
                           kSecret + "\r\n\r\n";
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Content-Length: 27\r\n\r\n{\"success\":true,\"tools\":[]}";
  // "x-long: " plus 71680 bytes, which ends up over the head limit even though it comes in a
  // 40000-byte piece and the rest.
  const std::string long_field = "x-long: " + std::string(70 * 1024, 'a');
  struct Case {
    const char *name;
    std::vector<std::string> writes; // with a pause between them
    bool end_of_stream;              // the client half-closes after them
    std::string answer;
    bool closes;
  };
  // In the mid-line case the cuts fall inside the request line, inside the secret header's name,
  // and between the last \r and \n of the blank line. In the byte-at-a-time case 26 single bytes
  // cover the 25-byte request line and the H of Host.
  const Case cases[] = {
      {"in one write", {head}, false, answer, false},
      {"cut mid-line and mid-line-end",
       {head.substr(0, 9), head.substr(9, 30), head.substr(39, 1),
        head.substr(40, head.size() - 41), head.substr(head.size() - 1)},
       false,
       answer,
       false},
      {"a byte at a time for the first line",
       [&] {
         // Builds the writes for the byte-at-a-time case: 26 one-byte pieces, then the rest of the
         // head in one write.
         std::vector<std::string> bytes;
         for (std::size_t i = 0; i < 26; ++i) {
           bytes.push_back(head.substr(i, 1));
         }
         bytes.push_back(head.substr(26));
         return bytes;
       }(),
       false, answer, false},
      {"two heads in one write", {head + head}, false, answer + answer, false},
      {"cut short by the end of stream",
       {head.substr(0, head.size() - 2)},
       true,
       "",
       true},
      {"past the limit, in pieces",
       {"GET /mcp/tools HTTP/1.1\r\n", long_field.substr(0, 40000),
        long_field.substr(40000)},
       false,
       "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: "
       "close\r\nContent-Length: 0\r\n\r\n",
       true},
  };
  // Each case gets a fresh client, and the writes are sent one piece at a time.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    for (const std::string &bytes : c.writes) {
      ASSERT_TRUE(client.send(bytes));
      // The pause gives the server a chance to read each piece on its own rather than all at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (c.end_of_stream) {
      // Half-closing tells the server that no more bytes follow. A head cut short this way gets no
      // answer, only a close.
      client.shut_down_sending();
    }
    EXPECT_EQ(client.read_bytes(c.answer.size()), c.answer);
    if (c.closes) {
      EXPECT_TRUE(client.closed_by_server());
    } else {
      // Except for the 431 case and the cut-short head, the connection must survive however the
      // head arrived, and a further full head is answered on it.
      EXPECT_TRUE(client.quiet_and_open());
      ASSERT_TRUE(client.send(head));
      EXPECT_EQ(client.read_bytes(answer.size()), answer);
    }
  }
}

// The client writes the head with Expect: 100-continue and reads the interim 100 reply before it
// writes any body bytes. The final reply then follows on the same connection.
TEST_F(BridgeTest, ClientThatExpectsContinueGetsItBeforeSendingTheBody) {
  const std::string body = R"({"tool_name":"search","arguments":{}})";
  HttpConnection connection(port_);
  ASSERT_TRUE(connection.write_raw(
      "POST /mcp/execute HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nExpect: 100-continue\r\n"
      "x-mcp-bridge-secret: " +
      std::string(kSecret) +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  EXPECT_EQ(connection.read_reply().status, 100);
  ASSERT_TRUE(connection.write_raw(body));
  HttpReply reply = connection.read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(
      reply.body,
      R"({"content":[{"text":"Error: Tool not found: search","type":"text"}],"isError":true})");
}

TEST_F(BridgeTest, ListensOnTheLoopbackAddressOnly) {
  HttpConnection other(port_, "127.0.0.2");
  EXPECT_FALSE(other.connected());
  HttpConnection loopback(port_);
  EXPECT_TRUE(loopback.connected()) << loopback.connect_error();
}

// The dumped JSON has its keys in sorted order, which is why "success" comes after "config". Each
// address is the loopback base with the bridge's port.
TEST_F(BridgeTest, RefreshReportsAddressesAndSecret) {
  auto reply = ombrel::mcp_refresh_bridge(state_);
  ASSERT_TRUE(reply);
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(reply->dump(), R"({"config":{"askUserCallbackUrl":")" + base +
                               R"(/askuser","callbackUrl":")" + base +
                               R"(/mcp/execute","missivoQueryUrl":")" + base +
                               R"(/missivo/query","secret":")" + kSecret +
                               R"(","tools":[]},"success":true})");
}

// Two apps each get their own state, port and secret. The second app's secret gets 401 from the
// first app's port.
TEST(BridgeStart, TwoLaunchesHaveTheirOwnPortsAndSecrets) {
  TestApp first_app;
  TestApp second_app;
  auto first = ombrel::start_mcp_bridge(first_app, "first-secret");
  auto second = ombrel::start_mcp_bridge(second_app, "second-secret");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  auto first_state = first_app.try_state<ombrel::McpBridgeState>();
  auto second_state = second_app.try_state<ombrel::McpBridgeState>();
  EXPECT_EQ(first_state->port, *first);
  EXPECT_EQ(second_state->secret, "second-secret");
  HttpReply reply = testing_support::http_request(
      *first,
      {"GET", "/mcp/tools", {{"x-mcp-bridge-secret", "second-secret"}}, ""});
  EXPECT_EQ(reply.status, 401);
  // Both servers are released before the apps go out of scope.
  first_state->server.reset();
  second_state->server.reset();
}

// The reply keeps only behavior and answers: the extra member is dropped, and null answers leave
// the member out. A second resolve with the same id returns null like the first but does not
// change the reply. resolves reaches 1 only when both calls returned null.
TEST_F(BridgeTest, AskUserIsAnsweredWithTheResponseTheUiSends) {
  struct Case {
    const char *name;
    const char *response; // as the UI sends it
    const char *reply;
  };
  const Case cases[] = {
      {"behavior and answers",
       R"({"behavior":"allow","answers":{"Which?":"Blue"},"extra":1})",
       R"({"behavior":"allow","answers":{"Which?":"Blue"}})"},
      {"behavior only", R"({"behavior":"allow"})", R"({"behavior":"allow"})"},
      {"null answers", R"({"behavior":"deny","answers":null})",
       R"({"behavior":"deny"})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestApp &app = app_;
    auto state = state_;
    auto response =
        ombrel::AskUserResponse::from_json(*util::parse_json(c.response));
    ASSERT_TRUE(response) << response.error();
    std::atomic<int> resolves{0};
    // The UI answers from its own task once the event arrives.
    app.on_event = [&, state, answer = *response](const RecordedEvent &e) {
      if (e.name != "cowork:stream:permission") {
        return;
      }
      const std::string id = request_id_of(e);
      // Resolving from a spawned task, not inside the emit, lets the HTTP request actually wait
      // before the answer arrives.
      app.spawn([&, state, id, answer] {
        auto first = ombrel::resolve_ask_user(id, answer, state);
        // A second answer for the same id changes nothing.
        ombrel::AskUserResponse other{"other", std::nullopt};
        auto second = ombrel::resolve_ask_user(id, other, state);
        if (first && first->is_null() && second && second->is_null()) {
          resolves++;
        }
      });
    };
    // Events recorded by earlier iterations are skipped by counting from here.
    const std::size_t before = app.events().size();
    HttpReply reply =
        request(ask_user_request(R"([{"q":"Which?","b":[1, 2]}])"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, kJson);
    EXPECT_EQ(reply.body, c.reply);
    ASSERT_TRUE(eventually([&] { return resolves.load() == 1; }));
    app.on_event = nullptr;

    // The question, then its withdrawal from every page once answered.
    auto events = app.events();
    // Exactly two new events: the question, and its dismissal with the same request id.
    ASSERT_EQ(events.size(), before + 2);
    const RecordedEvent &event = events[before];
    EXPECT_EQ(event.name, "cowork:stream:permission");
    const std::string id = request_id_of(event);
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(events.back().name, "cowork:stream:permissionDismiss");
    EXPECT_EQ(events.back().payload_text, R"({"requestId":")" + id + R"("})");
    // The payload re-serializes the questions with sorted keys and no spaces, so "b":[1,2] comes
    // before "q", and it is wrapped as an AskUserQuestion tool request in the "__askuser__"
    // session.
    EXPECT_EQ(
        event.payload_text,
        R"({"request":{"request_id":")" + id +
            R"(","tool_input":{"questions":[{"b":[1,2],"q":"Which?"}]},"tool_name":"AskUserQuestion"},"sessionId":"__askuser__"})");
    EXPECT_EQ(state_->ask_user_pending->size(), 0u);
  }
}

// The handler resolves while the event is still being delivered, so the pending entry must already
// be registered when the event is emitted. Otherwise the answer would find nothing and the request
// would wait for its timeout.
TEST_F(BridgeTest, AnswerSentWhileTheEventIsDeliveredFindsTheEntry) {
  auto state = state_;
  app_.on_event = [state](const RecordedEvent &e) {
    if (e.name == "cowork:stream:permission") {
      (void)ombrel::resolve_ask_user(request_id_of(e), {"allow", std::nullopt},
                                     state);
    } else if (e.name == "missivo:query") {
      (void)ombrel::resolve_missivo_query(
          request_id_of(e), {true, util::Json(7), std::nullopt}, state);
    }
  };
  EXPECT_EQ(request(ask_user_request("[]")).body, R"({"behavior":"allow"})");
  EXPECT_EQ(request(query_request(R"({"selector":"#a"})")).body,
            R"({"success":true,"data":7})");
  app_.on_event = nullptr;
}

// The event carries the selector and params, with params null when absent and object keys sorted.
// The reply leaves out null data and puts success before error.
TEST_F(BridgeTest, MissivoQueryIsAnsweredWithTheResponseTheUiSends) {
  struct Case {
    const char *name;
    const char *body;
    const char *event_tail; // the payload text after the request id
    const char *response;
    const char *reply;
  };
  const Case cases[] = {
      {"only a selector", R"({"selector":"#chat"})",
       R"(","selector":"#chat","params":null})",
       R"({"success":true,"data":null})", R"({"success":true})"},
      {"selector and params",
       R"({"params":{"z":1,"a":[true]},"selector":"list"})",
       R"(","selector":"list","params":{"a":[true],"z":1}})",
       R"({"success":true,"data":{"rows":[1]}})",
       R"({"success":true,"data":{"rows":[1]}})"},
      {"an error", R"({"selector":"x"})", R"(","selector":"x","params":null})",
       R"({"error":"no such chat","success":false})",
       R"({"success":false,"error":"no such chat"})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto state = state_;
    auto response =
        ombrel::MissivoQueryResponse::from_json(*util::parse_json(c.response));
    ASSERT_TRUE(response) << response.error();
    // The query is answered from a spawned task with a copy of the parsed response.
    app_.on_event = [&, state, answer = *response](const RecordedEvent &e) {
      if (e.name == "missivo:query") {
        const std::string id = request_id_of(e);
        app_.spawn([state, id, answer] {
          (void)ombrel::resolve_missivo_query(id, answer, state);
        });
      }
    };
    HttpReply reply = request(query_request(c.body));
    // Cleared at once so a later case's events are not answered by this case's handler.
    app_.on_event = nullptr;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, kJson);
    EXPECT_EQ(reply.body, c.reply);
    auto events = app_.events();
    ASSERT_FALSE(events.empty());
    const RecordedEvent &event = events.back();
    ASSERT_EQ(event.name, "missivo:query");
    EXPECT_EQ(event.payload_text,
              R"({"request_id":")" + request_id_of(event) + c.event_tail);
    // The answered query's entry is gone from the pending map.
    EXPECT_EQ(state_->bridge_query_pending->size(), 0u);
  }
}

// With both waits at 50ms, an unanswered question falls back to deny and is dismissed on every
// page. An unanswered query falls back to the timeout error and gets no dismiss event, so three
// events in all.
TEST_F(BridgeTest, WaitsThatEndWithoutAnAnswerGiveTheFallbacks) {
  ombrel::set_bridge_waits_for_tests(50ms, 50ms);

  HttpReply ask = request(ask_user_request(R"(["q"])"));
  EXPECT_EQ(ask.status, 200);
  EXPECT_EQ(ask.content_type, kJson);
  EXPECT_EQ(ask.body, R"({"behavior":"deny"})");
  auto events = app_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "cowork:stream:permission");
  EXPECT_EQ(events[1].name, "cowork:stream:permissionDismiss");
  EXPECT_EQ(events[1].payload_text,
            R"({"requestId":")" + request_id_of(events[0]) + R"("})");

  HttpReply query = request(query_request(R"({"selector":"s"})"));
  EXPECT_EQ(query.status, 200);
  EXPECT_EQ(query.content_type, kJson);
  EXPECT_EQ(query.body, R"({"success":false,"error":"Query timeout"})");
  events = app_.events();
  ASSERT_EQ(events.size(), 3u); // only the query's own event
  EXPECT_EQ(events[2].name, "missivo:query");

  // A late answer finds nothing and changes nothing.
  auto late = ombrel::resolve_ask_user(request_id_of(events[0]),
                                       {"allow", std::nullopt}, state_);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->is_null());
  EXPECT_EQ(state_->ask_user_pending->size(), 0u);
  EXPECT_EQ(state_->bridge_query_pending->size(), 0u);
  EXPECT_EQ(app_.events().size(), 3u);
}

TEST_F(BridgeTest, AnIdOfOneMapIsUnknownToTheOtherResolveCommand) {
  // The two pending maps are separate: in each handler, an id from one kind resolved through the
  // other command returns null and leaves its own entry in place (size 1). Both waits then run out
  // after 200ms and give their fallbacks. unknown counts 2 only when both misses behaved so.
  ombrel::set_bridge_waits_for_tests(200ms, 200ms);
  auto state = state_;
  std::atomic<int> unknown{0};
  app_.on_event = [&, state](const RecordedEvent &e) {
    if (e.name == "cowork:stream:permission") {
      auto r = ombrel::resolve_missivo_query(
          request_id_of(e), {true, std::nullopt, std::nullopt}, state);
      unknown += r && r->is_null() && state->ask_user_pending->size() == 1;
    } else if (e.name == "missivo:query") {
      auto r = ombrel::resolve_ask_user(request_id_of(e),
                                        {"allow", std::nullopt}, state);
      unknown += r && r->is_null() && state->bridge_query_pending->size() == 1;
    }
  };
  EXPECT_EQ(request(ask_user_request("[]")).body, R"({"behavior":"deny"})");
  EXPECT_EQ(request(query_request(R"({"selector":"s"})")).body,
            R"({"success":false,"error":"Query timeout"})");
  app_.on_event = nullptr;
  EXPECT_EQ(unknown.load(), 2);
  // Ids that were never issued.
  EXPECT_TRUE(
      ombrel::resolve_ask_user("nope", {"allow", {}}, state_)->is_null());
  EXPECT_TRUE(
      ombrel::resolve_missivo_query("nope", {true, {}, {}}, state_)->is_null());
}

// With every emit failing, each waiting route answers 500 with the emit's error text and removes
// the entry it had made.
TEST_F(BridgeTest, FailedEmitAnswers500AndLeavesNoEntry) {
  app_.fail_emit_with = "no web view";
  for (const HttpRequest &r :
       {ask_user_request("[]"), query_request(R"({"selector":"s"})")}) {
    SCOPED_TRACE(r.target);
    HttpReply reply = request(r);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.content_type, kText);
    EXPECT_EQ(reply.body, "Failed to emit event: no web view");
  }
  EXPECT_EQ(state_->ask_user_pending->size(), 0u);
  EXPECT_EQ(state_->bridge_query_pending->size(), 0u);
}

// Both requests go out in one write. The tools request behind the waiting question is answered
// only after that question is resolved, and the replies come back in order.
TEST_F(BridgeTest, RequestSentBehindAWaitingOneIsServedAfterIt) {
  HttpConnection connection(port_);
  ASSERT_TRUE(connection.write_raw(
      testing_support::http_request_text(ask_user_request("[]")) +
      testing_support::http_request_text(
          {"GET", "/mcp/tools", with_secret(), ""})));
  ASSERT_TRUE(app_.wait_for_events("cowork:stream:permission", 1));
  const std::string id =
      request_id_of(app_.events_named("cowork:stream:permission")[0]);
  (void)ombrel::resolve_ask_user(id, {"allow", std::nullopt}, state_);
  EXPECT_EQ(connection.read_reply().body, R"({"behavior":"allow"})");
  EXPECT_EQ(connection.read_reply().body, R"({"success":true,"tools":[]})");
}

TEST_F(BridgeTest, TwentyWaitingQuestionsDoNotHoldBackOtherRequests) {
  // Ten-minute waits make sure no reply below comes from a wait running out.
  ombrel::set_bridge_waits_for_tests(10min, 10min);
  constexpr int kWaiting = 20;
  std::vector<HttpReply> replies(kWaiting);
  std::vector<std::thread> clients;
  for (int i = 0; i < kWaiting; ++i) {
    // Each client thread writes only its own slot of replies.
    clients.emplace_back([this, i, &replies] {
      // ask_user_request(std::to_string(i)) makes questions the number i, so its dump is "0"
      // through "19" and each reply's behavior is "answer-" plus that number.
      replies[i] = request(ask_user_request(std::to_string(i)));
    });
  }
  ASSERT_TRUE(app_.wait_for_events("cowork:stream:permission", kWaiting));
  EXPECT_EQ(state_->ask_user_pending->size(),
            static_cast<std::size_t>(kWaiting));

  // A request on another connection is served while twenty others wait.
  HttpReply tools = request({"GET", "/mcp/tools", with_secret(), ""});
  EXPECT_EQ(tools.status, 200);
  EXPECT_EQ(tools.body, R"({"success":true,"tools":[]})");
  // Still all waiting: the answer did not come from a wait ending.
  EXPECT_EQ(state_->ask_user_pending->size(),
            static_cast<std::size_t>(kWaiting));

  for (const RecordedEvent &e : app_.events_named("cowork:stream:permission")) {
    const std::string n =
        e.payload["request"]["tool_input"]["questions"].dump();
    (void)ombrel::resolve_ask_user(request_id_of(e),
                                   {"answer-" + n, std::nullopt}, state_);
  }
  // Every client is joined before the replies are read.
  for (std::thread &t : clients) {
    t.join();
  }
  for (int i = 0; i < kWaiting; ++i) {
    EXPECT_EQ(replies[i].body,
              R"({"behavior":"answer-)" + std::to_string(i) + R"("})");
  }
  EXPECT_EQ(state_->ask_user_pending->size(), 0u);
}

// A page that loads while questions wait hears of them again, in the order
// they came, with the payload they came with; an answered question is not
// announced again.
TEST_F(BridgeTest, WaitingQuestionsAreAnnouncedAgainToAPageThatLoads) {
  // The first request's event is awaited before the second is written, so the recorded order is
  // First, then Second.
  ombrel::set_bridge_waits_for_tests(10min, 10min);
  HttpConnection first(port_);
  HttpConnection second(port_);
  ASSERT_TRUE(first.write_raw(testing_support::http_request_text(
      ask_user_request(R"([{"question":"First?"}])"))));
  ASSERT_TRUE(app_.wait_for_events("cowork:stream:permission", 1));
  ASSERT_TRUE(second.write_raw(testing_support::http_request_text(
      ask_user_request(R"([{"question":"Second?"}])"))));
  ASSERT_TRUE(app_.wait_for_events("cowork:stream:permission", 2));
  const auto asked = app_.events_named("cowork:stream:permission");
  EXPECT_EQ(state_->waiting_questions->size(), 2u);

  const std::size_t before = app_.events().size();
  // Re-announcing sends each waiting question to the page labelled "main" with its original
  // payload, in arrival order.
  ombrel::announce_waiting_questions(app_, "main");
  auto events = app_.events();
  ASSERT_EQ(events.size(), before + 2);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[before + i].label, "main");
    EXPECT_EQ(events[before + i].name, "cowork:stream:permission");
    EXPECT_EQ(events[before + i].payload_text, asked[i].payload_text);
  }

  (void)ombrel::resolve_ask_user(request_id_of(asked[0]),
                                 {"allow", std::nullopt}, state_);
  EXPECT_EQ(first.read_reply().body, R"({"behavior":"allow"})");
  EXPECT_EQ(state_->waiting_questions->size(), 1u);
  const std::size_t after_answer = app_.events().size();
  // After the first is answered, only the second is announced.
  ombrel::announce_waiting_questions(app_, "main");
  events = app_.events();
  ASSERT_EQ(events.size(), after_answer + 1);
  EXPECT_EQ(events.back().payload_text, asked[1].payload_text);

  (void)ombrel::resolve_ask_user(request_id_of(asked[1]),
                                 {"deny", std::nullopt}, state_);
  EXPECT_EQ(second.read_reply().body, R"({"behavior":"deny"})");
  EXPECT_EQ(state_->waiting_questions->size(), 0u);
  const std::size_t none_left = app_.events().size();
  // With none waiting, nothing is emitted.
  ombrel::announce_waiting_questions(app_, "main");
  EXPECT_EQ(app_.events().size(), none_left);
}

// Requests that wait for the UI hold at most the limit of bytes in sum:
// past it a new one is answered 503 in words and announces nothing; a
// request without the secret is still refused for that; once a wait ends,
// its bytes are free again.
TEST_F(BridgeTest, WaitingRequestsHoldAtMostTheLimitInSum) {
  // The budget is exactly two charges of this question, so two waiting questions fill it.
  ombrel::set_bridge_waits_for_tests(10min, 10min);
  const HttpRequest ask =
      ask_user_request(R"([{"question":")" + std::string(1000, 'q') + R"("}])");
  ombrel::set_bridge_waiting_bytes_for_tests(2 * held_by(ask));

  HttpConnection first(port_);
  HttpConnection second(port_);
  // One after the other, so that the first event is the first's question.
  ASSERT_TRUE(first.write_raw(testing_support::http_request_text(ask)));
  ASSERT_TRUE(app_.wait_for_events("cowork:stream:permission", 1));
  ASSERT_TRUE(second.write_raw(testing_support::http_request_text(ask)));
  ASSERT_TRUE(app_.wait_for_events("cowork:stream:permission", 2));

  struct Case {
    const char *name;
    HttpRequest request;
    int status;
    std::string body;
  };
  // Even a small query is refused once the budget is full. A request without the secret gets 401,
  // so the secret is checked before the budget.
  const Case cases[] = {
      {"another question", ask, 503, kWaitingFull},
      {"a small query", query_request(R"({"selector":"s"})"), 503,
       kWaitingFull},
      {"a question without the secret",
       {"POST", "/askuser", json_headers(), R"({"questions":[]})"},
       401,
       "Unauthorized"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = request(c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.content_type, kText);
    EXPECT_EQ(reply.body, c.body);
  }
  // Refused requests announced nothing and registered nothing.
  EXPECT_EQ(app_.events().size(), 2u);
  EXPECT_EQ(state_->ask_user_pending->size(), 2u);

  // The first wait ends: its bytes make room for another request.
  const auto asked = app_.events_named("cowork:stream:permission");
  (void)ombrel::resolve_ask_user(request_id_of(asked[0]),
                                 {"allow", std::nullopt}, state_);
  EXPECT_EQ(first.read_reply().body, R"({"behavior":"allow"})");
  HttpConnection third(port_);
  ASSERT_TRUE(third.write_raw(testing_support::http_request_text(ask)));
  ASSERT_TRUE(app_.wait_for_events("cowork:stream:permission", 3));
  // Resolving every recorded question, including the already answered first, lets the second and
  // third replies come back deny.
  for (const RecordedEvent &e : app_.events_named("cowork:stream:permission")) {
    (void)ombrel::resolve_ask_user(request_id_of(e), {"deny", std::nullopt},
                                   state_);
  }
  EXPECT_EQ(second.read_reply().body, R"({"behavior":"deny"})");
  EXPECT_EQ(third.read_reply().body, R"({"behavior":"deny"})");
}

// Bodies of every shape, each of about the same length in text.
std::string repeated_list(const std::string &item, std::size_t count) {
  // An empty count gives "[]". Otherwise items are joined with commas inside brackets.
  std::string list = "[";
  for (std::size_t i = 0; i < count; ++i) {
    list += (i == 0 ? "" : ",") + item;
  }
  return list + "]";
}

// One body shape for the footprint tests: a name, the questions text, and a lower bound for the
// charge.
struct BodyShape {
  const char *name;
  std::string questions;
  // The charge is at least this many times the body's length.
  std::size_t times_text;
};

// Each shape is about 160 to 250 thousand characters. For example 80000 "{}" items with their
// 79999 commas make 239999 characters plus the brackets.
std::vector<BodyShape> body_shapes() {
  return {
      {"one long text", '"' + std::string(250000, 'x') + '"', 1},
      {"empty objects", repeated_list("{}", 80000), 30},
      {"empty lists", repeated_list("[]", 80000), 30},
      {"numbers", repeated_list("7", 90000), 50},
      {"empty texts", repeated_list(R"("")", 80000), 30},
      {"objects of one short member", repeated_list(R"({"a":1})", 30000), 30},
      {"nested lists", repeated_list("[[[0]]]", 20000), 50},
  };
}

#if !defined(QUORRIN_UNDER_ASAN)
// Bytes the allocator hands out, in use; what a value built between two
// readings holds.
std::size_t allocated_bytes() {
  // uordblks counts bytes in use from the main heap and hblkhd bytes in separately mapped blocks.
  // Their sum is taken before and after a parse.
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}
#endif

// The bridge counts what a body's value holds as the reader reads it: every
// value and member name, and the bytes of the texts. For a body of many
// small values that is many times its length, and never less than what the
// built value takes from the allocator.
TEST(BridgeBodyFootprint, ChargesWhatTheBuiltValueHolds) {
  // Text bytes are those of "ab", "xyz" and "c": 2 + 3 + 1 = 6. Member names count both as values
  // and as text.
  const auto exact = ombrel::measure_body(R"({"ab":[1,"xyz",{"c":null}]})");
  // The object, "ab", the list, 1, "xyz", the inner object, "c", null.
  EXPECT_EQ(exact.values, 8u);
  EXPECT_EQ(exact.text_bytes, 6u);
  EXPECT_EQ(exact.held_bytes(), 8 * ombrel::kBridgeBytesPerValue + 6);

  for (const BodyShape &shape : body_shapes()) {
    SCOPED_TRACE(shape.name);
    const std::string body = R"({"questions":)" + shape.questions + "}";
    const auto footprint = ombrel::measure_body(body);
    ASSERT_FALSE(footprint.too_many());
    // For a body of many small values the charge is many times its length.
    EXPECT_GE(footprint.held_bytes(), shape.times_text * body.size());
#if !defined(QUORRIN_UNDER_ASAN)
    const std::size_t before = allocated_bytes();
    auto value = util::parse_json(body);
    const std::size_t after = allocated_bytes();
    ASSERT_TRUE(value);
    // The growth in allocated bytes, or zero if usage fell, must not exceed the charge, so the
    // charge is never less than what the built value takes.
    EXPECT_LE(after > before ? after - before : 0, footprint.held_bytes());
#endif
  }

  // Counting stops one value past the limit.
  const auto at_limit =
      ombrel::measure_body(list_of_zeros(ombrel::kBridgeBodyValueLimit - 1));
  EXPECT_EQ(at_limit.values, ombrel::kBridgeBodyValueLimit);
  EXPECT_FALSE(at_limit.too_many());
  // A list four times too long stops the count at limit+1, so the reader does not walk the whole
  // body.
  const auto past_limit =
      ombrel::measure_body(list_of_zeros(4 * ombrel::kBridgeBodyValueLimit));
  EXPECT_EQ(past_limit.values, ombrel::kBridgeBodyValueLimit + 1);
  EXPECT_TRUE(past_limit.too_many());
}

// A waiting request is charged what its value holds: with the limit one
// byte below a body's charge it is refused 503 (for a body of small values
// the limit is still many times its length), with the limit at its charge
// it waits.
TEST_F(BridgeTest, WaitingRequestsAreChargedWhatTheirValuesHold) {
  // Ten-minute waits keep each admitted question waiting until it is resolved. asked counts the
  // questions admitted so far.
  ombrel::set_bridge_waits_for_tests(10min, 10min);
  std::size_t asked = 0;
  for (const BodyShape &shape : body_shapes()) {
    SCOPED_TRACE(shape.name);
    const HttpRequest ask = ask_user_request(shape.questions);
    const std::size_t charge = held_by(ask);

    // One byte under the charge refuses the request with 503 and announces nothing.
    ombrel::set_bridge_waiting_bytes_for_tests(charge - 1);
    const HttpReply refused = request(ask);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, kWaitingFull);
    EXPECT_EQ(app_.events_named("cowork:stream:permission").size(), asked);

    // At exactly the charge the question is admitted and waits until resolved.
    ombrel::set_bridge_waiting_bytes_for_tests(charge);
    RawClient asker(port_);
    ASSERT_TRUE(asker.send(ask));
    ASSERT_TRUE(app_.wait_for_events("cowork:stream:permission", ++asked));
    const std::string id =
        request_id_of(app_.events_named("cowork:stream:permission").back());
    (void)ombrel::resolve_ask_user(id, {"allow", std::nullopt}, state_);
    EXPECT_EQ(asker.read_reply().body, R"({"behavior":"allow"})");
  }
}

// Every way a wait ends gives its charge back: the limit holds one waiting
// request, a second is refused while the first waits, and once the first
// has ended (answered, given up, its client gone, its event not sent) a
// new one waits.
TEST_F(BridgeTest, EveryWayAWaitEndsGivesItsChargeBack) {
  // The budget is the larger of the two charges, so one waiting request of either kind fits, and
  // any second request is refused while it waits.
  const HttpRequest ask = ask_user_request(repeated_list("{}", 2000));
  const HttpRequest query = query_request(
      R"({"selector":"s","params":)" + repeated_list(R"({"a":1})", 1000) + "}");
  ombrel::set_bridge_waiting_bytes_for_tests(
      std::max(held_by(ask), held_by(query)));

  enum class End { Answer, GiveUp, Reset, Close, EmitFails };
  struct Case {
    const char *name;
    bool is_query;
    End end;
    std::string reply; // the first's reply; empty: its client has gone
  };
  const Case cases[] = {
      {"question answered", false, End::Answer, R"({"behavior":"allow"})"},
      {"query answered", true, End::Answer, R"({"success":true})"},
      {"question given up", false, End::GiveUp, R"({"behavior":"deny"})"},
      {"query given up", true, End::GiveUp,
       R"({"success":false,"error":"Query timeout"})"},
      {"question whose client resets", false, End::Reset, ""},
      {"query whose client resets", true, End::Reset, ""},
      {"question whose client closes its socket", false, End::Close, ""},
      {"question whose event is not sent", false, End::EmitFails,
       "Failed to emit event: no web view"},
  };
  auto asked = [this] {
    return app_.events_named("cowork:stream:permission").size();
  };
  auto queried = [this] { return app_.events_named("missivo:query").size(); };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A 100ms wait only in the give-up cases, so they end by the timeout.
    const auto wait = c.end == End::GiveUp ? 100ms : 10min;
    ombrel::set_bridge_waits_for_tests(wait, wait);
    app_.fail_emit_with = c.end == End::EmitFails ? "no web view" : "";
    const std::size_t asked_before = asked();
    const std::size_t queried_before = queried();

    RawClient first(port_);
    ASSERT_TRUE(first.send(c.is_query ? query : ask));
    // A failed emit records no event, so there is nothing to wait for.
    if (c.end != End::EmitFails) {
      ASSERT_TRUE(
          c.is_query ? app_.wait_for_events("missivo:query", queried_before + 1)
                     : app_.wait_for_events("cowork:stream:permission",
                                            asked_before + 1));
    }
    // The held check is skipped when nothing waits (failed emit) or when the short wait may
    // already be over.
    if (c.end != End::EmitFails && c.end != End::GiveUp) {
      // Held while it waits (a short wait may be over already).
      const HttpReply refused = request(c.is_query ? ask : query);
      EXPECT_EQ(refused.status, 503);
      EXPECT_EQ(refused.body, kWaitingFull);
    }
    switch (c.end) {
    case End::Answer:
      if (c.is_query) {
        const std::string id =
            request_id_of(app_.events_named("missivo:query").back());
        (void)ombrel::resolve_missivo_query(
            id, {true, std::nullopt, std::nullopt}, state_);
      } else {
        const std::string id =
            request_id_of(app_.events_named("cowork:stream:permission").back());
        (void)ombrel::resolve_ask_user(id, {"allow", std::nullopt}, state_);
      }
      break;
    case End::Reset:
      first.reset();
      break;
    case End::Close:
      first.close();
      break;
    case End::GiveUp:
    case End::EmitFails:
      break;
    }
    // An empty expected reply means the client has gone and there is nothing to read.
    if (!c.reply.empty()) {
      EXPECT_EQ(first.read_reply().body, c.reply);
    }
    // Emits and long waits are restored before the next question is tried.
    app_.fail_emit_with.clear();
    ombrel::set_bridge_waits_for_tests(10min, 10min);

    // A new question waits once the bridge has seen the first one end (at
    // once when the first was answered); until then each is refused.
    std::unique_ptr<RawClient> next;
    // Retried until a new question waits. Each try opens a fresh client and waits until the bridge
    // either emits a new question or answers. An answer must be the 503, since the bridge may not
    // yet have noticed a reset or closed client.
    const bool waits = eventually([&] {
      const std::size_t before = asked();
      next = std::make_unique<RawClient>(port_);
      if (!next->send(ask) || !eventually([&] {
            return asked() > before || !next->quiet_and_open();
          })) {
        return false;
      }
      if (asked() > before) {
        return true;
      }
      EXPECT_EQ(next->read_reply().body, kWaitingFull);
      return false;
    });
    ASSERT_TRUE(waits);
    // The admitted question is denied and the maps are checked empty before the next case.
    const std::string id =
        request_id_of(app_.events_named("cowork:stream:permission").back());
    (void)ombrel::resolve_ask_user(id, {"deny", std::nullopt}, state_);
    EXPECT_EQ(next->read_reply().body, R"({"behavior":"deny"})");
    EXPECT_EQ(state_->ask_user_pending->size(), 0u);
    EXPECT_EQ(state_->bridge_query_pending->size(), 0u);
  }
}

// The bridge header name is matched in any case and wins over the ask-user header wherever it
// appears; of one name, only the first counts. An empty bridge header still counts as present and
// fails, and the secret must match exactly, so the extra 0x7f byte or a shorter value fails.
TEST(BridgeSecret, CheckedOnHeadersAlone) {
  ombrel::McpBridgeState state;
  state.secret = kSecret;
  struct Case {
    HttpHeaders headers;
    bool ok;
  };
  const Case cases[] = {
      {{}, false},
      {{{"X-Mcp-Bridge-Secret", kSecret}}, true},
      {{{"x-ask-user-secret", kSecret}}, true},
      {{{"x-mcp-bridge-secret", ""}, {"x-ask-user-secret", kSecret}}, false},
      // The bridge's own name wins wherever it comes; of one name, the first.
      {{{"x-ask-user-secret", "wrong"}, {"x-mcp-bridge-secret", kSecret}},
       true},
      {{{"x-mcp-bridge-secret", "wrong"}, {"x-mcp-bridge-secret", kSecret}},
       false},
      {{{"x-ask-user-secret", kSecret}, {"x-ask-user-secret", "wrong"}}, true},
      {{{"x-mcp-bridge-secret", std::string(kSecret) + "\x7f"}}, false},
      {{{"x-mcp-bridge-secret", "short"}}, false},
  };
  for (const Case &c : cases) {
    // Inserting keeps every header in order, repeats included, so the first-of-a-name rule is
    // really exercised.
    boost::beast::http::fields fields;
    for (const auto &[name, value] : c.headers) {
      fields.insert(name, value);
    }
    EXPECT_EQ(ombrel::verify_bridge_secret(state, fields), c.ok);
  }
}

} // namespace
