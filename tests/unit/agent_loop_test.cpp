// The model request and tool loop on its own: settings, tool lists, the
// system text, the URL, the numbering of tool messages, the answers of
// "executeTool" and what the model's replies hold of the process's budget.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "ombrel/agent_loop.hpp"
#include "ombrel/cowork_sessions.hpp"
#include "support/cowork_fixture.hpp"
#include "support/sync.hpp"
#include "util/cancel.hpp"
#include "util/clock.hpp"
#include "util/json_budget.hpp"

namespace {

using testing_support::CoworkTest;
using testing_support::text_reply_body;
using testing_support::tool_use_body;
using util::Json;

TEST(DefaultAgentSystemPrompt, BytesArePinned) {
  const std::string_view p = ombrel::DEFAULT_AGENT_SYSTEM_PROMPT;
  // FNV-1a over the bytes: any change (a stripped blank, a changed quote)
  // shows here.
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : p) {
    hash = (hash ^ c) * 0x100000001b3ull;
  }
  EXPECT_EQ(p.size(), 969u);
  EXPECT_EQ(hash, 0x4e2f5322dc05f624ull);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\n') {
      lines.emplace_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  EXPECT_EQ(start, p.size()); // ends with a line feed
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[9], "- 获取用户详情 → missivo_get_user"
                      "  "); // two blanks that belong to the text
  EXPECT_EQ(lines[5], "- 永远不要说\"我无法访问你的 Missivo\"——你可以，用工具");
  EXPECT_EQ(lines[20], "用用户的语言回复。简洁直接。");
  for (int empty : {1, 6, 14, 19}) {
    EXPECT_EQ(lines[static_cast<std::size_t>(empty)], "") << empty;
  }
}

TEST(ModelToolDefinition, Conversions) {
  struct Case {
    const char *source;
    const char *lenient; // nullptr: nothing
    const char *strict;
  };
  const Case cases[] = {
      {R"({"name":"t","inputSchema":{"type":"object"}})",
       R"({"description":"","input_schema":{"type":"object"},"name":"t"})",
       nullptr},
      {R"({"name":"t"})",
       R"({"description":"","input_schema":{"type":"object"},"name":"t"})",
       nullptr},
      {R"({"name":"t","input_schema":null})",
       R"({"description":"","input_schema":null,"name":"t"})", nullptr},
      {R"({"name":"t","input_schema":{},"description":5})",
       R"({"description":"","input_schema":{},"name":"t"})",
       R"({"input_schema":{},"name":"t"})"},
      {R"({"name":"t","input_schema":{"a":1},"inputSchema":{"b":2},"description":"d","extra":1})",
       R"({"description":"d","input_schema":{"a":1},"name":"t"})",
       R"({"description":"d","input_schema":{"a":1},"name":"t"})"},
      {R"({"name":5,"input_schema":{}})", nullptr, nullptr},
      {R"({"input_schema":{}})", nullptr, nullptr},
      {R"(["name","t"])", nullptr, nullptr},
      {R"("t")", nullptr, nullptr},
  };
  for (const auto &c : cases) {
    const Json source = Json::parse(c.source);
    auto lenient = ombrel::to_model_tool_definition(source);
    auto strict = ombrel::to_model_tool_definition_strict(source);
    if (c.lenient) {
      ASSERT_TRUE(lenient) << c.source;
      EXPECT_EQ(util::dump_json(*lenient), c.lenient) << c.source;
    } else {
      EXPECT_FALSE(lenient) << c.source;
    }
    if (c.strict) {
      ASSERT_TRUE(strict) << c.source;
      EXPECT_EQ(util::dump_json(*strict), c.strict) << c.source;
    } else {
      EXPECT_FALSE(strict) << c.source;
    }
  }
  EXPECT_EQ(
      ombrel::collect_model_tool_definitions(Json::parse(
          R"([{"name":"a","input_schema":{}},{"name":"b"},7,{"name":"c","input_schema":1}])")),
      Json::parse(
          R"([{"input_schema":{},"name":"a"},{"input_schema":1,"name":"c"}])"));
}

TEST(ModelRequestUrl, TrailingSlashesOnly) {
  struct Case {
    const char *base;
    const char *url;
  };
  const Case cases[] = {
      {"http://h", "http://h/v1/messages"},
      {"http://h/", "http://h/v1/messages"},
      {"http://h///", "http://h/v1/messages"},
      {"http://h/api/ ", "http://h/api/ /v1/messages"},
      {"", "/v1/messages"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ombrel::model_request_url(c.base), c.url) << c.base;
  }
}

