// The start and continue of a session, end to end in process: the command,
// its turn on a thread of its own, the fake model API and the fake UI.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "cowork_commands.hpp"
#include "ombrel/agent_loop.hpp"
#include "ombrel/cowork_sessions.hpp"
#include "ombrel/session_start.hpp"
#include "ombrel/session_turn.hpp"
#include "support/cowork_fixture.hpp"
#include "support/http_limits.hpp"
#include "support/sync.hpp"

namespace {

using testing_support::CoworkTest;
using testing_support::MessageRow;
using testing_support::RecordedEvent;
using testing_support::text_reply_body;
using testing_support::tool_use_body;
using util::Json;

// A tool as the page lists it, with its schema under inputSchema.
const Json kSearchTool = {
    {"name", "missivo_search_user"},
    {"description", "Search users"},
    {"inputSchema",
     {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}}};

// The same tool as it must appear in the request to the model: the schema moved to input_schema,
// and the keys in sorted order as the serializer writes them.
const Json kSearchToolModel = {
    {"description", "Search users"},
    {"input_schema",
     {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}},
    {"name", "missivo_search_user"}};

// Adds two shortcuts to the shared fixture: starting a session with defaults, and reading the
// reply that the last update event carried.
class StartTurnTest : public CoworkTest {
protected:
  // Starts a session with only the required arguments.
  std::string start(const std::string &prompt,
                    const std::string &title = "Title") {
    // Only app, prompt, title and pool are given; the four optionals stay empty and no images are
    // passed.
    auto r = ombrel::cowork_start_session(app_, prompt, title, std::nullopt,
                                          std::nullopt, std::nullopt,
                                          std::nullopt, nullptr, pool_);
    EXPECT_TRUE(r) << r.error();
    // On failure the EXPECT has been recorded and an empty id comes back, so the caller's later
    // checks fail instead of reading a missing member.
    if (!r) {
      return {};
    }
    return r->at("session").at("id").get<std::string>();
  }
  // The reply text of a turn that stored no tool message.
  std::string placeholder_reply() {
    auto updates = app_.events_named("cowork_stream_message_update");
    return updates.empty()
               ? "<none>"
               : updates.back().payload.at("content").get<std::string>();
  }
};

TEST_F(StartTurnTest, ToolRoundRowsEventsAndRequests) {
  use_fake_model();
  // The definitions are a bare array with one entry that is not a tool; the request below carries
  // only the real tool, so that entry is dropped.
  ui_.tool_definitions = Json::array({kSearchTool, Json("not a tool")});
  // The page receives the tool name and input as the model asked for them, and answers with data
  // under success true.
  ui_.execute_tool = [](const Json &params) -> std::optional<Json> {
    EXPECT_EQ(params, (Json{{"toolInput", {{"q", "alice"}}},
                            {"toolName", "missivo_search_user"}}));
    return Json{{"data", {{"id", 7}, {"name", "Alice"}}}, {"success", true}};
  };
  const std::string first_reply =
      tool_use_body("toolu_1", "missivo_search_user", {{"q", "alice"}});
  // The first reply asks for the tool; the second answers in text and ends the turn.
  model_.push_json(200, first_reply);
  model_.push_json(200, text_reply_body("Alice is user 7."));

  auto reply = ombrel::cowork_start_session(
      app_, "find alice", "Find", std::nullopt, std::nullopt, std::nullopt,
      std::nullopt, nullptr, pool_);
  ASSERT_TRUE(reply) << reply.error();
  const std::string sid = reply->at("session").at("id").get<std::string>();
  // Waits for one cowork_sessions_changed event, which is the last event of a turn.
  wait_turns(1);

  // Rows: the placeholder is gone; tool messages from 12; the reply at 14.
  const auto stored = rows(sid);
  ASSERT_EQ(stored.size(), 4u);
  const std::string result_text =
      R"({"data":{"id":7,"name":"Alice"},"success":true})";
  struct Expected {
    const char *type;
    std::string content;
    std::optional<std::string> metadata;
    int64_t sequence;
  };
  // Traced: the prompt at 1, the placeholder at 2 removed, tool rows numbered from 12 (10 past the
  // placeholder), and the answer at 14 right after the result at 13. The stored tool result keeps
  // its text in both content and metadata.
  const Expected expected_rows[] = {
      {"user", "find alice", R"({"skillIds":[]})", 1},
      {"tool_use", "",
       R"({"toolInput":{"q":"alice"},"toolName":"missivo_search_user","toolUseId":"toolu_1"})",
       12},
      {"tool_result", result_text,
       util::dump_json(Json{{"isError", false},
                            {"toolName", "missivo_search_user"},
                            {"toolResult", result_text},
                            {"toolUseId", "toolu_1"}}),
       13},
      {"assistant", "Alice is user 7.", std::nullopt, 14},
  };
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].type, expected_rows[i].type) << i;
    EXPECT_EQ(stored[i].content, expected_rows[i].content) << i;
    EXPECT_EQ(stored[i].metadata, expected_rows[i].metadata) << i;
    EXPECT_EQ(stored[i].sequence, expected_rows[i].sequence) << i;
  }
  // A turn that ends in an answer leaves its session completed.
  EXPECT_EQ(session_status(sid), "completed");

  // Events, in order, with their whole payloads.
  const auto events = app_.events();
  ASSERT_EQ(events.size(), 9u);
  // The placeholder row is gone, so its event is the only record of it; its id is generated.
  const Json placeholder = events[1].payload.at("message");
  // Rebuilds a stream payload from a stored row: created_at is sent as timestamp, and the metadata
  // member is present only when given.
  const auto message = [&](const MessageRow &row, const Json *metadata) {
    Json m = {{"content", row.content},
              {"id", row.id},
              {"sequence", *row.sequence},
              {"timestamp", row.created_at},
              {"type", row.type}};
    if (metadata) {
      m["metadata"] = *metadata;
    }
    return Json{{"message", m}, {"sessionId", sid}};
  };
  // The user event's metadata carries imageAttachments null, which the stored row leaves out.
  const Json user_meta = {{"imageAttachments", nullptr},
                          {"skillIds", Json::array()}};
  // The tool_use event carries exactly the metadata stored with the row.
  const Json use_meta = Json::parse(*stored[1].metadata);
  // The tool_result event leaves out toolResult, which the stored metadata has.
  const Json result_meta = {{"isError", false},
                            {"toolName", "missivo_search_user"},
                            {"toolUseId", "toolu_1"}};
  // Every page query names its type and params and carries an unsigned numeric queryId.
  const auto query = [](const Json &payload, const char *type,
                        const Json &params) {
    EXPECT_EQ(payload.at("queryType"), type);
    EXPECT_EQ(payload.at("params"), params);
    EXPECT_TRUE(payload.at("queryId").is_number_unsigned());
  };
  EXPECT_EQ(events[0].name, "cowork_stream_message");
  EXPECT_EQ(events[0].payload, message(stored[0], &user_meta));
  EXPECT_EQ(events[1].name, "cowork_stream_message");
  EXPECT_EQ(placeholder.at("content"), "");
  EXPECT_EQ(placeholder.at("metadata"), (Json{{"isStreaming", true}}));
  EXPECT_EQ(placeholder.at("sequence"), 2);
  EXPECT_EQ(placeholder.at("type"), "assistant");
  // Six members: content, metadata, sequence and type checked above, plus id and timestamp.
  EXPECT_EQ(placeholder.size(), 6u);
  EXPECT_EQ(events[2].name, "missivo-query");
  // The tool definitions are asked for after the placeholder is shown and before the first model
  // request.
  query(events[2].payload, "getToolDefinitions", Json::object());
  EXPECT_EQ(events[3].name, "cowork_stream_message");
  EXPECT_EQ(events[3].payload, message(stored[1], &use_meta));
  EXPECT_EQ(events[4].name, "missivo-query");
  query(events[4].payload, "executeTool",
        Json{{"toolInput", {{"q", "alice"}}},
             {"toolName", "missivo_search_user"}});
  EXPECT_EQ(events[5].name, "cowork_stream_message");
  EXPECT_EQ(events[5].payload, message(stored[2], &result_meta));
  EXPECT_EQ(events[6].name, "cowork_stream_message");
  // The answer goes out as a new message without metadata, not as an update of the placeholder.
  EXPECT_EQ(events[6].payload, message(stored[3], nullptr));
  EXPECT_EQ(events[7].name, "cowork_stream_complete");
  EXPECT_EQ(events[7].payload, (Json{{"sessionId", sid}}));
  EXPECT_EQ(events[8].name, "cowork_sessions_changed");
  EXPECT_EQ(events[8].payload, Json::object());

  // The two requests, byte for byte.
  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first request holds the prompt alone.
  Json conversation =
      Json::array({{{"content", "find alice"}, {"role", "user"}}});
  // Body fields traced from the request: max_tokens 1024, the model from settings, the default
  // system prompt when none is given, and the converted tool list.
  Json body = {{"max_tokens", 1024},
               {"messages", conversation},
               {"model", "test-model"},
               {"system", std::string(ombrel::DEFAULT_AGENT_SYSTEM_PROMPT)},
               {"tools", Json::array({kSearchToolModel})}};
  // Compared as serialized text, so key order and number formatting count too.
  EXPECT_EQ(requests[0].body, util::dump_json(body));
  // The second request appends the model's first reply content unchanged as the assistant turn,
  // then a user turn holding the tool result with is_error false.
  body["messages"].push_back(
      {{"content", Json::parse(first_reply).at("content")},
       {"role", "assistant"}});
  body["messages"].push_back(
      {{"content", Json::array({{{"content", result_text},
                                 {"is_error", false},
                                 {"tool_use_id", "toolu_1"},
                                 {"type", "tool_result"}}})},
       {"role", "user"}});
  EXPECT_EQ(requests[1].body, util::dump_json(body));
  for (const auto &r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/messages");
    // The header names are compared in order, including host and content-length.
    EXPECT_EQ(r.header_names(),
              (std::vector<std::string>{"host", "content-type", "x-api-key",
                                        "anthropic-version", "accept",
                                        "content-length"}));
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("x-api-key"), "test-key");
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(r.header("accept"), "*/*");
  }
}

