// The HTTP proxy commands against a local server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "compat_stubs/api_proxy.hpp"
#include "dispatcher.hpp"
#include "http/stream_loop.hpp"
#include "support/fake_http_server.hpp"
#include "support/headless_fixture.hpp"
#include "support/http_limits.hpp"
#include "support/sync.hpp"
#include "support/test_app.hpp"
#include "util/json_budget.hpp"

namespace {

using testing_support::Gate;

using compat_stubs::api_cancel_stream;
using compat_stubs::api_fetch;
using compat_stubs::api_stream;
using compat_stubs::ProxyHeaders;
using compat_stubs::StreamRegistry;
using testing_support::FakeHttpServer;
using testing_support::RecordedRequest;
using testing_support::ReplyStream;
using testing_support::ScriptedReply;
using util::Json;

// Whether the application's pages (the caller of a direct call) have a
// stream of that id registered.
bool api_stream_has_cancel_token(const std::string &id) {
  return compat_stubs::StreamRegistry::shared().holds(
      std::string(shell::Caller::kAppProcess), id);
}

ScriptedReply reply(int status, std::string content_type, std::string body) {
  ScriptedReply r;
  r.status = status;
  if (!content_type.empty()) {
    r.headers = {{"content-type", std::move(content_type)}};
  }
  r.body = std::move(body);
  return r;
}

ScriptedReply raw_reply(std::string bytes) {
  ScriptedReply r;
  r.raw = std::move(bytes);
  return r;
}

class ApiProxyTest : public ::testing::Test {
protected:
  void SetUp() override { env_.clear_proxies(); }

