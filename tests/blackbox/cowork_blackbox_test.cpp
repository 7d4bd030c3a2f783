// Co-worker turns through the real quorrin-headless: the driver client is
// the web UI (it invokes the commands and answers "missivo-query"), a fake
// model API on 127.0.0.1 answers the turn's requests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ombrel/agent_loop.hpp"
#include "support/driver_ui.hpp"
#include "support/fake_http_server.hpp"

namespace {

using testing_support::DriverUi;
using testing_support::FakeHttpServer;
using testing_support::HeadlessProcess;
using testing_support::WireEvent;
using Json = nlohmann::json;

// The whole text stored as the reply when no API config has been saved; the first case of
// RepliesWithoutTools compares the placeholder against it exactly.
constexpr const char *kMissingSettings =
    "API config missing. Please open Settings -> Model and set your API key.";

// A tool as the UI lists it, with its schema under "inputSchema". The start turn passes it to the
// model renamed, as kSearchToolModel shows. The continue turn drops it, because it takes only
// tools that already carry an "input_schema".
const Json kSearchTool = {
    {"name", "missivo_search_user"},
    {"description", "Search users"},
    {"inputSchema",
     {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}}};

// kSearchTool as the start turn offers it to the model.
const Json kSearchToolModel = {
    {"description", "Search users"},
    {"input_schema",
     {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}},
    {"name", "missivo_search_user"}};

// A model answer with one text block and stop_reason "end_turn". A turn that gets it stores the
// text as its final assistant reply and sends no further request.
std::string text_reply_body(const std::string &text) {
  return Json{{"content", Json::array({{{"type", "text"}, {"text", text}}})},
              {"role", "assistant"},
              {"stop_reason", "end_turn"}}
      .dump();
}

// A model answer whose stop_reason "tool_use" makes the turn run the named tool through an
// "executeTool" UI query and then send another request. The leading text block is sent back to the
// model but never becomes a row of its own.
std::string tool_use_body(const std::string &id, const std::string &name,
                          const Json &input) {
  return Json{
      {"content", Json::array({{{"type", "text"}, {"text", "Let me look."}},
                               {{"type", "tool_use"},
                                {"id", id},
                                {"name", name},
                                {"input", input}}})},
      {"role", "assistant"},
      {"stop_reason", "tool_use"}}
      .dump();
}

// The `config` argument of save_api_config. The fake server later sees "test-key" as the x-api-key
// header and "test-model" as the body's model.
Json settings(const std::string &base_url) {
  return {
      {"apiKey", "test-key"}, {"baseUrl", base_url}, {"model", "test-model"}};
}

// The message event of a listed row; `metadata` null leaves the key out.
Json message_event(const Json &row, const Json &metadata) {
  // The row's createdAt travels as "timestamp" and its sessionId moves out beside the message. For
  // example, the final reply's row lists metadata {}, yet its event is built with null, so the key
  // is absent.
  Json message = {{"content", row["content"]},
                  {"id", row["id"]},
                  {"sequence", row["sequence"]},
                  {"timestamp", row["createdAt"]},
                  {"type", row["type"]}};
  // The final assistant message is sent without metadata, so callers pass null for it and a real
  // object for every other row.
  if (!metadata.is_null()) {
    message["metadata"] = metadata;
  }
  // The event's session id is copied from the row, so a mismatch between stored and announced
  // session shows up as a payload difference.
  return {{"message", message}, {"sessionId", row["sessionId"]}};
}

// Starting at `from` lets a test compare only the events of its latest turn, by passing the event
// count taken before that turn began.
std::vector<std::string> names_of(const std::vector<WireEvent> &events,
                                  std::size_t from = 0) {
  // A plain list of names gives gtest a readable diff of the whole order when a name is missing or
  // out of place.
  std::vector<std::string> out;
  for (std::size_t i = from; i < events.size(); ++i) {
    out.push_back(events[i].name);
  }
  return out;
}

// `model_` is declared before `ui_`, so the fake model API exists, and its base URL is known,
// before launch() starts the process. Being declared first, it is also destroyed after the
// process. `ui_` stays null until launch(), so every test calls launch() before anything else.
class CoworkBlackbox : public ::testing::Test {
protected:
  // Starts quorrin-headless; with `store_json`, that text is the settings
  // file of the data folder before the start.
  void launch(const std::optional<std::string> &store_json = std::nullopt) {
    // The callback runs with the process's data folder before the binary starts, which is the only
    // point where a settings file can be seeded.
    ui_ = std::make_unique<DriverUi>(
        QUORRIN_HEADLESS_BIN, [&](const HeadlessProcess &p) {
          // Without text the data folder is left as the process makes it, so the turn finds no API
          // config.
          if (!store_json) {
            return;
          }
          // The folder may not exist yet; it is made and restricted to its owner before store.json
          // is written into it.
          std::filesystem::create_directories(p.data_dir());
          ::chmod(p.data_dir().c_str(), 0700);
          std::ofstream(p.data_dir() / "store.json") << *store_json;
        });
  }

