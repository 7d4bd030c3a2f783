// The UI query round trip through the dispatcher: missivo_query and
// missivo_query_response invoked from a page of the headless shell.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "ombrel/missivo_query.hpp"
#include "support/headless_fixture.hpp"

namespace {

using testing_support::Answer;
using testing_support::RunningApp;
using util::Json;

// The "missivo-query" events that reach the main window's page.
class QueryLog {
public:
  // The sink may be called from another thread than the one in wait(), so queries_ is guarded by
  // mutex_, and each arrival wakes any waiter.
  explicit QueryLog(shell::headless::HeadlessApp &app) : app_(app) {
    sink_ = app.add_sink(RunningApp::kWindow,
                         [this](const std::string &event, const Json &payload) {
                           if (event != "missivo-query") {
                             return;
                           }
                           std::lock_guard<std::mutex> lock(mutex_);
                           queries_.push_back(payload);
                           cv_.notify_all();
                         });
  }
  // The sink is removed in the destructor body, before the members go, so a later event cannot
  // reach a destroyed vector or mutex.
  ~QueryLog() { app_.remove_sink(sink_); }

  // Waits for the n-th query (from 1) and gives its payload.
  Json wait(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits with no time limit; n counts from 1 and queries_ keeps arrival order.
    cv_.wait(lock, [&] { return queries_.size() >= n; });
    return queries_[n - 1];
  }

private:
  shell::headless::HeadlessApp &app_;
  uint64_t sink_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> queries_;
};

// Builds missivo_query_response's arguments: the queryId copied from the emitted query and the
// result its waiting call should receive.
Json response_args(const Json &query, Json result) {
  return Json{{"queryId", query["queryId"]}, {"result", std::move(result)}};
}

TEST(QueryDispatch, TwoQueriesAnsweredInTheOppositeOrder) {
  RunningApp running(4);
  QueryLog log(running.app());
  // call_async returns a future that blocks until the query is answered; waiting for the first
  // event before the second call fixes which id belongs to which query.
  auto first = running.call_async(
      "missivo_query",
      Json{{"queryType", "getToolDefinitions"}, {"params", 1}});
  const Json q1 = log.wait(1);
  auto second = running.call_async(
      "missivo_query", Json{{"queryType", "executeTool"}, {"params", 2}});
  const Json q2 = log.wait(2);
  EXPECT_EQ(q1["params"], 1);
  EXPECT_EQ(q1["queryType"], "getToolDefinitions");
  // Ids are handed out in order, so the second query's id is the first one's plus one.
  EXPECT_EQ(q2["queryId"].get<uint64_t>(), q1["queryId"].get<uint64_t>() + 1);

  const Json answer2 = Json{{"tools", Json::array()}, {"n", 2}};
  // The response call itself returns null; only the waiter whose id matches is released.
  auto r2 = running.call("missivo_query_response", response_args(q2, answer2));
  EXPECT_TRUE(r2.ok);
  EXPECT_EQ(r2.value, Json(nullptr));
  Answer got2 = second.get();
  EXPECT_TRUE(got2.ok);
  EXPECT_EQ(got2.value, answer2);
  // The first call is still waiting for its own answer.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)),
            std::future_status::timeout);

  // A null result is passed through as the answer, not taken as a missing one.
  auto r1 = running.call("missivo_query_response", response_args(q1, nullptr));
  EXPECT_TRUE(r1.ok);
  Answer got1 = first.get();
  EXPECT_TRUE(got1.ok);
  EXPECT_EQ(got1.value, Json(nullptr));
  // Once both are answered, no waiter is left pending.
  EXPECT_EQ(ombrel::pending_missivo_query_count(), 0u);
}

TEST(QueryDispatch, AnswerGivenInsideTheEmitReachesItsWaiter) {
  RunningApp running(2);
  auto &app = running.app();
  // The sink answers during the emit, before missivo_query could start to wait, so the test passes
  // only if the waiter is registered before the event is emitted.
  const auto sink =
      app.add_sink(RunningApp::kWindow,
                   [&app](const std::string &event, const Json &payload) {
                     if (event == "missivo-query") {
                       (void)ombrel::missivo_query_response(
                           app, payload["queryId"].get<uint64_t>(),
                           Json{{"echo", payload["params"]}});
                     }
                   });
  auto answer = running.call("missivo_query",
                             Json{{"queryType", "sendScheduledTaskResult"},
                                  {"params", {{"chatId", "c"}}}});
  app.remove_sink(sink);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, (Json{{"echo", {{"chatId", "c"}}}}));
  EXPECT_EQ(ombrel::pending_missivo_query_count(), 0u);
}

