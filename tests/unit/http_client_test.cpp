/*
 * Tests http::Client against an in-process FakeHttpServer and then inspects the RecordedRequest
 * list that server kept. The server answers in one of three ways: it replays queued ScriptedReply
 * values, it calls a handler for each request, or it runs a ReplyStream writer that sends bytes at
 * its own pace. The tests cover which headers reach the wire, refusal of malformed requests before
 * any connection, redirect limits and origin rules (also checked directly on
 * http::redirected_request), proxy selection from environment variables, cancellation, idle and
 * body-size limits, and the header validators.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "http/client.hpp"
#include "http/headers.hpp"
#include "http/redirect.hpp"
#include "http/url.hpp"
#include "support/fake_http_server.hpp"
#include "support/sync.hpp"

namespace {

using testing_support::FakeHttpServer;
using testing_support::RecordedRequest;
using testing_support::ReplyStream;
using testing_support::ScopedEnv;
using testing_support::ScriptedReply;

class HttpClientTest : public ::testing::Test {
protected:
  // Proxy variables are cleared first because one inherited from the shell would route requests
  // away from the local fake server, and the proxy tests set only the variables they test.
  void SetUp() override { env_.clear_proxies(); }
  ScopedEnv env_;
};

// The fourth field is std::nullopt here, whereas BodyBrokenAfterTheHead puts literal response text
// in that slot.
ScriptedReply text_reply(int status, std::string body) {
  return ScriptedReply{
      status, {{"content-type", "text/plain"}}, std::move(body), std::nullopt};
}

// The location may be relative, as in the hop handler, or a full URL pointing at another server.
ScriptedReply redirect_to(int status, std::string location) {
  return ScriptedReply{
      status, {{"location", std::move(location)}}, "", std::nullopt};
}

TEST_F(HttpClientTest, SendsOnlyTheHeadersItIsGiven) {
  FakeHttpServer server;
  server.push(text_reply(200, "hello"));
  server.push(text_reply(404, "missing"));

  http::Client client;
  http::Request post;
  post.method = "POST";
  post.url = server.base_url() + "/v1/messages";
  post.headers = {{"x-api-key", "k"}};
  // Large enough that a client would ask "Expect: 100-continue".
  post.body = std::string(2'000'000, 'a');
  // The same client sends both requests, so nothing from the POST (body, key header,
  // content-length) may carry over into the GET, as the second header list checks.
  auto first = client.send(post);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->head.status, 200);
  EXPECT_EQ(first->body, "hello");
  // The reply's header was sent as "content-type", so this lookup shows that find_header ignores
  // case.
  EXPECT_EQ(http::find_header(first->head.headers, "Content-Type"),
            "text/plain");

  http::Request get;
  get.url = server.base_url() + "/x";
  get.headers = {{"Accept", "application/json"}, {"user-agent", "me/1"}};
  auto second = client.send(get);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->head.status, 404); // a status is not an error
  EXPECT_EQ(second->body, "missing");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/messages");
  // Names are compared as the server records them, so the caller's "x-api-key" sits between host
  // and the added accept and content-length.
  EXPECT_EQ(requests[0].header_names(),
            (std::vector<std::string>{"host", "x-api-key", "accept",
                                      "content-length"}));
  EXPECT_EQ(requests[0].header("accept"), "*/*");
  EXPECT_EQ(requests[0].body.size(), 2'000'000u);
  EXPECT_EQ(requests[1].method, "GET");
  // The caller's Accept replaces the default rather than being sent next to it, and a request
  // without a body gets no content-length.
  EXPECT_EQ(requests[1].header_names(),
            (std::vector<std::string>{"host", "accept", "user-agent"}));
  EXPECT_EQ(requests[1].header("accept"), "application/json");
}