  // A reply without "ok" fails here and yields null, so the caller's comparison also fails instead
  // of indexing a missing key.
  Json ok(const Json &reply) {
    EXPECT_TRUE(reply.contains("ok")) << reply;
    return reply.value("ok", Json());
  }

  // Saving through the command, rather than the file, is how tests change the model URL between
  // turns of one process.
  void save_settings(const std::string &base_url) {
    EXPECT_EQ(
        ok(ui_->invoke("save_api_config", {{"config", settings(base_url)}})),
        (Json{{"success", true}}));
  }

  // Starts a session; gives the reply's session object.
  Json start(Json args) {
    // The reply must say success; a missing session falls back to an empty object, so
    // `.value("id", "")` then gives an empty id rather than throwing.
    const Json reply = ok(ui_->invoke("cowork_start_session", std::move(args)));
    EXPECT_EQ(reply.value("success", false), true) << reply;
    return reply.value("session", Json::object());
  }

  // Lists rows as stored. An unknown id gives an empty array, as ArgumentChecksOfStartAndContinue
  // shows.
  Json list(const std::string &session_id) {
    return ok(ui_->invoke("cowork_list_messages", {{"sessionId", session_id}}));
  }

  // Waits for the end of the n-th turn of this process.
  void wait_turns(std::size_t n) {
    // One cowork_sessions_changed event ends each turn. The count is cumulative over the whole
    // process, so callers pass the running number of turns, not a per-session one.
    ASSERT_TRUE(ui_->wait_events("cowork_sessions_changed", n));
  }

