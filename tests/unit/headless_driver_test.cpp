// The headless backend and its driver socket, in process.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "http/stream_loop.hpp"
#include "ombrel/cowork_messages.hpp"
#include "ombrel/missivo_query.hpp"
#include "shell/driver.hpp"
#include "support/driver_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/headless_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/posix_calls.hpp"
#include "support/sanitizer.hpp"
#include "support/scratch_dir.hpp"
#include "support/sync.hpp"
#include "support/test_app.hpp"
#include "support/trickle_server.hpp"
#include "util/json_budget.hpp"
#include "util/reclaimer.hpp"

namespace {

// The shared stream loop's cap, set for one test and put back after it.
class ScopedStreamCap {
public:
  explicit ScopedStreamCap(std::size_t cap) : before_(loop_.max_streams()) {
    loop_.set_max_streams(cap);
  }
  ~ScopedStreamCap() { loop_.set_max_streams(before_); }
  ScopedStreamCap(const ScopedStreamCap &) = delete;
  ScopedStreamCap &operator=(const ScopedStreamCap &) = delete;

private:
  http::StreamLoop &loop_ = http::StreamLoop::shared();
  std::size_t before_;
};

using testing_support::DriverClient;
using testing_support::holds_within;
using testing_support::LogCapture;
using testing_support::RunningApp;
using testing_support::ScratchDir;
using util::Json;

// --- the headless application
// ---------------------------------------------------

TEST(HeadlessApp, WindowRegistry) {
  shell::headless::HeadlessApp app({"io.quorrin.test", 1});
  auto make = [&](const char *label, bool visible) {
    shell::WindowOptions o;
    o.label = label;
    o.url = "quorrin://localhost";
    o.visible = visible;
    return app.create_window(o);
  };
  ASSERT_TRUE(make("a", true).ok());
  ASSERT_TRUE(make("b", false).ok());
  EXPECT_EQ(make("a", true).error(), "a window with label `a` already exists");
  EXPECT_EQ(make("", true).error(), "a window label must not be empty");
  EXPECT_EQ(app.first_window_label(), "a");

  ASSERT_TRUE(app.show_window("b").ok());
  ASSERT_TRUE(app.focus_window("b").ok());
  ASSERT_TRUE(app.set_maximized("b", true).ok());
  ASSERT_TRUE(app.set_fullscreen("a", true).ok());
  ASSERT_TRUE(app.minimize_window("a").ok());
  ASSERT_TRUE(app.set_title("a", "T").ok());
  ASSERT_TRUE(app.navigate("a", "quorrin://localhost/x").ok());
  EXPECT_EQ(app.hide_window("zz").error(), "window `zz` not found");

  const auto windows = app.windows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].label, "a");
  EXPECT_EQ(windows[0].title, "T");
  EXPECT_EQ(windows[0].url, "quorrin://localhost/x");
  EXPECT_TRUE(windows[0].minimized && windows[0].fullscreen);
  EXPECT_FALSE(windows[0].focused);
  EXPECT_TRUE(windows[1].visible && windows[1].focused && windows[1].maximized);
}

// A close request goes to the window-event handler, which may keep the
// window; otherwise the window is destroyed and the handler hears of it.
TEST(HeadlessApp, CloseRequestsGoThroughTheWindowEventHandler) {
  std::vector<std::string> seen;
  RunningApp running(1, [&](shell::Builder &b) {
    b.window_event_handler = [&](shell::App &app, shell::WindowEvent &event) {
      if (event.kind == shell::WindowEventKind::CloseRequested) {
        seen.push_back("close " + event.label);
        event.prevent_close = app.windows().size() == 1;
      } else if (event.kind == shell::WindowEventKind::Destroyed) {
        seen.push_back("destroyed " + event.label);
      }
    };
  });
  auto &app = running.app();
  shell::WindowOptions second;
  second.label = "second";
  ASSERT_TRUE(app.create_window(second).ok());
  std::promise<void> done;
  app.run_on_main([&] {
    (void)app.close_window("second");
    (void)app.close_window(RunningApp::kWindow);
    done.set_value();
  });
  done.get_future().get();
  EXPECT_EQ(seen, (std::vector<std::string>{"close second", "destroyed second",
                                            "close main"}));
  ASSERT_EQ(app.windows().size(), 1u);
  EXPECT_EQ(app.windows()[0].label, RunningApp::kWindow);
  EXPECT_EQ(app.close_window("second").error(), "window `second` not found");
}

// Every invoke is answered exactly once, also when the handler loses it.
TEST(HeadlessApp, EveryInvokeIsAnsweredOnce) {
  RunningApp running(1, [](shell::Builder &b) {
    b.invoke_handler = [](shell::App &app, shell::Invoke &invoke) {
      if (invoke.command == "lost") {
        app.spawn(
            [dropped = std::make_shared<shell::Invoke>(std::move(invoke))] {});
        return true;
      }
      if (invoke.command == "twice") {
        invoke.responder->resolve(Json(1));
        invoke.responder->resolve(Json(2));
        invoke.responder->reject(Json(3));
        return true;
      }
      if (invoke.command == "where") {
        invoke.responder->resolve(Json(
            static_cast<shell::headless::HeadlessApp &>(app).on_main_thread()));
        return true;
      }
      return false;
    };
  });
  struct Case {
    const char *command;
    const char *label;
    bool ok;
    Json value;
  };
  const Case cases[] = {
      {"lost", RunningApp::kWindow, false,
       "the command ended without an answer"},
      {"twice", RunningApp::kWindow, true, 1},
      {"where", RunningApp::kWindow, true, true},
      {"other", RunningApp::kWindow, false, "Command other not found"},
      {"where", "ghost", false, "unknown window label `ghost`"},
  };
  for (const auto &c : cases) {
    std::atomic<int> answers{0};
    std::promise<testing_support::Answer> first;
    running.app().invoke(c.label, c.command, Json::object(),
                         [&](bool ok, Json value) {
                           if (answers++ == 0) {
                             first.set_value({ok, std::move(value)});
                           }
                         });
    auto answer = first.get_future().get();
    EXPECT_EQ(answer.ok, c.ok) << c.command;
    EXPECT_EQ(answer.value, c.value) << c.command;
    EXPECT_EQ(answers.load(), 1) << c.command;
  }
}