// Turns that end with one reply and no tool message. The reply is stored
// as it came; a reply that is no answer of the model is also marked as a
// failure with its HTTP status, in the stored metadata, the update and the
// end event, and the session ends "failed".
TEST_F(StartTurnTest, RepliesWithoutTools) {
  // One case per model reply; expected_requests counts what the fake server received.
  struct Case {
    const char *name;
    std::vector<std::pair<int, std::string>> replies;
    std::string expected_reply; // prefix when it ends with "..."
    std::size_t expected_requests;
    // {"reason", "status"}, or null for an answer.
    Json failure = nullptr;
  };
  // The failure object as stored, sent in the update and in the end event.
  const auto failed = [](const char *reason, int status) {
    return Json{{"reason", reason}, {"status", status}};
  };
  const std::string unauthorized =
      R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})";
  // Two hundred nested arrays: valid JSON text, yet reported as not JSON, so the parser bounds its
  // depth.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // A tool call whose id is empty counts as no usable content.
  const std::string empty_id = util::dump_json(
      Json{{"content", Json::array({{{"type", "tool_use"},
                                     {"id", ""},
                                     {"name", "t"},
                                     {"input", Json::object()}}})}});
  // Only text blocks with a string text are joined, in order: "A" then "B" gives "AB"; the image,
  // the bare string and the numeric text are skipped.
  const std::string two_texts = util::dump_json(
      Json{{"content", Json::array({{{"type", "text"}, {"text", "A"}},
                                    {{"type", "image"}},
                                    "junk",
                                    {{"type", "text"}, {"text", 5}},
                                    {{"type", "text"}, {"text", "B"}}})}});
  // Traced from the cases: any status outside 2xx gives http_status, even with a body that parses
  // to an answer, whose text is still kept; under 2xx the reason names what is wrong with the
  // body. An empty or blank body reads "Empty response"; any other failure keeps the body as it
  // came, with bytes that are not UTF-8 replaced.
  const Case cases[] = {
      {"plain text", {{200, text_reply_body("Hello.")}}, "Hello.", 1},
      {"two text blocks", {{200, two_texts}}, "AB", 1},
      {"401 body",
       {{401, unauthorized}},
       unauthorized,
       1,
       failed("http_status", 401)},
      {"not JSON",
       {{502, "Bad gateway"}},
       "Bad gateway",
       1,
       failed("http_status", 502)},
      {"plain-text 404",
       {{404, "404 page not found"}},
       "404 page not found",
       1,
       failed("http_status", 404)},
      {"answer under an error status",
       {{500, text_reply_body("Partly.")}},
       "Partly.",
       1,
       failed("http_status", 500)},
      {"not JSON under 200",
       {{200, "<p>maintenance</p>"}},
       "<p>maintenance</p>",
       1,
       failed("not_json", 200)},
      {"empty body",
       {{200, ""}},
       "Empty response",
       1,
       failed("empty_body", 200)},
      {"blank body under 503",
       {{503, " "}},
       "Empty response",
       1,
       failed("http_status", 503)},
      {"object without content",
       {{200, R"({"id":"x"})"}},
       R"({"id":"x"})",
       1,
       failed("no_content", 200)},
      {"content not a list",
       {{200, R"({"content":"hi"})"}},
       R"({"content":"hi"})",
       1,
       failed("no_content", 200)},
      {"hostile nesting", {{200, deep}}, deep, 1, failed("not_json", 200)},
      {"tool call without id",
       {{200, empty_id}},
       empty_id,
       1,
       failed("empty_content", 200)},
      {"no text, no tool",
       {{200, R"({"content":[]})"}},
       R"({"content":[]})",
       1,
       failed("empty_content", 200)},
      {"blank text",
       {{201, text_reply_body(" \n")}},
       text_reply_body(" \n"),
       1,
       failed("empty_content", 201)},
      {"invalid UTF-8 body",
       {{200, "bad \xff byte"}},
       "bad \xEF\xBF\xBD byte",
       1,
       failed("not_json", 200)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, so requests() counts only this case's traffic.
    testing_support::FakeHttpServer model;
    write_settings(model.base_url());
    for (auto &[status, body] : c.replies) {
      model.push_json(status, body);
    }
    // Turns end one after another in this loop, so waiting for one more change event than before
    // waits for this case's turn.
    const std::size_t before =
        app_.events_named("cowork_sessions_changed").size();
    const std::string sid = start("hi");
    wait_turns(before + 1);
    EXPECT_EQ(placeholder_reply(), c.expected_reply);
    const auto stored = rows(sid);
    // Without tools the reply takes the placeholder's place: two rows, the reply keeping sequence
    // 2.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].type, "assistant");
    EXPECT_EQ(stored[1].content, c.expected_reply);
    EXPECT_EQ(stored[1].sequence, 2);
    EXPECT_EQ(model.requests().size(), c.expected_requests);
    const Json update =
        app_.events_named("cowork_stream_message_update").back().payload;
    const Json complete =
        app_.events_named("cowork_stream_complete").back().payload;
    // A null failure means an answer: nothing extra in the row, the update or the end event, and
    // the session completes.
    if (c.failure.is_null()) {
      EXPECT_EQ(stored[1].metadata, std::nullopt);
      EXPECT_FALSE(update.contains("failure")) << update;
      EXPECT_EQ(complete, (Json{{"sessionId", sid}}));
      EXPECT_EQ(session_status(sid), "completed");
    } else {
      EXPECT_EQ(stored[1].metadata,
                util::dump_json(Json{{"failure", c.failure}}));
      EXPECT_EQ(update.value("failure", Json()), c.failure) << update;
      EXPECT_EQ(complete, (Json{{"failure", c.failure}, {"sessionId", sid}}));
      EXPECT_EQ(session_status(sid), "failed");
    }
  }
}