  // The fake model API. Replies pushed onto it are served in order, one per request, and each
  // request is recorded for byte checks.
  FakeHttpServer model_;
  std::unique_ptr<DriverUi> ui_;
};

// Settings are written to the file, not saved by command. The doubled trailing slash must be
// stripped, since the requests below target exactly "/v1/messages".
TEST_F(CoworkBlackbox, ToolRoundThroughStartSession) {
  // Settings written before the start; the base URL's trailing slashes go.
  launch(Json{
      {"app_config",
       {{"api", {{"key", "test-key"}, {"baseUrl", model_.base_url() + "//"}}},
        {"model", {{"defaultModel", "test-model"}}}}}}
             .dump());
  // A bare array whose second entry is no tool object. The start turn still offers kSearchTool
  // alone, as the first request's "tools" shows.
  ui_->answer_tool_definitions(Json::array({kSearchTool, "not a tool"}));
  // Every "executeTool" query gets this answer. Its compact dump, with keys in order, becomes
  // result_text below.
  ui_->answer_execute_tool([](const Json &) -> std::optional<Json> {
    return Json{{"data", {{"id", 7}, {"name", "Alice"}}}, {"success", true}};
  });
  // Kept as text so the second request can be checked to carry this reply's content back
  // unchanged.
  const std::string first_reply =
      tool_use_body("toolu_1", "missivo_search_user", {{"q", "alice"}});
  // Served in push order: the tool call answers the first request, the text reply the second.
  model_.push_json(200, first_reply);
  model_.push_json(200, text_reply_body("Alice is user 7."));

  // The command returns while the turn runs in the background, so status is still "running" and
  // the message list is empty.
  const Json session = start({{"prompt", "find alice"}, {"title", "Find"}});
  const std::string sid = session.value("id", "");
  // 36 characters is the length of a hyphenated UUID, the form every id here takes.
  ASSERT_EQ(sid.size(), 36u);
  EXPECT_EQ(session, (Json{{"activeSkillIds", Json::array()},
                           {"agentId", ""},
                           {"claudeSessionId", nullptr},
                           {"createdAt", session["createdAt"]},
                           {"cwd", ""},
                           {"executionMode", "local"},
                           {"id", sid},
                           {"messages", Json::array()},
                           {"pinned", false},
                           {"status", "running"},
                           {"systemPrompt", ""},
                           {"title", "Find"},
                           {"updatedAt", session["createdAt"]}}));
  // Everything below reads state after the turn ended, so it must wait for the first turn's
  // closing event.
  wait_turns(1);

  // The rows: the placeholder is gone; tool messages from 12; reply at 14.
  const Json rows = list(sid);
  // Four rows: user at 1, tool_use at 12, tool_result at 13 and the reply at 14. The placeholder,
  // numbered 2, was dropped once tool rows were written.
  ASSERT_EQ(rows.size(), 4u) << rows;
  const std::string result_text =
      R"({"data":{"id":7,"name":"Alice"},"success":true})";
  // The tool_use row and its event share this metadata. The result event carries result_meta,
  // while the stored result row adds "toolResult" holding the same text as its content.
  const Json use_meta = {{"toolInput", {{"q", "alice"}}},
                         {"toolName", "missivo_search_user"},
                         {"toolUseId", "toolu_1"}};
  const Json result_meta = {{"isError", false},
                            {"toolName", "missivo_search_user"},
                            {"toolUseId", "toolu_1"}};
  Json stored_result_meta = result_meta;
  stored_result_meta["toolResult"] = result_text;
  struct Row {
    const char *type;
    std::string content;
    Json metadata;
    int sequence;
  };
  // The final reply's metadata is stored NULL, and the list shows it as {}, unlike
  // cowork_get_session below.
  const Row expected_rows[] = {
      {"user", "find alice", {{"skillIds", Json::array()}}, 1},
      {"tool_use", "", use_meta, 12},
      {"tool_result", result_text, stored_result_meta, 13},
      {"assistant", "Alice is user 7.", Json::object(), 14}, // NULL shows {}
  };
  // Distinct ids across all rows, and createdAt never decreasing from one row to the next.
  std::set<std::string> ids;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json &row = rows[i];
    EXPECT_EQ(row, (Json{{"content", expected_rows[i].content},
                         {"createdAt", row["createdAt"]},
                         {"id", row["id"]},
                         {"metadata", expected_rows[i].metadata},
                         {"sequence", expected_rows[i].sequence},
                         {"sessionId", sid},
                         {"type", expected_rows[i].type}}))
        << i;
    ids.insert(row.value("id", ""));
    if (i > 0) {
      EXPECT_GE(row["createdAt"], rows[i - 1]["createdAt"]) << i;
    }
  }
  EXPECT_EQ(ids.size(), 4u);
  // The user row is written with the session's own creation time.
  EXPECT_EQ(rows[0]["createdAt"], session["createdAt"]);

  // The events, in order, with their payloads.
  const auto events = ui_->events();
  // The order a UI sees: user message, placeholder, tool list query, tool_use row, executeTool
  // query, tool_result row, final reply, complete, sessions changed.
  ASSERT_EQ(names_of(events),
            (std::vector<std::string>{
                "cowork_stream_message", "cowork_stream_message",
                "missivo-query", "cowork_stream_message", "missivo-query",
                "cowork_stream_message", "cowork_stream_message",
                "cowork_stream_complete", "cowork_sessions_changed"}));
  // The user message event adds imageAttachments null, which the stored row does not keep.
  EXPECT_EQ(events[0].payload,
            message_event(rows[0], {{"imageAttachments", nullptr},
                                    {"skillIds", Json::array()}}));
  // The placeholder never appears in the list, so it is checked through its event alone. It has
  // sequence 2, is flagged as streaming, and has an id unused by any listed row.
  const Json placeholder = events[1].payload["message"];
  EXPECT_EQ(placeholder, (Json{{"content", ""},
                               {"id", placeholder["id"]},
                               {"metadata", {{"isStreaming", true}}},
                               {"sequence", 2},
                               {"timestamp", placeholder["timestamp"]},
                               {"type", "assistant"}}));
  EXPECT_EQ(placeholder.value("id", "").size(), 36u);
  EXPECT_EQ(ids.count(placeholder.value("id", "")), 0u);
  EXPECT_EQ(events[1].payload["sessionId"], sid);
  // The UI queries of this process are numbered from 1.
  EXPECT_EQ(events[2].payload, (Json{{"params", Json::object()},
                                     {"queryId", 1},
                                     {"queryType", "getToolDefinitions"}}));
  // The queries are numbered in the order this process sent them, so a tool run is query 2 after
  // the tool list.
  EXPECT_EQ(events[3].payload, message_event(rows[1], use_meta));
  EXPECT_EQ(events[4].payload, (Json{{"params",
                                      {{"toolInput", {{"q", "alice"}}},
                                       {"toolName", "missivo_search_user"}}},
                                     {"queryId", 2},
                                     {"queryType", "executeTool"}}));
  EXPECT_EQ(events[5].payload, message_event(rows[2], result_meta));
  EXPECT_EQ(events[6].payload, message_event(rows[3], nullptr));
  EXPECT_EQ(events[7].payload, (Json{{"sessionId", sid}}));
  EXPECT_EQ(events[8].payload, Json::object());
  EXPECT_TRUE(ui_->answers_accepted());