// Large arguments are freed by the reclaimer, never on the main thread or a
// worker of the pool, whichever way the call ends: answered, refused by the
// gate, failed, not found, sent to a window that is gone, or moved on to
// another thread.
TEST(HeadlessApp, LargeArgumentsGoToTheReclaimerWhereverTheCallEnds) {
  RunningApp running(1, [](shell::Builder &b) {
    b.invoke_gate =
        [](shell::App &,
           const shell::Invoke &invoke) -> std::optional<std::string> {
      if (invoke.command == "refused") {
        return std::string("refused");
      }
      return std::nullopt;
    };
    b.invoke_handler = [](shell::App &app, shell::Invoke &invoke) {
      if (invoke.command == "answered") {
        invoke.responder->resolve(Json(invoke.args->size()));
        return true;
      }
      if (invoke.command == "moved") {
        app.spawn([call = std::make_shared<shell::Invoke>(std::move(invoke))] {
          call->responder->resolve(Json(call->args->size()));
        });
        return true;
      }
      if (invoke.command == "throws") {
        throw std::runtime_error("thrown");
      }
      return false;
    };
  });
  struct Case {
    const char *command;
    const char *label;
    bool ok;
    Json value;
  };
  const Case cases[] = {
      {"answered", RunningApp::kWindow, true, 2},
      {"moved", RunningApp::kWindow, true, 2},
      {"refused", RunningApp::kWindow, false, "refused"},
      {"throws", RunningApp::kWindow, false, "thrown"},
      {"other", RunningApp::kWindow, false, "Command other not found"},
      {"answered", "ghost", false, "unknown window label `ghost`"},
  };
  // Ends once its value is freed, and tells on which thread.
  struct EndWatch final : util::FreeWatch {
    explicit EndWatch(std::promise<util::ThreadRole> &ended) : ended(ended) {}
    ~EndWatch() override { ended.set_value(util::thread_role()); }
    std::promise<util::ThreadRole> &ended;
  };
  const Json args{{"n", Json(std::vector<int>(100'000, 1))}, {"s", "x"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.label);
    std::promise<testing_support::Answer> answer;
    std::promise<util::ThreadRole> ended;
    running.on_main([&] {
      util::OwnedJson owned{Json(args)};
      owned.watch(std::make_unique<EndWatch>(ended));
      running.app().invoke_text_here(
          c.label, shell::DriverHost::TextCall{
                       c.command, std::move(owned),
                       [&](bool ok, util::JsonText text) {
                         answer.set_value(
                             {ok, Json::parse(std::move(text).take_string())});
                       },
                       shell::Caller{}});
    });
    const auto got = answer.get_future().get();
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.value, c.value);
    auto freed = ended.get_future();
    ASSERT_EQ(freed.wait_for(std::chrono::seconds(30)),
              std::future_status::ready);
    EXPECT_EQ(freed.get(), util::ThreadRole::Reclaimer);
  }
}

// Sinks of the driver get the payload as text: a record keeps the order of
// its fields, other objects come out with sorted keys.
TEST(HeadlessApp, TextSinksKeepTheFieldOrderOfRecords) {
  RunningApp running(1);
  auto &app = running.app();
  std::vector<std::string> lines;
  const auto id =
      app.add_event_sink(RunningApp::kWindow, [&](const std::string &event,
                                                  const std::string &payload) {
        lines.push_back(event + " " + payload);
      });
  shell::OrderedJson record = shell::OrderedJson::object();
  record["zeta"] = 1;
  record["alpha"] = 2;
  ASSERT_TRUE(app.emit_record("missivo:query", record).ok());
  ASSERT_TRUE(app.emit("plain", Json{{"zeta", 1}, {"alpha", 2}}).ok());
  app.remove_sink(id);
  EXPECT_EQ(lines,
            (std::vector<std::string>{R"(missivo:query {"zeta":1,"alpha":2})",
                                      R"(plain {"alpha":2,"zeta":1})"}));
}

// --- the driver
// -------------------------------------------------------------------

class DriverTest : public ::testing::Test {
protected:
  DriverTest()
      : running_(
            4,
            [](shell::Builder &b) {
              b.asset_handler = [](shell::App &, const shell::AssetRequest &r) {
                shell::AssetResponse out;
                out.status =
                    r.url == "quorrin://localhost/index.html" ? 200 : 404;
                out.headers = {{"Content-Type", "text/html"},
                               {"Access-Control-Allow-Origin", r.window_label}};
                out.body = "<p>hi</p>";
                return out;
              };
            }),
        driver_(running_.app(), dir_.path() / "d.sock") {
    shell::WindowOptions hidden;
    hidden.label = "hidden";
    hidden.url = "quorrin://localhost";
    hidden.visible = false;
    (void)running_.app().create_window(hidden);
  }

  std::unique_ptr<DriverClient> connect() {
    return DriverClient::connect((dir_.path() / "d.sock").string());
  }

  ScratchDir dir_;
  RunningApp running_;
  shell::Driver driver_;
};

TEST_F(DriverTest, SocketIsPrivateAndOnlyReplacesAStaleSocket) {
  ASSERT_TRUE(driver_.start().ok());
  struct stat st {};
  ASSERT_EQ(::stat(driver_.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second driver on the same path replaces the socket file.
  {
    shell::Driver again(running_.app(), driver_.path());
    EXPECT_TRUE(again.start().ok());
  }
  const auto file = dir_.path() / "regular";
  std::ofstream(file) << "data";
  shell::Driver refused(running_.app(), file);
  auto status = refused.start();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), file.string() + " exists and is not a socket");
  std::ifstream in(file);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "data");
}

TEST_F(DriverTest, EventsReachTheAttachedWebViewOnly) {
  ASSERT_TRUE(driver_.start().ok());
  auto main_client = connect();
  auto hidden_client = connect();
  ASSERT_TRUE(main_client && hidden_client);
  EXPECT_EQ(hidden_client->attach("hidden")["ok"], nullptr);

  auto &app = running_.app();
  ASSERT_TRUE(app.emit_to("hidden", "to-hidden", Json{{"n", 1}}).ok());
  ASSERT_TRUE(app.emit_to(RunningApp::kWindow, "to-main", 2).ok());
  ASSERT_TRUE(app.emit("to-all", nullptr).ok());

  EXPECT_EQ(hidden_client->wait_event("to-hidden"), (Json{{"n", 1}}));
  EXPECT_EQ(hidden_client->wait_event("to-all"), nullptr);
  EXPECT_EQ(main_client->wait_event("to-main"), 2);
  EXPECT_EQ(main_client->wait_event("to-all"), nullptr);
  // A round trip after the events: nothing else arrived meanwhile.
  (void)main_client->verb("windows");
  (void)hidden_client->verb("windows");
  EXPECT_TRUE(main_client->take_events().empty());
  EXPECT_TRUE(hidden_client->take_events().empty());
}

// A page query waits on the page for its caller alone: when the caller's
// connection closes, the wait ends long before the query's own limit, and
// another client's query waits on.
TEST_F(DriverTest, APageQueryGoesWithItsCaller) {
  ombrel::set_missivo_query_timeout_for_tests(std::chrono::minutes(10));
  const testing_support::ReleaseAtEnd restore([] {
    ombrel::set_missivo_query_timeout_for_tests(std::chrono::milliseconds(0));
  });
  ASSERT_TRUE(driver_.start().ok());
  auto leaving = connect();
  auto staying = connect();
  ASSERT_TRUE(leaving && staying);
  const auto query = [](int n) {
    return Json{{"cmd", "missivo_query"},
                {"args", {{"queryType", "t"}, {"params", n}}}};
  };
  (void)leaving->send(query(1));
  (void)leaving->wait_event("missivo-query");
  const int64_t kept = staying->send(query(2));
  ASSERT_TRUE(holds_within(std::chrono::seconds(5), [] {
    return ombrel::pending_missivo_query_count() == 2;
  }));

  leaving.reset();
  EXPECT_TRUE(holds_within(std::chrono::seconds(5), [] {
    return ombrel::pending_missivo_query_count() == 1;
  }));
  // The one left is the staying client's, and it is still answered.
  Json asked;
  do {
    asked = staying->wait_event("missivo-query");
  } while (asked["params"] != 2);
  EXPECT_EQ(
      staying->invoke("missivo_query_response", {{"queryId", asked["queryId"]},
                                                 {"result", "kept"}})["ok"],
      nullptr);
  EXPECT_EQ(staying->wait_reply(kept)["ok"], "kept");
}

TEST_F(DriverTest, RepliesComeInAnyOrderMatchedById) {
  ASSERT_TRUE(driver_.start().ok());
  auto client = connect();
  ASSERT_TRUE(client);
  const int64_t first =
      client->send({{"cmd", "missivo_query"},
                    {"args", {{"queryType", "t"}, {"params", 1}}}});
  const Json q1 = client->wait_event("missivo-query");
  const int64_t second =
      client->send({{"cmd", "missivo_query"},
                    {"args", {{"queryType", "t"}, {"params", 2}}}});
  const Json q2 = client->wait_event("missivo-query");
  EXPECT_EQ(
      client->invoke("missivo_query_response",
                     {{"queryId", q2["queryId"]}, {"result", "two"}})["ok"],
      nullptr);
  EXPECT_EQ(client->wait_reply(second)["ok"], "two");
  EXPECT_EQ(
      client->invoke("missivo_query_response",
                     {{"queryId", q1["queryId"]}, {"result", "one"}})["ok"],
      nullptr);
  EXPECT_EQ(client->wait_reply(first)["ok"], "one");
  const auto order = client->reply_order();
  const auto pos = [&](int64_t id) {
    return std::find(order.begin(), order.end(), std::to_string(id)) -
           order.begin();
  };
  EXPECT_LT(pos(second), pos(first));
}

// A client's 16 fetches hang on a silent server and take its whole share of
// the waiting lane; its stream queues behind them. A cancel aimed at the
// stream answers it at once with its cancel reply while the fetches still
// hang, nothing of it is left queued, and its server never sees a request,
// also after the fetches have gone with their client.
TEST_F(DriverTest, ACancelReachesAStreamQueuedBehindItsCallersHangingCalls) {
  constexpr std::size_t kShare = shell::App::kWaitingLaneShare;
  testing_support::ScopedEnv env;
  env.clear_proxies();
  std::atomic<std::size_t> closed{0};
  testing_support::FakeHttpServer silent;
  for (std::size_t i = 0; i < kShare; ++i) {
    silent.push_stream([&](testing_support::ReplyStream &out) {
      out.wait_for_close();
      closed.fetch_add(1);
    });
  }
  testing_support::FakeHttpServer target;
  ASSERT_TRUE(driver_.start().ok());
  auto client = connect();
  ASSERT_TRUE(client);
  for (std::size_t i = 0; i < kShare; ++i) {
    client->send(Json{{"cmd", "api_fetch"},
                      {"args", {{"url", silent.base_url() + "/f"}}}});
  }
  ASSERT_TRUE(testing_support::poll_until(
      [&] { return silent.requests().size() == kShare; }));
  const int64_t stream = client->send(
      Json{{"cmd", "api_stream"},
           {"args", {{"requestId", "queued"}, {"url", target.base_url()}}}});
  ASSERT_TRUE(testing_support::poll_until(
      [&] { return running_.app().waiting_lane_load().queued == 1; }));

  EXPECT_EQ(
      client->invoke("api_cancel_stream", {{"requestId", "queued"}})["ok"],
      (Json{{"success", true}}));
  const Json reply = client->wait_reply(stream);
  EXPECT_EQ(
      reply["ok"],
      (Json{{"error", "Request cancelled"}, {"ok", false}, {"status", 0}}))
      << reply;
  EXPECT_EQ(client->wait_event("api_stream_abort_queued"),
            (Json{{"requestId", "queued"}}));
  // The fetches still hang; the stream waits nowhere.
  EXPECT_EQ(running_.app().waiting_lane_load().queued, 0u);
  EXPECT_EQ(closed.load(), 0u);
  EXPECT_EQ(silent.requests().size(), kShare);

  client.reset();
  ASSERT_TRUE(testing_support::poll_until([&] { return closed == kShare; }));
  // The caller's share is free: a stream still queued would start now.
  auto other = connect();
  EXPECT_TRUE(other->invoke("app_get_version").contains("ok"));
  EXPECT_EQ(running_.app().waiting_lane_load().queued, 0u);
  EXPECT_TRUE(target.requests().empty());
}

// A client process holds one share of the open streams (a quarter of the
// cap), however many connections it opens: once its connections hold it
// together, a next stream is refused in words on each of them. When one
// connection closes, its stream's connection closes within a second or two
// while the other connection's stays open.
TEST_F(DriverTest, StreamsBelongToTheirCallerWhoHoldsAtMostAShare) {
  constexpr std::size_t kCap = 8;
  const std::size_t share = http::stream_share_for(kCap);
  ASSERT_EQ(share, 2u);
  testing_support::ScopedEnv env;
  env.clear_proxies();
  const ScopedStreamCap cap(kCap);
  auto &loop = http::StreamLoop::shared();

  std::atomic<std::size_t> closed{0};
  testing_support::FakeHttpServer server;
  for (std::size_t i = 0; i < share; ++i) {
    server.push_stream([&](testing_support::ReplyStream &out) {
      out.chunked_head(200);
      out.chunk(".");
      out.wait_for_close();
      closed.fetch_add(1);
    });
  }
  ASSERT_TRUE(driver_.start().ok());
  auto first = connect();
  auto second = connect();
  ASSERT_TRUE(first && second);
  const auto open_stream = [&](DriverClient &client, const std::string &id) {
    return client.invoke(
        "api_stream",
        {{"requestId", id}, {"url", server.base_url()}, {"method", "GET"}});
  };
  const Json ok = {{"ok", true}, {"status", 200}};
  EXPECT_EQ(open_stream(*first, "a")["ok"], ok);
  EXPECT_EQ(open_stream(*second, "b")["ok"], ok);
  for (auto *client : {first.get(), second.get()}) {
    EXPECT_EQ(open_stream(*client, "more")["ok"],
              (Json{{"error", "Too many open streams for one caller (limit 2)"},
                    {"ok", false},
                    {"status", 0}}));
  }
  EXPECT_EQ(second->wait_event("api_stream_data_b"), ".");
  ASSERT_EQ(server.requests().size(), share);

  first.reset();
  EXPECT_TRUE(holds_within(std::chrono::seconds(3), [&] {
    return closed.load() == 1;
  })) << closed.load();
  EXPECT_TRUE(
      testing_support::poll_until([&] { return loop.open_streams() == 1; }));
  // The other connection's stream goes on.
  EXPECT_EQ(closed.load(), 1u);
  ASSERT_TRUE(
      second->invoke("api_cancel_stream", {{"requestId", "b"}}).contains("ok"));
  EXPECT_TRUE(
      testing_support::poll_until([&] { return closed.load() == share; }));
}

// Runs in a child process of this one (another client process of the
// driver): connects to the driver socket, sends `lines` (requests with
// ids), writes the reply lines (events are skipped) to `report` once
// `replies` of them came, then holds its connection open until `release`
// ends. The child only calls the system: nothing it does can wait on this
// process's threads.
pid_t hold_in_another_process(const std::string &socket_path,
                              const std::string &lines, int replies,
                              int report[2], int release[2]) {
  const pid_t pid = ::fork();
  if (pid != 0) {
    return pid;
  }
  ::close(report[0]);
  ::close(release[1]);
  const int fd = testing_support::connect_unix(socket_path);
  if (fd < 0 || !testing_support::send_all(fd, lines)) {
    ::_exit(1);
  }
  static char buffer[1 << 16];
  static const char kReply[] = "{\"id\":";
  std::size_t used = 0;
  int seen = 0;
  while (seen < replies) {
    const ssize_t got = ::read(fd, buffer + used, sizeof(buffer) - used);
    if (got <= 0) {
      ::_exit(1);
    }
    used += static_cast<std::size_t>(got);
    char *start = buffer;
    while (char *end = static_cast<char *>(
               ::memchr(start, '\n', used - (start - buffer)))) {
      if (::strncmp(start, kReply, sizeof(kReply) - 1) == 0) {
        (void)!::write(report[1], start, end - start + 1);
        ++seen;
      }
      start = end + 1;
    }
    used -= static_cast<std::size_t>(start - buffer);
    ::memmove(buffer, start, used);
    if (used == sizeof(buffer)) {
      used = 0; // a line past the buffer is not a reply
    }
  }
  ::close(report[1]);
  char byte = 0;
  while (::read(release[0], &byte, 1) > 0) {
  }
  ::_exit(0);
}

// Part of the stream cap stays for the application's own pages: under a
// cap of 64 (a share of 16), three outside processes at their share hold
// all that outside processes may (48), a fourth is refused every stream,
// and the page still opens a whole share of streams.
TEST_F(DriverTest, OutsideProcessesLeaveTheApplicationItsOwnStreams) {
  constexpr std::size_t kCap = 64;
  constexpr int kProcesses = 4;
  const std::size_t share = http::stream_share_for(kCap);
  const std::size_t outside = http::outside_streams_for(kCap);
  ASSERT_EQ(share, 16u);
  ASSERT_EQ(outside, 3 * share);
  testing_support::ScopedEnv env;
  env.clear_proxies();
  testing_support::TrickleServer server;
  const ScopedStreamCap cap(kCap);
  auto &loop = http::StreamLoop::shared();
  ASSERT_TRUE(driver_.start().ok());

  // The children hold their connections until this goes.
  struct Children {
    std::vector<pid_t> pids;
    std::vector<int> releases;
    ~Children() {
      for (int fd : releases) {
        ::close(fd);
      }
      for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
      }
    }
  } children;
  const Json opened = {{"ok", true}, {"status", 200}};
  const Json outside_full = {{"error", http::too_many_streams_text(outside)},
                             {"ok", false},
                             {"status", 0}};
  for (int p = 0; p < kProcesses; ++p) {
    SCOPED_TRACE("process " + std::to_string(p));
    std::string lines;
    for (std::size_t i = 0; i < share; ++i) {
      lines += Json{{"id", i},
                    {"cmd", "api_stream"},
                    {"args",
                     {{"requestId", "s" + std::to_string(i)},
                      {"url", server.url()},
                      {"method", "GET"}}}}
                   .dump() +
               "\n";
    }
    int report[2];
    int release[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t pid =
        hold_in_another_process(driver_.path().string(), lines,
                                static_cast<int>(share), report, release);
    ::close(report[1]);
    ::close(release[0]);
    ASSERT_GT(pid, 0);
    children.pids.push_back(pid);
    children.releases.push_back(release[1]);
    std::string replies;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = ::read(report[0], chunk, sizeof(chunk))) > 0) {
      replies.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(report[0]);
    std::size_t answered = 0;
    std::size_t start = 0;
    for (std::size_t end = replies.find('\n'); end != std::string::npos;
         start = end + 1, end = replies.find('\n', start)) {
      const Json reply =
          Json::parse(replies.substr(start, end - start), nullptr, false);
      ++answered;
      // The first three processes open their whole share; the fourth finds
      // the outside part full.
      EXPECT_EQ(reply.value("ok", Json()), p < 3 ? opened : outside_full)
          << reply;
    }
    EXPECT_EQ(answered, share);
  }
  EXPECT_EQ(loop.open_streams(), outside);

  std::vector<std::future<testing_support::Answer>> pages;
  for (std::size_t i = 0; i < share; ++i) {
    pages.push_back(running_.call_async(
        "api_stream", {{"requestId", "page" + std::to_string(i)},
                       {"url", server.url()},
                       {"method", "GET"}}));
  }
  for (std::size_t i = 0; i < share; ++i) {
    const auto answer = pages[i].get();
    EXPECT_EQ(answer.value, opened) << "page stream " << i;
  }
  EXPECT_EQ(loop.open_streams(), kCap);
  for (std::size_t i = 0; i < share; ++i) {
    (void)running_.call("api_cancel_stream",
                        {{"requestId", "page" + std::to_string(i)}});
  }
}