TEST_F(HttpClientTest, RefusesWhatMustNotReachTheWire) {
  FakeHttpServer server;
  struct Case {
    const char *what;
    http::Request request;
    const char *error_part;
  };
  const std::string base = server.base_url();
  // Each Request aggregate lists method, URL, headers and optional body in that order; the method
  // case tries to smuggle a whole request line.
  const Case cases[] = {
      {"CR LF in a value",
       {"POST", base, {{"x-api-key", "k\r\nx-evil: 1"}}, "{}"},
       "invalid value for HTTP header x-api-key"},
      {"LF in a value",
       {"GET", base, {{"x-api-key", "k\n"}}, std::nullopt},
       "invalid value for HTTP header"},
      {"NUL in a value",
       {"GET", base, {{"a", std::string("k\0k", 3)}}, std::nullopt},
       "invalid value for HTTP header"},
      {"colon in a name",
       {"GET", base, {{"a:b", "1"}}, std::nullopt},
       "invalid HTTP header name"},
      {"empty name",
       {"GET", base, {{"", "1"}}, std::nullopt},
       "invalid HTTP header name"},
      {"method with a space",
       {"GET /x HTTP/1.1\r\n", base, {}, std::nullopt},
       "invalid HTTP method"},
      {"file URL",
       {"GET", "file:///etc/passwd", {}, std::nullopt},
       "URL scheme is not allowed: file"},
      {"ftp URL",
       {"GET", "ftp://127.0.0.1/", {}, std::nullopt},
       "URL scheme is not allowed: ftp"},
      {"relative URL",
       {"GET", "/v1/messages", {}, std::nullopt},
       "invalid URL"},
  };
  http::Client client;
  for (const auto &c : cases) {
    auto r = client.send(c.request);
    // Every case must fail inside send, before anything is written to a socket; the check at the
    // end confirms that the server saw nothing.
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos)
        << c.what << ": " << r.error();
    // The error may name the header but must not contain the rejected value's text, including the
    // injected second header.
    EXPECT_EQ(r.error().find("x-evil"), std::string::npos) << c.what;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, FollowsTenRedirectsButNotEleven) {
  FakeHttpServer server;
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  server.set_handler([](const RecordedRequest &r) {
    // substr(5) skips "/hop/", so every target must have that form; std::stoi would throw on
    // anything else.
    const int n = std::stoi(r.target.substr(5));
    if (n == 0) {
      return text_reply(200, "landed");
    }
    return redirect_to(302, "/hop/" + std::to_string(n - 1));
  });
  http::Client client;
  // /hop/10 needs ten redirects and then one answering request, so the server counts 11 requests.
  auto ten = client.send({"GET", server.base_url() + "/hop/10", {}, {}});
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->body, "landed");
  // head.url reports the URL that finally answered, not the one the caller asked for.
  EXPECT_EQ(ten->head.url, server.base_url() + "/hop/0");
  EXPECT_EQ(server.requests().size(), 11u);

  // /hop/11 makes eleven redirecting requests (hop 11 down to hop 1); the eleventh redirect is
  // refused, so /hop/0 is never asked and the total grows by 11.
  auto eleven = client.send({"GET", server.base_url() + "/hop/11", {}, {}});
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error(), "error following redirect: too many redirects");
  EXPECT_EQ(server.requests().size(), 11u + 11u);
}