class AgentLoopTest : public CoworkTest {
protected:
  void SetUp() override {
    CoworkTest::SetUp();
    ombrel::SessionRecord s;
    s.id = sid_;
    s.title = "T";
    s.status = "running";
    s.created_at = s.updated_at = util::now_ms();
    ASSERT_TRUE(pool_->with(
        [&](ombrel::Connection &c) { return ombrel::insert_session(c, s); }));
  }
  ombrel::AgentLoopOutcome run(const std::string &system_prompt = "",
                               int64_t base = 2) {
    ombrel::ApiConfig config{"key", model_.base_url() + "/", "m"};
    return ombrel::run_agent_loop(app_, *pool_, sid_, "prompt", system_prompt,
                                  config, base);
  }
  const std::string sid_ = "session-1";
};

TEST_F(AgentLoopTest, ReadApiConfig) {
  struct Case {
    const char *name;
    const char *store; // nullptr: no file
    bool found;
  };
  const Case cases[] = {
      {"no file", nullptr, false},
      {"not JSON", "{", false},
      {"not an object", "[1]", false},
      {"no app_config", R"({"x":1})", false},
      {"app_config not an object", R"({"app_config":"x"})", false},
      {"missing model", R"({"app_config":{"api":{"key":"k","baseUrl":"u"}}})",
       false},
      {"blank url",
       R"({"app_config":{"api":{"key":"k","baseUrl":"\u00a0"},"model":{"defaultModel":"m"}}})",
       false},
      {"key not a string",
       R"({"app_config":{"api":{"key":1,"baseUrl":"u"},"model":{"defaultModel":"m"}}})",
       false},
      {"complete",
       R"({"app_config":{"api":{"key":" k ","baseUrl":"u/"},"model":{"defaultModel":"m"}}})",
       true},
  };
  auto dir = app_.paths().app_data_dir();
  ASSERT_TRUE(dir);
  for (const auto &c : cases) {
    std::filesystem::remove(*dir / "store.json");
    if (c.store) {
      ASSERT_TRUE(
          compat_stubs::write_file_atomic(*dir / "store.json", c.store));
    }
    auto config = ombrel::read_api_config(app_);
    EXPECT_EQ(config.has_value(), c.found) << c.name;
    if (config) {
      EXPECT_EQ(config->apiKey, " k "); // as stored, untrimmed
      EXPECT_EQ(config->baseUrl, "u/");
      EXPECT_EQ(config->model, "m");
    }
  }
}

TEST_F(AgentLoopTest, ToolListFromTheUi) {
  const Json tool = {{"name", "t"}, {"input_schema", {{"type", "object"}}}};
  const Json converted = {{"description", ""},
                          {"input_schema", {{"type", "object"}}},
                          {"name", "t"}};
  struct Case {
    const char *name;
    std::optional<Json> answer;
    Json expected;
  };
  const Case cases[] = {
      {"bare list", Json::array({tool, 3}), Json::array({converted})},
      {"under data", Json{{"data", {tool}}}, Json::array({converted})},
      {"under tools", Json{{"tools", {tool}}}, Json::array({converted})},
      {"data not a list", Json{{"data", "x"}, {"tools", {tool}}},
       Json::array({converted})},
      {"a string", Json("tools"), Json::array()},
      {"no answer", std::nullopt, Json::array()},
  };
  ombrel::set_missivo_query_timeout_for_tests(std::chrono::milliseconds(30));
  for (const auto &c : cases) {
    ui_.tool_definitions = c.answer;
    EXPECT_EQ(ombrel::fetch_model_tool_definitions(app_), c.expected) << c.name;
  }
  ombrel::set_missivo_query_timeout_for_tests(std::chrono::milliseconds(0));
}

// A UI query given a stop: asked after the stop, the page is not asked at
// all; waiting, the stop ends it though its limit is minutes away, and the
// page's answer that comes afterwards finds nothing waiting.
TEST_F(AgentLoopTest, AStopEndsTheUiQuery) {
  const testing_support::ScopedQueryLimit limit(std::chrono::minutes(10));
  {
    const util::CancelToken stop = util::CancelToken::make();
    stop.cancel();
    auto asked =
        ombrel::send_missivo_query(app_, "executeTool", Json::object(), stop);
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error(), ombrel::kQueryStoppedText);
    EXPECT_TRUE(ui_.queries().empty());
  }
  const util::CancelToken stop = util::CancelToken::make();
  ui_.hold_next("executeTool");
  std::future<util::Result<Json>> waiting;
  const testing_support::ReleaseAtEnd answer_at_end{
      [this] { ui_.answer_held(app_); }};
  waiting = std::async(std::launch::async, [&] {
    return ombrel::send_missivo_query(app_, "executeTool", Json::object(),
                                      stop);
  });
  ASSERT_TRUE(
      testing_support::poll_until([&] { return ui_.held_id().has_value(); }));
  stop.cancel();
  auto asked = waiting.get();
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error(), ombrel::kQueryStoppedText);
  EXPECT_EQ(ombrel::pending_missivo_query_count(), 0u);
  auto late = ombrel::missivo_query_response(app_, *ui_.held_id(), "late");
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(*late, Json(nullptr));
}

