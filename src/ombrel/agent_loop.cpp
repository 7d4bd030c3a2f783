/*
 * Runs one model turn. The user prompt starts a conversation, and each round writes it into a
 * Messages request, sends it and parses the reply's content list. When the reply asks for tools,
 * each call runs through the web UI, a tool_use and a tool_result message are stored for it, and
 * the results are appended as the next user turn. The loop ends on a reply without tool calls, on
 * any failure, on a stop request or after kMaxModelRequests requests. Request text, reply bodies
 * and parsed values are charged to the process's JSON budget, and the conversation keeps its
 * replies' charges until it is freed.
 */
#include "ombrel/agent_loop.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "http/client.hpp"
#include "ombrel/cowork_messages.hpp"
#include "ombrel/db.hpp"
#include "ombrel/missivo_query.hpp"
#include "shell/shell.hpp"
#include "util/clock.hpp"
#include "util/json_budget.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace ombrel {

using util::Json;

namespace {

constexpr char kDefaultSystemPrompt[] =
    "你是用户的 Missivo 私人助理。你可以直接访问用户的 Missivo 账户数据。\n"
    "\n"
    "## 核心行为：\n"
    "- "
    "用户问任何关于\"聊天\"、\"消息\"、\"联系人\"、\"朋友\"、\"群\"的问题时，立"
    "即调用工具查询，不要猜测或要求澄清\n"
    "- 用户说\"找一下 xxx\"、\"xxx 发了什么\"、\"最近的消息\"等，直接用工具查\n"
    "- 永远不要说\"我无法访问你的 Missivo\"——你可以，用工具\n"
    "\n"
    "## 可用操作：\n"
    "- 搜索联系人/用户 → missivo_search_user\n"
    "- 获取用户详情 → missivo_get_user  \n"
    "- 列出聊天 → missivo_list_chats\n"
    "- 获取聊天详情 → missivo_get_chat\n"
    "- 获取消息 → missivo_get_messages\n"
    "- 搜索消息 → missivo_search_messages\n"
    "\n"
    "## 示例：\n"
    "- \"小明最近说了什么\" → 先 missivo_search_user 找小明，再 "
    "missivo_get_messages\n"
    "- \"我有哪些群\" → missivo_list_chats\n"
    "- \"最近的消息\" → missivo_list_chats 然后 missivo_get_messages\n"
    "\n"
    "用用户的语言回复。简洁直接。\n";

// Sent as max_tokens in every request.
constexpr int kMaxTokens = 1024;
// A reply body, or its value, past what is left of the budget for values
// read from outside.
constexpr const char *kBodyTooLarge = "response body too large: ";
constexpr const char *kBodyWouldHold = "response body too large: it would hold";
// A request whose text would not fit what is left of that budget.
constexpr const char *kRequestWouldHold = "request too large: it would hold";
// Value of the API version header sent with every request.
constexpr const char *kAnthropicVersion = "2023-06-01";

// The charges of the model's replies whose content a conversation holds,
// kept with it until it is freed.
class Charges final : public util::FreeWatch {
public:
  // Null charges are dropped; the rest live until this object, owned by the conversation's watch,
  // is destroyed.
  void keep(std::unique_ptr<util::FreeWatch> charge) {
    if (charge) {
      charges_.push_back(std::move(charge));
    }
  }

private:
  std::vector<std::unique_ptr<util::FreeWatch>> charges_;
};

// One tool call taken from a model reply.
struct ModelToolCall {
  std::string id;
  std::string name;
  Json input;
};

// What one model reply gives.
struct ReplyScan {
  std::string text;
  std::vector<ModelToolCall> calls;
};

// Text blocks are joined in order with no separator, so two blocks "a" and "b" give "ab". A
// tool_use block is kept only with a non-empty string id and name, and a missing input becomes {}.
// Blocks that are not objects or lack a string type are skipped.
ReplyScan scan_content(const Json &content) {
  ReplyScan scan;
  for (const auto &block : content) {
    if (!block.is_object()) {
      continue;
    }
    auto type = block.find("type");
    if (type == block.end() || !type->is_string()) {
      continue;
    }
    if (*type == "text") {
      auto text = block.find("text");
      if (text != block.end() && text->is_string()) {
        scan.text += text->get_ref<const std::string &>();
      }
    } else if (*type == "tool_use") {
      ModelToolCall call;
      auto id = block.find("id");
      call.id = id != block.end() && id->is_string() ? id->get<std::string>()
                                                     : std::string();
      auto name = block.find("name");
      call.name = name != block.end() && name->is_string()
                      ? name->get<std::string>()
                      : std::string();
      auto input = block.find("input");
      call.input = input != block.end() ? *input : Json::object();
      if (!call.id.empty() && !call.name.empty()) {
        scan.calls.push_back(std::move(call));
      }
    }
  }
  return scan;
}

// The request of one model turn, its text written out of the conversation
// (moved into the request's value while it is written, and back) and held
// of `held` as it grows; the error says in words that it would not fit.
util::Result<http::Request> model_request(const std::string &url,
                                          const ApiConfig &config,
                                          const std::string &system_text,
                                          const Json &tools, Json &conversation,
                                          util::HeldBytes &held) {
  Json body = Json::object();
  body["max_tokens"] = kMaxTokens;
  // The conversation is moved in rather than copied, and moved back below whether or not writing
  // succeeded, so the caller never loses it.
  body["messages"] = std::move(conversation);
  body["model"] = config.model;
  body["system"] = system_text;
  body["tools"] = tools;
  std::string text;
  // append_json_held grows held as the text grows and fails with kRequestWouldHold once the budget
  // would be passed.
  auto written = util::append_json_held(text, body, held, kRequestWouldHold);
  conversation = std::move(body["messages"]);
  if (!written) {
    return std::move(written).take_error();
  }
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"content-type", "application/json"},
                     {"x-api-key", config.apiKey},
                     {"anthropic-version", kAnthropicVersion}};
  request.body = std::move(text);
  return request;
}