TEST_F(HttpClientTest, RedirectToFileIsRefused) {
  FakeHttpServer server;
  // A redirect target passes the same scheme check as the caller's first URL.
  server.push(redirect_to(302, "file:///etc/passwd"));
  http::Client client;
  auto r = client.send({"GET", server.base_url() + "/", {}, {}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("URL scheme is not allowed: file"),
            std::string::npos)
      << r.error();
}

TEST_F(HttpClientTest, CredentialsStayWithTheirOrigin) {
  // The two servers listen on different ports, so they are different origins even on the same
  // host.
  FakeHttpServer origin;
  FakeHttpServer other;
  other.set_handler(
      [](const RecordedRequest &) { return text_reply(200, "other"); });
  origin.set_handler([&](const RecordedRequest &r) {
    if (r.target == "/same") {
      return text_reply(200, "same");
    }
    if (r.target == "/to-same") {
      return redirect_to(307, "/same");
    }
    // Any target other than /same and /to-same is sent to the other server, so /to-other leaves
    // the origin with a 307.
    return redirect_to(307, other.base_url() + "/landing");
  });
  // Mixed-case "Authorization" shows that credential stripping ignores case; the non-credential
  // headers should survive the cross-origin hop.
  const http::Headers headers = {{"content-type", "application/json"},
                                 {"x-api-key", "secret"},
                                 {"Authorization", "Bearer secret"},
                                 {"cookie", "a=b"},
                                 {"anthropic-version", "2023-06-01"}};
  http::Client client;
  auto same =
      client.send({"POST", origin.base_url() + "/to-same", headers, "{}"});
  ASSERT_TRUE(same) << same.error();
  auto cross =
      client.send({"POST", origin.base_url() + "/to-other", headers, "{}"});
  ASSERT_TRUE(cross) << cross.error();
  EXPECT_EQ(cross->body, "other");

  auto at_origin = origin.requests();
  // The origin sees /to-same, /same and /to-other in that order, so index 1 is the same-origin
  // redirect target, which keeps its credentials.
  ASSERT_EQ(at_origin.size(), 3u);
  EXPECT_EQ(at_origin[1].target, "/same");
  EXPECT_EQ(at_origin[1].header("x-api-key"), "secret");
  EXPECT_EQ(at_origin[1].header("authorization"), "Bearer secret");

  auto at_other = other.requests();
  ASSERT_EQ(at_other.size(), 1u);
  EXPECT_EQ(at_other[0].method, "POST"); // 307 keeps method and body
  EXPECT_EQ(at_other[0].body, "{}");
  // On the cross-origin hop, x-api-key, authorization and cookie are dropped, while the remaining
  // headers are kept.
  EXPECT_FALSE(at_other[0].header("x-api-key"));
  EXPECT_FALSE(at_other[0].header("authorization"));
  EXPECT_FALSE(at_other[0].header("cookie"));
  EXPECT_EQ(at_other[0].header("anthropic-version"), "2023-06-01");
}

TEST(HttpRedirect, Rules) {
  struct Case {
    const char *from;
    long status;
    const char *location;
    // When method is nullptr, url holds a fragment expected in the error text; keeps_body also
    // decides whether content-type must remain.
    const char *method; // expected method, or nullptr for an error
    const char *url;    // expected URL, or the error part
    bool keeps_key;
    bool keeps_body;
  };
  // The rules shown: https to http is refused. 301, 302 and 303 turn POST into GET and drop the
  // body and content-type. 307 and 308 keep both. The key is kept only when scheme, host (ignoring
  // case) and port all match. An explicit :80 equals the default http port.
  const Case cases[] = {
      {"https://a.test/x", 302, "http://a.test/y", nullptr,
       "redirect from https to http is not allowed", false, false},
      {"https://a.test/x", 302, "/y", "GET", "https://a.test/y", true, false},
      {"http://a.test/x", 301, "https://a.test/y", "GET", "https://a.test/y",
       false, false}, // another scheme is another origin
      {"http://a.test/x", 303, "y", "GET", "http://a.test/y", true, false},
      {"http://a.test/x", 308, "http://a.test:80/z", "POST",
       "http://a.test:80/z", true, true}, // the same origin, spelled out
      {"http://a.test/x", 307, "http://a.test:8080/z", "POST",
       "http://a.test:8080/z", false, true},
      {"http://a.test/x", 307, "http://b.test/z", "POST", "http://b.test/z",
       false, true},
      {"http://a.test/x", 307, "http://A.TEST/z", "POST", "http://A.TEST/z",
       true, true}, // host names compare without case
      {"http://a.test/x", 302, "ftp://a.test/", nullptr,
       "URL scheme is not allowed: ftp", false, false},
      {"http://a.test/x", 302, "javascript:alert(1)", nullptr,
       "error following redirect", false, false},
  };
  for (const auto &c : cases) {
    auto from = http::parse_url(c.from);
    ASSERT_TRUE(from) << from.error();
    // The key header is spelled "X-Api-Key" here, so the case-insensitive find_header below
    // decides keeps_key.
    http::Request request{
        "POST",
        c.from,
        {{"content-type", "application/json"}, {"X-Api-Key", "k"}},
        "{}"};
    auto next = http::redirected_request(request, *from, c.status, c.location);
    if (!c.method) {
      ASSERT_FALSE(next) << c.location;
      EXPECT_NE(next.error().find(c.url), std::string::npos) << next.error();
      continue;
    }
    ASSERT_TRUE(next) << c.location << ": " << next.error();
    EXPECT_EQ(next->method, c.method) << c.location;
    EXPECT_EQ(next->url, c.url) << c.location;
    EXPECT_EQ(http::find_header(next->headers, "x-api-key").has_value(),
              c.keeps_key)
        << c.location;
    EXPECT_EQ(next->body.has_value(), c.keeps_body) << c.location;
    // content-type describes the body, so it is expected to go whenever the body goes.
    EXPECT_EQ(http::find_header(next->headers, "content-type").has_value(),
              c.keeps_body)
        << c.location;
  }
}

TEST_F(HttpClientTest, UpperCaseHttpProxyIsHonoured) {
  FakeHttpServer proxy;
  proxy.push(text_reply(200, "via proxy"));
  env_.set("HTTP_PROXY", proxy.base_url());
  http::Client client;
  // The host uses the .invalid name, which never resolves, so a reply proves the proxy carried the
  // request.
  auto r = client.send(
      {"POST", "http://model.invalid/v1/messages", {{"x-api-key", "k"}}, "{}"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "via proxy");
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Through a proxy the request line carries the absolute URL, and host names the real destination
  // rather than the proxy.
  EXPECT_EQ(requests[0].target, "http://model.invalid/v1/messages");
  EXPECT_EQ(requests[0].header("host"), "model.invalid");
}

TEST_F(HttpClientTest, ProxyVariablesAndNoProxy) {
  FakeHttpServer proxy;
  FakeHttpServer direct;
  proxy.set_handler(
      [](const RecordedRequest &) { return text_reply(200, "proxy"); });
  direct.set_handler(
      [](const RecordedRequest &) { return text_reply(200, "direct"); });
  struct Case {
    std::vector<std::pair<const char *, std::string>> env;
    const char *expected;
  };
  // Lower-case http_proxy and both spellings of ALL_PROXY apply to http URLs; HTTPS_PROXY does
  // not. A NO_PROXY entry naming the target host, or "*", sends the request direct.
  const Case cases[] = {
      {{{"http_proxy", proxy.base_url()}}, "proxy"},
      {{{"ALL_PROXY", proxy.base_url()}}, "proxy"},
      {{{"all_proxy", proxy.base_url()}}, "proxy"},
      {{{"HTTPS_PROXY", proxy.base_url()}}, "direct"}, // not for http URLs
      {{{"HTTP_PROXY", proxy.base_url()}, {"NO_PROXY", "127.0.0.1"}}, "direct"},
      {{{"HTTP_PROXY", proxy.base_url()}, {"no_proxy", "*"}}, "direct"},
  };
  for (const auto &c : cases) {
    // This ScopedEnv lives for one iteration, so each case starts from cleared proxy variables.
    ScopedEnv env;
    env.clear_proxies();
    for (auto &[name, value] : c.env) {
      env.set(name, value);
    }
    http::Client client;
    auto r = client.send({"GET", direct.base_url() + "/", {}, {}});
    // Only the first variable of a case is printed, which is enough to tell the cases apart.
    ASSERT_TRUE(r) << c.env[0].first << ": " << r.error();
    EXPECT_EQ(r->body, c.expected) << c.env[0].first;
  }
}

TEST_F(HttpClientTest, RefusedConnectionIsASendError) {
  std::string url;
  {
    FakeHttpServer server;
    url = server.base_url() + "/v1/messages";
    // The port is known but nothing accepts on it, so send has to report a non-empty error instead
    // of returning a response.
    server.close_listener();
    http::Client client;
    auto r = client.send({"POST", url, {}, "{}"});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
  }
}

TEST_F(HttpClientTest, BodyBrokenAfterTheHead) {
  FakeHttpServer server;
  // The raw text declares 100 body bytes but sends five, so the head arrives intact while the body
  // falls short.
  server.push(ScriptedReply{
      200, {}, "", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"});
  http::Client client;
  auto r = client.send({"GET", server.base_url() + "/", {}, {}});
  // A failure after a good head does not fail send: the result carries the status, and the fault
  // goes into body_error.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->head.status, 200);
  ASSERT_TRUE(r->body_error);
  EXPECT_FALSE(r->body_error->empty());
}

TEST_F(HttpClientTest, StreamHandsOverPiecesAndStopsOnCancel) {
  FakeHttpServer server;
  server.push(text_reply(200, std::string(300'000, 'x')));
  server.push(text_reply(200, std::string(300'000, 'y')));
  http::Client client;

  std::string received;
  long status = 0;
  http::StreamHooks hooks;
  hooks.on_head = [&](const http::ResponseHead &h) { status = h.status; };
  // Returning true asks for more data; the 300,000-byte body has to arrive complete across however
  // many pieces there are.
  hooks.on_data = [&](std::string_view piece) {
    received.append(piece);
    return true;
  };
  auto done = client.stream({"GET", server.base_url() + "/", {}, {}}, hooks);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, http::StreamEnd::Completed);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(received.size(), 300'000u);

  http::Request request{"GET", server.base_url() + "/", {}, {}};
  request.cancel = util::CancelToken::make();
  std::size_t pieces = 0;
  // The hooks are reused, so on_head still records the status; cancelling from inside the first
  // piece must stop delivery after that piece.
  hooks.on_data = [&](std::string_view) {
    ++pieces;
    request.cancel.cancel();
    return true;
  };
  auto cancelled = client.stream(request, hooks);
  ASSERT_TRUE(cancelled) << cancelled.error();
  // Cancellation is a normal ending reported as StreamEnd::Cancelled, not an error.
  EXPECT_EQ(*cancelled, http::StreamEnd::Cancelled);
  EXPECT_EQ(pieces, 1u);
}

// The caller's cancel reaches a request that nothing moves: a server that
// never answers, or that sends a byte and then stays silent, is left as soon
// as the request's token is cancelled (its waker wakes the wait), long
// before the idle limit, and the server sees its connection closed.
TEST_F(HttpClientTest, SendEndsWhenItsCallerCancelsWhileNothingArrives) {
  struct Case {
    const char *what;
    std::function<void(ReplyStream &)> writer;
  };
  const Case cases[] = {
      {"silent before the head",
       [](ReplyStream &out) { out.wait_for_close(); }},
      {"one byte, then silent",
       [](ReplyStream &out) {
         out.chunked_head(200);
         out.chunk("{");
         out.wait_for_close();
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server;
    std::atomic<int> closed{0};
    // The writer runs on the server side; closed counts up once wait_for_close returns, which
    // happens when the client drops the connection.
    server.push_stream([&](ReplyStream &out) {
      c.writer(out);
      closed.fetch_add(1);
    });
    // Cancelled once the server holds the request.
    http::Request request{"GET", server.base_url() + "/", {}, {}};
    request.cancel = util::CancelToken::make();
    // The canceller waits until the server has recorded the request, so the cancel lands while
    // send is blocked waiting for bytes.
    std::thread canceller([&] {
      EXPECT_TRUE(testing_support::poll_until(
          [&] { return !server.requests().empty(); }));
      request.cancel.cancel();
    });
    http::Client client; // the default limits: a 300 s idle limit
    auto r = client.send(request);
    // The thread is joined before the assertions, so an early ASSERT return cannot leave it
    // running against destroyed locals.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), http::kCancelledText);
    // The client is still there: the connection went with the request.
    EXPECT_TRUE(testing_support::poll_until([&] { return closed == 1; }));
  }
}

TEST_F(HttpClientTest, TimeLimitsAndBodyCap) {
  using std::chrono::milliseconds;
  // The limits that hold unless a test sets others.
  EXPECT_EQ(http::Limits{}.connect, milliseconds(30'000));
  // The body cap default is checked through its message text: 64 MiB.
  EXPECT_EQ(http::Limits{}.idle, milliseconds(300'000));
  EXPECT_EQ(http::body_too_large_text(http::Limits{}.max_body),
            "response body larger than 64 MiB");

  // The 400 ms in the text must match limits.idle set below.
  const std::string silent = "operation timed out: nothing received for 400 ms";
  struct Case {
    const char *what;
    std::function<void(ReplyStream &)> writer; // empty: the scripted reply
    ScriptedReply reply;
    std::optional<std::string> send_error;
    std::optional<std::string> body_error;
    std::size_t body_size;
  };
  // Silence before the head fails send itself, while silence after it keeps the four bytes
  // received and reports body_error. A body of exactly 1024 bytes passes; one byte more, or an
  // oversized 500 reply, empties the body and reports the cap.
  const Case cases[] = {
      {"silent before the head",
       [](ReplyStream &out) { out.wait_for_close(); },
       {},
       silent,
       std::nullopt,
       0},
      {"silent after the head",
       [](ReplyStream &out) {
         out.chunked_head(200);
         out.chunk("part");
         out.wait_for_close();
       },
       {},
       std::nullopt,
       silent,
       4},
      {"body at the cap",
       {},
       text_reply(200, std::string(1024, 'x')),
       std::nullopt,
       std::nullopt,
       1024},
      {"body past the cap",
       {},
       text_reply(200, std::string(1025, 'x')),
       std::nullopt,
       "response body larger than 1024 bytes",
       0},
      {"error body past the cap",
       {},
       text_reply(500, std::string(4096, 'e')),
       std::nullopt,
       "response body larger than 1024 bytes",
       0},
  };
  http::Limits limits;
  limits.idle = milliseconds(400);
  limits.max_body = 1024;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpServer server;
    // An empty writer means the case uses its scripted reply instead.
    if (c.writer) {
      server.push_stream(c.writer);
    } else {
      server.push(c.reply);
    }
    // Each case gets a fresh server and a client built with the shortened limits.
    http::Client client(limits);
    auto r = client.send({"GET", server.base_url() + "/", {}, {}});
    if (c.send_error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.send_error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body_error, c.body_error);
    EXPECT_EQ(r->body.size(), c.body_size);
  }
}

// The idle limit counts the time since the last byte, not the whole
// transfer: a slow body that never pauses that long goes through.
TEST_F(HttpClientTest, SlowBodyWithinTheIdleLimitCompletes) {
  FakeHttpServer server;
  server.push_stream([](ReplyStream &out) {
    out.chunked_head(200);
    // Six pauses of 500 ms add up to 3 s, longer than the 2 s idle limit, but no single gap
    // reaches it, so the body must complete.
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      out.chunk("p");
    }
    out.end_chunks();
  });
  http::Limits limits;
  limits.idle = std::chrono::seconds(2);
  http::Client client(limits);
  auto r = client.send({"GET", server.base_url() + "/", {}, {}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->body_error) << *r->body_error;
  EXPECT_EQ(r->body, "pppppp");
}

TEST(HttpHeaders, Checks) {
  // A space is not allowed in a name. A value may hold tab, space and bytes from 0x80 up, but not
  // DEL (0x7f) or CR.
  EXPECT_TRUE(http::is_valid_header_name("x-api-key"));
  EXPECT_FALSE(http::is_valid_header_name("x api"));
  EXPECT_TRUE(http::is_valid_header_value("a\tb \x80"));
  EXPECT_FALSE(http::is_valid_header_value("a\x7f"));
  EXPECT_FALSE(http::is_valid_header_value("a\rb"));
}

} // namespace