TEST_F(StartTurnTest, MissingSettingsAsksNothing) {
  // Cases run in order against one store: the first writes nothing, the next two each write
  // app_config, replacing what came before.
  const struct {
    const char *name;
    std::optional<Json> app_config;
  } cases[] = {
      {"no store.json", std::nullopt},
      {"blank key", Json{{"api", {{"key", "  "}, {"baseUrl", "http://x"}}},
                         {"model", {{"defaultModel", "m"}}}}},
      {"model not a string",
       Json{{"api", {{"key", "k"}, {"baseUrl", "http://x"}}},
            {"model", {{"defaultModel", 5}}}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.app_config) {
      ASSERT_TRUE(compat_stubs::store_set_at(app_.paths(), "app_config",
                                             *c.app_config));
    }
    // Only events sent from here on are compared.
    const std::size_t before = app_.events().size();
    const std::size_t turns =
        app_.events_named("cowork_sessions_changed").size();
    const std::string sid = start("hello");
    wait_turns(turns + 1);
    const auto events = app_.events();
    std::vector<std::string> names;
    for (std::size_t i = before; i < events.size(); ++i) {
      names.push_back(events[i].name);
    }
    // Five events: the user message, the placeholder, its update with the reply, the end and the
    // change; no page query goes out.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "cowork_stream_message", "cowork_stream_message",
                         "cowork_stream_message_update",
                         "cowork_stream_complete", "cowork_sessions_changed"}));
    EXPECT_EQ(placeholder_reply(), ombrel::kApiConfigMissingReply);
    const auto stored = rows(sid);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].content, ombrel::kApiConfigMissingReply);
    // status is null because no HTTP exchange took place.
    EXPECT_EQ(stored[1].metadata,
              R"({"failure":{"reason":"settings_missing","status":null}})");
    EXPECT_EQ(session_status(sid), "failed");
  }
  // Across all three cases the page was never asked and the model never called.
  EXPECT_TRUE(ui_.queries().empty());
  EXPECT_TRUE(model_.requests().empty());
}

TEST_F(StartTurnTest, SendFailuresEndWithError) {
  // A refused connection.
  {
    std::string closed_url;
    {
      // The server is destroyed at the end of this block, so its URL refuses connections
      // afterwards.
      testing_support::FakeHttpServer gone;
      closed_url = gone.base_url();
    }
    write_settings(closed_url);
    const std::string sid = start("hi");
    // The first turn of the test, so one change event.
    wait_turns(1);
    const std::string reply = placeholder_reply();
    // The reply starts with "Error: " and has a description after it; its wording is left free.
    EXPECT_EQ(reply.rfind("Error: ", 0), 0u) << reply;
    EXPECT_GT(reply.size(), 7u);
    // A failure without a response has reason request_failed and a null status.
    EXPECT_EQ(rows(sid).at(1).metadata,
              R"({"failure":{"reason":"request_failed","status":null}})");
    EXPECT_EQ(session_status(sid), "failed");
  }
  // A line break in the key never reaches the wire.
  {
    // A key holding a carriage return and line feed fails when the header is built, before any
    // byte is sent.
    write_settings(model_.base_url(), "key\r\nx-injected: 1");
    start("hi");
    // wait_turns counts change events across the whole test, so the second turn waits for 2.
    wait_turns(2);
    EXPECT_EQ(placeholder_reply(),
              "Error: builder error: invalid value for HTTP header x-api-key");
    EXPECT_TRUE(model_.requests().empty());
  }
  // Not http or https.
  {
    // A URL whose scheme is not http or https is refused while the request is built.
    write_settings("file:///etc");
    start("hi");
    wait_turns(3);
    EXPECT_EQ(placeholder_reply(),
              "Error: builder error: URL scheme is not allowed: file");
  }
}

// A turn that called a tool and then got a failure: the new final message
// carries the failure in its row and its event, and the session ends
// "failed".
TEST_F(StartTurnTest, AFailureAfterAToolRoundMarksTheFinalMessage) {
  use_fake_model();
  // The start turn accepts the definitions under a "tools" key; the tool is called, so the failure
  // comes in the second request.
  ui_.tool_definitions = Json{{"tools", Json::array({kSearchTool})}};
  model_.push_json(
      200, tool_use_body("toolu_1", "missivo_search_user", {{"q", "x"}}));
  model_.push_json(404, "404 page not found");
  const std::string sid = start("find x");
  wait_turns(1);
  const Json failure = {{"reason", "http_status"}, {"status", 404}};
  const auto stored = rows(sid);
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[3].content, "404 page not found");
  // The failed reply is a new final message at 14, after the tool rows at 12 and 13; the
  // placeholder was removed.
  EXPECT_EQ(stored[3].sequence, 14);
  EXPECT_EQ(stored[3].metadata, util::dump_json(Json{{"failure", failure}}));
  // The last new-message event is that row, with the failure in its metadata.
  const Json event =
      app_.events_named("cowork_stream_message").back().payload.at("message");
  EXPECT_EQ(event.at("id"), stored[3].id);
  EXPECT_EQ(event.value("metadata", Json()), (Json{{"failure", failure}}));
  EXPECT_EQ(app_.events_named("cowork_stream_complete").back().payload,
            (Json{{"failure", failure}, {"sessionId", sid}}));
  EXPECT_EQ(session_status(sid), "failed");
}

TEST_F(StartTurnTest, SixToolRoundsEndWithEmptyResponse) {
  use_fake_model();
  ui_.tool_definitions = Json{{"tools", Json::array({kSearchTool})}};
  // Seven tool calls are queued, but only six requests are made; the seventh stays unused.
  for (int i = 0; i < 7; ++i) {
    model_.push_json(200, tool_use_body("toolu_" + std::to_string(i),
                                        "missivo_search_user", {{"q", i}}));
  }
  const std::string sid = start("loop");
  wait_turns(1);
  EXPECT_EQ(model_.requests().size(), 6u);
  const auto stored = rows(sid);
  // The prompt, six rounds of two tool rows, and the closing reply: 1 + 12 + 1.
  ASSERT_EQ(stored.size(), 1u + 12u + 1u);
  // Round i stores its tool_use at 12 + 2i and its tool_result at 13 + 2i, so the last result is
  // at 23 and the reply at 24.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(stored[1 + i].type, i % 2 == 0 ? "tool_use" : "tool_result");
    EXPECT_EQ(stored[1 + i].sequence, 12 + i);
  }
  EXPECT_EQ(stored.back().type, "assistant");
  EXPECT_EQ(stored.back().content, "Empty response");
  EXPECT_EQ(stored.back().sequence, 24);
  // The sixth request carries every earlier exchange.
  const Json last = Json::parse(model_.requests().back().body);
  // The prompt plus five assistant and user pairs: 1 + 2 × 5 = 11 messages.
  EXPECT_EQ(last.at("messages").size(), 1u + 2u * 5u);
  EXPECT_EQ(last.at("tools"), Json::array({kSearchToolModel}));
}

TEST_F(StartTurnTest, UnansweredToolTimesOutAndTheTurnGoesOn) {
  use_fake_model();
  // Page queries time out after 50 ms for this test.
  ombrel::set_missivo_query_timeout_for_tests(std::chrono::milliseconds(50));
  // Answering nothing leaves the executeTool query unanswered until it times out.
  ui_.execute_tool = [](const Json &) -> std::optional<Json> {
    return std::nullopt;
  };
  // The model asks for a tool named slow, which the page never answers.
  model_.push_json(200, tool_use_body("toolu_1", "slow", Json::object()));
  model_.push_json(200, text_reply_body("Sorry, that timed out."));
  const std::string sid = start("hi");
  wait_turns(1);
  // The timeout is set back to 0, as the other tests that change it do, so later tests do not
  // inherit 50 ms.
  ombrel::set_missivo_query_timeout_for_tests(std::chrono::milliseconds(0));

  // The timed-out query becomes the tool result text, marked as an error, and goes to the model
  // like any result.
  const std::string result = R"({"error":"Query timeout","success":false})";
  const auto stored = rows(sid);
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[2].type, "tool_result");
  EXPECT_EQ(stored[2].content, result);
  EXPECT_EQ(Json::parse(*stored[2].metadata).at("isError"), true);
  EXPECT_EQ(stored[3].content, "Sorry, that timed out.");
  // The second request carries the timeout result back to the model with is_error true.
  const Json second = Json::parse(model_.requests().at(1).body);
  EXPECT_EQ(second.at("messages").back().at("content"),
            Json::array({{{"content", result},
                          {"is_error", true},
                          {"tool_use_id", "toolu_1"},
                          {"type", "tool_result"}}}));
  // The timed-out query no longer counts as pending.
  EXPECT_EQ(ombrel::pending_missivo_query_count(), 0u);
}

