// The bridge's commands: its configuration for the web UI and the UI's
// answers to the requests that wait for it; and the questions that wait,
// told again to a page that loads.
#include "ombrel/mcp_bridge.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "shell/shell.hpp"

namespace ombrel {

// Ids are not checked for duplicates: an id added twice appears twice, and remove drops both
// copies.
void WaitingQuestions::add(const std::string &id, Payload payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  questions_.emplace_back(id, std::move(payload));
}

void WaitingQuestions::remove(const std::string &id,
                              const std::function<void()> &withdrawn) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unknown id removes nothing, yet `withdrawn` still runs.
  std::erase_if(questions_, [&](const auto &q) { return q.first == id; });
  // mutex_ is a plain std::mutex, so `withdrawn` must not call back into this object or the thread
  // deadlocks.
  if (withdrawn) {
    withdrawn();
  }
}

void WaitingQuestions::for_each(
    const std::function<void(const util::Json &)> &each) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // `each` runs under the lock, so it must not call add, remove or for_each on this object.
  for (const auto &q : questions_) {
    each(*q.second);
  }
}

std::size_t WaitingQuestions::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return questions_.size();
}

void announce_waiting_questions(shell::App &app, const std::string &label) {
  auto state = app.try_state<McpBridgeState>();
  // Returns quietly when the shell manages no bridge state or the state has no waiting questions.
  if (!state || !state->waiting_questions) {
    return;
  }
  // A failed emit is ignored, and the remaining questions are still sent.
  state->waiting_questions->for_each([&](const util::Json &payload) {
    (void)app.emit_to(label, "cowork:stream:permission", payload);
  });
}

util::Result<util::Json>
mcp_refresh_bridge(std::shared_ptr<McpBridgeState> state) {
  const std::string base = fmt::format("http://127.0.0.1:{}", state->port);
  util::Json config = util::Json::object();
  config["askUserCallbackUrl"] = base + "/askuser";
  config["callbackUrl"] = base + "/mcp/execute";
  config["missivoQueryUrl"] = base + "/missivo/query";
  config["secret"] = state->secret;
  config["tools"] = util::Json::array();
  util::Json reply = util::Json::object();
  reply["config"] = std::move(config);
  reply["success"] = true;
  return reply;
}

util::Result<util::Json>
resolve_ask_user(const std::string &requestId, const AskUserResponse &response,
                 std::shared_ptr<McpBridgeState> state) {
  // take removes the entry, so a second answer under the same id, or an unknown id, finds nothing
  // and is dropped.
  if (auto channel = state->ask_user_pending->take(requestId)) {
    // A waiter that has given up drops the answer.
    (void)channel->send(response);
  }
  // The reply is null whether or not a waiter received the answer.
  return util::Json(nullptr);
}

util::Result<util::Json>
resolve_missivo_query(const std::string &requestId,
                      const MissivoQueryResponse &response,
                      std::shared_ptr<McpBridgeState> state) {
  // Same as resolve_ask_user: only the first answer under an id reaches a waiter, and a waiter
  // that closed its channel makes send return false.
  if (auto channel = state->bridge_query_pending->take(requestId)) {
    (void)channel->send(response);
  }
  return util::Json(nullptr);
}

} // namespace ombrel