TEST_F(DriverTest, VerbsAndRequestErrors) {
  ASSERT_TRUE(driver_.start().ok());
  auto client = connect();
  ASSERT_TRUE(client);

  auto windows = client->verb("windows")["ok"];
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[1]["label"], "hidden");
  EXPECT_EQ(windows[1]["visible"], false);

  auto page =
      client->verb("fetch", {{"url", "quorrin://localhost/index.html"}});
  EXPECT_EQ(page["ok"], (Json{{"status", 200},
                              {"headers",
                               {{"content-type", "text/html"},
                                {"access-control-allow-origin", "main"}}},
                              {"bodyBase64", "PHA+aGk8L3A+"}}));

  struct Case {
    const char *line;
    Json reply;
  };
  const Case cases[] = {
      {R"({"id":1,"driver":"nope"})",
       {{"id", 1}, {"err", "unknown driver verb `nope`"}}},
      {R"({"id":2,"driver":"fetch","url":5})",
       {{"id", 2}, {"err", "invalid type for `url`: expected a string"}}},
      {R"({"id":3,"attach":7})",
       {{"id", 3},
        {"err", "invalid type for `attach`: expected a window label"}}},
      {R"({"id":4,"cmd":["x"]})",
       {{"id", 4}, {"err", "invalid type for `cmd`: expected a string"}}},
      {R"({"id":"s","cmd":"nope"})",
       {{"id", "s"}, {"err", "Command nope not found"}}},
      {R"({"id":5,"cmd":"ombrel_engine_install"})",
       {{"id", 5}, {"ok", nullptr}}},
      {R"({"id":6,"driver":"windows","extra":true})", {}},
  };
  for (const auto &c : cases) {
    client->send_line(c.line);
    const Json id = Json::parse(c.line)["id"];
    auto reply = client->wait_reply(id);
    if (!c.reply.is_null()) {
      EXPECT_EQ(reply, c.reply) << c.line;
    } else {
      EXPECT_TRUE(reply.contains("ok")) << c.line;
    }
  }
  client->send_line("not json");
  EXPECT_EQ(client->wait_unnumbered()["err"].get<std::string>().rfind(
                "invalid JSON: ", 0),
            0u);
  client->send_line("[1]");
  EXPECT_EQ(client->wait_unnumbered(),
            (Json{{"err", "a request must be a JSON object"}}));
  client->send_line(R"({"attach":"nowhere"})");
  EXPECT_EQ(client->wait_unnumbered(),
            (Json{{"err", "unknown window label `nowhere`"}}));
}