  // The two requests, byte for byte.
  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 2u);
  Json body = {{"max_tokens", 1024},
               {"messages", {{{"content", "find alice"}, {"role", "user"}}}},
               {"model", "test-model"},
               {"system", std::string(ombrel::DEFAULT_AGENT_SYSTEM_PROMPT)},
               {"tools", Json::array({kSearchToolModel})}};
  EXPECT_EQ(requests[0].body, body.dump());
  // The second request appends the model's whole first content, text block included, then the tool
  // result as a user message.
  body["messages"].push_back({{"content", Json::parse(first_reply)["content"]},
                              {"role", "assistant"}});
  body["messages"].push_back({{"content",
                               {{{"content", result_text},
                                 {"is_error", false},
                                 {"tool_use_id", "toolu_1"},
                                 {"type", "tool_result"}}}},
                              {"role", "user"}});
  EXPECT_EQ(requests[1].body, body.dump());
  for (const auto &r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/messages");
    // Header names are checked in the order they were sent, lower-cased.
    EXPECT_EQ(r.header_names(),
              (std::vector<std::string>{"host", "content-type", "x-api-key",
                                        "anthropic-version", "accept",
                                        "content-length"}));
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("x-api-key"), "test-key");
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(r.header("accept"), "*/*");
  }

  // Read back, the session has ended.
  const Json got = ok(ui_->invoke("cowork_get_session", {{"sessionId", sid}}));
  EXPECT_EQ(got["session"]["status"], "completed");
  ASSERT_EQ(got["session"]["messages"].size(), 4u);
  EXPECT_EQ(got["session"]["messages"][3]["metadata"], nullptr);
}

