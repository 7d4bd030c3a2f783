// quorrin-headless with a driver client that plays its web UI: every event
// is recorded with its text as it came on the wire, and "missivo-query"
// events are answered with `missivo_query_response`, as the UI answers
// them. The child runs without proxy variables, so that requests to the
// fake servers on 127.0.0.1 go direct.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/driver_client.hpp"
#include "support/headless_process.hpp"
#include "support/proxy_env.hpp"

namespace testing_support {

struct WireEvent {
  std::string name;
  nlohmann::json payload;
  std::string line; // the whole line as received
};

class DriverUi {
public:
  using Json = nlohmann::json;
  // The UI's answer to a query's params; nothing leaves it unanswered.
  using QueryAnswer = std::function<std::optional<Json>(const Json &params)>;

  static constexpr std::chrono::seconds kWaitLimit{20};

  explicit DriverUi(
      const std::string &binary,
      const std::function<void(const HeadlessProcess &)> &before_start = {})
      : process_(binary, without_proxies(), {}, before_start) {
    client_ = process_.connect();
    sender_ = client_.get();
    client_->set_line_hook([this](const Json &line, const std::string &text) {
      on_line(line, text);
    });
  }
  ~DriverUi() {
    // The child goes first: the client's reader then ends at the end of
    // the stream, and no hook runs while the client is taken down.
    process_.stop();
    client_.reset();
  }
  DriverUi(const DriverUi &) = delete;
  DriverUi &operator=(const DriverUi &) = delete;

  HeadlessProcess &process() { return process_; }
  DriverClient &client() { return *client_; }

  // An invoke; the whole reply object ({"id", "ok"|"err"}).
  Json invoke(const std::string &cmd, Json args = Json::object()) {
    return client_->invoke(cmd, std::move(args));
  }
  // The text of a reply line as received; empty when none came in time.
  std::string reply_line(const Json &id) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::string key = id.dump();
    cv_.wait_for(lock, kWaitLimit, [&] { return reply_lines_.count(key) > 0; });
    auto it = reply_lines_.find(key);
    return it == reply_lines_.end() ? std::string() : it->second;
  }

  // The answer to "getToolDefinitions" (default: an empty list).
  void answer_tool_definitions(std::optional<Json> answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    tool_definitions_ = [answer](const Json &) { return answer; };
  }
  // The answer to "executeTool" (default: {"data": "done", "success": true}).
  void answer_execute_tool(QueryAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    execute_tool_ = std::move(answer);
  }

  std::vector<WireEvent> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<WireEvent> events_named(const std::string &name) {
    std::vector<WireEvent> out;
    for (auto &e : events()) {
      if (e.name == name) {
        out.push_back(e);
      }
    }
    return out;
  }
  // Waits until at least n events of that name have arrived.
  bool wait_events(const std::string &name, std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWaitLimit, [&] {
      std::size_t count = 0;
      for (auto &e : events_) {
        count += e.name == name ? 1 : 0;
      }
      return count >= n;
    });
  }

  // Every answer the fake UI sent was taken ({"ok": null}).
  bool answers_accepted() {
    std::vector<int64_t> ids;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ids = answer_ids_;
    }
    for (int64_t id : ids) {
      const Json reply = client_->wait_reply(id);
      if (!reply.contains("ok") || !reply["ok"].is_null()) {
        return false;
      }
    }
    return true;
  }

private:
  // On the client's reader thread.
  void on_line(const Json &line, const std::string &text) {
    if (!line.is_object()) {
      return;
    }
    if (!line.contains("event")) {
      if (line.contains("id")) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          reply_lines_[line["id"].dump()] = text;
        }
        cv_.notify_all();
      }
      return;
    }
    const std::string name = line.value("event", "");
    const Json payload = line.value("payload", Json());
    std::optional<Json> answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({name, payload, text});
      if (name == "missivo-query" && payload.is_object()) {
        const std::string type = payload.value("queryType", "");
        const Json params = payload.value("params", Json());
        if (type == "getToolDefinitions") {
          answer = tool_definitions_(params);
        } else if (type == "executeTool") {
          answer = execute_tool_(params);
        }
      }
    }
    cv_.notify_all();
    if (answer) {
      try {
        const int64_t id = sender_->send(
            {{"cmd", "missivo_query_response"},
             {"args", {{"queryId", payload["queryId"]}, {"result", *answer}}}});
        std::lock_guard<std::mutex> lock(mutex_);
        answer_ids_.push_back(id);
      } catch (const std::exception &) {
        // The connection is gone (the child was stopped).
      }
    }
  }

  HeadlessProcess process_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<WireEvent> events_;
  std::map<std::string, std::string> reply_lines_;
  std::vector<int64_t> answer_ids_;
  QueryAnswer tool_definitions_ = [](const Json &) -> std::optional<Json> {
    return Json::array();
  };
  QueryAnswer execute_tool_ = [](const Json &) -> std::optional<Json> {
    return Json{{"data", "done"}, {"success", true}};
  };
  DriverClient *sender_ = nullptr; // client_, for the reader thread
  std::unique_ptr<DriverClient> client_;
};

} // namespace testing_support