// Invokes come from the attached web view: a page elsewhere than the
// application's origin is refused.
TEST_F(DriverTest, InvokesComeFromTheAttachedWebView) {
  ASSERT_TRUE(driver_.start().ok());
  shell::WindowOptions foreign;
  foreign.label = "foreign";
  foreign.url = "https://example.com/";
  ASSERT_TRUE(running_.app().create_window(foreign).ok());
  auto client = connect();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->invoke("ombrel_engine_install")["ok"], nullptr);
  EXPECT_EQ(client->attach("foreign")["ok"], nullptr);
  EXPECT_EQ(client->invoke("ombrel_engine_install")["err"],
            "Command ombrel_engine_install not allowed by ACL");

  // Lines that arrive in one read are still handled in their order: the
  // invokes before an attach come from the window before it.
  auto batched = connect();
  ASSERT_TRUE(batched);
  batched->send_line(R"({"id":1,"cmd":"ombrel_engine_install"})"
                     "\n"
                     R"({"id":2,"cmd":"ombrel_engine_install"})"
                     "\n"
                     R"({"id":3,"attach":"foreign"})"
                     "\n"
                     R"({"id":4,"cmd":"ombrel_engine_install"})"
                     "\n"
                     R"({"id":5,"attach":")" +
                     std::string(RunningApp::kWindow) +
                     R"("})"
                     "\n"
                     R"({"id":6,"cmd":"ombrel_engine_install"})");
  for (int id : {1, 2, 6}) {
    EXPECT_EQ(batched->wait_reply(id)["ok"], nullptr) << id;
  }
  EXPECT_EQ(batched->wait_reply(4)["err"],
            "Command ombrel_engine_install not allowed by ACL");
}

// --- replies that are large, late or unread
// ---------------------------------------------

// A bare client socket that reads only when told to.
class RawClient {
public:
  explicit RawClient(const std::filesystem::path &path)
      : fd_(testing_support::connect_unix(path.string())) {
    // A safety net against a peer that never answers, not a measurement.
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawClient() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  bool connected() const { return fd_ >= 0; }
  void write(const std::string &text) {
    (void)testing_support::send_all(fd_, text);
  }
  void shut_write() { ::shutdown(fd_, SHUT_WR); }
  // The next line, without its line feed; empty when the socket ends.
  std::string read_line() {
    std::string line;
    char c = 0;
    while (::recv(fd_, &c, 1, 0) == 1 && c != '\n') {
      line += c;
    }
    return line;
  }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }
  // Everything until the server closes; nothing when it does not within
  // the limit.
  std::optional<std::string> read_to_end() {
    std::string all;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) {
        return all;
      }
      if (n < 0) {
        return std::nullopt;
      }
      all.append(chunk, static_cast<std::size_t>(n));
    }
  }

private:
  int fd_ = -1;
};

// Commands of a test shell: "big" answers a text of args.size bytes,
// "gate" answers when the test opens the gate; the rest go to the
// dispatcher.
struct Gate {
  std::mutex mutex;
  std::vector<std::shared_ptr<shell::Responder>> waiting;
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return waiting.size();
  }
  void open(const Json &value) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto &r : waiting) {
      r->resolve(value);
    }
    waiting.clear();
  }
};

// Keeps the main thread in a command until the test lets it go (or 30 s
// have passed, a safety net).
struct MainLatch {
  std::mutex mutex;
  std::condition_variable cv;
  bool holding = false;
  bool released = false;
  void hold() {
    std::unique_lock<std::mutex> lock(mutex);
    holding = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
  }
  bool wait_holding() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return holding; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    cv.notify_all();
  }
};

class LargeReplyTest : public ::testing::Test {
protected:
  testing_support::TempHome home_;
  static constexpr std::size_t kCap = 1u << 20;
  LargeReplyTest()
      : running_(2,
                 [this](shell::Builder &b) {
                   b.invoke_handler = [this](shell::App &app,
                                             shell::Invoke &invoke) {
                     if (invoke.command == "big") {
                       const auto n = invoke.args["size"].get<std::size_t>();
                       invoke.responder->resolve(Json(std::string(n, 'x')));
                       return true;
                     }
                     if (invoke.command == "hold_main") {
                       main_latch_.hold();
                       invoke.responder->resolve(Json("released"));
                       return true;
                     }
                     if (invoke.command == "mark") {
                       std::lock_guard<std::mutex> lock(marks_mutex_);
                       marks_.push_back(invoke.args["tag"].get<std::string>());
                       invoke.responder->resolve(Json(nullptr));
                       return true;
                     }
                     if (invoke.command == "gate") {
                       std::lock_guard<std::mutex> lock(gate_.mutex);
                       gate_.waiting.push_back(invoke.responder);
                       return true;
                     }
                     return quorrin::invoke_dispatcher(app, invoke);
                   };
                 }),
        driver_(running_.app(), dir_.path() / "d.sock", kCap) {}

  std::filesystem::path socket() const { return dir_.path() / "d.sock"; }

  // The tags of the "mark" commands, in the order they ran.
  std::vector<std::string> marks() {
    std::lock_guard<std::mutex> lock(marks_mutex_);
    return marks_;
  }