// Turns that end with one reply and no tool message: the reply goes into
// the placeholder. A reply that is no answer of the model is marked as a
// failure (its reason and HTTP status) in the placeholder's metadata, the
// update and the end event, and the session ends "failed".
TEST_F(CoworkBlackbox, RepliesWithoutTools) {
  // Runs with no settings at first; each later case saves its own URL before the turn.
  launch(); // no settings yet
  const std::string unauthorized =
      R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})";
  // The server is destroyed at the end of the block, so its URL names a port where a connection is
  // refused.
  std::string refused_url;
  {
    FakeHttpServer gone;
    refused_url = gone.base_url();
  }
  struct Case {
    const char *name;
    // Order matters: the missing-settings case must come first, before any case saves a URL.
    std::optional<std::string> base_url; // nothing: settings left as they are
    std::optional<std::pair<int, std::string>> model_reply;
    std::string system_prompt;
    std::string expected; // a prefix when it ends with "..."
    bool asks_the_ui;
    Json failure = nullptr; // {"reason", "status"}, null for an answer
  };
  // Only cases with settings query the UI for tools. The refused connection queues no reply, so
  // the model server records nothing for it.
  const Case cases[] = {
      {"missing settings", std::nullopt, std::nullopt, "", kMissingSettings,
       false, Json{{"reason", "settings_missing"}, {"status", nullptr}}},
      {"plain text", model_.base_url(),
       std::pair{200, text_reply_body("Hello.")}, "Be brief.", "Hello.", true},
      {"401 body stored as the reply", model_.base_url(),
       std::pair{401, unauthorized}, "", unauthorized, true,
       Json{{"reason", "http_status"}, {"status", 401}}},
      {"refused connection", refused_url, std::nullopt, "", "Error: ...", true,
       Json{{"reason", "request_failed"}, {"status", nullptr}}},
  };
  // Counts turns across cases, because wait_turns counts events over the whole process.
  std::size_t turns = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.base_url) {
      save_settings(*c.base_url);
    }
    if (c.model_reply) {
      model_.push_json(c.model_reply->first, c.model_reply->second);
    }
    // Snapshots taken before the turn let each case check only its own requests and events.
    const std::size_t requests_before = model_.requests().size();
    const std::size_t events_before = ui_->events().size();
    Json args = {{"prompt", "hi"}, {"title", c.name}};
    // An empty prompt here means the key is left out, and the request must then carry the default
    // system prompt.
    if (!c.system_prompt.empty()) {
      args["systemPrompt"] = c.system_prompt;
    }
    const std::string sid = start(args).value("id", "");
    wait_turns(++turns);

    const auto events = ui_->events();
    // With no tool rows, the reply reaches the UI as an update of the placeholder rather than as a
    // new message.
    std::vector<std::string> expected_names = {"cowork_stream_message",
                                               "cowork_stream_message"};
    if (c.asks_the_ui) {
      expected_names.push_back("missivo-query");
    }
    for (const char *n :
         {"cowork_stream_message_update", "cowork_stream_complete",
          "cowork_sessions_changed"}) {
      expected_names.push_back(n);
    }
    ASSERT_EQ(names_of(events, events_before), expected_names);

    const Json rows = list(sid);
    // Two rows: the user's and the placeholder at sequence 2, which now holds the reply.
    ASSERT_EQ(rows.size(), 2u) << rows;
    const std::string reply = rows[1].value("content", "");
    // A trailing "..." makes the expectation a prefix, which must be followed by more text. The
    // refused connection's error wording after "Error: " is left open.
    if (c.expected.ends_with("...")) {
      const std::string prefix = c.expected.substr(0, c.expected.size() - 3);
      EXPECT_TRUE(reply.starts_with(prefix)) << reply;
      EXPECT_GT(reply.size(), prefix.size());
    } else {
      EXPECT_EQ(reply, c.expected);
    }
    EXPECT_EQ(rows[1]["type"], "assistant");
    EXPECT_EQ(rows[1]["sequence"], 2);
    // The placeholder event's id equals the row that holds the reply, so the reply went into the
    // placeholder and no new row was added.
    const Json placeholder = events[events_before + 1].payload["message"];
    EXPECT_EQ(placeholder["id"], rows[1]["id"]);
    // A failure is copied into three places: the row's metadata, the update event and the complete
    // event.
    Json update = {
        {"content", reply}, {"messageId", rows[1]["id"]}, {"sessionId", sid}};
    Json complete = {{"sessionId", sid}};
    if (c.failure.is_null()) {
      EXPECT_EQ(rows[1]["metadata"], Json::object());
    } else {
      EXPECT_EQ(rows[1]["metadata"], (Json{{"failure", c.failure}}));
      update["failure"] = c.failure;
      complete["failure"] = c.failure;
    }
    // Counted from the end: update, complete, then sessions changed last.
    EXPECT_EQ(events[events.size() - 3].payload, update);
    EXPECT_EQ(events[events.size() - 2].payload, complete);
    const auto requests = model_.requests();
    // The refused case sends a request, but it never reaches this server, so only cases with a
    // queued reply add one.
    const bool reaches_model = c.model_reply.has_value();
    ASSERT_EQ(requests.size(), requests_before + (reaches_model ? 1 : 0));
    if (reaches_model) {
      const Json body = Json::parse(requests.back().body);
      EXPECT_EQ(body["system"],
                c.system_prompt.empty()
                    ? std::string(ombrel::DEFAULT_AGENT_SYSTEM_PROMPT)
                    : c.system_prompt);
      // No tool answer is set up in this test, so the request offers no tools.
      EXPECT_EQ(body["tools"], Json::array());
      EXPECT_EQ(body["messages"],
                Json::array({{{"content", "hi"}, {"role", "user"}}}));
    }
    const Json got =
        ok(ui_->invoke("cowork_get_session", {{"sessionId", sid}}));
    EXPECT_EQ(got["session"]["status"],
              c.failure.is_null() ? "completed" : "failed");
  }
  EXPECT_TRUE(ui_->answers_accepted());
}