// Stores one tool message (outcome ignored) and reports it.
void store_tool_message(shell::App &app, DbPool &pool,
                        const std::string &session_id, const std::string &type,
                        const std::string &content, const Json &stored_metadata,
                        const Json &event_metadata, int64_t sequence) {
  MessageRecord record;
  record.id = util::new_uuid_v4();
  record.session_id = session_id;
  record.type = type;
  record.content = content;
  record.metadata = util::dump_json(stored_metadata);
  record.created_at = util::now_ms();
  record.sequence = sequence;
  (void)insert_message(pool, record);
  emit_stream_message(app, session_id,
                      message_event_form(record, event_metadata));
}

// Runs one tool call through the web UI: answers the result text and whether
// the call succeeded.
std::pair<std::string, bool> execute_tool(shell::App &app,
                                          const ModelToolCall &call,
                                          const util::CancelToken &stop) {
  Json params = Json::object();
  params["toolInput"] = call.input;
  params["toolName"] = call.name;
  // A failed or stopped query becomes {"error": text, "success": false}. Either way the result
  // text is the whole answer as JSON, and success counts only when the answer is an object whose
  // "success" is boolean true.
  auto answer = send_missivo_query(app, "executeTool", params, stop);
  Json result;
  if (answer) {
    result = std::move(*answer);
  } else {
    result = Json::object();
    result["error"] = answer.error();
    result["success"] = false;
  }
  bool succeeded = false;
  if (result.is_object()) {
    auto it = result.find("success");
    succeeded = it != result.end() && it->is_boolean() && it->get<bool>();
  }
  return {util::dump_json(result), succeeded};
}

} // namespace

// The length leaves out the array's terminating null.
const std::string_view
    DEFAULT_AGENT_SYSTEM_PROMPT(kDefaultSystemPrompt,
                                sizeof(kDefaultSystemPrompt) - 1);

Json model_failure_json(const ModelFailure &failure) {
  Json out = Json::object();
  out["reason"] = failure.reason;
  out["status"] = failure.status ? Json(*failure.status) : Json(nullptr);
  return out;
}

int64_t add_sequence(int64_t a, int64_t b) {
  int64_t out = 0;
  // Saturates instead of wrapping: an overflow with positive b can only go upward, so max + 10
  // gives max; any other overflow gives min.
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max()
                 : std::numeric_limits<int64_t>::min();
  }
  return out;
}

std::optional<ApiConfig> read_api_config(shell::App &app) {
  auto loaded = compat_stubs::load_api_config(app.paths());
  if (!loaded) {
    return std::nullopt;
  }
  if (util::is_blank(loaded->apiKey) || util::is_blank(loaded->baseUrl) ||
      util::is_blank(loaded->model)) {
    return std::nullopt;
  }
  return std::move(*loaded);
}

