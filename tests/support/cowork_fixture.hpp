// The pieces a co-worker test needs: a temporary HOME with the database, a
// TestApp whose fake UI answers "missivo-query", a fake model API and the
// settings pointing at it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "compat_stubs/store.hpp"
#include "ombrel/db.hpp"
#include "ombrel/missivo_query.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_app.hpp"
#include "util/json.hpp"

namespace testing_support {

// The web UI's side of "missivo-query": answers inline from the event hook.
class FakeUi {
public:
  // The answer to "getToolDefinitions"; nothing leaves it unanswered.
  std::optional<util::Json> tool_definitions = util::Json::array();
  // The answer to "executeTool" given {toolInput, toolName}; nothing leaves
  // it unanswered.
  std::function<std::optional<util::Json>(const util::Json &params)>
      execute_tool = [](const util::Json &) -> std::optional<util::Json> {
    return util::Json{{"success", true}, {"data", "done"}};
  };

  void attach(TestApp &app) {
    app.on_event = [this, &app](const RecordedEvent &e) {
      if (e.name != "missivo-query") {
        return;
      }
      const uint64_t id = e.payload.at("queryId").get<uint64_t>();
      const std::string type = e.payload.at("queryType").get<std::string>();
      std::optional<util::Json> answer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        queries_.push_back(e.payload);
        if (hold_type_ && *hold_type_ == type) {
          hold_type_.reset();
          held_id_ = id;
          return;
        }
      }
      if (type == "getToolDefinitions") {
        answer = tool_definitions;
      } else if (type == "executeTool") {
        answer = execute_tool(e.payload.at("params"));
      }
      if (answer) {
        (void)ombrel::missivo_query_response(app, id, *answer);
      }
    };
  }

  std::vector<util::Json> queries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queries_;
  }

  // Leaves the next query of this type unanswered, as a page that is slow
  // to answer would; held_id() then names it.
  void hold_next(const std::string &type) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_type_ = type;
    held_id_.reset();
  }
  std::optional<uint64_t> held_id() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_id_;
  }
  // Answers the held query, if there is one, with an empty object.
  void answer_held(TestApp &app) const {
    if (auto id = held_id()) {
      (void)ombrel::missivo_query_response(app, *id, util::Json::object());
    }
  }

private:
  mutable std::mutex mutex_;
  std::vector<util::Json> queries_;
  std::optional<std::string> hold_type_;
  std::optional<uint64_t> held_id_;
};

// Sets the page's query limit for a case and gives the default back when it
// ends.
struct ScopedQueryLimit {
  explicit ScopedQueryLimit(std::chrono::milliseconds limit) {
    ombrel::set_missivo_query_timeout_for_tests(limit);
  }
  ~ScopedQueryLimit() {
    ombrel::set_missivo_query_timeout_for_tests(std::chrono::milliseconds(0));
  }
};

// A stored message row, as the tests compare it.
struct MessageRow {
  std::string id;
  std::string type;
  std::string content;
  std::optional<std::string> metadata;
  int64_t created_at = 0;
  std::optional<int64_t> sequence;
};

class CoworkTest : public ::testing::Test {
protected:
  void SetUp() override {
    env_.clear_proxies();
    auto pool = ombrel::init_db(app_.paths());
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
    ui_.attach(app_);
  }

  void write_settings(const std::string &base_url,
                      const std::string &key = "test-key",
                      const std::string &model = "test-model") {
    util::Json app_config = {{"api", {{"key", key}, {"baseUrl", base_url}}},
                             {"model", {{"defaultModel", model}}}};
    auto r = compat_stubs::store_set_at(app_.paths(), "app_config", app_config);
    ASSERT_TRUE(r) << r.error();
  }
  void use_fake_model() { write_settings(model_.base_url()); }

  // Waits until n turns have ended (their last event has been delivered).
  void wait_turns(std::size_t n) {
    ASSERT_TRUE(app_.wait_for_events("cowork_sessions_changed", n));
  }

  std::vector<MessageRow> rows(const std::string &session_id) {
    auto result = pool_->query(
        "SELECT id, type, content, metadata, created_at, sequence FROM "
        "cowork_messages WHERE session_id = ? ORDER BY sequence ASC, "
        "created_at ASC",
        {session_id});
    EXPECT_TRUE(result) << result.error();
    std::vector<MessageRow> out;
    if (!result) {
      return out;
    }
    for (auto &r : *result) {
      out.push_back({*r.text("id"), *r.text("type"), *r.text("content"),
                     *r.opt_text("metadata"), *r.i64("created_at"),
                     *r.opt_i64("sequence")});
    }
    return out;
  }

  std::string session_status(const std::string &session_id) {
    auto row = pool_->query_one(
        "SELECT status FROM cowork_sessions WHERE id = ?", {session_id});
    if (!row || !*row) {
      return "<none>";
    }
    return *(*row)->text("status");
  }

  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (auto &e : app_.events()) {
      out.push_back(e.name);
    }
    return out;
  }

  ScopedEnv env_;
  TempHome home_;
  TestApp app_;
  FakeUi ui_;
  FakeHttpServer model_;
  std::shared_ptr<ombrel::DbPool> pool_;
};

// Model replies in the Messages format.
inline std::string text_reply_body(const std::string &text) {
  return util::dump_json(util::Json{
      {"content", util::Json::array({{{"type", "text"}, {"text", text}}})},
      {"role", "assistant"},
      {"stop_reason", "end_turn"}});
}

inline std::string tool_use_body(const std::string &id, const std::string &name,
                                 const util::Json &input) {
  return util::dump_json(util::Json{
      {"content",
       util::Json::array({{{"type", "text"}, {"text", "Let me look."}},
                          {{"type", "tool_use"},
                           {"id", id},
                           {"name", name},
                           {"input", input}}})},
      {"role", "assistant"},
      {"stop_reason", "tool_use"}});
}

} // namespace testing_support