TEST_F(CoworkBlackbox, SixToolRoundsEndWithEmptyResponse) {
  launch();
  save_settings(model_.base_url());
  // The list sits under "tools" here, yet the start turn still offers kSearchTool, as the last
  // request shows.
  ui_->answer_tool_definitions(Json{{"tools", Json::array({kSearchTool})}});
  // Seven tool calls are queued, but only six are requested: the turn stops after six rounds and
  // stores "Empty response".
  for (int i = 0; i < 7; ++i) {
    model_.push_json(200, tool_use_body("toolu_" + std::to_string(i),
                                        "missivo_search_user", {{"q", i}}));
  }
  const std::string sid =
      start({{"prompt", "loop"}, {"title", "Loop"}}).value("id", "");
  wait_turns(1);

  EXPECT_EQ(model_.requests().size(), 6u);
  const Json rows = list(sid);
  // The user row, six rounds of two tool rows each, and the final reply. The placeholder is not
  // listed.
  ASSERT_EQ(rows.size(), 1u + 12u + 1u);
  // The tool rows run from sequence 12 to 23, alternating use and result. Rows 2i and 2i+1 belong
  // to the call "toolu_i".
  for (int i = 0; i < 12; ++i) {
    const Json &row = rows[1 + i];
    EXPECT_EQ(row["type"], i % 2 == 0 ? "tool_use" : "tool_result");
    EXPECT_EQ(row["sequence"], 12 + i);
    EXPECT_EQ(row["metadata"]["toolUseId"], "toolu_" + std::to_string(i / 2));
  }
  EXPECT_EQ(rows.back()["type"], "assistant");
  EXPECT_EQ(rows.back()["content"], "Empty response");
  EXPECT_EQ(rows.back()["sequence"], 24);

  // User, placeholder, the tool list query, three events per call, the
  // final message and the two end events.
  std::vector<std::string> expected = {
      "cowork_stream_message", "cowork_stream_message", "missivo-query"};
  // Each round adds its tool_use row, the executeTool query and its tool_result row.
  for (int i = 0; i < 6; ++i) {
    expected.insert(expected.end(), {"cowork_stream_message", "missivo-query",
                                     "cowork_stream_message"});
  }
  expected.insert(expected.end(),
                  {"cowork_stream_message", "cowork_stream_complete",
                   "cowork_sessions_changed"});
  EXPECT_EQ(names_of(ui_->events()), expected);
  // The sixth request carries every earlier exchange.
  const Json last = Json::parse(model_.requests().back().body);
  // The user prompt plus an assistant message and a tool result message for each of the five
  // earlier rounds: 1 + 2 × 5 = 11.
  EXPECT_EQ(last["messages"].size(), 1u + 2u * 5u);
  EXPECT_EQ(last["tools"], Json::array({kSearchToolModel}));
}

// A tool whose "executeTool" query is never answered gives the result
// {"error":"Query timeout","success":false} after the UI query's 10-second
// wait, which the binary offers no way to shorten; that case is tested in
// process (cowork_turn_test), with a short wait.