  Json fetch(const std::string &url,
             const std::optional<std::string> &method = std::nullopt,
             const std::optional<ProxyHeaders> &headers = std::nullopt,
             const std::optional<Json> &body = std::nullopt) {
    auto r = api_fetch(url, method, headers, body ? &*body : nullptr);
    EXPECT_TRUE(r) << r.error();
    return r ? Json::parse(std::move(*r).take_string()) : Json();
  }
  Json stream(const std::string &id, const std::string &url,
              const std::optional<std::string> &method = std::nullopt,
              const std::optional<Json> &body = std::nullopt) {
    auto r = api_stream(app_, id, url, method, std::nullopt,
                        body ? &*body : nullptr);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  // The events of one stream, as "kind:payload" texts in order.
  std::vector<std::string> stream_events(const std::string &id) {
    std::vector<std::string> out;
    for (auto &e : app_.events()) {
      for (const char *kind : {"data", "done", "error", "abort"}) {
        if (e.name == std::string("api_stream_") + kind + "_" + id) {
          out.push_back(std::string(kind) + ":" +
                        (e.payload.is_string() && std::string(kind) != "error"
                             ? e.payload.get<std::string>()
                             : e.payload.dump()));
        }
      }
    }
    return out;
  }
  std::size_t count(const std::string &name) {
    return app_.events_named(name).size();
  }
  // Every stream of the pages has ended: its end hook has returned, so
  // every event it sends is out.
  bool stream_ended() {
    return testing_support::poll_until([] {
      return http::StreamLoop::shared().open_streams_of(
                 std::string(shell::Caller::kAppProcess)) == 0;
    });
  }

  testing_support::ScopedEnv env_;
  testing_support::TestApp app_;
  FakeHttpServer server_;
};

const Json kOkStream = {{"ok", true}, {"status", 200}};

TEST_F(ApiProxyTest, RequestAsTheServerReceivesIt) {
  struct Case {
    const char *what;
    std::optional<std::string> method;
    std::optional<ProxyHeaders> headers;
    std::optional<Json> body;
    const char *sent_method;
    std::optional<std::string> sent_body; // nothing: no body at all
  };
  const Case cases[] = {
      {"defaults", std::nullopt, std::nullopt, std::nullopt, "GET",
       std::nullopt},
      {"null body", "PUT", std::nullopt, Json(), "PUT", std::nullopt},
      {"string body, lower-case method", "post", std::nullopt, Json("abc"),
       "post", "abc"},
      {"object body", "POST", std::nullopt, Json{{"a", 1}}, "POST",
       R"({"a":1})"},
      {"number body", "PATCH", std::nullopt, Json(5), "PATCH", "5"},
      {"extension method", "PROPFIND", std::nullopt, std::nullopt, "PROPFIND",
       std::nullopt},
      {"empty method", "", std::nullopt, std::nullopt, "GET", std::nullopt},
      {"method with a space", "GE T", std::nullopt, std::nullopt, "GET",
       std::nullopt},
      {"headers", "DELETE",
       ProxyHeaders{{"X-Custom", "v"},
                    {"bad name", "dropped"},
                    {"x-line", "a\nb"},
                    {"x-del", "a\x7f"},
                    {"x-tab", "a\tb"},
                    {"Accept", "application/json"},
                    {"User-Agent", "me/1"},
                    {"x-empty", ""}},
       std::nullopt, "DELETE", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    server_.push(reply(200, "text/plain", "ok"));
    const std::size_t before = server_.requests().size();
    Json r = fetch(server_.base_url() + "/p?q=1", c.method, c.headers, c.body);
    EXPECT_EQ(r, (Json{{"data", "ok"}, {"ok", true}, {"status", 200}}));
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const RecordedRequest &got = requests.back();
    EXPECT_EQ(got.method, c.sent_method);
    EXPECT_EQ(got.target, "/p?q=1");
    EXPECT_EQ(got.body, c.sent_body.value_or(""));
    EXPECT_EQ(got.header("content-length").has_value(), c.sent_body.has_value())
        << got.header("content-length").value_or("-");
    EXPECT_FALSE(got.header("content-type")); // never added
    if (!c.headers) {
      EXPECT_EQ(got.header("accept"), "*/*");
      EXPECT_FALSE(got.header("user-agent"));
      continue;
    }
    EXPECT_EQ(got.header("x-custom"), "v");
    EXPECT_EQ(got.header("x-tab"), "a\tb");
    EXPECT_EQ(got.header("accept"), "application/json");
    EXPECT_EQ(got.header("user-agent"), "me/1");
    EXPECT_EQ(got.header("x-empty"), "");
    for (const char *dropped : {"bad name", "x-line", "x-del"}) {
      EXPECT_FALSE(got.header(dropped)) << dropped;
    }
  }

  // The stream's own default method is POST.
  server_.push(reply(200, "text/plain", ""));
  EXPECT_EQ(stream("defaults", server_.base_url() + "/s", std::nullopt,
                   Json{{"k", "v"}}),
            kOkStream);
  ASSERT_TRUE(app_.wait_for_events("api_stream_done_defaults", 1));
  EXPECT_EQ(server_.requests().back().method, "POST");
  EXPECT_EQ(server_.requests().back().body, R"({"k":"v"})");
  EXPECT_FALSE(server_.requests().back().header("content-type"));
}

TEST_F(ApiProxyTest, FetchReplies) {
  struct Case {
    const char *what;
    ScriptedReply reply;
    Json expected;
  };
  const Case cases[] = {
      {"JSON",
       reply(200, "application/json", R"( {"a":[1,2]} )"),
       {{"data", {{"a", {1, 2}}}}, {"ok", true}, {"status", 200}}},
      {"JSON with a status outside 2xx",
       reply(500, "application/json", R"({"error":"x"})"),
       {{"data", {{"error", "x"}}}, {"ok", false}, {"status", 500}}},
      {"problem+json with charset",
       reply(201, "application/problem+json; charset=utf-8", "[true]"),
       {{"data", {true}}, {"ok", true}, {"status", 201}}},
      {"content type in capitals",
       reply(200, "APPLICATION/JSON", "7"),
       {{"data", 7}, {"ok", true}, {"status", 200}}},
      {"JSON type, empty body",
       reply(200, "application/json", ""),
       {{"data", ""}, {"ok", true}, {"status", 200}}},
      {"JSON type, broken body",
       reply(200, "application/json", "{broken"),
       {{"data", "{broken"}, {"ok", true}, {"status", 200}}},
      {"JSON type, trailing text",
       reply(200, "application/json", "{} x"),
       {{"data", "{} x"}, {"ok", true}, {"status", 200}}},
      {"HTML 404",
       reply(404, "text/html", "<p>gone</p>"),
       {{"data", "<p>gone</p>"}, {"ok", false}, {"status", 404}}},
      {"text that looks like JSON",
       reply(200, "text/plain", "{}"),
       {{"data", "{}"}, {"ok", true}, {"status", 200}}},
      {"no content type",
       reply(299, "", "[1]"),
       {{"data", "[1]"}, {"ok", true}, {"status", 299}}},
      {"invalid UTF-8",
       reply(200, "text/plain",
             "a\xff"
             "b\xc3"),
       {{"data", "a\xef\xbf\xbd"
                 "b\xef\xbf\xbd"},
        {"ok", true},
        {"status", 200}}},
      {"content type with a byte outside ASCII",
       raw_reply("HTTP/1.1 200 OK\r\nContent-Type: application/json\xe9\r\n"
                 "Content-Length: 2\r\nConnection: close\r\n\r\n{}"),
       {{"data", "{}"}, {"ok", true}, {"status", 200}}},
      {"redirect status without a location",
       reply(302, "text/plain", "here"),
       {{"data", "here"}, {"ok", false}, {"status", 302}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    server_.push(c.reply);
    EXPECT_EQ(fetch(server_.base_url() + "/"), c.expected);
  }
}

TEST_F(ApiProxyTest, FetchFailures) {
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  FakeHttpServer hops;
  hops.set_handler([](const RecordedRequest &r) {
    const int n = std::stoi(r.target.substr(5));
    if (n == 0) {
      return reply(200, "text/plain", "landed");
    }
    ScriptedReply next = reply(302, "", "");
    next.headers = {{"location", "/hop/" + std::to_string(n - 1)}};
    return next;
  });
  EXPECT_EQ(fetch(hops.base_url() + "/hop/10"),
            (Json{{"data", "landed"}, {"ok", true}, {"status", 200}}));

  std::string refused_url;
  {
    FakeHttpServer gone;
    refused_url = gone.base_url() + "/";
  }
  server_.push(
      raw_reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"));
  const std::string body_broken_url = server_.base_url() + "/";

  struct Case {
    const char *what;
    std::string url;
    long status;
    const char *error; // nullptr: any text
  };
  const Case cases[] = {
      {"blank url", " \t ", 0, "Missing url"},
      {"empty url", "", 0, "Missing url"},
      {"eleven redirects", hops.base_url() + "/hop/11", 0, nullptr},
      {"file URL", "file:///etc/passwd", 0, nullptr},
      {"not absolute", "/v1/messages", 0, nullptr},
      {"url with spaces around it", " " + hops.base_url() + "/hop/0", 0,
       nullptr},
      {"refused connection", refused_url, 0, nullptr},
      {"body broken after the head", body_broken_url, 200, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Json r = fetch(c.url);
    ASSERT_EQ(r.size(), 3u) << r;
    EXPECT_EQ(r.at("ok"), false);
    EXPECT_EQ(r.at("status"), c.status);
    if (c.error) {
      EXPECT_EQ(r.at("error"), c.error);
    } else {
      EXPECT_FALSE(r.at("error").get<std::string>().empty());
    }
  }
}

TEST_F(ApiProxyTest, UpperCaseHttpProxyIsHonoured) {
  FakeHttpServer proxy;
  proxy.push(reply(200, "application/json", R"({"via":"proxy"})"));
  env_.set("HTTP_PROXY", proxy.base_url());
  Json r = fetch("http://model.invalid/v1/models", "GET",
                 ProxyHeaders{{"x-api-key", "k"}});
  EXPECT_EQ(
      r, (Json{{"data", {{"via", "proxy"}}}, {"ok", true}, {"status", 200}}));
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "http://model.invalid/v1/models");
  EXPECT_EQ(requests[0].header("x-api-key"), "k");
}

TEST_F(ApiProxyTest, StreamedPiecesThenDone) {
  const std::string id = "s-1";
  const std::string data = "api_stream_data_" + id;
  // Each piece is written once the one before has been delivered, so that
  // the pieces reach the client one by one.
  server_.push_stream([&](ReplyStream &out) {
    out.chunked_head(200, {{"content-type", "text/event-stream"}});
    out.chunk("data: one\n\n");
    app_.wait_for_events(data, 1);
    out.chunk("a\xc3"); // the first byte of "é"
    app_.wait_for_events(data, 2);
    out.chunk("\xa9z");
    app_.wait_for_events(data, 3);
    out.end_chunks();
  });
  EXPECT_EQ(stream(id, server_.base_url() + "/sse", "POST", Json("{}")),
            kOkStream);
  ASSERT_TRUE(app_.wait_for_events("api_stream_done_" + id, 1));
  EXPECT_EQ(stream_events(id),
            (std::vector<std::string>{
                "data:data: one\n\n", "data:a\xef\xbf\xbd",
                "data:\xef\xbf\xbdz", R"(done:{"requestId":"s-1"})"}));
  EXPECT_FALSE(api_stream_has_cancel_token(id));
}

TEST_F(ApiProxyTest, DropMidBodyIsAnErrorEvent) {
  server_.push_stream([&](ReplyStream &out) {
    out.chunked_head(200);
    out.chunk("first");
    app_.wait_for_events("api_stream_data_drop", 1);
    // The connection closes without the last chunk.
  });
  EXPECT_EQ(stream("drop", server_.base_url() + "/"), kOkStream);
  ASSERT_TRUE(app_.wait_for_events("api_stream_error_drop", 1));
  auto events = stream_events("drop");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "data:first");
  auto error = app_.events_named("api_stream_error_drop");
  ASSERT_TRUE(error[0].payload.is_string());
  EXPECT_FALSE(error[0].payload.get<std::string>().empty());
  EXPECT_FALSE(api_stream_has_cancel_token("drop"));
}

TEST_F(ApiProxyTest, StreamAnswersWithoutEvents) {
  server_.push(reply(404, "text/plain", "not h\xffre"));
  struct Case {
    const char *what;
    std::string id;
    std::string url;
    long status;
    const char *error; // nullptr: any text
  };
  const Case cases[] = {
      {"status outside 2xx", "e-404", server_.base_url() + "/", 404,
       "not h\xef\xbf\xbdre"},
      {"blank request id", " \u00a0", server_.base_url() + "/", 0,
       "Missing requestId"},
      {"blank request id and url", "", " ", 0, "Missing requestId"},
      {"blank url", "e-url", "\t", 0, "Missing url"},
      {"file URL", "e-file", "file:///etc/passwd", 0, nullptr},
      {"not absolute", "e-rel", "localhost/x", 0, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Json r = stream(c.id, c.url);
    ASSERT_EQ(r.size(), 3u) << r;
    EXPECT_EQ(r.at("ok"), false);
    EXPECT_EQ(r.at("status"), c.status);
    if (c.error) {
      EXPECT_EQ(r.at("error"), c.error);
    } else {
      EXPECT_FALSE(r.at("error").get<std::string>().empty());
    }
    EXPECT_FALSE(api_stream_has_cancel_token(c.id));
  }
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(ApiProxyTest, CancelWhileTheServerSendsNothing) {
  server_.push_stream([&](ReplyStream &out) {
    out.chunked_head(200);
    out.chunk("before");
    out.wait_for_close(); // silent until the client goes away
  });
  EXPECT_EQ(stream("quiet", server_.base_url() + "/"), kOkStream);
  ASSERT_TRUE(app_.wait_for_events("api_stream_data_quiet", 1));
  EXPECT_TRUE(api_stream_has_cancel_token("quiet"));

  EXPECT_EQ(*api_cancel_stream(app_, "quiet"), (Json{{"success", true}}));
  // One abort, from the stream as it ends.
  ASSERT_TRUE(app_.wait_for_events("api_stream_abort_quiet", 1));
  ASSERT_TRUE(stream_ended());
  EXPECT_EQ(stream_events("quiet"),
            (std::vector<std::string>{"data:before",
                                      R"(abort:{"requestId":"quiet"})"}));
  EXPECT_FALSE(api_stream_has_cancel_token("quiet"));
}

TEST_F(ApiProxyTest, CancelBeforeTheBodyEndsGivesNoDone) {
  // Shared with the server's thread, which may wake from it after the test
  // has seen both aborts.
  auto cancelled = std::make_shared<Gate>();
  server_.push_stream([cancelled](ReplyStream &out) {
    out.chunked_head(200);
    out.chunk("x");
    cancelled->wait();
    out.end_chunks();
    out.wait_for_close();
  });
  EXPECT_EQ(stream("end", server_.base_url() + "/"), kOkStream);
  ASSERT_TRUE(app_.wait_for_events("api_stream_data_end", 1));
  EXPECT_EQ(*api_cancel_stream(app_, "end"), (Json{{"success", true}}));
  cancelled->open();
  ASSERT_TRUE(app_.wait_for_events("api_stream_abort_end", 1));
  ASSERT_TRUE(stream_ended());
  EXPECT_EQ(count("api_stream_abort_end"), 1u);
  EXPECT_EQ(count("api_stream_done_end"), 0u);
  EXPECT_FALSE(api_stream_has_cancel_token("end"));
}

// A server that never answers: the cancel ends the call itself, without
// waiting for a head that may never come.
TEST_F(ApiProxyTest, CancelBeforeTheHeadEndsTheCall) {
  server_.push_stream([](ReplyStream &out) { out.wait_for_close(); });
  std::optional<util::Result<Json>> answer;
  std::thread caller([&] {
    answer.emplace(api_stream(app_, "early", server_.base_url() + "/",
                              std::nullopt, std::nullopt, nullptr));
  });
  while (server_.requests().empty()) {
    std::this_thread::yield();
  }
  EXPECT_EQ(*api_cancel_stream(app_, "early"), (Json{{"success", true}}));
  caller.join();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(
      **answer,
      (Json{{"error", "Request cancelled"}, {"ok", false}, {"status", 0}}));
  // One abort, from the stream as it ends.
  EXPECT_EQ(stream_events("early"),
            std::vector<std::string>{R"(abort:{"requestId":"early"})"});
  EXPECT_FALSE(api_stream_has_cancel_token("early"));
}

TEST_F(ApiProxyTest, TimeLimitAndBodyCap) {
  http::Limits limits;
  limits.idle = std::chrono::milliseconds(400);
  limits.max_body = 1024;
  testing_support::ScopedHttpLimits scoped(limits);
  const std::string too_large = "response body larger than 1024 bytes";
  const std::string silent = "operation timed out: nothing received for 400 ms";
  const auto push_silent = [this] {
    server_.push_stream([](ReplyStream &out) { out.wait_for_close(); });
  };

  struct Case {
    const char *what;
    std::function<void()> script;
    bool stream;
    Json expected;
  };
  const Case cases[] = {
      {"fetch, silent server", push_silent, false,
       Json{{"error", silent}, {"ok", false}, {"status", 0}}},
      {"fetch, body past the cap",
       [&] { server_.push(reply(200, "text/plain", std::string(2048, 'x'))); },
       false, Json{{"error", too_large}, {"ok", false}, {"status", 200}}},
      {"fetch, body at the cap",
       [&] { server_.push(reply(200, "text/plain", std::string(1024, 'x'))); },
       false,
       Json{{"data", std::string(1024, 'x')}, {"ok", true}, {"status", 200}}},
      {"stream, silent server", push_silent, true,
       Json{{"error", silent}, {"ok", false}, {"status", 0}}},
      {"stream, error body past the cap",
       [&] { server_.push(reply(404, "text/plain", std::string(2048, 'e'))); },
       true, Json{{"error", too_large}, {"ok", false}, {"status", 404}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    c.script();
    EXPECT_EQ(c.stream ? stream("limits", server_.base_url() + "/")
                       : fetch(server_.base_url() + "/"),
              c.expected);
  }
  EXPECT_TRUE(app_.events().empty());

  // A 2xx stream is handed on piece by piece, never held: no cap.
  server_.push(reply(200, "text/plain", std::string(4096, 'y')));
  EXPECT_EQ(stream("big", server_.base_url() + "/"), kOkStream);
  ASSERT_TRUE(app_.wait_for_events("api_stream_done_big", 1));
  std::size_t received = 0;
  for (auto &e : app_.events_named("api_stream_data_big")) {
    received += e.payload.get<std::string>().size();
  }
  EXPECT_EQ(received, 4096u);
}

// The bodies of both commands, the value of a fetched JSON body and the
// reply's text written out of it are held of the process's budget for
// values read from outside: with only a little of it left, a body, value
// or reply text past that is refused in words with its status before it is
// built; what fits is answered; whatever the answer, the budget holds what
// it held before once the value and the reply are freed.
TEST_F(ApiProxyTest, BodiesAndTheirValuesAreHeldOfTheBudget) {
  util::JsonBudget &budget = util::JsonBudget::process();
  constexpr std::size_t kLeft = 1u << 20;
  struct Case {
    const char *what;
    ScriptedReply reply;
    bool stream;
    std::optional<Json> expected; // nothing: refused as too large
    const char *refused_for = ""; // what the error says was too large
  };
  std::string numbers = "[0";
  for (int i = 0; i < 100'000; ++i) {
    numbers += ",0";
  }
  numbers += "]";
  // 200 KB of text whose value fits beside it, written out at 18 bytes a
  // number ("100000000000000.0,"): the reply's text does not fit beside
  // the value.
  std::string long_numbers = "[1e14";
  for (int i = 1; i < 40'000; ++i) {
    long_numbers += ",1e14";
  }
  long_numbers += "]";
  const Case cases[] = {
      {"fetch, a JSON body whose value fits",
       reply(200, "application/json", "[1,2,3]"), false,
       Json{{"data", {1, 2, 3}}, {"ok", true}, {"status", 200}}},
      {"fetch, a JSON body whose value would not fit",
       reply(201, "application/json", numbers), false, std::nullopt},
      {"fetch, a text body that would not fit",
       reply(404, "text/plain", std::string(2 * kLeft, 't')), false,
       std::nullopt},
      {"fetch, a JSON body whose reply text would not fit",
       reply(200, "application/json", long_numbers), false, std::nullopt,
       "its reply would hold"},
      {"fetch, a text body that fits with its reply",
       reply(200, "text/plain", std::string(kLeft / 4, 't')), false,
       Json{{"data", std::string(kLeft / 4, 't')},
            {"ok", true},
            {"status", 200}}},
      {"fetch, a text body that fits without its reply",
       reply(200, "text/plain", std::string(kLeft * 2 / 3, 't')), false,
       std::nullopt, "its reply would hold"},
      {"stream, an error body that would not fit",
       reply(500, "text/plain", std::string(2 * kLeft, 'e')), true,
       std::nullopt},
      {"stream, an error body that fits", reply(500, "text/plain", "gone"),
       true, Json{{"error", "gone"}, {"ok", false}, {"status", 500}}},
  };
  const std::size_t held_before = budget.held();
  // All of the budget but kLeft is held elsewhere meanwhile.
  const std::size_t taken = budget.size() - held_before - kLeft;
  ASSERT_TRUE(budget.take(taken));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    server_.push(c.reply);
    const Json r = c.stream ? stream("held", server_.base_url() + "/")
                            : fetch(server_.base_url() + "/");
    if (c.expected) {
      EXPECT_EQ(r, *c.expected);
    } else {
      ASSERT_EQ(r.size(), 3u) << r.dump().substr(0, 200);
      EXPECT_EQ(r.at("ok"), false);
      EXPECT_EQ(r.at("status"), c.reply.status);
      EXPECT_EQ(r.at("error").get<std::string>().rfind(
                    "response body too large: ", 0),
                0u)
          << r.at("error");
      EXPECT_NE(r.at("error").get<std::string>().find(
                    util::size_words(budget.size())),
                std::string::npos);
      EXPECT_NE(r.at("error").get<std::string>().find(c.refused_for),
                std::string::npos)
          << r.at("error");
    }
    EXPECT_TRUE(testing_support::poll_until([&] {
      return budget.held() == held_before + taken;
    })) << budget.held() - held_before - taken;
  }
  budget.give_back(taken);
}

// The reply of a fetch is written text, held of the budget until it goes
// (its transport writes it or drops it): exactly the room of its chunks
// once the value it was written out of is freed, nothing of the body's
// text beside it, and nothing once it has gone.
TEST_F(ApiProxyTest, AFetchedReplysTextIsHeldUntilItGoes) {
  util::JsonBudget &budget = util::JsonBudget::process();
  std::string numbers = "[1e14";
  for (int i = 1; i < 100'000; ++i) {
    numbers += ",1e14";
  }
  numbers += "]";
  const struct {
    const char *name;
    ScriptedReply reply;
  } cases[] = {
      {"a JSON body", reply(200, "application/json", numbers)},
      {"a text body", reply(200, "text/plain", numbers)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = budget.held();
    server_.push(c.reply);
    {
      auto r = api_fetch(server_.base_url() + "/", std::nullopt, std::nullopt,
                         nullptr);
      ASSERT_TRUE(r) << r.error();
      util::JsonText text = std::move(*r);
      EXPECT_GT(text.size(), numbers.size());
      EXPECT_TRUE(testing_support::poll_until([&] {
        return budget.held() == before + util::JsonText::room_for(text.size());
      })) << budget.held() - before
          << " held, " << util::JsonText::room_for(text.size()) << " expected";
    }
    EXPECT_TRUE(testing_support::poll_until([&] {
      return budget.held() == before;
    })) << budget.held() - before;
  }
}

// A caller names one open stream per id: a second stream under an open id
// is refused in words and sends nothing, the first goes on (and stays the
// one a cancel reaches); once it has ended the id is free again.
TEST_F(ApiProxyTest, ASecondStreamUnderAnOpenIdIsRefused) {
  server_.push_stream([](ReplyStream &out) {
    out.chunked_head(200);
    out.chunk("first");
    out.wait_for_close();
  });
  EXPECT_EQ(stream("dup", server_.base_url() + "/first"), kOkStream);
  ASSERT_TRUE(app_.wait_for_events("api_stream_data_dup", 1));
  EXPECT_EQ(stream("dup", server_.base_url() + "/second"),
            (Json{{"error", compat_stubs::kStreamIdInUseText},
                  {"ok", false},
                  {"status", 0}}));
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(api_stream_has_cancel_token("dup"));

  EXPECT_EQ(*api_cancel_stream(app_, "dup"), (Json{{"success", true}}));
  ASSERT_TRUE(app_.wait_for_events("api_stream_abort_dup", 1));
  ASSERT_TRUE(stream_ended());
  EXPECT_EQ(
      stream_events("dup"),
      (std::vector<std::string>{"data:first", R"(abort:{"requestId":"dup"})"}));
  EXPECT_FALSE(api_stream_has_cancel_token("dup"));

  server_.push(reply(200, "text/plain", "again"));
  EXPECT_EQ(stream("dup", server_.base_url() + "/again"), kOkStream);
  ASSERT_TRUE(app_.wait_for_events("api_stream_done_dup", 1));
  EXPECT_FALSE(api_stream_has_cancel_token("dup"));
}

TEST_F(ApiProxyTest, CancelAnswers) {
  EXPECT_EQ(*api_cancel_stream(app_, ""),
            (Json{{"error", "Missing requestId"}, {"success", false}}));
  EXPECT_TRUE(app_.events().empty());
  // An id without a stream still gets its abort event.
  EXPECT_EQ(*api_cancel_stream(app_, "unknown"), (Json{{"success", true}}));
  EXPECT_EQ(stream_events("unknown"),
            std::vector<std::string>{R"(abort:{"requestId":"unknown"})"});
  EXPECT_FALSE(api_stream_has_cancel_token("unknown"));
  // An id that no event name may hold: answered, nothing delivered.
  EXPECT_EQ(*api_cancel_stream(app_, "  "), (Json{{"success", true}}));
  EXPECT_EQ(app_.events().size(), 1u);
}

// A header line past the client's cap is answered in words, not as a
// failure of memory; a long line within the cap is read as any other.
TEST_F(ApiProxyTest, AHeaderLinePastItsLimitIsAnsweredInWords) {
  struct Case {
    const char *what;
    std::size_t value_size;
    Json expected;
  };
  const Case cases[] = {
      {"within the limit", http::kMaxHeaderLine / 2,
       Json{{"data", "body"}, {"ok", true}, {"status", 200}}},
      {"past the limit", http::kMaxHeaderLine + 1024,
       Json{{"error", "Response header line too long (limit 102400 bytes)"},
            {"ok", false},
            {"status", 0}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    server_.push(raw_reply(
        "HTTP/1.1 200 OK\r\nx-long: " + std::string(c.value_size, 'v') +
        "\r\ncontent-length: 4\r\n\r\nbody"));
    EXPECT_EQ(fetch(server_.base_url() + "/"), c.expected);
  }
  EXPECT_EQ(http::header_line_too_long_text(),
            "Response header line too long (limit 102400 bytes)");
}

// A trailer line of a chunked body past the client's buffer is answered in
// words, as a head line is: in the fetch's reply, and in the stream's error
// event after its body; a line within it is skipped as any trailer.
TEST_F(ApiProxyTest, ATrailerLinePastItsLimitIsAnsweredInWords) {
  const std::string too_long = http::trailer_line_too_long_text();
  EXPECT_EQ(too_long, "Response trailer line too long (limit 4096 bytes)");
  const auto chunked_with_trailer = [](std::size_t line_size) {
    const std::string name = "x-trailer: ";
    return raw_reply("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
                     "4\r\nbody\r\n0\r\n" +
                     name + std::string(line_size - name.size(), 't') +
                     "\r\n\r\n");
  };
  struct Case {
    const char *what;
    std::size_t line_size; // the trailer line without its line end
    bool read;
  };
  const Case cases[] = {
      {"within the limit", 1000, true},
      {"the longest read", http::kMaxTrailerLine - 3, true},
      {"one byte past it", http::kMaxTrailerLine - 2, false},
      {"as long as the head line limit", http::kMaxHeaderLine + 1024, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    server_.push(chunked_with_trailer(c.line_size));
    const Json fetched =
        c.read ? Json{{"data", "body"}, {"ok", true}, {"status", 200}}
               : Json{{"error", too_long}, {"ok", false}, {"status", 200}};
    EXPECT_EQ(fetch(server_.base_url() + "/"), fetched);

    const std::string id = "trailer-" + std::to_string(c.line_size);
    server_.push(chunked_with_trailer(c.line_size));
    EXPECT_EQ(stream(id, server_.base_url() + "/"), kOkStream);
    ASSERT_TRUE(app_.wait_for_events(
        (c.read ? "api_stream_done_" : "api_stream_error_") + id, 1));
    ASSERT_TRUE(stream_ended());
    EXPECT_EQ(stream_events(id),
              (std::vector<std::string>{
                  "data:body", c.read ? R"(done:{"requestId":")" + id + R"("})"
                                      : "error:" + Json(too_long).dump()}));
  }
}

// A stream dispatched while its caller holds its whole share of the waiting
// lane waits in the queue. Whatever ends it there (a cancel aimed at it,
// its caller leaving, the application's end) answers it at once as a
// stream cancelled before its head, and it never starts: its server sees
// no request.
TEST(ApiProxyQueued, AStreamEndedWhileQueuedIsAnsweredAndNeverStarts) {
  enum class Way { Cancel, CallerLeaves, Shutdown };
  struct Case {
    const char *name;
    Way way;
  };
  const Case cases[] = {{"api_cancel_stream", Way::Cancel},
                        {"the caller leaves", Way::CallerLeaves},
                        {"the application ends", Way::Shutdown}};
  testing_support::ScopedEnv env;
  env.clear_proxies();
  FakeHttpServer server;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id =
        std::string("queued-") + std::to_string(static_cast<int>(c.way));
    const shell::Caller caller = shell::Caller::unique("test", "test process");
    std::mutex mutex;
    std::vector<std::string> events;
    std::optional<testing_support::TestApp> app(std::in_place);
    app->on_event = [&](const testing_support::RecordedEvent &e) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(e.name);
    };
    app->set_waiting_lane_limits(4, std::chrono::minutes(10), 1);
    // The caller's share is taken by a wait that ends with the app.
    shell::WaitingTask holder;
    holder.caller = caller.key;
    holder.run = [token = app->shutdown_token()] {
      ASSERT_TRUE(
          testing_support::poll_until([&] { return token.cancelled(); }));
    };
    app->spawn_waiting(std::move(holder));

    auto responder = std::make_shared<testing_support::CaptureResponder>();
    auto answer = responder->answer();
    shell::Invoke invoke;
    invoke.command = "api_stream";
    invoke.args = Json{{"requestId", id}, {"url", server.base_url() + "/s"}};
    invoke.window_label = "main";
    invoke.responder = responder;
    invoke.caller = caller;
    ASSERT_TRUE(quorrin::invoke_dispatcher(*app, invoke));
    ASSERT_TRUE(testing_support::poll_until(
        [&] { return app->waiting_lane_load().queued == 1; }));
    EXPECT_TRUE(StreamRegistry::shared().holds(caller.process, id));

    switch (c.way) {
    case Way::Cancel:
      EXPECT_EQ(*api_cancel_stream(*app, id, caller),
                (Json{{"success", true}}));
      break;
    case Way::CallerLeaves:
      app->caller_gone(caller);
      break;
    case Way::Shutdown:
      app.reset();
      break;
    }
    // Answered by a thread of the waiting lane, without starting.
    ASSERT_EQ(answer.wait_for(std::chrono::minutes(1)),
              std::future_status::ready);
    const testing_support::Answer got = answer.get();
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(
        got.value,
        (Json{{"error", "Request cancelled"}, {"ok", false}, {"status", 0}}));
    {
      std::lock_guard<std::mutex> lock(mutex);
      const std::size_t aborts = static_cast<std::size_t>(
          std::count(events.begin(), events.end(), "api_stream_abort_" + id));
      EXPECT_EQ(aborts, 1u);
    }
    EXPECT_FALSE(StreamRegistry::shared().holds(caller.process, id));
    if (app) {
      EXPECT_EQ(app->waiting_lane_load().queued, 0u);
    }
    app.reset(); // the lane's threads have ended: nothing can start now
    EXPECT_TRUE(server.requests().empty());
  }
}

} // namespace

namespace {

// Dispatches api_stream as `caller` would; its answer.
std::future<testing_support::Answer>
dispatch_stream(testing_support::TestApp &app, const shell::Caller &caller,
                const std::string &id, const std::string &url) {
  auto responder = std::make_shared<testing_support::CaptureResponder>();
  auto answer = responder->answer();
  shell::Invoke invoke;
  invoke.command = "api_stream";
  invoke.args = Json{{"requestId", id}, {"url", url}, {"method", "GET"}};
  invoke.window_label = "main";
  invoke.responder = responder;
  invoke.caller = caller;
  EXPECT_TRUE(quorrin::invoke_dispatcher(app, invoke));
  return answer;
}

bool answered_now(const std::future<testing_support::Answer> &answer) {
  return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// A dropped queued call is freed and answered on the waiting lane, soon
// after the cancel returns.
bool answered_soon(const std::future<testing_support::Answer> &answer) {
  return answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

} // namespace

// Request ids belong to their caller (its client process). X's stream "s"
// waits queued behind X's own calls while Y's stream "s" runs: each
// caller's cancel reaches its own stream only, whichever cancels first,
// and each sends one abort event.
TEST(ApiProxyCallers, EachCancelReachesOnlyTheCallersOwnStream) {
  enum class First { Queued, Running };
  struct Case {
    const char *what;
    First first;
  };
  const Case cases[] = {
      {"the queued stream's caller cancels first", First::Queued},
      {"the running stream's caller cancels first", First::Running}};
  testing_support::ScopedEnv env;
  env.clear_proxies();
  FakeHttpServer server;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = c.first == First::Queued ? "s-q" : "s-r";
    const shell::Caller x = shell::Caller::unique("test", "pid 1");
    const shell::Caller y = shell::Caller::unique("test", "pid 2");
    std::mutex mutex;
    std::size_t aborts = 0;
    testing_support::TestApp app;
    app.on_event = [&](const testing_support::RecordedEvent &e) {
      std::lock_guard<std::mutex> lock(mutex);
      aborts += e.name == "api_stream_abort_" + id ? 1 : 0;
    };
    auto abort_count = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return aborts;
    };
    app.set_waiting_lane_limits(4, std::chrono::minutes(10), 1);
    // X's share of the lane is taken until the case ends.
    auto release = std::make_shared<Gate>();
    struct Release {
      std::shared_ptr<Gate> gate;
      ~Release() { gate->open(); }
    } let_go{release}; // before the app goes, however the case ends
    shell::WaitingTask holder;
    holder.caller = x.key;
    holder.run = [release] { release->wait(); };
    app.spawn_waiting(std::move(holder));

    auto closed = std::make_shared<Gate>();
    server.push_stream([closed](ReplyStream &out) {
      out.chunked_head(200);
      out.chunk("y");
      out.wait_for_close();
      closed->open();
    });
    auto queued = dispatch_stream(app, x, id, server.base_url() + "/x");
    ASSERT_TRUE(testing_support::poll_until(
        [&] { return app.waiting_lane_load().queued == 1; }));
    auto running = dispatch_stream(app, y, id, server.base_url() + "/y");
    ASSERT_EQ(running.get().value, kOkStream);
    ASSERT_TRUE(app.wait_for_events("api_stream_data_" + id, 1));
    auto &registry = StreamRegistry::shared();
    ASSERT_TRUE(registry.holds(x.process, id));
    ASSERT_TRUE(registry.holds(y.process, id));

    auto running_ended = [&] {
      return testing_support::poll_until([&] {
        return http::StreamLoop::shared().open_streams_of(y.process) == 0;
      });
    };
    if (c.first == First::Queued) {
      EXPECT_EQ(*api_cancel_stream(app, id, x), (Json{{"success", true}}));
      ASSERT_TRUE(answered_soon(queued));
      EXPECT_EQ(
          queued.get().value,
          (Json{{"error", "Request cancelled"}, {"ok", false}, {"status", 0}}));
      EXPECT_FALSE(registry.holds(x.process, id));
      // Y's stream goes on.
      EXPECT_TRUE(registry.holds(y.process, id));
      EXPECT_EQ(http::StreamLoop::shared().open_streams_of(y.process), 1u);
      EXPECT_EQ(abort_count(), 1u);

      EXPECT_EQ(*api_cancel_stream(app, id, y), (Json{{"success", true}}));
      closed->wait();
      ASSERT_TRUE(running_ended());
    } else {
      EXPECT_EQ(*api_cancel_stream(app, id, y), (Json{{"success", true}}));
      closed->wait();
      ASSERT_TRUE(running_ended());
      EXPECT_FALSE(registry.holds(y.process, id));
      // X's stream still waits for its turn.
      EXPECT_FALSE(answered_now(queued));
      EXPECT_TRUE(registry.holds(x.process, id));
      EXPECT_EQ(app.waiting_lane_load().queued, 1u);
      EXPECT_EQ(abort_count(), 1u);

      EXPECT_EQ(*api_cancel_stream(app, id, x), (Json{{"success", true}}));
      ASSERT_TRUE(answered_soon(queued));
      EXPECT_EQ(
          queued.get().value,
          (Json{{"error", "Request cancelled"}, {"ok", false}, {"status", 0}}));
    }
    EXPECT_EQ(abort_count(), 2u);
    EXPECT_FALSE(registry.holds(x.process, id));
    EXPECT_FALSE(registry.holds(y.process, id));
  }
  // Only Y's streams reached the server.
  for (const auto &request : server.requests()) {
    EXPECT_EQ(request.target, "/y");
  }
}

// A call's entry goes whichever way the call ends: no id stays taken (a
// later stream of the same caller and id would be refused).
TEST(ApiProxyCallers, NoEntryStaysAfterACallEnds) {
  testing_support::ScopedEnv env;
  env.clear_proxies();
  FakeHttpServer server;
  std::string refused_url;
  {
    FakeHttpServer gone;
    refused_url = gone.base_url() + "/";
  }
  struct Case {
    const char *what;
    // Runs the call to its end; the reply it got.
    std::function<Json(testing_support::TestApp &, const shell::Caller &,
                       const std::string &id)>
        run;
    Json expected; // null: any reply
  };
  const auto dispatched = [](const std::string &url) {
    return [url](testing_support::TestApp &app, const shell::Caller &caller,
                 const std::string &id) {
      return dispatch_stream(app, caller, id, url).get().value;
    };
  };
  // A stream that is open until `end` ends it, once its body flows.
  const auto ended_while_streaming =
      [&](std::function<void(testing_support::TestApp &, const shell::Caller &,
                             const std::string &)>
              end) {
        return [&server, end](testing_support::TestApp &app,
                              const shell::Caller &caller,
                              const std::string &id) {
          server.push_stream([](ReplyStream &out) {
            out.chunked_head(200);
            out.chunk("x");
            out.wait_for_close();
          });
          Json reply = dispatch_stream(app, caller, id, server.base_url() + "/")
                           .get()
                           .value;
          EXPECT_TRUE(app.wait_for_events("api_stream_data_" + id, 1));
          end(app, caller, id);
          return reply;
        };
      };
  const Case cases[] = {
      {"the body ended",
       [&](testing_support::TestApp &app, const shell::Caller &caller,
           const std::string &id) {
         server.push(reply(200, "text/plain", "done"));
         Json r = dispatch_stream(app, caller, id, server.base_url() + "/")
                      .get()
                      .value;
         EXPECT_TRUE(app.wait_for_events("api_stream_done_" + id, 1));
         return r;
       },
       kOkStream},
      {"reading the body failed",
       [&](testing_support::TestApp &app, const shell::Caller &caller,
           const std::string &id) {
         server.push_stream([&app, id](ReplyStream &out) {
           out.chunked_head(200);
           out.chunk("x");
           app.wait_for_events("api_stream_data_" + id, 1);
           // The connection closes without the last chunk.
         });
         Json r = dispatch_stream(app, caller, id, server.base_url() + "/")
                      .get()
                      .value;
         EXPECT_TRUE(app.wait_for_events("api_stream_error_" + id, 1));
         return r;
       },
       kOkStream},
      {"status outside 2xx",
       [&](testing_support::TestApp &app, const shell::Caller &caller,
           const std::string &id) {
         server.push(reply(404, "text/plain", "no"));
         return dispatch_stream(app, caller, id, server.base_url() + "/")
             .get()
             .value;
       },
       Json{{"error", "no"}, {"ok", false}, {"status", 404}}},
      {"sending failed", dispatched(refused_url), Json()},
      {"an invalid url", dispatched("file:///etc/passwd"), Json()},
      {"a blank url", dispatched(" "),
       Json{{"error", "Missing url"}, {"ok", false}, {"status", 0}}},
      {"cancelled while streaming",
       ended_while_streaming([](testing_support::TestApp &app,
                                const shell::Caller &caller,
                                const std::string &id) {
         // A second stream of the same id is refused first, at once, and
         // leaves the first one's entry.
         EXPECT_EQ(dispatch_stream(app, caller, id, "http://127.0.0.1:9/")
                       .get()
                       .value,
                   (Json{{"error", compat_stubs::kStreamIdInUseText},
                         {"ok", false},
                         {"status", 0}}));
         EXPECT_TRUE(StreamRegistry::shared().holds(caller.process, id));
         EXPECT_EQ(*api_cancel_stream(app, id, caller),
                   (Json{{"success", true}}));
       }),
       kOkStream},
      {"its caller left while streaming",
       ended_while_streaming(
           [](testing_support::TestApp &app, const shell::Caller &caller,
              const std::string &) { app.caller_gone(caller); }),
       kOkStream},
      {"no thread could be had for it",
       [&](testing_support::TestApp &app, const shell::Caller &caller,
           const std::string &id) {
         // What the dispatcher does when spawning throws: what would have
         // answered the dropped call goes unrun, with the call.
         auto responder = std::make_shared<testing_support::CaptureResponder>();
         shell::Invoke invoke;
         invoke.command = "api_stream";
         invoke.args = Json{{"requestId", id}, {"url", server.base_url()}};
         invoke.responder = responder;
         invoke.caller = caller;
         invoke.cancel = util::CancelToken::make();
         auto dropped = compat_stubs::api_stream_queued(app, invoke);
         EXPECT_TRUE(dropped);
         EXPECT_TRUE(StreamRegistry::shared().holds(caller.process, id));
         dropped = nullptr;
         return Json();
       },
       Json()},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "end-" + std::to_string(n++);
    const shell::Caller caller = shell::Caller::unique("test", "pid 7");
    testing_support::TestApp app;
    const Json reply = c.run(app, caller, id);
    if (!c.expected.is_null()) {
      EXPECT_EQ(reply, c.expected);
    }
    EXPECT_TRUE(testing_support::poll_until([&] {
      return http::StreamLoop::shared().open_streams_of(caller.process) == 0;
    }));
    EXPECT_FALSE(StreamRegistry::shared().holds(caller.process, id));
  }
}