TEST(QueryDispatch, LateDuplicateAndUnknownIdsResolveNull) {
  RunningApp running(2);
  QueryLog log(running.app());

  // Duplicate: the first answer wins, the second finds no waiter.
  auto asked = running.call_async(
      "missivo_query", Json{{"queryType", "executeTool"}, {"params", {}}});
  const Json q1 = log.wait(1);
  // The first answer releases the waiter; the later duplicate is checked among the cases below.
  EXPECT_TRUE(
      running.call("missivo_query_response", response_args(q1, "first")).ok);
  EXPECT_EQ(asked.get().value, Json("first"));

  // Late: the waiter has timed out.
  ombrel::set_missivo_query_timeout_for_tests(std::chrono::milliseconds(20));
  auto timed_out = running.call(
      "missivo_query", Json{{"queryType", "executeTool"}, {"params", {}}});
  ombrel::set_missivo_query_timeout_for_tests(std::chrono::milliseconds(0));
  EXPECT_FALSE(timed_out.ok);
  EXPECT_EQ(timed_out.value, Json("Query timeout"));
  // The timed-out query was still emitted; its id is answered below after its waiter is gone.
  const Json q2 = log.wait(2);

  struct Case {
    const char *what;
    Json args;
    bool ok;
    Json expected;
  };
  // Duplicate, late and never-issued ids, the last being the largest u64, resolve to null without
  // error; only malformed arguments fail, with a message naming the key and the command.
  const Case cases[] = {
      {"duplicate", response_args(q1, "second"), true, Json(nullptr)},
      {"late", response_args(q2, "late"), true, Json(nullptr)},
      {"never issued",
       Json{{"queryId", 18446744073709551615ull}, {"result", 1}}, true,
       Json(nullptr)},
      {"negative id", Json{{"queryId", -1}, {"result", 1}}, false,
       Json("invalid args `queryId` for command `missivo_query_response`: "
            "invalid value: integer `-1`, expected u64")},
      {"no result", Json{{"queryId", 1}}, false,
       Json("invalid args `result` for command `missivo_query_response`: "
            "command missivo_query_response missing required key result")},
  };
  for (const auto &c : cases) {
    auto answer = running.call("missivo_query_response", c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.what;
    EXPECT_EQ(answer.value, c.expected) << c.what;
  }
  // Neither the timeout nor the stray answers leave an entry pending.
  EXPECT_EQ(ombrel::pending_missivo_query_count(), 0u);
}

// As many waiting queries as pool workers; the answers still get through.
TEST(QueryDispatch, AnswersAreNotStarvedByWaitingWorkers) {
  RunningApp running(2);
  // With two workers and two blocking queries, every worker is taken, so the responses can only
  // finish if they do not need a free pool worker.
  ASSERT_EQ(running.app().pool_size(), 2u);
  QueryLog log(running.app());
  auto a = running.call_async(
      "missivo_query", Json{{"queryType", "executeTool"}, {"params", "a"}});
  auto b = running.call_async(
      "missivo_query", Json{{"queryType", "executeTool"}, {"params", "b"}});
  // The two queries may reach the page in either order.
  const Json qa = log.wait(1);
  const Json qb = log.wait(2);
  // Both queries now wait for their answers.
  auto ra = running.call_async("missivo_query_response",
                               response_args(qa, qa["params"]));
  auto rb = running.call_async("missivo_query_response",
                               response_args(qb, qb["params"]));
  // Each response is sent with call_async and its result read afterwards, so neither answer waits
  // for the other.
  EXPECT_TRUE(ra.get().ok);
  EXPECT_TRUE(rb.get().ok);
  Answer got_a = a.get();
  Answer got_b = b.get();
  EXPECT_TRUE(got_a.ok) << got_a.value;
  EXPECT_TRUE(got_b.ok) << got_b.value;
  // Each query was answered with its own params.
  EXPECT_EQ(got_a.value, "a");
  EXPECT_EQ(got_b.value, "b");
}

} // namespace