TEST_F(CoworkBlackbox, ContinueNumbersOnAndPrintsTheToolList) {
  launch();
  save_settings(model_.base_url());
  // Here the list sits under "data", a form the continue turns also accept.
  ui_->answer_tool_definitions(Json{{"data", Json::array({kSearchTool})}});
  model_.push_json(
      200, tool_use_body("toolu_1", "missivo_search_user", {{"q", "alice"}}));
  model_.push_json(200, text_reply_body("Alice is user 7."));
  const std::string sid =
      start({{"prompt", "find alice"}, {"title", "Find"}}).value("id", "");
  wait_turns(1);
  // The first turn ends at 14, as in ToolRoundThroughStartSession; the continue turn numbers on
  // from there.
  ASSERT_EQ(list(sid).back()["sequence"], 14);

  // A tool round: the continue turn takes only tools with an input_schema.
  const Json strict_tool = {{"name", "missivo_list_chats"},
                            {"input_schema", {{"type", "object"}}}};
  // kSearchTool has only "inputSchema", so the continue turn offers strict_tool alone.
  const Json tool_answer = {{"data", Json::array({kSearchTool, strict_tool})}};
  ui_->answer_tool_definitions(tool_answer);
  model_.push_json(
      200, tool_use_body("toolu_2", "missivo_list_chats", Json::object()));
  model_.push_json(200, text_reply_body("You have 3 chats."));
  const std::size_t events_before = ui_->events().size();
  const Json images = Json::array({{{"name", "a.png"}, {"data", "AAA="}}});
  // Unlike start, continue answers with a bare success and returns no session.
  EXPECT_EQ(ok(ui_->invoke("cowork_continue_session",
                           {{"sessionId", sid},
                            {"prompt", "and my chats?"},
                            {"activeSkillIds", {"s1"}},
                            {"imageAttachments", images}})),
            (Json{{"success", true}}));
  wait_turns(2);

  Json rows = list(sid);
  // The four rows of the first turn plus five from this turn.
  ASSERT_EQ(rows.size(), 4u + 5u);
  struct Row {
    const char *type;
    const char *content;
    Json metadata;
    int sequence;
  };
  // Unlike the start turn, the continue turn keeps its empty placeholder at 16. Its tool rows
  // start ten later, at 26, just as 12 follows 2 in the first turn.
  const Row tail[] = {
      {"user",
       "and my chats?",
       {{"imageAttachments", images}, {"skillIds", {"s1"}}},
       15},
      {"assistant", "", Json::object(), 16}, // the placeholder stays, empty
      {"tool_use",
       "",
       {{"toolInput", Json::object()},
        {"toolName", "missivo_list_chats"},
        {"toolUseId", "toolu_2"}},
       26},
      {"tool_result",
       R"({"data":"done","success":true})",
       {{"isError", false},
        {"toolName", "missivo_list_chats"},
        {"toolResult", R"({"data":"done","success":true})"},
        {"toolUseId", "toolu_2"}},
       27},
      {"assistant", "You have 3 chats.", Json::object(), 28},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    const Json &row = rows[4 + i];
    EXPECT_EQ(row["type"], tail[i].type) << i;
    EXPECT_EQ(row["content"], tail[i].content) << i;
    EXPECT_EQ(row["metadata"], tail[i].metadata) << i;
    EXPECT_EQ(row["sequence"], tail[i].sequence) << i;
  }
  auto events = ui_->events();
  ASSERT_EQ(names_of(events, events_before),
            (std::vector<std::string>{
                "cowork_stream_message", "cowork_stream_message",
                "missivo-query", "cowork_stream_message", "missivo-query",
                "cowork_stream_message", "cowork_stream_message",
                "cowork_stream_complete", "cowork_sessions_changed"}));
  EXPECT_EQ(events[events_before].payload,
            message_event(
                rows[4], {{"imageAttachments", images}, {"skillIds", {"s1"}}}));
  EXPECT_EQ(events[events_before + 1].payload,
            message_event(rows[5], {{"isStreaming", true}}));
  // The event at offset 6 is the final reply, sent without metadata like the first turn's.
  EXPECT_EQ(events[events_before + 6].payload, message_event(rows[8], nullptr));

  const std::string final_tools =
      Json::array({{{"input_schema", {{"type", "object"}}},
                    {"name", "missivo_list_chats"}}})
          .dump();
  // The third request is the continue turn's first. It carries only the new prompt, none of the
  // earlier turn's messages.
  const Json request = Json::parse(model_.requests().at(2).body);
  EXPECT_EQ(request["messages"],
            Json::array({{{"content", "and my chats?"}, {"role", "user"}}}));
  EXPECT_EQ(request["tools"].dump(), final_tools);

  // A reply without tools goes into the placeholder; a bare tool list is
  // not taken.
  ui_->answer_tool_definitions(Json::array({strict_tool}));
  model_.push_json(200, text_reply_body("Nothing new."));
  ASSERT_EQ(ok(ui_->invoke("cowork_continue_session",
                           {{"sessionId", sid}, {"prompt", "news?"}})),
            (Json{{"success", true}}));
  wait_turns(3);
  rows = list(sid);
  // Two more rows: the user's at 29 and the placeholder, at 30, holding "Nothing new.".
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows[9]["sequence"], 29);
  EXPECT_EQ(rows[9]["metadata"], (Json{{"skillIds", Json::array()}}));
  EXPECT_EQ(rows[10]["sequence"], 30);
  EXPECT_EQ(rows[10]["content"], "Nothing new.");
  // The fifth request, at index 4, is this third turn's only one.
  EXPECT_EQ(Json::parse(model_.requests().at(4).body)["tools"], Json::array());
  EXPECT_EQ(ok(ui_->invoke("cowork_get_session",
                           {{"sessionId", sid}}))["session"]["status"],
            "completed");

  // The tool list lines on the child's standard output, in order.
  const std::string expected_lines =
      "[DEBUG] tool_defs_result: " + tool_answer.dump() +
      "\n[DEBUG] claude_tools count: 1\n[DEBUG] Final tools: " + final_tools +
      "\n[DEBUG] tool_defs_result: " + Json::array({strict_tool}).dump() +
      "\n[DEBUG] No data array found in tool_defs_result\n"
      "[DEBUG] Final tools: []\n";
  // Other output of the child is ignored; only lines starting with "[DEBUG]" are compared, in
  // their order.
  std::string debug_lines;
  std::istringstream output(ui_->process().output());
  for (std::string line; std::getline(output, line);) {
    if (line.starts_with("[DEBUG]")) {
      debug_lines += line + "\n";
    }
  }
  EXPECT_EQ(debug_lines, expected_lines);
  EXPECT_TRUE(ui_->answers_accepted());
}