  // Waits (30 s at most, a safety net) until `n` gate commands wait.
  bool wait_gate(std::size_t n) {
    const auto limit =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (gate_.count() < n && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return gate_.count() == n;
  }

  std::mutex marks_mutex_;
  std::vector<std::string> marks_;
  Gate gate_;
  MainLatch main_latch_;
  ScratchDir dir_;
  RunningApp running_;
  shell::Driver driver_;
};

TEST_F(LargeReplyTest, AClientThatDoesNotReadIsCutOffAtTheCap) {
  ASSERT_TRUE(driver_.start().ok());
  RawClient stuck(socket());
  ASSERT_TRUE(stuck.connected());
  // Answers that are all ready at once: 16 MiB against a cap of 1 MiB.
  constexpr int kRequests = 64;
  std::string requests;
  for (int i = 1; i <= kRequests; ++i) {
    requests += Json{{"id", i}, {"cmd", "gate"}}.dump() + "\n";
  }
  stuck.write(requests);
  ASSERT_TRUE(wait_gate(kRequests));

  // Another client is served meanwhile, large replies included.
  auto other = DriverClient::connect(socket().string());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->invoke("ombrel_engine_install")["ok"], nullptr);
  gate_.open(Json(std::string(256 << 10, 'x')));
  EXPECT_EQ(other->invoke("big", {{"size", 512 << 10}})["ok"]
                .get<std::string>()
                .size(),
            std::size_t{512} << 10);

  // The stuck client finds its connection closed before all its replies.
  auto got = stuck.read_to_end();
  ASSERT_TRUE(got) << "the connection was not closed";
  const auto lines = std::count(got->begin(), got->end(), '\n');
  EXPECT_LT(lines, kRequests);
  EXPECT_LT(got->size(), std::size_t{kRequests} * (256 << 10));
  EXPECT_EQ(other->invoke("ombrel_engine_install")["ok"], nullptr);
}