TEST_F(StartTurnTest, StartArguments) {
  // Blank settings make each turn end without a model request, so only the start's own writes are
  // checked.
  write_settings("");
  struct Case {
    const char *name;
    std::string title;
    std::optional<std::string> cwd, system_prompt, agent_id;
    std::optional<std::vector<std::string>> skills;
    std::optional<Json> images;
    std::string stored_title;
    std::string stored_metadata;
    Json event_metadata;
  };
  // One image attachment, expected back in the first message's metadata.
  const Json images = Json::array({{{"name", "a.png"}, {"data", "AAA="}}});
  // Traced from the cases: a title that is empty or only white space, including U+3000, becomes
  // "New Session"; any other title is stored untrimmed; skills and images go into the first
  // message's metadata; null images read like no images.
  const Case cases[] = {
      {"defaults",
       "",
       {},
       {},
       {},
       {},
       {},
       "New Session",
       R"({"skillIds":[]})",
       Json{{"imageAttachments", nullptr}, {"skillIds", Json::array()}}},
      {"blank title",
       "  \u3000 ",
       {},
       {},
       {},
       {},
       {},
       "New Session",
       R"({"skillIds":[]})",
       Json{{"imageAttachments", nullptr}, {"skillIds", Json::array()}}},
      {"title untrimmed", " Plan ", "/tmp/w", "Be brief.", "agent-1",
       std::vector<std::string>{"s1", "s2"}, images, " Plan ",
       util::dump_json(
           Json{{"imageAttachments", images}, {"skillIds", {"s1", "s2"}}}),
       Json{{"imageAttachments", images}, {"skillIds", {"s1", "s2"}}}},
      {"null images",
       "T",
       {},
       {},
       {},
       {},
       Json(nullptr),
       "T",
       R"({"skillIds":[]})",
       Json{{"imageAttachments", nullptr}, {"skillIds", Json::array()}}},
  };
  // Each case adds one turn, so the count of change events to wait for rises by one per case.
  std::size_t turns = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = app_.events().size();
    auto r = ombrel::cowork_start_session(
        app_, "", c.title, c.cwd, c.system_prompt, c.skills, c.agent_id,
        c.images ? &*c.images : nullptr, pool_);
    ASSERT_TRUE(r) << r.error();
    wait_turns(++turns);
    const Json &s = r->at("session");
    const std::string sid = s.at("id").get<std::string>();
    EXPECT_EQ(r->at("success"), true);
    // The start reply echoes the skill list and agent id it was given; createdAt is whatever the
    // clock gave, and updatedAt equals it.
    EXPECT_EQ(
        s, (Json{{"activeSkillIds", c.skills ? Json(*c.skills) : Json::array()},
                 {"agentId", c.agent_id.value_or("")},
                 {"claudeSessionId", nullptr},
                 {"createdAt", s.at("createdAt")},
                 {"cwd", c.cwd.value_or("")},
                 {"executionMode", "local"},
                 {"id", sid},
                 {"messages", Json::array()},
                 {"pinned", false},
                 {"status", "running"},
                 {"systemPrompt", c.system_prompt.value_or("")},
                 {"title", c.stored_title},
                 {"updatedAt", s.at("createdAt")}}));
    const auto stored = rows(sid);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored[0].content, ""); // an empty prompt starts a turn too
    EXPECT_EQ(stored[0].metadata, c.stored_metadata);
    // The first message shares the session's creation time.
    EXPECT_EQ(stored[0].created_at, s.at("createdAt"));
    // The first event sent since the case began is the user message.
    EXPECT_EQ(app_.events()[before].payload.at("message").at("metadata"),
              c.event_metadata);
    // Read back, the session carries no skill list and no agent.
    auto got = ombrel::cowork_get_session(sid, pool_);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at("session").at("title"), c.stored_title);
    EXPECT_EQ(got->at("session").at("activeSkillIds"), Json::array());
    EXPECT_EQ(got->at("session").at("agentId"), "");
    EXPECT_EQ(got->at("session").at("cwd"), c.cwd.value_or(""));
  }
}

TEST_F(StartTurnTest, SessionAndFirstMessageAreWrittenTogether) {
  // A trigger makes every user message insert fail.
  ASSERT_TRUE(pool_->execute(
      "CREATE TRIGGER no_users BEFORE INSERT ON cowork_messages WHEN "
      "NEW.type = 'user' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto r =
      ombrel::cowork_start_session(app_, "hi", "T", std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt, nullptr, pool_);
  // The start fails with the trigger's text.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("refused"), std::string::npos) << r.error();
  auto count = pool_->query_one("SELECT COUNT(*) AS n FROM cowork_sessions");
  ASSERT_TRUE(count && *count);
  // No session row is left: it went back with the refused message insert.
  EXPECT_EQ(*(*count)->i64("n"), 0);
  // Nothing was shown either.
  EXPECT_TRUE(app_.events().empty());
}

// A model that stays silent, or answers past the body cap, ends the turn
// with "Error: ..." like any failed request; the session is not left
// running.
TEST_F(StartTurnTest, TimeLimitAndBodyCapEndTheTurnWithError) {
  http::Limits limits;
  // A connection that stays silent for 400 ms fails.
  limits.idle = std::chrono::milliseconds(400);
  // A body over 1024 bytes fails.
  limits.max_body = 1024;
  // The limits apply for this test's scope only.
  testing_support::ScopedHttpLimits scoped(limits);
  struct Case {
    const char *what;
    std::function<void(testing_support::FakeHttpServer &)> script;
    std::string reply;
    Json failure; // as marked in the update
  };
  // Traced from the cases: silence before any response head gives request_failed with no status;
  // once a head with 200 has arrived, silence or an oversized body gives body_failed with that
  // status.
  const Case cases[] = {
      {"silent before the head",
       [](testing_support::FakeHttpServer &model) {
         model.push_stream(
             [](testing_support::ReplyStream &out) { out.wait_for_close(); });
       },
       "Error: operation timed out: nothing received for 400 ms",
       {{"reason", "request_failed"}, {"status", nullptr}}},
      {"silent after the head",
       [](testing_support::FakeHttpServer &model) {
         model.push_stream([](testing_support::ReplyStream &out) {
           out.chunked_head(200, {{"content-type", "application/json"}});
           out.chunk(R"({"content":)");
           out.wait_for_close();
         });
       },
       "Error: operation timed out: nothing received for 400 ms",
       {{"reason", "body_failed"}, {"status", 200}}},
      {"reply past the cap",
       [](testing_support::FakeHttpServer &model) {
         // 2000 letters of reply text make a body well past 1024 bytes.
         model.push_json(200, text_reply_body(std::string(2000, 'a')));
       },
       "Error: response body larger than 1024 bytes",
       {{"reason", "body_failed"}, {"status", 200}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::FakeHttpServer model;
    write_settings(model.base_url());
    c.script(model);
    const std::size_t before =
        app_.events_named("cowork_sessions_changed").size();
    const std::string sid = start("hi");
    wait_turns(before + 1);
    EXPECT_EQ(placeholder_reply(), c.reply);
    const auto stored = rows(sid);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].content, c.reply);
    EXPECT_EQ(app_.events_named("cowork_stream_message_update")
                  .back()
                  .payload.value("failure", Json()),
              c.failure);
    EXPECT_EQ(session_status(sid), "failed");
  }
}

// Adds continue calls to the start fixture, plus the expected rows before a stopped turn's note,
// which depend on whether the stopped turn started the session.
class ContinueTurnTest : public StartTurnTest {
protected:
  util::Result<Json> continue_session(const std::string &sid,
                                      const std::string &prompt) {
    // Continues with the prompt alone: no skills, no images, and the default cancel token.
    return quorrin::cowork_continue_session(app_, sid, prompt, std::nullopt,
                                            std::nullopt, nullptr, pool_);
  }

  // The stored rows ("type:content") of a Stop case up to the stopped
  // turn's message "stopped one": a turn that continues a session follows
  // the session's first turn, which asked no model.
  static std::vector<std::string> rows_up_to_the_stopped(bool start_turn) {
    // Traced: a start turn's list is just the stopped prompt; a continue turn's is first the
    // prompt "first" and the missing-settings reply of the session's first turn, then the stopped
    // prompt.
    std::vector<std::string> rows;
    if (!start_turn) {
      rows = {"user:first", std::string("assistant:") +
                                std::string(ombrel::kApiConfigMissingReply)};
    }
    rows.push_back("user:stopped one");
    return rows;
  }
};

TEST_F(ContinueTurnTest, ContinueAfterAToolRound) {
  use_fake_model();
  // Here the definitions come under a "data" key.
  ui_.tool_definitions = Json{{"data", Json::array({kSearchTool})}};
  model_.push_json(
      200, tool_use_body("toolu_1", "missivo_search_user", {{"q", "alice"}}));
  model_.push_json(200, text_reply_body("Alice is user 7."));
  const std::string sid = start("find alice");
  wait_turns(1);
  // The start turn ends at sequence 14, as in the start test above.
  ASSERT_EQ(rows(sid).back().sequence, 14);

  // The continue turn takes only tools with an input_schema, strictly.
  const Json strict_tool = {{"name", "missivo_list_chats"},
                            {"input_schema", {{"type", "object"}}}};
  // kSearchTool has its schema under inputSchema, not input_schema, so the continue turn drops it
  // and keeps only strict_tool.
  ui_.tool_definitions =
      Json{{"data", Json::array({kSearchTool, strict_tool})}};
  model_.push_json(
      200, tool_use_body("toolu_2", "missivo_list_chats", Json::object()));
  model_.push_json(200, text_reply_body("You have 3 chats."));
  // The continue turn prints debug lines to standard output; they are captured to check their
  // text.
  testing::internal::CaptureStdout();
  auto r = continue_session(sid, "and my chats?");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"success", true}}));
  wait_turns(2);
  const std::string out = testing::internal::GetCapturedStdout();

  const auto stored = rows(sid);
  // The four rows of the first turn and five new ones.
  ASSERT_EQ(stored.size(), 4u + 5u);
  struct Expected {
    const char *type;
    const char *content;
    int64_t sequence;
  };
  // Traced: the prompt takes 15 and its placeholder 16, the tool rows start 10 past the
  // placeholder at 26 and 27, and the answer follows at 28. The tool result is the fake page's
  // answer when no execute_tool is set.
  const Expected tail[] = {
      {"user", "and my chats?", 15},
      {"assistant", "", 16}, // the placeholder stays, empty
      {"tool_use", "", 26},
      {"tool_result", R"({"data":"done","success":true})", 27},
      {"assistant", "You have 3 chats.", 28},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(stored[4 + i].type, tail[i].type) << i;
    EXPECT_EQ(stored[4 + i].content, tail[i].content) << i;
    EXPECT_EQ(stored[4 + i].sequence, tail[i].sequence) << i;
  }
  // The kept placeholder is stored without metadata.
  EXPECT_EQ(stored[5].metadata, std::nullopt);
  EXPECT_EQ(session_status(sid), "completed");

  const std::string final_tools =
      util::dump_json(Json::array({{{"input_schema", {{"type", "object"}}},
                                    {"name", "missivo_list_chats"}}}));
  const std::string answer = util::dump_json(ui_.tool_definitions.value());
  // The first debug line repeats the page's answer as serialized.
  EXPECT_NE(out.find("[DEBUG] tool_defs_result: " + answer + "\n"),
            std::string::npos)
      << out;
  // These two lines come in this order, with the count of tools kept.
  EXPECT_NE(out.find("[DEBUG] claude_tools count: 1\n[DEBUG] Final tools: " +
                     final_tools + "\n"),
            std::string::npos)
      << out;
  // The continue turn's request holds the new prompt alone, none of the session's earlier
  // messages.
  const Json request = Json::parse(model_.requests().at(2).body);
  EXPECT_EQ(request.at("messages"),
            Json::array({{{"content", "and my chats?"}, {"role", "user"}}}));
  // The request's tool list is exactly the debug line's text.
  EXPECT_EQ(util::dump_json(request.at("tools")), final_tools);
}