TEST_F(CoworkBlackbox, ArgumentChecksOfStartAndContinue) {
  // Without settings each turn ends at once, leaving two rows: the user's and the placeholder with
  // the settings message.
  launch(); // no settings: each turn ends at once
  const std::string sid =
      start({{"prompt", "first"}, {"title", "T"}}).value("id", "");
  wait_turns(1);
  // Taken after the first turn, so the final check proves that no rejected call emitted an event.
  const std::size_t events_before = ui_->events().size();

  // The error text for a missing key, in the form the command layer gives.
  const auto missing = [](const char *cmd, const char *key) {
    return Json(std::string("invalid args `") + key + "` for command `" + cmd +
                "`: command " + cmd + " missing required key " + key);
  };
  struct Case {
    const char *cmd;
    Json args;
    // A null `err` means the call must resolve, with exactly `ok` as its value.
    Json err; // null: resolves with `ok`
    Json ok;
  };
  const Json none = nullptr;
  // Keys are checked in a fixed order, so the first absent key is the one reported. A blank
  // sessionId, even whitespace, is reported before the prompt is looked at.
  const Case cases[] = {
      // Start: prompt first, then title.
      {"cowork_start_session", Json::object(),
       missing("cowork_start_session", "prompt"), none},
      {"cowork_start_session",
       {{"title", "T"}},
       missing("cowork_start_session", "prompt"),
       none},
      {"cowork_start_session",
       {{"prompt", "hi"}},
       missing("cowork_start_session", "title"),
       none},
      {"cowork_start_session",
       {{"prompt", "hi"}, {"title", 5}},
       "invalid args `title` for command `cowork_start_session`: invalid "
       "type: integer `5`, expected a string",
       none},
      // Continue: sessionId first, then prompt; blank texts are answered.
      {"cowork_continue_session", Json::object(),
       missing("cowork_continue_session", "sessionId"), none},
      {"cowork_continue_session",
       {{"sessionId", sid}},
       missing("cowork_continue_session", "prompt"),
       none},
      {"cowork_continue_session",
       {{"prompt", "hi"}},
       missing("cowork_continue_session", "sessionId"),
       none},
      {"cowork_continue_session",
       {{"sessionId", ""}, {"prompt", "hi"}},
       none,
       {{"error", "Missing sessionId"}, {"success", false}}},
      {"cowork_continue_session",
       {{"sessionId", " \t"}, {"prompt", ""}},
       none,
       {{"error", "Missing sessionId"}, {"success", false}}},
      {"cowork_continue_session",
       {{"sessionId", sid}, {"prompt", "   "}},
       none,
       {{"error", "Missing prompt"}, {"success", false}}},
  };
  // The trace shows each case's arguments, since several cases share a command name.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.dump());
    const Json reply = ui_->invoke(c.cmd, c.args);
    if (c.err.is_null()) {
      EXPECT_EQ(reply.value("ok", Json()), c.ok) << reply;
    } else {
      EXPECT_EQ(reply.value("err", Json()), c.err) << reply;
    }
  }
  // A continue of an id without a session is refused by the database.
  const Json unknown = ui_->invoke(
      "cowork_continue_session", {{"sessionId", "no-such"}, {"prompt", "hi"}});
  // No early check rejects an unknown id; the insert fails on the database's foreign key, and that
  // text comes back as an error.
  EXPECT_NE(unknown.value("err", "").find("FOREIGN KEY"), std::string::npos)
      << unknown;

  // Nothing was written and no turn started.
  EXPECT_EQ(list(sid).size(), 2u);
  const Json sessions = ok(ui_->invoke("cowork_list_sessions"));
  ASSERT_EQ(sessions["sessions"].size(), 1u);
  EXPECT_EQ(sessions["sessions"][0]["id"], sid);
  // An unknown session lists as empty rather than as an error.
  EXPECT_EQ(list("no-such"), Json::array());
  EXPECT_EQ(ui_->events().size(), events_before);
}

} // namespace