// A client that never reads while events flow to its web view: its unsent
// events count against its cap as answers do, so it is closed there and the
// log says why, while a client of another window is answered throughout.
TEST_F(LargeReplyTest, AClientThatDoesNotReadItsEventsIsCutOffAtTheCap) {
  LogCapture log;
  ASSERT_TRUE(driver_.start().ok());
  shell::WindowOptions side;
  side.label = "side";
  side.url = std::string(shell::kAppOrigin);
  ASSERT_TRUE(running_.app().create_window(side).ok());
  RawClient stuck(socket());
  ASSERT_TRUE(stuck.connected());
  stuck.write(R"({"id":1,"attach":"side"})"
              "\n");
  ASSERT_EQ(Json::parse(stuck.read_line()), (Json{{"id", 1}, {"ok", nullptr}}));
  auto other = DriverClient::connect(socket().string());
  ASSERT_TRUE(other);

  const auto closed = [&] {
    for (const auto &line : log.lines()) {
      if (line.find("closed a connection that does not read its replies and "
                    "events") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  // 64 KiB each: far more than the cap of 1 MiB and what the socket takes,
  // long before the last.
  const Json payload(std::string(64 << 10, 'e'));
  constexpr int kMostEvents = 1024;
  int sent = 0;
  for (; sent < kMostEvents && !closed(); ++sent) {
    ASSERT_TRUE(running_.app().emit_to("side", "flow", payload).ok());
    if (sent % 16 == 0) {
      EXPECT_EQ(other->invoke("ombrel_engine_install")["ok"], nullptr);
    }
  }
  EXPECT_TRUE(testing_support::poll_until(closed));
  auto got = stuck.read_to_end();
  ASSERT_TRUE(got) << "the connection was not closed";
  EXPECT_LT(got->size(), std::size_t(sent) * (64 << 10));
  EXPECT_EQ(other->invoke("ombrel_engine_install")["ok"], nullptr);
}

// Invokes whose answers are far more than the cap, from a client that reads
// only after another client was served: its invokes wait while their
// answers wait unread, and it gets every one.
TEST_F(LargeReplyTest, AClientThatReadsLateGetsEveryAnswer) {
  ASSERT_TRUE(driver_.start().ok());
  RawClient late(socket());
  ASSERT_TRUE(late.connected());
  constexpr int kRequests = 64;
  std::string requests;
  for (int i = 1; i <= kRequests; ++i) {
    requests += Json{{"id", i}, {"cmd", "big"}, {"args", {{"size", 256 << 10}}}}
                    .dump() +
                "\n";
  }
  late.write(requests);
  late.shut_write();

  auto other = DriverClient::connect(socket().string());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->invoke("big", {{"size", 512 << 10}})["ok"]
                .get<std::string>()
                .size(),
            std::size_t{512} << 10);

  auto got = late.read_to_end();
  ASSERT_TRUE(got) << "the connection was not closed after the replies";
  std::set<int> ids;
  std::size_t start = 0;
  for (std::size_t end; (end = got->find('\n', start)) != std::string::npos;
       start = end + 1) {
    const Json line = Json::parse(got->substr(start, end - start));
    EXPECT_EQ(line["ok"].get<std::string>().size(), std::size_t{256} << 10);
    ids.insert(line["id"].get<int>());
  }
  EXPECT_EQ(ids.size(), std::size_t{kRequests});
}

// The main thread runs one invoke of a connection per turn of its loop: a
// call of another connection that arrives during a burst runs after the
// invoke that is running, not after the burst.
TEST_F(LargeReplyTest, AnotherConnectionsCallRunsBetweenTheInvokesOfABurst) {
  ASSERT_TRUE(driver_.start().ok());
  auto burst = DriverClient::connect(socket().string());
  auto other = DriverClient::connect(socket().string());
  ASSERT_TRUE(burst && other);
  std::string lines = R"({"id":0,"cmd":"hold_main"})";
  for (int i = 1; i <= 3; ++i) {
    lines += "\n" + Json{{"id", i},
                         {"cmd", "mark"},
                         {"args", {{"tag", "a" + std::to_string(i)}}}}
                        .dump();
  }
  burst->send_line(lines);
  ASSERT_TRUE(main_latch_.wait_holding());
  other->send_line(R"({"id":1,"cmd":"mark","args":{"tag":"b"}})"
                   "\n"
                   R"({"cmd":"mark"})");
  // That line is answered by the driver's thread once it has read the call
  // before it.
  EXPECT_EQ(other->wait_unnumbered(), (Json{{"err", "missing field `id`"}}));
  main_latch_.release();
  for (int i = 0; i <= 3; ++i) {
    EXPECT_TRUE(burst->wait_reply(i).contains("ok"));
  }
  EXPECT_EQ(other->wait_reply(1)["ok"], nullptr);
  EXPECT_EQ(marks(), (std::vector<std::string>{"b", "a1", "a2", "a3"}));
}

// A value charged to a driver's own budget may be freed after the driver
// has gone: here the reclaimer is busy while a long line's value is queued
// behind, and the driver ends before it is freed. Its charge still ends on
// a budget that is there (an address sanitizer build saw it freed with the
// driver).
TEST_F(LargeReplyTest, AValueFreedAfterItsDriverHasGoneEndsItsCharge) {
  struct Busy final : util::FreeWatch {
    explicit Busy(std::shared_future<void> go) : go_(std::move(go)) {}
    ~Busy() override { go_.wait(); }
    std::shared_future<void> go_;
  };
  std::promise<void> go;
  util::Reclaimer &reclaimer = util::Reclaimer::process();
  const std::uint64_t freed = reclaimer.freed();
  reclaimer.hand(Json(), std::make_unique<Busy>(go.get_future().share()));
  {
    const auto path = dir_.path() / "gone.sock";
    shell::Driver budgeted(running_.app(), path, kCap, 1u << 20);
    ASSERT_TRUE(budgeted.start().ok());
    RawClient client(path);
    ASSERT_TRUE(client.connected());
    client.write(R"({"id":1,"cmd":"big","args":{"size":3,"pad":")" +
                 std::string(100'000, 'p') + "\"}}\n");
    client.shut_write();
    EXPECT_EQ(client.read_to_end().value_or("(not closed)"),
              R"({"id":1,"ok":"xxx"})"
              "\n");
  }
  go.set_value();
  // The busy item and what was queued behind it are freed.
  EXPECT_TRUE(testing_support::poll_until([&] {
    return reclaimer.queued() == 0 && reclaimer.freed() >= freed + 2;
  }));
}

// Three unfinished lines that together pass the driver's budget: the
// largest is refused in words, the rest of it is read and dropped, and its
// connection serves on; the log says so. The others go on, their lines
// built and answered once whole. Their padding is texts of 1,000 bytes,
// whose values hold about as much as their text: one long text would need
// its size several times over in the reader's buffers while it is read,
// past this budget of 1 MiB alone.
TEST_F(LargeReplyTest, TheBudgetRefusesTheLargestUnparsedLineInWords) {
  LogCapture log;
  constexpr std::size_t kBudget = 1u << 20;
  const auto path = dir_.path() / "budget.sock";
  shell::Driver budgeted(running_.app(), path, kCap, kBudget);
  ASSERT_TRUE(budgeted.start().ok());
  auto unfinished = [](int id, std::size_t pad) {
    std::string line = R"({"id":)" + std::to_string(id) +
                       R"(,"cmd":"big","args":{"size":3,"pad":[)";
    const std::string text = '"' + std::string(998, 'p') + '"';
    for (std::size_t i = 0; i < pad / 1000; ++i) {
      line += (i == 0 ? "" : ",") + text;
    }
    return line;
  };
  RawClient small(path), large(path), last(path);
  ASSERT_TRUE(small.connected() && large.connected() && last.connected());
  // The texts count while their values are built: the two that stay fit
  // the budget beside the values, one at a time.
  small.write(unfinished(1, 150'000));
  large.write(unfinished(2, 900'000));
  last.write(unfinished(3, 100'000));

  EXPECT_EQ(Json::parse(large.read_line()),
            (Json{{"id", 2},
                  {"err", "request too large: its text passed what the "
                          "driver has left of its 1 MiB while it waited to "
                          "be read"}}));
  // The rest of the refused line goes unread; the next line is served.
  large.write(unfinished(2, 10'000) + "]}}\n" +
              R"({"id":4,"cmd":"big","args":{"size":3}})" + "\n");
  large.shut_write();
  EXPECT_EQ(large.read_to_end().value_or("(not closed)"),
            R"({"id":4,"ok":"xxx"})"
            "\n");
  for (RawClient *client : {&small, &last}) {
    client->write("]}}\n");
    client->shut_write();
  }
  EXPECT_EQ(small.read_to_end().value_or("(not closed)"),
            R"({"id":1,"ok":"xxx"})"
            "\n");
  EXPECT_EQ(last.read_to_end().value_or("(not closed)"),
            R"({"id":3,"ok":"xxx"})"
            "\n");
  const auto lines = log.lines();
  const auto said =
      std::count_if(lines.begin(), lines.end(), [](const auto &l) {
        return l.find("refused the unparsed lines of the connection") !=
                   std::string::npos &&
               l.find("at most 1048576") != std::string::npos;
      });
  EXPECT_EQ(said, 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto &l) {
                            return l.find("closed the connection") !=
                                   std::string::npos;
                          }),
            0);
}

// A line is charged what its value will hold while it is built, not its
// text: against a budget of 1 MiB, 20,000 empty objects (60 KB of text,
// about 1.9 MB once built) are refused in words before they are built, and
// so is one text of 200 KB, which the reader holds several times over
// while it reads it; 300 KB of texts of 1,000 bytes (about as much once
// built, beside the line's text, which counts while the value is built)
// and 20,000 numbers (16 bytes each) are answered. A refusal
// carries the line's id; the connection serves on after it.
TEST_F(LargeReplyTest, ALineIsChargedWhatItsValueHolds) {
  constexpr std::size_t kBudget = 1u << 20;
  const auto path = dir_.path() / "charged.sock";
  shell::Driver budgeted(running_.app(), path, kCap, kBudget);
  ASSERT_TRUE(budgeted.start().ok());
  auto list = [](const char *item, std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
      out += i == 0 ? "" : ",";
      out += item;
    }
    return out + "]";
  };
  struct Case {
    const char *name;
    std::string value;
    bool refused;
  };
  const std::string text = "\"" + std::string(998, 't') + "\"";
  const Case cases[] = {
      {"empty objects", list("{}", 20'000), true},
      {"one long text", "\"" + std::string(200'000, 't') + "\"", true},
      {"numbers", list("0", 20'000), false},
      {"texts of 1,000 bytes", list(text.c_str(), 300), false},
  };
  auto client = DriverClient::connect(path.string());
  ASSERT_TRUE(client);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    client->send_line(R"({"id":1,"cmd":"big","args":{"size":3,"pad":)" +
                      c.value + "}}");
    const Json reply = client->wait_reply(1);
    if (c.refused) {
      ASSERT_TRUE(reply.contains("err")) << reply;
      // Its value and the reader's buffers while it is read.
      const std::string err = reply["err"].get<std::string>();
      EXPECT_EQ(err.rfind("request too large: its value would hold ", 0), 0u)
          << reply;
      EXPECT_NE(err.find(" MiB once read, more than the driver has left of "
                         "its 1 MiB"),
                std::string::npos)
          << reply;
    } else {
      EXPECT_EQ(reply["ok"], "xxx");
    }
    EXPECT_EQ(client->invoke("big", {{"size", 2}})["ok"], "xx");
  }
  // An id too long for the count to note: the refusal comes without it.
  client->send_line(R"({"id":")" + std::string(300, 'i') +
                    R"(","cmd":"big","args":{"pad":)" + list("{}", 20'000) +
                    "}}");
  EXPECT_TRUE(client->wait_unnumbered().contains("err"));
}

// The answer echoes the id: a line's id is charged as written out beside
// the value, so a line whose value fits the budget but not with its
// answer's id is refused in words (no id: it is too long to note) rather
// than built and its connection closed when the answer is made. A smaller
// id of the same kind is answered whole. The connection serves on.
TEST_F(LargeReplyTest, AnIdIsChargedWithTheAnswerThatEchoesIt) {
  constexpr std::size_t kBudget = 1u << 20;
  const auto path = dir_.path() / "echo.sock";
  shell::Driver budgeted(running_.app(), path, kCap, kBudget);
  ASSERT_TRUE(budgeted.start().ok());
  auto client = DriverClient::connect(path.string());
  ASSERT_TRUE(client);
  // Numbers of 13 digits: 16 bytes each once built, 14 written out.
  auto id_of = [](std::size_t n) {
    return Json(std::vector<std::int64_t>(n, 1234567890123));
  };
  const struct {
    const char *name;
    std::size_t numbers;
    bool answered;
  } cases[] = {
      {"the value fits, not with its answer", 40'000, false},
      {"both fit", 10'000, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Json id = id_of(c.numbers);
    client->send_line(Json{{"id", id}, {"driver", "windows"}}.dump());
    if (c.answered) {
      EXPECT_TRUE(client->wait_reply(id).contains("ok"));
    } else {
      const Json refusal = client->wait_unnumbered();
      EXPECT_EQ(refusal["err"].get<std::string>().rfind(
                    "request too large: its value would hold ", 0),
                0u)
          << refusal;
    }
    EXPECT_EQ(client->invoke("big", {{"size", 2}})["ok"], "xx");
  }
}

// The answer of a call echoes its id, written out when the call is read:
// that text stays charged for as long as the call is open, after its
// request and arguments have been freed, and its charge ends with the
// call, answered by its command or at the application's end (the last
// case: later calls are refused at once).
TEST_F(LargeReplyTest, AnOpenCallsWrittenIdStaysChargedUntilItEnds) {
#ifdef QUORRIN_UNDER_ASAN
  constexpr std::size_t kIdBytes = 256u << 10;
#else
  constexpr std::size_t kIdBytes = 2u << 20;
#endif
  util::JsonBudget &budget = util::JsonBudget::process();
  // The answer, id included, is past the fixture's cap of unwritten bytes.
  const auto path = dir_.path() / "ids.sock";
  shell::Driver driver(running_.app(), path);
  ASSERT_TRUE(driver.start().ok());
  const Json id(std::string(kIdBytes, 'i'));
  const struct {
    const char *name;
    std::function<void()> end;
    Json answer;
  } cases[] = {
      {"answered", [&] { gate_.open(Json("opened")); }, Json{{"ok", "opened"}}},
      {"the application ends", [&] { driver.end_calls(); },
       Json{{"err", shell::kDriverShutdownText}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = budget.held();
    auto client = DriverClient::connect(path.string());
    ASSERT_TRUE(client);
    client->send_line(Json{{"id", id}, {"cmd", "gate"}}.dump());
    ASSERT_TRUE(wait_gate(1));
    // A call behind it runs once its request and arguments are freed.
    EXPECT_EQ(client->invoke("big", {{"size", 1}})["ok"], "x");
    EXPECT_GE(budget.held(), kIdBytes);

    c.end();
    Json reply = client->wait_reply(id);
    reply.erase("id");
    EXPECT_EQ(reply, c.answer);
    EXPECT_TRUE(testing_support::poll_until([&] {
      return budget.held() < before + kIdBytes / 2;
    })) << budget.held()
        << " bytes held, " << before << " before";
    gate_.open(Json(nullptr)); // its own answer goes nowhere
  }
}

// A line cut anywhere across reads is handled once, whole, after a long
// line handled before it in the same read.
TEST_F(LargeReplyTest, LinesCutAcrossReadsAreEachHandledOnce) {
  ASSERT_TRUE(driver_.start().ok());
  auto client = DriverClient::connect(socket().string());
  ASSERT_TRUE(client);
  const std::string second = R"({"id":2,"cmd":"big","args":{"size":2}})"
                             "\r\n";
  const std::size_t cuts[] = {0, 1, 20, second.size() - 2, second.size() - 1};
  int round = 0;
  for (const std::size_t cut : cuts) {
    SCOPED_TRACE(cut);
    ++round;
    const std::string first =
        R"({"id":1,"cmd":"big","args":{"size":1,"pad":")" +
        std::string(5000, 'p') + "\"}}\n";
    const std::string third = R"({"id":3,"cmd":"big","args":{"size":3}})"
                              "\n";
    client->send_bytes(first + second.substr(0, cut));
    EXPECT_EQ(client->wait_reply(1)["ok"], "x");
    client->send_bytes(second.substr(cut) + third);
    EXPECT_EQ(client->wait_reply(2)["ok"], "xx");
    EXPECT_EQ(client->wait_reply(3)["ok"], "xxx");
    EXPECT_EQ(client->reply_order().size(), std::size_t(3 * round));
  }
}

TEST_F(LargeReplyTest, RequestsSentBeforeAHalfCloseAreAnswered) {
  ASSERT_TRUE(driver_.start().ok());
  RawClient client(socket());
  ASSERT_TRUE(client.connected());
  // The last request has no line feed: the end of the stream ends it.
  client.write(R"({"id":1,"cmd":"gate"})"
               "\n"
               R"({"id":2,"cmd":"big","args":{"size":300000}})"
               "\n"
               R"({"id":3,"cmd":"ombrel_engine_install"})");
  client.shut_write();
  const auto limit =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (gate_.count() == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(gate_.count(), 1u);
  gate_.open(Json("late"));

  auto got = client.read_to_end();
  ASSERT_TRUE(got) << "the connection was not closed after the replies";
  std::map<int, Json> replies;
  std::size_t start = 0;
  for (std::size_t end; (end = got->find('\n', start)) != std::string::npos;
       start = end + 1) {
    const Json line = Json::parse(got->substr(start, end - start));
    replies[line["id"].get<int>()] = line;
  }
  EXPECT_EQ(start, got->size()) << "every line ends with a line feed";
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[1]["ok"], "late");
  EXPECT_EQ(replies[2]["ok"].get<std::string>().size(), 300000u);
  EXPECT_EQ(replies[3]["ok"], nullptr);
}

// Short and long lines, parsed on lanes of their own, still run in the
// order in which the connection sent them.
TEST_F(LargeReplyTest, ShortAndLongLinesRunInTheirOrder) {
  ASSERT_TRUE(driver_.start().ok());
  auto client = DriverClient::connect(socket().string());
  ASSERT_TRUE(client);
  // Long lines are those of more than 64 KiB.
  const bool is_long[] = {false, true, false, false, true, true, false, true};
  std::string lines;
  std::vector<std::string> sent;
  for (int i = 1; i <= 8; ++i) {
    sent.push_back(std::to_string(i));
    const std::size_t pad = is_long[i - 1] ? 100'000 : 10;
    lines +=
        Json{{"id", i},
             {"cmd", "mark"},
             {"args", {{"tag", sent.back()}, {"pad", std::string(pad, 'p')}}}}
            .dump() +
        "\n";
  }
  client->send_bytes(lines);
  for (int i = 1; i <= 8; ++i) {
    EXPECT_EQ(client->wait_reply(i)["ok"], nullptr) << i;
  }
  EXPECT_EQ(marks(), sent);
}

// The arguments of a long line go to the reclaimer to be freed there,
// whether its client waits for the answer, has shut down its sending side,
// or has closed its socket while the command ran; a short line's are freed
// where they are. The driver goes on serving afterwards.
TEST_F(LargeReplyTest, ALongLinesArgumentsGoToTheReclaimerWhicheverWayItEnds) {
  ASSERT_TRUE(driver_.start().ok());
  enum class End { Waits, ShutsWrite, Closes };
  struct Case {
    const char *name;
    End end;
    std::size_t pad;
    int returned;
  };
  const Case cases[] = {
      {"long, waits", End::Waits, 100'000, 1},
      {"long, shuts its sending side", End::ShutsWrite, 100'000, 1},
      {"long, closes", End::Closes, 100'000, 1},
      {"short, waits", End::Waits, 10, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto freed_before = util::Reclaimer::process().freed();
    const auto returned = [&] {
      return static_cast<int>(util::Reclaimer::process().freed() -
                              freed_before);
    };
    {
      std::lock_guard<std::mutex> lock(main_latch_.mutex);
      main_latch_.holding = false;
      main_latch_.released = false;
    }
    RawClient client(socket());
    ASSERT_TRUE(client.connected());
    client.write(Json{{"id", 1},
                      {"cmd", "hold_main"},
                      {"args", {{"pad", std::string(c.pad, 'p')}}}}
                     .dump() +
                 "\n");
    ASSERT_TRUE(main_latch_.wait_holding());
    if (c.end == End::ShutsWrite) {
      client.shut_write();
    } else if (c.end == End::Closes) {
      client.close();
    }
    main_latch_.release();
    if (c.end == End::ShutsWrite) {
      const auto answer = client.read_to_end();
      ASSERT_TRUE(answer);
      EXPECT_EQ(Json::parse(*answer), (Json{{"id", 1}, {"ok", "released"}}));
    }
    auto other = DriverClient::connect(socket().string());
    ASSERT_TRUE(other);
    other->send_line(R"({"id":2,"cmd":"mark","args":{"tag":"after"}})");
    EXPECT_EQ(other->wait_reply(2)["ok"], nullptr);
    EXPECT_TRUE(
        testing_support::poll_until([&] { return returned() == c.returned; }));
    running_.on_main([] {});
    EXPECT_EQ(returned(), c.returned);
  }
}

// Keeps the process's reclaimer in a free of its own until released (or
// 30 s have passed, a safety net): whatever is handed to it meanwhile waits
// in its queue, so a test sees where a value went before it is freed.
class ReclaimerHold {
public:
  ReclaimerHold() : state_(std::make_shared<State>()) {
    util::Reclaimer::process().hand(Json(std::vector<int>(20'000, 0)),
                                    std::make_unique<Watch>(state_));
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->cv.wait_for(lock, std::chrono::seconds(30),
                        [&] { return state_->entered; });
  }
  ~ReclaimerHold() { release(); }
  ReclaimerHold(const ReclaimerHold &) = delete;
  ReclaimerHold &operator=(const ReclaimerHold &) = delete;
  bool holding() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->entered && !state_->released;
  }
  void release() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = true;
    state_->cv.notify_all();
  }

private:
  // Shared with the reclaimer's thread, which may still wake after the
  // hold has gone.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
  };
  // Destroyed on the reclaimer's thread once its value is freed.
  struct Watch final : util::FreeWatch {
    explicit Watch(std::shared_ptr<State> state) : state(std::move(state)) {}
    ~Watch() override {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->entered = true;
      state->cv.notify_all();
      state->cv.wait_for(lock, std::chrono::seconds(30),
                         [&] { return state->released; });
    }
    std::shared_ptr<State> state;
  };
  std::shared_ptr<State> state_;
};

// However a call with a large value ends (answered, failed, its client
// closing, its client cut off at the unread cap, the budget closing its
// connection, the application's end), its value goes to the reclaimer: held
// there, the value is still waiting in its queue after another client's
// calls were answered, and goes once the reclaimer is free again. A value
// freed on the driver's, the main or a lane thread would be gone before
// (and stops a debug build).
TEST_F(LargeReplyTest, AnyWayACallEndsItsValueWaitsForTheReclaimerNotOthers) {
  LogCapture log;
  constexpr std::size_t kBudget = 1u << 20;
  const auto budget_path = dir_.path() / "budget.sock";
  shell::Driver budgeted(running_.app(), budget_path, kCap, kBudget);
  ASSERT_TRUE(driver_.start().ok());
  ASSERT_TRUE(budgeted.start().ok());
  // 40,000 numbers: a long line, whose value holds about 640 KB, within
  // the budget alone.
  const Json pad(std::vector<int>(40'000, 0));
  // A line of `cmd` whose arguments hold the large value.
  auto line = [&](int id, const char *cmd) {
    return Json{{"id", id}, {"cmd", cmd}, {"args", {{"size", 3}, {"pad", pad}}}}
        .dump();
  };
  auto logged = [&](const char *words) {
    return testing_support::poll_until([&] {
      const auto lines = log.lines();
      return std::any_of(lines.begin(), lines.end(), [&](const auto &l) {
        return l.find(words) != std::string::npos;
      });
    });
  };
  // Runs `during` while a call of `client` with the large value holds the
  // main thread, then lets the call end.
  auto while_it_runs = [&](RawClient &client,
                           const std::function<void()> &during) {
    {
      std::lock_guard<std::mutex> lock(main_latch_.mutex);
      main_latch_.holding = false;
      main_latch_.released = false;
    }
    client.write(line(1, "hold_main") + "\n");
    ASSERT_TRUE(main_latch_.wait_holding());
    during();
    main_latch_.release();
  };
  struct Row {
    const char *name;
    std::function<void()> end;
  };
  const Row rows[] = {
      {"a normal answer",
       [&] {
         auto client = DriverClient::connect(socket().string());
         ASSERT_TRUE(client);
         client->send_line(line(1, "big"));
         EXPECT_EQ(client->wait_reply(1)["ok"], "xxx");
       }},
      {"an error answer",
       [&] {
         auto client = DriverClient::connect(socket().string());
         ASSERT_TRUE(client);
         client->send_line(line(1, "missing"));
         EXPECT_EQ(client->wait_reply(1)["err"], "Command missing not found");
       }},
      {"its client closes",
       [&] {
         RawClient client(socket());
         ASSERT_TRUE(client.connected());
         while_it_runs(client, [&] { client.close(); });
       }},
      {"its client is cut off at the unread cap",
       [&] {
         RawClient client(socket());
         ASSERT_TRUE(client.connected());
         std::string gates;
         for (int i = 2; i < 10; ++i) {
           gates += Json{{"id", i}, {"cmd", "gate"}}.dump() + "\n";
         }
         client.write(gates);
         ASSERT_TRUE(wait_gate(8));
         while_it_runs(client, [&] {
           // 2 MiB of answers against a cap of 1 MiB.
           gate_.open(Json(std::string(256 << 10, 'x')));
           EXPECT_TRUE(logged("does not read its replies"));
         });
       }},
      {"the budget refuses its next line",
       [&] {
         RawClient client(budget_path);
         ASSERT_TRUE(client.connected());
         while_it_runs(client, [&] {
           // An unfinished line of 800 KB of texts: past the budget with
           // the running call, it is refused in words.
           std::string unfinished = R"({"id":2,"cmd":"big","args":{"t":[)";
           const std::string text = '"' + std::string(998, 't') + '"';
           for (int i = 0; i < 800; ++i) {
             unfinished += (i == 0 ? "" : ",") + text;
           }
           client.write(unfinished);
           EXPECT_TRUE(logged("refused the unparsed lines"));
         });
       }},
      {"the application ends",
       [&] {
         RawClient client(socket());
         ASSERT_TRUE(client.connected());
         while_it_runs(client, [&] { driver_.end_calls(); });
         EXPECT_EQ(Json::parse(client.read_line()),
                   (Json{{"id", 1}, {"err", shell::kDriverShutdownText}}));
       }},
  };
  auto &reclaimer = util::Reclaimer::process();
  // Until what the reclaimer was given before is freed: it frees in order.
  auto drained = [&] {
    struct Done final : util::FreeWatch {
      explicit Done(std::promise<void> &done) : done(done) {}
      ~Done() override { done.set_value(); }
      std::promise<void> &done;
    };
    std::promise<void> done;
    reclaimer.hand(Json(std::vector<int>(20'000, 0)),
                   std::make_unique<Done>(done));
    return done.get_future().wait_for(std::chrono::seconds(30)) ==
           std::future_status::ready;
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(drained());
    const auto freed_before = reclaimer.freed();
    {
      ReclaimerHold hold;
      ASSERT_TRUE(hold.holding());
      row.end();
      ASSERT_FALSE(HasFatalFailure());
      auto other = DriverClient::connect(socket().string());
      ASSERT_TRUE(other);
      double worst = 0;
      for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(other->invoke("mark", {{"tag", "other"}})["ok"], nullptr);
        worst = std::max(worst, std::chrono::duration<double>(
                                    std::chrono::steady_clock::now() - t0)
                                    .count());
      }
      std::printf("[ %s ] another client's worst call: %.4f s\n", row.name,
                  worst);
      EXPECT_GE(reclaimer.queued(), 1u) << "the value was freed elsewhere";
      EXPECT_TRUE(hold.holding());
    }
    // The hold's value, the call's and drained()'s own.
    ASSERT_TRUE(drained());
    EXPECT_GE(reclaimer.freed(), freed_before + 3);
  }
}

// A client that closes its socket (not only its sending side) can read no
// answer: its unfinished line is dropped unparsed, and the log says so.
TEST_F(LargeReplyTest, AnUnfinishedLineOfAClosedClientIsDropped) {
  LogCapture log;
  ASSERT_TRUE(driver_.start().ok());
  const std::string unfinished =
      R"({"id":1,"cmd":"mark","args":{"tag":"closed"}})";
  RawClient gone(socket());
  ASSERT_TRUE(gone.connected());
  gone.write(unfinished);
  gone.close();
  const std::string dropped = "dropped an unfinished line of " +
                              std::to_string(unfinished.size()) + " bytes";
  EXPECT_TRUE(testing_support::poll_until([&] {
    const auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const auto &l) {
      return l.find(dropped) != std::string::npos;
    });
  }));
  auto client = DriverClient::connect(socket().string());
  ASSERT_TRUE(client);
  client->send_line(R"({"id":2,"cmd":"mark","args":{"tag":"after"}})");
  EXPECT_EQ(client->wait_reply(2)["ok"], nullptr);
  EXPECT_EQ(marks(), std::vector<std::string>{"after"});
}

// Answers of invokes read together go out together, but an event does not
// wait for a batch of invokes that is still running on the main thread.
TEST_F(LargeReplyTest, EventsDoNotWaitForARunningBatch) {
  ASSERT_TRUE(driver_.start().ok());
  auto client = DriverClient::connect(socket().string());
  ASSERT_TRUE(client);
  client->send_line(R"({"id":1,"cmd":"ombrel_engine_install"})"
                    "\n"
                    R"({"id":2,"cmd":"hold_main"})");
  ASSERT_TRUE(main_latch_.wait_holding());
  ASSERT_TRUE(
      running_.app().emit_to(RunningApp::kWindow, "while-held", 7).ok());
  const Json event = client->wait_event("while-held");
  main_latch_.release();
  EXPECT_EQ(event, 7);
  EXPECT_EQ(client->wait_reply(1)["ok"], nullptr);
  EXPECT_EQ(client->wait_reply(2)["ok"], "released");
}

// A reply written as text by its command goes out byte for byte as the
// value of the same content would.
TEST_F(LargeReplyTest, TextRepliesKeepTheBytesOfValueReplies) {
  struct ValueResponder final : shell::Responder {
    std::string text;
    void deliver(bool, Json &value) override { text = util::dump_json(value); }
  };
  const Json value = Json::parse(R"([{"a":"\u0001é\"","b":[1,-2,null]},{}])");
  ValueResponder plain; // a transport of values reads the text back
  plain.resolve_text(util::dump_json(value));
  EXPECT_EQ(plain.text, util::dump_json(value));

  auto pool = ombrel::init_db(running_.app().paths());
  ASSERT_TRUE(pool) << pool.error();
  running_.app().manage<ombrel::DbPool>(*pool);
  ASSERT_TRUE((*pool)->execute(
      "INSERT INTO cowork_sessions (id, title, status, cwd, system_prompt, "
      "execution_mode, created_at, updated_at) VALUES ('s', 't', 'idle', "
      "'/w', '', 'local', 1, 1)"));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*pool)->execute(
        "INSERT INTO cowork_messages (id, session_id, type, content, metadata, "
        "created_at, sequence) VALUES (?, 's', 'user', ?, ?, ?, ?)",
        {"m" + std::to_string(i), "line\n\"q\"\x01 \xff é",
         i == 0 ? ombrel::DbValue(nullptr)
                : ombrel::DbValue(R"({ "b":1, "a":[] })"),
         int64_t{i},
         i == 2 ? ombrel::DbValue(nullptr) : ombrel::DbValue(int64_t{i})}));
  }
  Json expected = Json::array();
  const auto rows = ombrel::session_message_rows(**pool, "s");
  for (const auto &row : *rows) {
    expected.push_back(*ombrel::message_list_form(row));
  }

  ASSERT_TRUE(driver_.start().ok());
  RawClient client(socket());
  ASSERT_TRUE(client.connected());
  client.write(
      R"({"id":"x","cmd":"cowork_list_messages","args":{"sessionId":"s"}})"
      "\n");
  client.shut_write();
  auto got = client.read_to_end();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"id":"x","ok":)" + util::dump_json(expected) + "}\n");
}

} // namespace
