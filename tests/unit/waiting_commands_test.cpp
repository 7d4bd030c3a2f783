// Commands that wait on the network or the UI, through the dispatcher: any
// number of them in flight leaves every other command answered at once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ombrel/missivo_query.hpp"
#include "support/fake_http_server.hpp"
#include "support/headless_fixture.hpp"
#include "support/sync.hpp"
#include "support/test_app.hpp"

namespace {

using testing_support::poll_until;

using testing_support::Answer;
using testing_support::FakeHttpServer;
using testing_support::ReplyStream;
using testing_support::RunningApp;
using util::Json;

// The events that reach a window's page (the main window's by default).
class PageEvents {
public:
  explicit PageEvents(shell::headless::HeadlessApp &app,
                      const std::string &label = RunningApp::kWindow)
      : app_(app) {
    sink_ = app.add_sink(label,
                         [this](const std::string &event, const Json &payload) {
                           std::lock_guard<std::mutex> lock(mutex_);
                           events_.emplace_back(event, payload);
                           cv_.notify_all();
                         });
  }
  ~PageEvents() { app_.remove_sink(sink_); }

  std::vector<Json> named(const std::string &name) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Json> out;
    for (auto &[event, payload] : events_) {
      if (event == name) {
        out.push_back(payload);
      }
    }
    return out;
  }
  bool wait_for(const std::string &name, std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] {
      std::size_t count = 0;
      for (auto &e : events_) {
        count += e.first == name ? 1 : 0;
      }
      return count >= n;
    });
  }

private:
  shell::headless::HeadlessApp &app_;
  uint64_t sink_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
};

bool pending(std::future<Answer> &f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
}

TEST(WaitingCommands, SilentPeersLeaveOtherCommandsAnswered) {
  // Each caller (the page of a window) runs at most its share at a time:
  // the fetches come from two windows, the streams from a third, the
  // queries from the main window, each group within the share.
  constexpr int kShare = static_cast<int>(shell::App::kWaitingLaneShare);
  constexpr int kFetches = 2 * kShare;
  constexpr int kStreams = kShare;
  constexpr int kQueries = kShare;
  testing_support::ScopedEnv env;
  env.clear_proxies();
  testing_support::TempHome home;
  // Unanswered queries stay unanswered for the whole test.
  ombrel::set_missivo_query_timeout_for_tests(std::chrono::minutes(10));
  struct RestoreTimeout {
    ~RestoreTimeout() {
      ombrel::set_missivo_query_timeout_for_tests(std::chrono::milliseconds(0));
    }
  } restore;

  // A server that takes every request and never answers.
  std::optional<FakeHttpServer> silent(std::in_place);
  for (int i = 0; i < kFetches + kStreams; ++i) {
    silent->push_stream([](ReplyStream &out) { out.wait_for_close(); });
  }

  RunningApp running(2);
  PageEvents page(running.app());
  const std::string windows[] = {"fetches-1", "fetches-2", "streams"};
  for (const auto &label : windows) {
    shell::WindowOptions window;
    window.label = label;
    window.url = std::string(shell::kAppOrigin);
    ASSERT_TRUE(running.on_main(
        [&] { return running.app().create_window(window).ok(); }));
  }
  // The streams' events go to the page that opened them.
  PageEvents streams_page(running.app(), windows[2]);
  std::vector<std::future<Answer>> fetches;
  std::vector<std::future<Answer>> streams;
  std::vector<std::future<Answer>> queries;
  for (int i = 0; i < kFetches; ++i) {
    fetches.push_back(running.call_async(
        "api_fetch", Json{{"url", silent->base_url() + "/fetch"}},
        windows[i % 2]));
  }
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(
        running.call_async("api_stream",
                           Json{{"requestId", "s" + std::to_string(i)},
                                {"url", silent->base_url() + "/stream"}},
                           windows[2]));
  }
  for (int i = 0; i < kQueries; ++i) {
    queries.push_back(running.call_async(
        "missivo_query", Json{{"queryType", "executeTool"}, {"params", i}}));
  }
  ASSERT_TRUE(poll_until([&] {
    return silent->requests().size() ==
               static_cast<std::size_t>(kFetches + kStreams) &&
           page.named("missivo-query").size() ==
               static_cast<std::size_t>(kQueries);
  }));

  // Every waiting call is in flight; another async command is answered.
  auto other = running.call_async("get_api_config", Json::object());
  ASSERT_EQ(other.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_TRUE(other.get().ok);
  for (auto *group : {&fetches, &streams, &queries}) {
    for (auto &f : *group) {
      EXPECT_TRUE(pending(f));
    }
  }

  // A cancel of a stream that has no head yet (from another page of the
  // application) ends the call, with its abort event to the page that
  // opened it.
  Answer cancelled =
      running.call("api_cancel_stream", Json{{"requestId", "s0"}});
  EXPECT_EQ(cancelled.value, (Json{{"success", true}}));
  Answer s0 = streams[0].get();
  EXPECT_TRUE(s0.ok);
  EXPECT_EQ(
      s0.value,
      (Json{{"error", "Request cancelled"}, {"ok", false}, {"status", 0}}));
  ASSERT_TRUE(streams_page.wait_for("api_stream_abort_s0", 1));
  EXPECT_EQ(streams_page.named("api_stream_abort_s0")[0],
            (Json{{"requestId", "s0"}}));
  for (std::size_t i = 1; i < streams.size(); ++i) {
    EXPECT_TRUE(pending(streams[i])) << i;
  }

  // Let everything end: the queries get answers, the server goes away.
  for (const Json &q : page.named("missivo-query")) {
    EXPECT_TRUE(
        running
            .call("missivo_query_response", Json{{"queryId", q.at("queryId")},
                                                 {"result", q.at("params")}})
            .ok);
  }
  silent.reset();
  for (auto *group : {&fetches, &streams}) {
    for (std::size_t i = group == &streams ? 1 : 0; i < group->size(); ++i) {
      Answer a = (*group)[i].get();
      EXPECT_TRUE(a.ok);
      EXPECT_EQ(a.value.at("ok"), false);
      EXPECT_EQ(a.value.at("status"), 0);
    }
  }
  for (std::size_t i = 0; i < queries.size(); ++i) {
    Answer a = queries[i].get();
    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(a.value.is_number_integer());
  }
  EXPECT_EQ(ombrel::pending_missivo_query_count(), 0u);
}

} // namespace