std::optional<Json> to_model_tool_definition(const Json &source) {
  if (!source.is_object()) {
    return std::nullopt;
  }
  auto name = source.find("name");
  if (name == source.end() || !name->is_string()) {
    return std::nullopt;
  }
  auto description = source.find("description");
  Json schema;
  // input_schema wins whenever it is present, even if null; a missing or non-string description
  // becomes "".
  if (auto it = source.find("input_schema"); it != source.end()) {
    schema = *it;
  } else if (auto camel = source.find("inputSchema"); camel != source.end()) {
    schema = *camel;
  } else {
    schema = Json::object();
    schema["type"] = "object";
  }
  Json out = Json::object();
  out["description"] = description != source.end() && description->is_string()
                           ? *description
                           : Json("");
  out["input_schema"] = std::move(schema);
  out["name"] = *name;
  return out;
}

std::optional<Json> to_model_tool_definition_strict(const Json &source) {
  if (!source.is_object()) {
    return std::nullopt;
  }
  auto name = source.find("name");
  if (name == source.end() || !name->is_string()) {
    return std::nullopt;
  }
  auto schema = source.find("input_schema");
  // Unlike the lenient form, a null schema rejects the entry, and a non-string description is left
  // out rather than set to "".
  if (schema == source.end() || schema->is_null()) {
    return std::nullopt;
  }
  Json out = Json::object();
  if (auto d = source.find("description");
      d != source.end() && d->is_string()) {
    out["description"] = *d;
  }
  out["input_schema"] = *schema;
  out["name"] = *name;
  return out;
}

Json collect_model_tool_definitions(const Json &sources) {
  Json out = Json::array();
  // Input that is not an array gives [].
  if (!sources.is_array()) {
    return out;
  }
  for (const auto &source : sources) {
    if (auto tool = to_model_tool_definition_strict(source)) {
      out.push_back(std::move(*tool));
    }
  }
  return out;
}

Json fetch_model_tool_definitions(shell::App &app,
                                  const util::CancelToken &stop) {
  Json tools = Json::array();
  auto answer =
      send_missivo_query(app, "getToolDefinitions", Json::object(), stop);
  if (!answer) {
    return tools;
  }
  // The list points into answer, which lives until the function returns; a bare array is tried
  // first, then "data", then "tools".
  const Json *list = nullptr;
  if (answer->is_array()) {
    list = &*answer;
  } else if (answer->is_object()) {
    if (auto data = answer->find("data");
        data != answer->end() && data->is_array()) {
      list = &*data;
    } else if (auto t = answer->find("tools");
               t != answer->end() && t->is_array()) {
      list = &*t;
    }
  }
  if (!list) {
    return tools;
  }
  for (const auto &source : *list) {
    // Entries use the lenient conversion, so a tool without a schema still gets {"type":
    // "object"}.
    if (auto tool = to_model_tool_definition(source)) {
      tools.push_back(std::move(*tool));
    }
  }
  return tools;
}

std::string model_request_url(std::string_view base_url) {
  // Every trailing slash is removed: "base//" gives "base/v1/messages".
  while (!base_url.empty() && base_url.back() == '/') {
    base_url.remove_suffix(1);
  }
  return fmt::format("{}/v1/messages", base_url);
}

AgentLoopOutcome run_agent_loop(shell::App &app, DbPool &pool,
                                const std::string &session_id,
                                const std::string &prompt,
                                const std::string &system_prompt,
                                const ApiConfig &config, int64_t base_sequence,
                                const util::CancelToken &stop) {
  // Tools are fetched once per turn; a stop during the fetch gives the empty list, and the loop's
  // first check then ends the turn.
  const Json tools = fetch_model_tool_definitions(app, stop);
  return run_agent_loop_with_tools(app, pool, session_id, prompt, system_prompt,
                                   config, base_sequence, tools, stop);
}