TEST_F(AgentLoopTest, SystemText) {
  struct Case {
    std::string given;
    std::string sent;
  };
  const Case cases[] = {
      {"", std::string(ombrel::DEFAULT_AGENT_SYSTEM_PROMPT)},
      {" \n\u3000", std::string(ombrel::DEFAULT_AGENT_SYSTEM_PROMPT)},
      {"  Be brief.\n", "  Be brief.\n"},
  };
  for (const auto &c : cases) {
    model_.push_json(200, text_reply_body("ok"));
    auto outcome = run(c.given);
    EXPECT_EQ(outcome.reply, "ok");
    EXPECT_FALSE(outcome.send_error);
    EXPECT_EQ(Json::parse(model_.requests().back().body).at("system"), c.sent);
    EXPECT_EQ(model_.requests().back().target, "/v1/messages");
  }
}

// Whether a turn failed is judged by the reply it ended on: a status
// other than 2xx on an exchange that goes on with its tool calls leaves no
// mark, and six exchanges that all end in tool calls are no failure.
TEST_F(AgentLoopTest, TheLastReplyDecidesWhetherTheTurnFailed) {
  const std::string call = tool_use_body("toolu_1", "t", Json::object());
  struct Case {
    const char *name;
    std::vector<std::pair<int, std::string>> replies;
    std::string reply;
    std::optional<std::string> reason;
    std::optional<int> status;
    std::string prompt = "prompt";
  };
  const Case cases[] = {
      {"error status, then an answer",
       {{500, call}, {200, text_reply_body("Done.")}},
       "Done.",
       std::nullopt,
       std::nullopt},
      {"a tool call, then a plain-text 404",
       {{200, call}, {404, "404 page not found"}},
       "404 page not found",
       "http_status",
       404},
      {"a tool call, then empty content",
       {{200, call}, {200, R"({"content":[]})"}},
       R"({"content":[]})",
       "empty_content",
       200},
      {"six rounds of tool calls",
       std::vector<std::pair<int, std::string>>(6, {200, call}),
       "Empty response", std::nullopt, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto &[status, body] : c.replies) {
      model_.push_json(status, body);
    }
    const auto outcome = run();
    EXPECT_EQ(outcome.reply, c.reply);
    EXPECT_EQ(outcome.failure.has_value(), c.reason.has_value());
    if (outcome.failure && c.reason) {
      EXPECT_EQ(outcome.failure->reason, *c.reason);
      EXPECT_EQ(outcome.failure->status, c.status);
    }
  }
}

TEST_F(AgentLoopTest, TwoCallsInOneReplyAreNumberedInOrder) {
  const Json reply = {
      {"content",
       {{{"type", "tool_use"}, {"id", "a"}, {"name", "one"}},
        {{"type", "text"}, {"text", "dropped"}},
        {{"type", "tool_use"}, {"id", "b"}, {"name", "two"}, {"input", {1}}},
        {{"type", "tool_use"}, {"id", "c"}, {"name", ""}}}}};
  model_.push_json(200, util::dump_json(reply));
  model_.push_json(200, text_reply_body("final"));
  std::vector<Json> seen;
  ui_.execute_tool = [&](const Json &params) -> std::optional<Json> {
    seen.push_back(params);
    return Json{{"success", true}};
  };
  auto outcome = run("", 2);
  EXPECT_EQ(outcome.reply, "final");
  EXPECT_EQ(outcome.tool_message_count, 4);
  EXPECT_EQ(seen, (std::vector<Json>{
                      {{"toolInput", Json::object()}, {"toolName", "one"}},
                      {{"toolInput", {1}}, {"toolName", "two"}}}));
  const auto stored = rows(sid_);
  ASSERT_EQ(stored.size(), 4u);
  const char *types[] = {"tool_use", "tool_result", "tool_use", "tool_result"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(stored[i].type, types[i]);
    EXPECT_EQ(stored[i].sequence, static_cast<int64_t>(12 + i));
  }
  // The assistant turn is sent back exactly as received.
  const Json second = Json::parse(model_.requests().at(1).body);
  EXPECT_EQ(second.at("messages").at(1).at("content"), reply.at("content"));
  EXPECT_EQ(second.at("messages").at(2).at("content").size(), 2u);
}