// Index of the first event at or after `from` that `match` accepts;
// events.size() when there is none.
std::size_t
find_event(const std::vector<RecordedEvent> &events, std::size_t from,
           const std::function<bool(const RecordedEvent &)> &match) {
  // Stops at the first match, so later searches can start from the index found to check the order
  // of events.
  for (std::size_t i = from; i < events.size(); ++i) {
    if (match(events[i])) {
      return i;
    }
  }
  return events.size();
}

// Stop ends the turn that runs, however its model request behaves: the
// request is cut short, nothing it brings is stored or shown, the reply is
// "Stopped" (marked so), the session keeps the "idle" that Stop wrote, the
// end events go out, and the session's next message runs at once and gets
// its answer.
TEST_F(ContinueTurnTest, StopEndsTheTurnAndTheNextMessageRunsAtOnce) {
  using testing_support::ReplyStream;
  // A failure to stop shows as a timed-out reply rather than a long wait.
  http::Limits limits;
  limits.idle = std::chrono::seconds(20);
  testing_support::ScopedHttpLimits scoped(limits);
  using Server =
      std::function<void(ReplyStream &, const std::shared_future<void> &)>;
  // Each server gets the stopped request's stream and a future that is ready once Stop has been
  // sent.
  const Server never_answers = [](ReplyStream &out,
                                  const std::shared_future<void> &) {
    out.wait_for_close();
  };
  const Server one_byte_then_silence = [](ReplyStream &out,
                                          const std::shared_future<void> &) {
    out.chunked_head(200, {{"content-type", "application/json"}});
    out.chunk("{");
    out.wait_for_close();
  };
  // Holds the reply until after Stop, then sends a whole valid answer; the test checks that this
  // late reply is never stored or shown.
  const Server answers_after_stop = [](ReplyStream &out,
                                       const std::shared_future<void> &stop) {
    stop.wait();
    const std::string body = text_reply_body("late reply");
    out.write("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
              "content-length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
    out.wait_for_close();
  };
  struct Case {
    const char *what;
    bool start_turn;       // the stopped turn starts the session
    bool tool_round_first; // it called a tool before the stopped request
    Server server;         // the stopped request's server
    bool next_at_once;     // the next message follows Stop at once
  };
  // With next_at_once the next continue is sent right after Stop; otherwise the test first waits
  // for the stopped turn to end.
  const Case cases[] = {
      {"start turn, server never answers", true, false, never_answers, true},
      {"continue turn, one byte then silence", false, false,
       one_byte_then_silence, true},
      {"continue turn, reply sent after Stop", false, false, answers_after_stop,
       false},
      {"start turn after a tool round, server never answers", true, true,
       never_answers, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::FakeHttpServer model;
    std::promise<void> release;
    // A shared future can be copied into the server lambda and waited on there, while the promise
    // stays with the test.
    const std::shared_future<void> stop_sent = release.get_future().share();
    testing_support::ReleaseAtEnd release_at_end{release};
    // Change events so far; each ended turn adds one.
    std::size_t turns = app_.events_named("cowork_sessions_changed").size();
    std::string sid;
    if (!c.start_turn) {
      write_settings(""); // a first turn that asks no model
      sid = start("first");
      wait_turns(++turns);
    }
    // The stopped turn and the next one both use this case's server.
    write_settings(model.base_url());
    // Requests the server must see before Stop: the stopped one, plus the tool round's request
    // where there is one.
    std::size_t requests = 1;
    if (c.tool_round_first) {
      ui_.tool_definitions = Json{
          {"data", Json::array({{{"name", "lookup"},
                                 {"input_schema", {{"type", "object"}}}}})}};
      model.push_json(200, tool_use_body("toolu_s", "lookup", Json::object()));
      ++requests;
    }
    // The stopped request gets the case's server behaviour; the answer queued after it serves the
    // next message.
    model.push_stream([server = c.server, stop_sent](ReplyStream &out) {
      server(out, stop_sent);
    });
    model.push_json(200, text_reply_body("answer after the stop"));

    if (c.start_turn) {
      sid = start("stopped one");
    } else {
      ASSERT_TRUE(continue_session(sid, "stopped one"));
    }
    // Polls up to 12000 × 5 ms, a minute, for the stopped request to reach the server.
    for (int i = 0; i < 12000 && model.requests().size() < requests; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(model.requests().size(), requests);
    // Stop answers success while the turn is still waiting on the model.
    auto stopped = quorrin::cowork_stop_session(sid, pool_);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, (Json{{"success", true}}));
    // Lets answers_after_stop send its late reply now that Stop has gone out.
    release.set_value();
    // Where the next message waits, the stopped turn's end is awaited first, and the session must
    // read the "idle" that Stop wrote.
    if (!c.next_at_once) {
      wait_turns(++turns);
      EXPECT_EQ(session_status(sid), "idle");
    }
    // Answers once the stopped turn has let the session go.
    auto next = continue_session(sid, "next one");
    ASSERT_TRUE(next) << next.error();
    // With the next message sent at once, both the stopped turn and the next one still have to
    // end, two more change events; otherwise only the next turn's.
    wait_turns(c.next_at_once ? turns + 2 : turns + 1);
    EXPECT_EQ(session_status(sid), "completed");

    // The next message reached the model after the stopped request.
    const auto seen = model.requests();
    // The cut request is not retried: one more request, the next message's.
    ASSERT_EQ(seen.size(), requests + 1);
    EXPECT_EQ(Json::parse(seen.back().body).at("messages").at(0).at("content"),
              "next one");

    // In order: the "Stopped" reply, the stopped turn's end, the next
    // message and its answer.
    const auto events = app_.events();
    // Limits the search to this case's session, since events accumulate over all cases.
    const auto of_session = [&sid](const RecordedEvent &e) {
      return e.payload.is_object() && e.payload.value("sessionId", "") == sid;
    };
    // The note comes either as an update of the placeholder with stopped true, or, after a tool
    // round, as a new message whose metadata is {"stopped":true}.
    const std::size_t stop_note = find_event(events, 0, [&](const auto &e) {
      if (!of_session(e)) {
        return false;
      }
      if (e.name == "cowork_stream_message_update") {
        return e.payload.at("content") == "Stopped" &&
               e.payload.value("stopped", false);
      }
      return e.name == "cowork_stream_message" &&
             e.payload.at("message").at("content") == "Stopped" &&
             e.payload.at("message").value("metadata", Json()) ==
                 Json{{"stopped", true}};
    });
    ASSERT_LT(stop_note, events.size());
    const std::size_t stopped_end =
        find_event(events, stop_note, [&](const auto &e) {
          return of_session(e) && e.name == "cowork_stream_complete";
        });
    const std::size_t next_message =
        find_event(events, stopped_end, [&](const auto &e) {
          return of_session(e) && e.name == "cowork_stream_message" &&
                 e.payload.at("message").at("content") == "next one";
        });
    const std::size_t answer =
        find_event(events, next_message, [&](const auto &e) {
          return of_session(e) && e.name == "cowork_stream_message_update" &&
                 e.payload.at("content") == "answer after the stop";
        });
    EXPECT_LT(stopped_end, next_message);
    EXPECT_LT(next_message, answer);
    EXPECT_LT(answer, events.size());
    // The late reply text appears in no event payload.
    for (const auto &e : events) {
      EXPECT_EQ(e.payload_text.find("late reply"), std::string::npos);
    }

    // Stored: the stopped turn's tool messages and its "Stopped" reply, then
    // the next turn; nothing of the cut request.
    std::vector<std::string> shape;
    for (const auto &row : rows(sid)) {
      shape.push_back(row.type + ":" + row.content);
    }
    std::vector<std::string> expected = rows_up_to_the_stopped(c.start_turn);
    if (c.tool_round_first) {
      // The placeholder goes; the note follows the tool messages.
      expected.insert(
          expected.end(),
          {"tool_use:", R"(tool_result:{"data":"done","success":true})",
           "assistant:Stopped"});
    } else {
      // Without a tool round the placeholder itself becomes the note.
      expected.push_back("assistant:Stopped");
    }
    expected.insert(expected.end(),
                    {"user:next one", "assistant:answer after the stop"});
    EXPECT_EQ(shape, expected);
    // Definitions are cleared for the next case, which may not expect a tool round.
    ui_.tool_definitions = Json::array();
  }
}

// A turn's Stop comes as well with the cancel of the call that asked for
// it and with the application's end: a turn whose model request never
// answers ends as stopped, its reply "Stopped" (at the application's end,
// the note that says so), its session "idle", and lets the session go.
TEST_F(ContinueTurnTest, TheCallsCancelAndTheApplicationsEndStopTheTurn) {
  // A failure to stop shows as a timed-out reply rather than a long wait.
  http::Limits limits;
  limits.idle = std::chrono::seconds(20);
  testing_support::ScopedHttpLimits scoped(limits);
  // The two ways a stop reaches the turn without the Stop command.
  enum class End { CallsCancel, ApplicationEnds };
  struct Case {
    const char *what;
    End end;
    bool start_turn; // the stopped turn starts the session
    const char *reply;
  };
  // The application's end comes last: nothing runs after it.
  const Case cases[] = {
      {"continue turn, the call's cancel", End::CallsCancel, false, "Stopped"},
      {"start turn, the application's end", End::ApplicationEnds, true,
       "Stopped: the application ended before the reply"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::FakeHttpServer model;
    // The server never answers, so only the cancel can end the turn.
    model.push_stream(
        [](testing_support::ReplyStream &out) { out.wait_for_close(); });
    std::size_t turns = app_.events_named("cowork_sessions_changed").size();
    std::string sid;
    if (!c.start_turn) {
      write_settings(""); // a first turn that asks no model
      sid = start("first");
      wait_turns(++turns);
    }
    write_settings(model.base_url());
    // The call's token is handed to the continue command; the start case is ended by the
    // application's shutdown token instead.
    const util::CancelToken call = util::CancelToken::make();
    if (c.start_turn) {
      sid = start("stopped one");
    } else {
      ASSERT_TRUE(quorrin::cowork_continue_session(app_, sid, "stopped one",
                                                   std::nullopt, std::nullopt,
                                                   nullptr, pool_, call));
    }
    // Cancelling only once the request is out means the turn is stopped mid-request.
    ASSERT_TRUE(testing_support::poll_until(
        [&] { return model.requests().size() == 1; }));
    if (c.end == End::CallsCancel) {
      call.cancel();
    } else {
      app_.shutdown_token().cancel();
    }
    // Each cancel ends the turn with one change event.
    wait_turns(++turns);
    EXPECT_EQ(placeholder_reply(), c.reply);
    EXPECT_EQ(session_status(sid), "idle") << "the list reads it stopped";
    // The session's turn queue empties, so a later message would not wait.
    EXPECT_TRUE(testing_support::poll_until(
        [&] { return ombrel::session_turn_queue_length(sid) == 0; }));
  }
}

// Stop while the turn waits on the page, for its tool definitions or for a
// tool call that the page never answers, with the query's limit minutes
// away: the query ends at once, the next message reaches the model while
// the stopped query is still unanswered, and the stopped turn stores
// nothing after the Stop but its "Stopped" note, marked so in its metadata.
// An answer that comes afterwards finds no query waiting.
TEST_F(ContinueTurnTest, StopEndsThePageQueryTheTurnWaitsOn) {
  // Page queries wait up to ten minutes here, so only Stop can end the held one within the test.
  const testing_support::ScopedQueryLimit limit(std::chrono::minutes(10));
  struct Case {
    const char *what;
    bool start_turn;  // the stopped turn starts the session
    const char *held; // the query the page leaves waiting
  };
  const Case cases[] = {
      {"start turn, tool definitions", true, "getToolDefinitions"},
      {"continue turn, tool definitions", false, "getToolDefinitions"},
      {"start turn, tool call", true, "executeTool"},
      {"continue turn, tool call", false, "executeTool"},
  };
  ui_.tool_definitions =
      Json{{"data", Json::array({{{"name", "lookup"},
                                  {"input_schema", {{"type", "object"}}}}})}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::FakeHttpServer model;
    std::size_t turns = app_.events_named("cowork_sessions_changed").size();
    std::string sid;
    if (!c.start_turn) {
      write_settings(""); // a first turn that asks neither page nor model
      sid = start("first");
      wait_turns(++turns);
    }
    write_settings(model.base_url());
    // For a tool call the model must first ask for the tool, so a tool_use reply is queued ahead
    // of the answer.
    const bool tool_call = std::string(c.held) == "executeTool";
    if (tool_call) {
      model.push_json(200, tool_use_body("toolu_h", "lookup", Json::object()));
    }
    model.push_json(200, text_reply_body("answer after the stop"));
    // The fake page will leave the next query of this type unanswered and record its id.
    ui_.hold_next(c.held);

    std::future<util::Result<Json>> next;
    // At the end of the case the held query is answered, so a failing case does not leave it
    // waiting.
    const testing_support::ReleaseAtEnd answer_at_end{
        [this] { ui_.answer_held(app_); }};
    if (c.start_turn) {
      sid = start("stopped one");
    } else {
      ASSERT_TRUE(continue_session(sid, "stopped one"));
    }
    // Waits until the turn's query is held, so Stop lands while the turn waits on the page.
    ASSERT_TRUE(
        testing_support::poll_until([&] { return ui_.held_id().has_value(); }));
    const uint64_t held = *ui_.held_id();
    auto stopped = quorrin::cowork_stop_session(sid, pool_);
    ASSERT_TRUE(stopped) << stopped.error();

    // Beside the test: a turn that does not stop shows as a failed case
    // (its held query is then answered), not as a test that hangs.
    next = std::async(std::launch::async,
                      [&] { return continue_session(sid, "next one"); });
    // With a tool call the stopped turn made one request before its query; a held definitions
    // query comes before any request. The next message adds one.
    const std::size_t requests = tool_call ? 2 : 1;
    ASSERT_TRUE(testing_support::poll_until(
        [&] { return model.requests().size() == requests; }));
    // The next message is at the model; the page never answered the stopped
    // query.
    EXPECT_EQ(Json::parse(model.requests().back().body)
                  .at("messages")
                  .at(0)
                  .at("content"),
              "next one");
    // The next continue completes while the stopped query is still unanswered.
    auto next_reply = next.get();
    ASSERT_TRUE(next_reply) << next_reply.error();
    // Two turns end after the count taken at the start of the case: the stopped one and the next
    // one.
    wait_turns(turns + 2);
    EXPECT_EQ(session_status(sid), "completed");

    // Answering the held query now finds nothing waiting: the answer returns null and no query
    // stays pending.
    auto late = ombrel::missivo_query_response(
        app_, held, Json{{"data", "late"}, {"success", true}});
    ASSERT_TRUE(late) << late.error();
    EXPECT_EQ(*late, Json(nullptr));
    EXPECT_EQ(ombrel::pending_missivo_query_count(), 0u);

    // Stored: the tool call made before the Stop, the note, the next turn;
    // no tool result of the cut call.
    std::vector<std::string> shape;
    std::optional<std::string> note_metadata;
    for (const auto &row : rows(sid)) {
      shape.push_back(row.type + ":" + row.content);
      if (row.type == "assistant" && row.content == "Stopped") {
        note_metadata = row.metadata;
      }
    }
    std::vector<std::string> expected = rows_up_to_the_stopped(c.start_turn);
    // A continue turn stores its placeholder as a row before the tool call, and keeps it.
    if (tool_call && !c.start_turn) {
      expected.push_back("assistant:"); // the continue keeps its placeholder
    }
    if (tool_call) {
      // The tool_use row was written before Stop; its result never is.
      expected.push_back("tool_use:");
    }
    expected.insert(expected.end(), {"assistant:Stopped", "user:next one",
                                     "assistant:answer after the stop"});
    EXPECT_EQ(shape, expected);
    EXPECT_EQ(note_metadata, R"({"stopped":true})");
    for (const auto &e : app_.events()) {
      // The late data, and any "Query " text such as the timeout result carries, never reach an
      // event.
      EXPECT_EQ(e.payload_text.find("\"late\""), std::string::npos);
      EXPECT_EQ(e.payload_text.find("Query "), std::string::npos) << e.name;
    }
  }
}

// A continue sent while a turn of the session runs waits for that turn:
// both complete, every row is kept and no two rows share a sequence.
TEST_F(ContinueTurnTest, TwoContinuesOfOneSessionRunOneAfterTheOther) {
  // The first turn asks no model, so the session exists with two rows before the fake model takes
  // over.
  write_settings("");
  const std::string sid = start("first");
  wait_turns(1);

  use_fake_model();
  ui_.tool_definitions =
      Json{{"data", Json::array({{{"name", "lookup"},
                                  {"input_schema", {{"type", "object"}}}}})}};
  // Each turn calls one tool, then answers. The very first request waits
  // until the test lets it go.
  std::promise<void> first_arrived;
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> seen{0};
  // The handler runs for every request, counting them in seen; only the first blocks until go is
  // set.
  model_.set_handler([&](const testing_support::RecordedRequest &r) {
    const Json body = Json::parse(r.body);
    // seen++ hands each request its own index, also when requests overlap.
    const int n = seen++;
    if (n == 0) {
      first_arrived.set_value();
      released.wait();
    }
    // The first message of the body is this turn's prompt, since a continue sends no earlier
    // history.
    const std::string prompt =
        body.at("messages").at(0).at("content").get<std::string>();
    // A request holding the prompt alone gets a tool call; one that carries the tool round gets
    // the answer naming the prompt.
    const std::string answer = body.at("messages").size() == 1
                                   ? tool_use_body("toolu_" + std::to_string(n),
                                                   "lookup", Json::object())
                                   : text_reply_body("answer to " + prompt);
    return testing_support::ScriptedReply{
        200, {{"content-type", "application/json"}}, answer, std::nullopt};
  });

  auto a = std::async(std::launch::async,
                      [&] { return continue_session(sid, "one"); });
  // Once the first request has arrived, turn one is running and holds the session.
  first_arrived.get_future().wait();
  auto b = std::async(std::launch::async,
                      [&] { return continue_session(sid, "two"); });
  // The second continue waits behind the running turn.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // Polls every 5 ms, up to a minute, until the queue length reaches 2: the running turn plus the
  // waiting one.
  while (ombrel::session_turn_queue_length(sid) < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(ombrel::session_turn_queue_length(sid), 2u);
  // The second continue call itself has not returned yet: it waits while the first turn runs.
  EXPECT_EQ(b.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  go.set_value();
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(rb) << rb.error();
  // Three turns have now ended: the first and both continues.
  wait_turns(3);

  const auto stored = rows(sid);
  std::set<int64_t> sequences;
  std::vector<std::string> shape;
  for (const auto &row : stored) {
    ASSERT_TRUE(row.sequence);
    sequences.insert(*row.sequence);
    shape.push_back(row.type + ":" + row.content);
  }
  // Sequences are unique across all rows.
  EXPECT_EQ(sequences.size(), stored.size());
  const std::string tool_result = R"({"data":"done","success":true})";
  // Each continue's rows run together, one turn after the other: prompt, kept placeholder, tool
  // rows, answer.
  EXPECT_EQ(shape, (std::vector<std::string>{
                       "user:first",
                       std::string("assistant:") +
                           std::string(ombrel::kApiConfigMissingReply),
                       "user:one",
                       "assistant:", "tool_use:", "tool_result:" + tool_result,
                       "assistant:answer to one", "user:two",
                       "assistant:", "tool_use:", "tool_result:" + tool_result,
                       "assistant:answer to two"}));
  EXPECT_EQ(session_status(sid), "completed");
  // The hold goes with the turn's thread, right after its last event.
  const auto gone = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (ombrel::session_turn_queue_length(sid) > 0 &&
         std::chrono::steady_clock::now() < gone) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ombrel::session_turn_queue_length(sid), 0u);
}

// The answer's own row cannot be stored (or the placeholder cannot be
// removed with it): the placeholder keeps the answer, nothing shown is lost
// and nothing is stored twice.
TEST_F(ContinueTurnTest, FailingFinalInsertKeepsTheAnswer) {
  use_fake_model();
  struct Case {
    const char *what;
    const char *trigger; // the failure, as a trigger on cowork_messages
    bool continued;      // a continue turn (its placeholder stays anyway)
  };
  // The first and third triggers refuse only non-empty assistant rows, so the empty placeholder
  // can still be written; the second refuses every delete, which the start turn needs to drop its
  // placeholder.
  const Case cases[] = {
      {"start, insert refused",
       "BEFORE INSERT ON cowork_messages WHEN NEW.type = 'assistant' AND "
       "NEW.content <> ''",
       false},
      {"start, placeholder removal refused", "BEFORE DELETE ON cowork_messages",
       false},
      {"continue, insert refused",
       "BEFORE INSERT ON cowork_messages WHEN NEW.type = 'assistant' AND "
       "NEW.content <> ''",
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string sid;
    std::size_t turns = app_.events_named("cowork_sessions_changed").size();
    if (c.continued) {
      // The continue case first runs a turn that answers "hello", giving two rows before the
      // trigger exists.
      model_.push_json(200, text_reply_body("hello"));
      sid = start("first");
      wait_turns(++turns);
    }
    // RAISE aborts the statement with that text as the error.
    ASSERT_TRUE(pool_->execute(std::string("CREATE TRIGGER refuse ") +
                               c.trigger +
                               " BEGIN SELECT RAISE(ABORT, 'database or disk "
                               "is full'); END"));
    model_.push_json(200, tool_use_body("toolu_1", "lookup", Json::object()));
    model_.push_json(200, text_reply_body("the answer"));
    if (c.continued) {
      ASSERT_TRUE(continue_session(sid, "again"));
    } else {
      sid = start("question");
    }
    wait_turns(++turns);
    // The trigger is dropped before reading, so the next case can create it again under the same
    // name.
    ASSERT_TRUE(pool_->execute("DROP TRIGGER refuse"));

    const auto stored = rows(sid);
    // Rows of the earlier turn to skip in the continue case.
    const std::size_t first = c.continued ? 2 : 0;
    // The prompt, the assistant row holding the answer, and the two tool rows: no second answer
    // row.
    ASSERT_EQ(stored.size(), first + 4);
    // Start: prompt 1, placeholder 2. Continue: the first turn used 1 and 2, so prompt 3,
    // placeholder 4.
    const int64_t placeholder = c.continued ? 4 : 2;
    EXPECT_EQ(stored[first + 1].type, "assistant");
    EXPECT_EQ(stored[first + 1].sequence, placeholder);
    EXPECT_EQ(stored[first + 1].content, "the answer");
    EXPECT_EQ(stored[first + 2].type, "tool_use");
    EXPECT_EQ(stored[first + 3].type, "tool_result");
    // What the screen was told matches what is stored.
    EXPECT_EQ(placeholder_reply(), "the answer");
    auto updates = app_.events_named("cowork_stream_message_update");
    // The last update names the placeholder's row, the one that holds the answer.
    EXPECT_EQ(updates.back().payload.at("messageId"), stored[first + 1].id);
    // No new-message event carried the answer, so the screen holds it once.
    for (const auto &e : app_.events_named("cowork_stream_message")) {
      EXPECT_NE(e.payload.at("message").at("content"), "the answer");
    }
    EXPECT_EQ(session_status(sid), "completed");
  }
}

TEST_F(ContinueTurnTest, ToolListAnswersAndDebugLines) {
  struct Case {
    const char *name;
    std::optional<Json> answer; // nothing: the query times out
    std::string expected_lines;
  };
  // Traced from the cases: a bare array or a "tools" key has no data array; a timeout has no
  // answer; a data array whose entries lack input_schema leaves none. Each ends with an empty tool
  // list, and the debug lines say which.
  const Case cases[] = {
      {"bare list", Json::array({kSearchTool}),
       "[DEBUG] tool_defs_result: " +
           util::dump_json(Json::array({kSearchTool})) +
           "\n[DEBUG] No data array found in tool_defs_result\n[DEBUG] Final "
           "tools: []\n"},
      {"tools key", Json{{"tools", Json::array()}},
       "[DEBUG] tool_defs_result: {\"tools\":[]}\n[DEBUG] No data array found "
       "in tool_defs_result\n[DEBUG] Final tools: []\n"},
      {"no answer", std::nullopt,
       "[DEBUG] tool_defs_result error: Query timeout\n[DEBUG] Final tools: "
       "[]\n"},
      {"data with nulls", Json{{"data", {nullptr, {{"name", "t"}}}}},
       "[DEBUG] tool_defs_result: {\"data\":[null,{\"name\":\"t\"}]}\n[DEBUG] "
       "claude_tools count: 0\n[DEBUG] Final tools: []\n"},
  };
  // A 50 ms query limit lets the no-answer case time out quickly; it is set back to 0 after the
  // loop.
  ombrel::set_missivo_query_timeout_for_tests(std::chrono::milliseconds(50));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ui_.tool_definitions = c.answer;
    testing::internal::CaptureStdout();
    // Asks the page directly, outside any turn.
    Json tools = quorrin::continue_turn_tool_definitions(app_);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(tools, Json::array());
    EXPECT_EQ(out, c.expected_lines);
  }
  ombrel::set_missivo_query_timeout_for_tests(std::chrono::milliseconds(0));
}

TEST_F(ContinueTurnTest, Arguments) {
  write_settings("");
  const std::string sid = start("first");
  wait_turns(1);
  struct Case {
    std::string session_id;
    std::string prompt;
    const char *error;
  };
  // The id is checked first: a blank id reports it even with a blank prompt; a prompt of spaces is
  // as missing as an empty one.
  const Case cases[] = {
      {"", "hello", "Missing sessionId"},
      {" \t", "", "Missing sessionId"},
      {sid, "   ", "Missing prompt"},
      {sid, "", "Missing prompt"},
  };
  const auto rows_before = rows(sid).size();
  for (const auto &c : cases) {
    auto r = continue_session(c.session_id, c.prompt);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Json{{"error", c.error}, {"success", false}}));
  }
  // No refused call stored a row.
  EXPECT_EQ(rows(sid).size(), rows_before);

  // An id without a session: the message insert is refused.
  auto unknown = continue_session("no-such-session", "hello");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("FOREIGN KEY"), std::string::npos)
      << unknown.error();
  // No session row is made for it.
  EXPECT_EQ(session_status("no-such-session"), "<none>");

  // A session without messages numbers from 1; settings are blank, so the
  // turn ends with the missing-settings reply and "failed".
  ASSERT_TRUE(pool_->execute("DELETE FROM cowork_messages WHERE session_id = ?",
                             {sid}));
  auto again = continue_session(sid, " again ");
  ASSERT_TRUE(again) << again.error();
  wait_turns(2);
  const auto stored = rows(sid);
  ASSERT_EQ(stored.size(), 2u);
  // The prompt is stored untrimmed.
  EXPECT_EQ(stored[0].content, " again ");
  EXPECT_EQ(stored[0].sequence, 1);
  EXPECT_EQ(stored[1].sequence, 2);
  EXPECT_EQ(stored[1].content, ombrel::kApiConfigMissingReply);
  EXPECT_EQ(stored[1].metadata,
            R"({"failure":{"reason":"settings_missing","status":null}})");
  EXPECT_EQ(session_status(sid), "failed");
}

TEST_F(ContinueTurnTest, LargeSequencesDoNotBreakTheSession) {
  write_settings("");
  const std::string sid = start("first");
  wait_turns(1);
  // The first turn's reply moves from sequence 2 to 5'000'000'000, past the 32-bit range.
  ASSERT_TRUE(pool_->execute(
      "UPDATE cowork_messages SET sequence = ? WHERE session_id = ? AND "
      "sequence = 2",
      {int64_t{5'000'000'000}, sid}));
  ASSERT_TRUE(continue_session(sid, "more"));
  wait_turns(2);
  const auto stored = rows(sid);
  ASSERT_EQ(stored.size(), 4u);
  // The next rows follow the highest sequence: 5'000'000'001 for the prompt and 5'000'000'002 for
  // the reply.
  EXPECT_EQ(stored[2].sequence, 5'000'000'001);
  EXPECT_EQ(stored[3].sequence, 5'000'000'002);
  auto listed = ombrel::cowork_list_messages(sid, pool_);
  ASSERT_TRUE(listed) << listed.error();
  // The listing reads the large value back unchanged.
  EXPECT_EQ(Json::parse(listed->str()).back().at("sequence"), 5'000'000'002);
}

TEST_F(ContinueTurnTest, UnreadableSettingsStillEndTheTurn) {
  // A settings file that cannot be read: the call answers success and the
  // turn ends with the missing-settings reply.
  const std::string sid = start("first");
  wait_turns(1);
  auto dir = app_.paths().app_data_dir();
  ASSERT_TRUE(dir);
  // A directory named store.json cannot be read as the settings file.
  std::filesystem::create_directories(*dir / "store.json");
  auto r = continue_session(sid, "again");
  ASSERT_TRUE(r) << r.error();
  // The call answers success; the failure shows only in the turn's reply and status.
  EXPECT_EQ(*r, (Json{{"success", true}}));
  wait_turns(2);
  EXPECT_EQ(placeholder_reply(), ombrel::kApiConfigMissingReply);
  EXPECT_EQ(session_status(sid), "failed");
}

} // namespace