AgentLoopOutcome run_agent_loop_with_tools(
    shell::App &app, DbPool &pool, const std::string &session_id,
    const std::string &prompt, const std::string &system_prompt,
    const ApiConfig &config, int64_t base_sequence, const Json &tools,
    const util::CancelToken &stop) {
  const auto stop_asked = [&stop] { return stop.cancelled(); };
  // A blank system prompt, not only an empty one, selects the default.
  const std::string system_text = util::is_blank(system_prompt)
                                      ? std::string(DEFAULT_AGENT_SYSTEM_PROMPT)
                                      : system_prompt;
  const std::string url = model_request_url(config.baseUrl);
  http::Client client;
  util::JsonBudget &budget = util::JsonBudget::process();

  // The turn's conversation, with the charges of the model's replies whose
  // content it holds (moved out of them): they end once it is freed, by the
  // reclaimer when it is large, whichever way the turn ends.
  util::OwnedJson conversation(Json::array());
  // The conversation owns the Charges object through its watch; the reference stays valid because
  // the conversation lives until the function returns.
  auto charges = std::make_unique<Charges>();
  Charges &reply_charges = *charges;
  conversation.watch(std::move(charges));
  {
    Json first = Json::object();
    first["content"] = prompt;
    first["role"] = "user";
    conversation->push_back(std::move(first));
  }
  AgentLoopOutcome outcome;
  // Tool messages are numbered offset + counter + 10. With base 100 and two calls in the first
  // round they get 110 to 113; offset then becomes 104, and the next round starts at 114.
  int64_t offset = base_sequence;

  // At most kMaxModelRequests rounds run; each round is one request plus the tool calls it asks
  // for.
  for (int requests = 1; requests <= kMaxModelRequests; ++requests) {
    if (stop_asked()) {
      outcome.stopped = true;
      break;
    }
    // The request's text is held of the budget while it exists: while it
    // is written, and while it is sent (the client sends a copy of its
    // own).
    util::HeldBytes sent(budget);
    auto made =
        model_request(url, config, system_text, tools, *conversation, sent);
    if (made) {
      // After writing, the body's size is added on top of what was already held, so the text and
      // the copy the client sends are both counted.
      if (auto taken = sent.grow_to(sent.bytes() + made->body->size(),
                                    kRequestWouldHold);
          !taken) {
        made = std::move(taken).take_error();
      }
    }
    if (!made) {
      outcome.reply = fmt::format("Error: {}", made.error());
      outcome.send_error = made.error();
      // Send errors carry no status, since no reply came.
      outcome.failure = ModelFailure{std::string(kFailureRequest), {}};
      break;
    }
    http::Request request = std::move(*made);
    // The stop token travels with the request so the client can poll it while the request is in
    // flight.
    request.cancel = stop;
    // The body's room counts while it is read, and after it as the room of
    // its text.
    util::HeldBytes held(budget);
    auto response = client.send(request, [&held](std::size_t bytes) {
      // held follows the byte counts the client reports and refuses growth past the budget with
      // kBodyWouldHold.
      return held.grow_to(bytes, kBodyWouldHold);
    });
    // Once the request is sent, its body is freed and its charge settled to zero, so the request
    // no longer counts against the budget.
    request.body.reset();
    sent.settle(0);
    // A stop outranks the response, so a broken reply and a good reply after a stop are both
    // dropped.
    if (stop_asked()) {
      // Whatever the request brought (or how it broke) is dropped.
      outcome.stopped = true;
      break;
    }
    if (!response) {
      outcome.reply = fmt::format("Error: {}", response.error());
      outcome.send_error = response.error();
      outcome.failure = ModelFailure{std::string(kFailureRequest), {}};
      break;
    }
    const int status = response->head.status;
    // A reply whose status is not 2xx is a failure whatever its body.
    const auto failed = [&outcome, status](std::string_view reason) {
      // A non-2xx status replaces the reason: a 500 with a non-JSON body reports http_status with
      // status 500, not not_json.
      const bool ok_status = status >= 200 && status <= 299;
      outcome.failure = ModelFailure{
          std::string(ok_status ? reason : kFailureStatus), status};
    };
    // The body broke off, hit the client's cap or its time limit, or would
    // not fit what is left of the budget.
    const auto body_failed = [&outcome, status](std::string_view error) {
      outcome.reply = fmt::format("Error: {}", error);
      outcome.failure = ModelFailure{std::string(kFailureBody), status};
    };
    // A body error keeps the reason body_failed whatever the status.
    if (response->body_error) {
      body_failed(*response->body_error);
      break;
    }
    // Now that reading is done, the charge is settled to the string's real allocation.
    held.settle(response->body.capacity());
    std::string body = std::move(response->body);
    if (!util::is_valid_utf8(body)) {
      // The lossy copy is made first. The original's storage is then released by swapping with an
      // empty string, since clear would keep the capacity. Only after that is the copy's capacity
      // taken of the budget.
      std::string valid = util::utf8_lossy(body);
      std::string().swap(body);
      if (auto taken = held.grow_to(valid.capacity(), kBodyWouldHold); !taken) {
        body_failed(taken.error());
        break;
      }
      body = std::move(valid);
      held.settle(body.capacity());
    }
    // Counted and taken of the budget before it is built; the text was
    // counted already.
    util::JsonBuildLimits limits;
    // The text is already held by held, so build_json charges only the value it builds.
    limits.charge_text = false;
    util::JsonBuild built = util::build_json(body, budget, limits);
    if (built.failure == util::JsonBuild::Failure::TooLarge) {
      body_failed(fmt::format("{}{}", kBodyTooLarge, built.error));
      break;
    }
    if (!built.ok()) {
      // The raw body becomes the reply: empty_body when it is blank, not_json otherwise, and
      // either is replaced by http_status on a non-2xx reply.
      failed(util::is_blank(body) ? kFailureEmptyBody : kFailureNotJson);
      outcome.reply = std::move(body);
      break;
    }
    util::OwnedJson parsed = std::move(built.value);
    Json *content = nullptr;
    if (parsed->is_object()) {
      auto it = parsed->find("content");
      if (it != parsed->end() && it->is_array()) {
        content = &*it;
      }
    }
    if (!content) {
      outcome.reply = std::move(body);
      failed(kFailureNoContent);
      break;
    }
    // Scanned before the content is moved out below, which would leave it empty.
    ReplyScan scan = scan_content(*content);
    {
      Json turn = Json::object();
      // The content moves out of the parsed reply into the conversation. The reply's charge moves
      // with it into reply_charges, so its bytes stay counted while the conversation holds them.
      turn["content"] = std::move(*content);
      turn["role"] = "assistant";
      conversation->push_back(std::move(turn));
      reply_charges.keep(parsed.take_watch());
    }
    if (scan.calls.empty()) {
      if (util::is_blank(scan.text)) {
        outcome.reply = std::move(body);
        // A reply with neither tool calls nor text keeps the raw body as its reply.
        failed(kFailureEmptyContent);
      } else {
        outcome.reply = scan.text;
        // Text from a non-2xx reply is still returned, but it is marked as a status failure.
        if (status < 200 || status > 299) {
          failed(kFailureStatus);
        }
      }
      break;
    }

    int64_t counter = 0;
    Json results = Json::array();
    for (const auto &call : scan.calls) {
      // On a stop, the results gathered so far are still appended and counted below before the
      // loop ends.
      if (stop_asked()) {
        outcome.stopped = true;
        break;
      }
      Json use_metadata = Json::object();
      use_metadata["toolInput"] = call.input;
      use_metadata["toolName"] = call.name;
      use_metadata["toolUseId"] = call.id;
      store_tool_message(app, pool, session_id, "tool_use", "", use_metadata,
                         use_metadata,
                         add_sequence(add_sequence(offset, counter), 10));
      ++counter;

      auto [result_text, succeeded] = execute_tool(app, call, stop);
      // The tool_use message is already stored, but no result is stored for a cut call.
      if (stop_asked()) {
        // The call was cut short, or its answer came after the stop: its
        // result is not kept.
        outcome.stopped = true;
        break;
      }

      Json event_metadata = Json::object();
      event_metadata["isError"] = !succeeded;
      event_metadata["toolName"] = call.name;
      event_metadata["toolUseId"] = call.id;
      // Only the stored copy gains toolResult; the event gets the metadata without it.
      Json stored_metadata = event_metadata;
      stored_metadata["toolResult"] = result_text;
      store_tool_message(app, pool, session_id, "tool_result", result_text,
                         stored_metadata, event_metadata,
                         add_sequence(add_sequence(offset, counter), 10));
      ++counter;

      Json block = Json::object();
      block["content"] = result_text;
      block["is_error"] = !succeeded;
      block["tool_use_id"] = call.id;
      block["type"] = "tool_result";
      results.push_back(std::move(block));
    }
    {
      // The results go back as a user turn so that the next request answers the tool calls.
      Json turn = Json::object();
      turn["content"] = std::move(results);
      turn["role"] = "user";
      conversation->push_back(std::move(turn));
    }
    // offset advances by the messages stored this round, and they are counted even when a stop cut
    // the round short.
    offset = add_sequence(offset, counter);
    outcome.tool_message_count += counter;
    if (outcome.stopped) {
      break;
    }
  }

  if (outcome.stopped) {
    // A stop overrides whatever reply or failure was set.
    outcome.reply = "Stopped";
    outcome.send_error.reset();
    outcome.failure.reset();
  }
  // This covers, for instance, six rounds that all ended in tool calls.
  if (util::is_blank(outcome.reply)) {
    outcome.reply = "Empty response";
  }
  return outcome;
}

} // namespace ombrel