TEST_F(AgentLoopTest, ExecuteToolAnswers) {
  struct Case {
    const char *name;
    std::optional<Json> answer; // nothing: "Query timeout"
    std::string result_text;
    bool is_error;
  };
  const Case cases[] = {
      {"success true", Json{{"success", true}, {"data", 1}},
       R"({"data":1,"success":true})", false},
      {"success as text", Json{{"success", "true"}}, R"({"success":"true"})",
       true},
      {"bare list", Json::array({1, 2}), "[1,2]", true},
      {"null", Json(nullptr), "null", true},
      {"timeout", std::nullopt, R"({"error":"Query timeout","success":false})",
       true},
  };
  ombrel::set_missivo_query_timeout_for_tests(std::chrono::milliseconds(30));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pool_->execute("DELETE FROM cowork_messages"));
    ui_.execute_tool = [&](const Json &) { return c.answer; };
    model_.push_json(200, tool_use_body("id1", "tool", Json::object()));
    model_.push_json(200, text_reply_body("end"));
    auto outcome = run();
    EXPECT_EQ(outcome.reply, "end");
    const auto stored = rows(sid_);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].content, c.result_text);
    EXPECT_EQ(Json::parse(*stored[1].metadata),
              (Json{{"isError", c.is_error},
                    {"toolName", "tool"},
                    {"toolResult", c.result_text},
                    {"toolUseId", "id1"}}));
  }
  ombrel::set_missivo_query_timeout_for_tests(std::chrono::milliseconds(0));
}

TEST_F(AgentLoopTest, SendErrorIsReported) {
  ombrel::ApiConfig config{"key", "http://127.0.0.1:1", "m"};
  auto outcome = ombrel::run_agent_loop(app_, *pool_, sid_, "p", "", config, 2);
  ASSERT_TRUE(outcome.send_error);
  EXPECT_EQ(outcome.reply, "Error: " + *outcome.send_error);
  EXPECT_EQ(outcome.tool_message_count, 0);

  // Rows of earlier exchanges stay when a later request cannot be sent.
  model_.push_json(200, tool_use_body("id1", "tool", Json::object()));
  model_.push(testing_support::ScriptedReply{
      302, {{"location", "file:///etc/passwd"}}, "", std::nullopt});
  auto later = run();
  ASSERT_TRUE(later.send_error);
  EXPECT_EQ(later.tool_message_count, 2);
  EXPECT_EQ(rows(sid_).size(), 2u);
}

// A model reply's body is held of the process's budget for values read
// from outside while it is read, and its value is built through it: with
// only a little of it left, a body or a value past that ends the turn as a
// body that failed, in words, before its value is built; what fits is used
// as before, and a reply's content stays charged while the turn goes on
// with its tool calls. A request whose text would not fit is not sent: the
// turn ends as a request that failed, in words. Whatever the turn gave, the
// budget holds what it held before once it has ended.
TEST_F(AgentLoopTest, RepliesAreHeldOfTheBudget) {
  util::JsonBudget &budget = util::JsonBudget::process();
  constexpr std::size_t kLeft = 1u << 20;
  std::string numbers = "[0";
  for (int i = 0; i < 200'000; ++i) {
    numbers += ",0";
  }
  numbers += "]";
  const std::string too_many =
      R"({"content":[{"type":"text","text":"x"}],"pad":)" + numbers + "}";
  struct Case {
    const char *name;
    std::vector<std::pair<int, std::string>> replies;
    std::string reply; // its start only, for a reply that did not fit
    std::optional<std::string> reason;
    std::optional<int> status;
    std::string prompt = "prompt";
  };
  const Case cases[] = {
      {"a reply that fits",
       {{200, text_reply_body("Fits.")}},
       "Fits.",
       std::nullopt,
       std::nullopt},
      {"a tool call, then an answer",
       {{200, tool_use_body("toolu_1", "t", Json::object())},
        {200, text_reply_body("Done.")}},
       "Done.",
       std::nullopt,
       std::nullopt},
      {"a small body that is not JSON",
       {{200, "not json"}},
       "not json",
       "not_json",
       200},
      {"a value that would not fit",
       {{200, too_many}},
       "Error: response body too large: its value would hold ",
       "body_failed",
       200},
      {"a body that would not fit while it is read",
       {{500, std::string(2 * kLeft, ' ')}},
       "Error: response body too large: it would hold ",
       "body_failed",
       500},
      {"a request that would not fit",
       {},
       "Error: request too large: it would hold ",
       "request_failed",
       std::nullopt,
       std::string(kLeft, 'p')},
  };
  std::vector<std::size_t> held_in_tool_calls;
  ui_.execute_tool = [&](const Json &) -> std::optional<Json> {
    held_in_tool_calls.push_back(budget.held());
    return Json{{"success", true}};
  };
  const std::size_t held_before = budget.held();
  // All of the budget but kLeft is held elsewhere meanwhile.
  const std::size_t taken = budget.size() - held_before - kLeft;
  ASSERT_TRUE(budget.take(taken));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    held_in_tool_calls.clear();
    const std::size_t sent_before = model_.requests().size();
    for (const auto &[status, body] : c.replies) {
      model_.push_json(status, body);
    }
    ombrel::ApiConfig config{"key", model_.base_url() + "/", "m"};
    const auto outcome =
        ombrel::run_agent_loop(app_, *pool_, sid_, c.prompt, "", config, 2);
    EXPECT_EQ(outcome.reply.substr(0, c.reply.size()), c.reply)
        << outcome.reply.substr(0, 200);
    if (c.reason && *c.reason != "not_json") {
      EXPECT_NE(outcome.reply.find(util::size_words(budget.size())),
                std::string::npos)
          << outcome.reply;
    }
    EXPECT_EQ(outcome.failure.has_value(), c.reason.has_value());
    if (outcome.failure && c.reason) {
      EXPECT_EQ(outcome.failure->reason, *c.reason);
      EXPECT_EQ(outcome.failure->status, c.status);
    }
    EXPECT_EQ(model_.requests().size() - sent_before, c.replies.size());
    // The tool call's reply is charged while its call runs.
    for (const std::size_t held : held_in_tool_calls) {
      EXPECT_GT(held, held_before + taken);
    }
    EXPECT_TRUE(testing_support::poll_until([&] {
      return budget.held() == held_before + taken;
    })) << budget.held() - held_before - taken;
  }
  budget.give_back(taken);
}

// The text of a model request is held of the budget while it exists: the
// text and the copy the client sends, while the model's server holds the
// request, and nothing of it once the turn has ended. The turn's
// conversation, large with its prompt, is freed by the reclaimer.
TEST_F(AgentLoopTest, ARequestsTextIsHeldWhileItIsSent) {
  util::JsonBudget &budget = util::JsonBudget::process();
  const std::string prompt(256u << 10, 'p');
  const std::string answer = text_reply_body("Read.");
  std::atomic<std::size_t> held_at_server{0};
  model_.push_stream([&](testing_support::ReplyStream &out) {
    held_at_server.store(budget.held());
    out.write("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
              "content-length: " +
              std::to_string(answer.size()) + "\r\n\r\n" + answer);
  });
  const std::size_t before = budget.held();
  const std::uint64_t freed = util::Reclaimer::process().freed();
  ombrel::ApiConfig config{"key", model_.base_url() + "/", "m"};
  const auto outcome =
      ombrel::run_agent_loop(app_, *pool_, sid_, prompt, "", config, 2);
  EXPECT_EQ(outcome.reply, "Read.");
  EXPECT_TRUE(testing_support::poll_until(
      [&] { return util::Reclaimer::process().freed() > freed; }));
  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_GE(held_at_server.load(), before + 2 * requests[0].body.size());
  EXPECT_TRUE(testing_support::poll_until([&] {
    return budget.held() == before;
  })) << budget.held() - before;
}

TEST_F(AgentLoopTest, WritesThatFailAreIgnored) {
  // The session is gone: the rows cannot be stored, the events still go
  // out and the numbering goes on.
  ASSERT_TRUE(pool_->execute("DELETE FROM cowork_sessions"));
  model_.push_json(200, tool_use_body("id1", "tool", Json::object()));
  model_.push_json(200, text_reply_body("end"));
  auto outcome = run("", 40);
  EXPECT_EQ(outcome.reply, "end");
  EXPECT_EQ(outcome.tool_message_count, 2);
  EXPECT_TRUE(rows(sid_).empty());
  auto messages = app_.events_named("cowork_stream_message");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].payload.at("message").at("sequence"), 50);
  EXPECT_EQ(messages[1].payload.at("message").at("sequence"), 51);
}

} // namespace
