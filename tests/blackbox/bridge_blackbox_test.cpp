// The local bridge of the real quorrin-headless: the driver client reads
// its port and secret with `mcp_refresh_bridge`, as the web UI does, and
// answers the round trips with the resolve commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "ombrel/bridge_checks.hpp"
#include "ombrel/mcp_bridge.hpp"
#include "support/driver_ui.hpp"
#include "support/headless_process.hpp"
#include "support/http_client.hpp"
#include "support/posix_calls.hpp"
#include "support/sanitizer.hpp"
#include "support/sync.hpp"

namespace {

using testing_support::DriverUi;
using testing_support::HttpConnection;
using testing_support::HttpHeaders;
using testing_support::HttpReply;
using testing_support::HttpRequest;
using Json = nlohmann::json;

// Sends the bytes on a connection of its own, waits until `sent` holds, then
// hangs up with a reset (an orderly end of stream would leave the request
// waiting for its answer).
template <class F>
bool send_then_reset(uint16_t port, const std::string &bytes, F &&sent) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok =
      fd >= 0 &&
      ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(bytes.size());
  ok = ok && sent();
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
  return ok;
}

constexpr const char *kJson = "application/json";
constexpr const char *kText = "text/plain; charset=utf-8";

struct Bridge {
  uint16_t port = 0;
  std::string secret;
};

// The bridge's port and secret, as a driver client reads them.
template <class Client> Bridge bridge_of(Client &driver) {
  const Json config =
      driver.invoke("mcp_refresh_bridge").value("ok", Json())["config"];
  const std::string ask = config.value("askUserCallbackUrl", "");
  const std::string prefix = "http://127.0.0.1:";
  Bridge bridge;
  bridge.secret = config.value("secret", "");
  if (ask.starts_with(prefix)) {
    bridge.port = static_cast<uint16_t>(std::stoi(ask.substr(prefix.size())));
  }
  return bridge;
}

// Reads the bridge's addresses through the driver and checks their form.
Bridge refresh(DriverUi &ui) {
  const Json reply = ui.invoke("mcp_refresh_bridge");
  const Json config = reply.value("ok", Json()).value("config", Json());
  Bridge bridge;
  bridge.secret = config.value("secret", "");
  const std::string ask = config.value("askUserCallbackUrl", "");
  const std::string prefix = "http://127.0.0.1:";
  if (ask.starts_with(prefix) && ask.ends_with("/askuser")) {
    bridge.port = static_cast<uint16_t>(std::stoi(ask.substr(prefix.size())));
  }
  const std::string base = prefix + std::to_string(bridge.port);
  EXPECT_NE(bridge.port, 0) << reply;
  // The reply line as it came on the wire: keys in this order, nothing else.
  EXPECT_EQ(ui.reply_line(reply["id"]),
            R"({"id":)" + reply["id"].dump() +
                R"(,"ok":{"config":{"askUserCallbackUrl":")" + base +
                R"(/askuser","callbackUrl":")" + base +
                R"(/mcp/execute","missivoQueryUrl":")" + base +
                R"(/missivo/query","secret":")" + bridge.secret +
                R"(","tools":[]},"success":true}})");
  EXPECT_TRUE(std::regex_match(
      bridge.secret,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                 "[0-9a-f]{12}")))
      << bridge.secret;
  return bridge;
}

HttpHeaders json_with(HttpHeaders extra) {
  HttpHeaders headers{{"Content-Type", kJson}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return headers;
}

std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class BridgeBlackbox : public ::testing::Test {
protected:
  void SetUp() override { bridge_ = refresh(ui_); }

  HttpReply request(const HttpRequest &r) {
    return testing_support::http_request(bridge_.port, r);
  }
  std::future<HttpReply> request_async(HttpRequest r) {
    return std::async(std::launch::async, [this, r] { return request(r); });
  }
  HttpHeaders secret() const {
    return {{"x-mcp-bridge-secret", bridge_.secret}};
  }

  Json ok(const Json &reply) {
    EXPECT_TRUE(reply.contains("ok")) << reply;
    return reply.value("ok", Json("<no ok>"));
  }

  DriverUi ui_{QUORRIN_HEADLESS_BIN};
  Bridge bridge_;
};

TEST_F(BridgeBlackbox, RefreshedSecretGuardsTheLiveBridge) {
  const std::string upper_secret = [&] {
    std::string s = bridge_.secret;
    for (char &c : s) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
  }();
  struct Case {
    const char *name;
    HttpRequest request;
    int status;
    const char *content_type;
    std::string body;
  };
  const std::string tools = R"({"success":true,"tools":[]})";
  const Case cases[] = {
      {"secret header", {"GET", "/mcp/tools", secret(), ""}, 200, kJson, tools},
      {"header name in capitals",
       {"GET", "/mcp/tools", {{"X-MCP-Bridge-Secret", bridge_.secret}}, ""},
       200,
       kJson,
       tools},
      {"ask-user header",
       {"GET", "/mcp/tools", {{"x-ask-user-secret", bridge_.secret}}, ""},
       200,
       kJson,
       tools},
      {"no secret", {"GET", "/mcp/tools", {}, ""}, 401, kText, "Unauthorized"},
      {"wrong secret",
       {"GET", "/mcp/tools", {{"x-mcp-bridge-secret", "wrong"}}, ""},
       401,
       kText,
       "Unauthorized"},
      {"secret in upper case",
       {"GET", "/mcp/tools", {{"x-mcp-bridge-secret", upper_secret}}, ""},
       401,
       kText,
       "Unauthorized"},
      {"wrong bridge header beside a right ask-user one",
       {"GET",
        "/mcp/tools",
        {{"x-mcp-bridge-secret", "wrong"},
         {"x-ask-user-secret", bridge_.secret}},
        ""},
       401,
       kText,
       "Unauthorized"},
      {"ask-user, wrong secret",
       {"POST", "/askuser", json_with({{"x-mcp-bridge-secret", "wrong"}}),
        R"({"questions":[]})"},
       401,
       kText,
       "Unauthorized"},
      {"query, no secret",
       {"POST", "/missivo/query", json_with({}), R"({"selector":"s"})"},
       401,
       kText,
       "Unauthorized"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = request(c.request);
    EXPECT_EQ(reply.error, "");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.content_type, c.content_type);
    EXPECT_EQ(reply.body, c.body);
  }
  // The refused round trips announced nothing.
  EXPECT_TRUE(ui_.events().empty());

  // The start is logged with the port; the secret is written nowhere.
  const auto log = read_file(ui_.process().data_dir() / "logs" / "quorrin.log");
  EXPECT_NE(log.find("MCP Bridge Server started on port " +
                     std::to_string(bridge_.port)),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(bridge_.secret), std::string::npos);
  EXPECT_EQ(ui_.process().output().find(bridge_.secret), std::string::npos);
}

TEST_F(BridgeBlackbox, AskUserAnsweredThroughResolveAskUser) {
  auto pending =
      request_async({"POST", "/askuser", json_with(secret()),
                     R"({"questions":[{"q":"Which?","b":[1, 2]}]})"});
  ASSERT_TRUE(ui_.wait_events("cowork:stream:permission", 1));
  const auto event = ui_.events_named("cowork:stream:permission")[0];
  const std::string id = event.payload["request"].value("request_id", "");
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(
      event.line,
      R"({"event":"cowork:stream:permission","payload":{"request":{"request_id":")" +
          id +
          R"(","tool_input":{"questions":[{"b":[1,2],"q":"Which?"}]},"tool_name":"AskUserQuestion"},"sessionId":"__askuser__"}})");

  // The id means nothing to the other map, and a response without a
  // behavior is refused: the question still waits.
  EXPECT_EQ(
      ok(ui_.invoke("resolve_missivo_query",
                    {{"requestId", id}, {"response", {{"success", true}}}})),
      nullptr);
  const Json refused = ui_.invoke(
      "resolve_ask_user",
      {{"requestId", id}, {"response", {{"answers", Json::object()}}}});
  EXPECT_TRUE(refused.value("err", "").starts_with(
      "invalid args `response` for command `resolve_ask_user`"))
      << refused;

  // The UI's answer is the HTTP reply, exactly.
  EXPECT_EQ(
      ok(ui_.invoke("resolve_ask_user", {{"requestId", id},
                                         {"response",
                                          {{"behavior", "allow"},
                                           {"answers", {{"Which?", "Blue"}}},
                                           {"extra", 1}}}})),
      nullptr);
  const HttpReply reply = pending.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, kJson);
  EXPECT_EQ(reply.body, R"({"behavior":"allow","answers":{"Which?":"Blue"}})");
  // Answered, it leaves every page.
  ASSERT_TRUE(ui_.wait_events("cowork:stream:permissionDismiss", 1));
  EXPECT_EQ(ui_.events_named("cowork:stream:permissionDismiss")[0].payload,
            (Json{{"requestId", id}}));

  // A second answer changes nothing; an id never issued finds nothing.
  EXPECT_EQ(
      ok(ui_.invoke("resolve_ask_user",
                    {{"requestId", id}, {"response", {{"behavior", "deny"}}}})),
      nullptr);
  EXPECT_EQ(ok(ui_.invoke("resolve_ask_user",
                          {{"requestId", "never-issued"},
                           {"response", {{"behavior", "deny"}}}})),
            nullptr);

  // A caller that hangs up withdraws its question from the UI.
  ASSERT_TRUE(send_then_reset(
      bridge_.port,
      testing_support::http_request_text(
          {"POST", "/askuser", json_with(secret()), R"({"questions":"x"})"}),
      [&] { return ui_.wait_events("cowork:stream:permission", 2); }));
  ASSERT_TRUE(ui_.wait_events("cowork:stream:permissionDismiss", 2));
  const auto asked = ui_.events_named("cowork:stream:permission");
  EXPECT_EQ(ui_.events_named("cowork:stream:permissionDismiss")[1].payload,
            (Json{{"requestId", asked[1].payload["request"]["request_id"]}}));
  EXPECT_EQ(ui_.events().size(), 4u);
}

TEST_F(BridgeBlackbox, MissivoQueryAnsweredThroughResolveMissivoQuery) {
  struct Case {
    const char *name;
    const char *body;
    Json selector;
    Json params; // as the event carries them
    Json response;
    const char *reply;
  };
  const Case cases[] = {
      {"only a selector",
       R"({"selector":"#chat"})",
       "#chat",
       nullptr,
       {{"success", true}, {"data", nullptr}},
       R"({"success":true})"},
      {"selector and params",
       R"({"params":{"z":1,"a":[true]},"selector":"list"})",
       "list",
       {{"a", {true}}, {"z", 1}},
       {{"data", {{"rows", {1}}}}, {"success", true}},
       R"({"success":true,"data":{"rows":[1]}})"},
      {"an error",
       R"({"selector":"x"})",
       "x",
       nullptr,
       {{"error", "no such chat"}, {"success", false}},
       R"({"success":false,"error":"no such chat"})"},
  };
  std::size_t n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto pending =
        request_async({"POST", "/missivo/query", json_with(secret()), c.body});
    ASSERT_TRUE(ui_.wait_events("missivo:query", ++n));
    const auto event = ui_.events_named("missivo:query").back();
    const std::string id = event.payload.value("request_id", "");
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(event.payload, (Json{{"params", c.params},
                                   {"request_id", id},
                                   {"selector", c.selector}}));
    // The ask-user map does not know the id.
    EXPECT_EQ(ok(ui_.invoke(
                  "resolve_ask_user",
                  {{"requestId", id}, {"response", {{"behavior", "allow"}}}})),
              nullptr);
    EXPECT_EQ(ok(ui_.invoke("resolve_missivo_query",
                            {{"requestId", id}, {"response", c.response}})),
              nullptr);
    const HttpReply reply = pending.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, kJson);
    EXPECT_EQ(reply.body, c.reply);
  }
  EXPECT_EQ(ui_.events().size(), n); // nothing but the queries
}

// The query event's payload is a record: the UI receives its fields in
// their declared order, "request_id", "selector", "params".
TEST_F(BridgeBlackbox, MissivoQueryEventKeepsItsFieldOrderOnTheWire) {
  auto pending =
      request_async({"POST", "/missivo/query", json_with(secret()),
                     R"({"params":{"z":1,"a":[true]},"selector":"list"})"});
  ASSERT_TRUE(ui_.wait_events("missivo:query", 1));
  const auto event = ui_.events_named("missivo:query")[0];
  const std::string id = event.payload.value("request_id", "");
  EXPECT_EQ(event.line,
            R"({"event":"missivo:query","payload":{"request_id":")" + id +
                R"(","selector":"list","params":{"a":[true],"z":1}}})");
  EXPECT_EQ(
      ok(ui_.invoke("resolve_missivo_query",
                    {{"requestId", id}, {"response", {{"success", true}}}})),
      nullptr);
  EXPECT_EQ(pending.get().body, R"({"success":true})");
}

TEST(BridgeLaunches, EachLaunchHasItsOwnSecretAndPort) {
  DriverUi first(QUORRIN_HEADLESS_BIN);
  DriverUi second(QUORRIN_HEADLESS_BIN);
  const Bridge a = refresh(first);
  const Bridge b = refresh(second);
  EXPECT_NE(a.secret, b.secret);
  EXPECT_NE(a.port, b.port);
  // Asked again, a launch reports the same bridge.
  const Bridge again = refresh(first);
  EXPECT_EQ(again.secret, a.secret);
  EXPECT_EQ(again.port, a.port);
  // Each bridge takes its own secret only.
  struct Case {
    uint16_t port;
    std::string secret;
    int status;
  };
  const Case cases[] = {
      {a.port, a.secret, 200},
      {a.port, b.secret, 401},
      {b.port, b.secret, 200},
      {b.port, a.secret, 401},
  };
  for (const auto &c : cases) {
    const HttpReply reply = testing_support::http_request(
        c.port, {"GET", "/mcp/tools", {{"x-mcp-bridge-secret", c.secret}}, ""});
    EXPECT_EQ(reply.status, c.status) << c.port << " " << c.secret;
  }
}

// Questions of about 1.9 MB each, with the secret, that nobody answers, in
// bodies of every shape: one long text, many short texts, many empty
// objects. What their values hold waits within the bridge's 256 MiB (a
// body of small values holds many times its length, and is charged so);
// the rest are refused with 503 in words (and the log says so); a body of
// more values than the bridge builds is refused 413 in words before any is
// built. A probe with the secret is answered meanwhile, and the process
// stays under 1 GiB.
TEST(BridgeWaitingBytes, LargeQuestionsWaitWithinTheirBound) {
  constexpr std::size_t kBodyBytes = 1900000;
  constexpr std::size_t kLimit = 256u * 1024 * 1024;
  // A body of about kBodyBytes whose questions are `item` repeated.
  auto list_of = [](const std::string &item) {
    std::string body = R"({"questions":[)" + item;
    while (body.size() + item.size() + 3 <= kBodyBytes) {
      body += "," + item;
    }
    return body + "]}";
  };
  const std::string start = R"({"questions":[{"header":"Big","question":")";
  const std::string end = R"("}]})";
  struct Shape {
    const char *name;
    std::string body;
    std::size_t questions;
    // A body the bridge builds is charged at least this many times its
    // length.
    std::size_t times_text;
  };
  // Under the sanitizer the same cases on fewer questions, all within the
  // bound; memory figures under the sanitizer are its own.
#if defined(QUORRIN_UNDER_ASAN)
  constexpr bool kScaled = true;
#else
  constexpr bool kScaled = false;
#endif
  const Shape shapes[] = {
      {"one long text",
       start + std::string(kBodyBytes - start.size() - end.size(), 'x') + end,
       kScaled ? 40 : 400, 1},
      {"many short texts", list_of(R"("abcdefghijklmnopqrstuvw")"),
       kScaled ? 8 : 60, 5},
      {"many empty objects", list_of("{}"), 60, 0},
  };
  const std::string too_many_values =
      "Failed to read the request body: it holds more than " +
      std::to_string(ombrel::kBridgeBodyValueLimit) + " JSON values";
  const std::string waiting_full =
      "Too many requests are waiting for the user; try again later";

  for (const Shape &shape : shapes) {
    SCOPED_TRACE(shape.name);
    const ombrel::BodyFootprint footprint = ombrel::measure_body(shape.body);
    const std::size_t held = footprint.held_bytes();
    const std::size_t waiting =
        footprint.too_many() ? 0 : std::min(shape.questions, kLimit / held);
    const std::string refusal_text =
        footprint.too_many() ? too_many_values : waiting_full;
    const std::string refusal_status =
        footprint.too_many() ? "HTTP/1.1 413 Payload Too Large\r\n"
                             : "HTTP/1.1 503 Service Unavailable\r\n";
    if (!footprint.too_many()) {
      EXPECT_GE(held, shape.times_text * shape.body.size());
    }

    testing_support::HeadlessProcess process(QUORRIN_HEADLESS_BIN);
    auto driver = process.connect();
    const auto [port, secret] = bridge_of(*driver);
    const std::string head =
        "POST /askuser HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\n"
        "x-mcp-bridge-secret: " +
        secret + "\r\nContent-Length: " + std::to_string(shape.body.size()) +
        "\r\n\r\n";

    // Each question either waits (its event reached the UI) or is refused.
    // The client acts as a real one: it keeps a few questions in flight
    // (sent but neither waiting nor refused yet), well below the bridge's
    // cap on connections that do not wait, and closes a connection once
    // its refusal has come. Sent all at once, the bodies would be read side
    // by side and the cap reached before any of them waits.
    constexpr std::size_t kInFlight = 16;
    std::size_t asked = 0;
    std::size_t refused = 0;
    std::vector<int> clients;          // -1 once closed after its refusal
    std::vector<std::string> refusals; // what each connection received
    auto settle = [&] {
      for (const Json &event : driver->take_events()) {
        asked += event.value("event", "") == "cowork:stream:permission";
      }
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (clients[i] < 0) {
          continue;
        }
        pollfd p{clients[i], POLLIN, 0};
        char chunk[4096];
        bool done = false;
        while (!done && ::poll(&p, 1, 0) == 1) {
          const ssize_t n = ::recv(clients[i], chunk, sizeof chunk, 0);
          if (n <= 0) {
            refusals[i] += n == 0 ? "<closed>" : std::strerror(errno);
            done = true;
          } else {
            refusals[i].append(chunk, static_cast<std::size_t>(n));
            done = refusals[i].find(refusal_text) != std::string::npos;
          }
        }
        if (done) {
          ++refused;
          ::close(clients[i]);
          clients[i] = -1;
        }
      }
      return asked + refused;
    };
    for (std::size_t i = 0; i < shape.questions; ++i) {
      const bool room =
          testing_support::poll_until([&] { return i - settle() < kInFlight; });
      ASSERT_TRUE(room) << i << " sent, " << asked << " asked, " << refused
                        << " refused";
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr),
                0);
      clients.push_back(fd);
      refusals.emplace_back();
      ASSERT_TRUE(testing_support::send_all(fd, head + shape.body))
          << "question " << i << ": " << std::strerror(errno) << "\n"
          << process.output().substr(0, 3000);
    }
    const bool settled = testing_support::poll_until(
        [&] { return settle() >= shape.questions; });
    EXPECT_TRUE(settled) << asked << " asked, " << refused << " refused";
    EXPECT_EQ(asked, waiting);
    EXPECT_EQ(refused, shape.questions - waiting);
    std::size_t refused_in_words = 0;
    for (const std::string &reply : refusals) {
      refused_in_words += reply.rfind(refusal_status, 0) == 0 &&
                          reply.find(refusal_text) != std::string::npos;
    }
    EXPECT_EQ(refused_in_words, refused);

    const HttpReply probe = testing_support::http_request(
        port, {"GET", "/mcp/tools", {{"x-mcp-bridge-secret", secret}}, ""});
    EXPECT_EQ(probe.status, 200);
    EXPECT_EQ(probe.body, R"({"success":true,"tools":[]})");
    if (refused > 0 && !footprint.too_many()) {
      EXPECT_NE(process.output().find("Refused a request holding " +
                                      std::to_string(held) + " bytes"),
                std::string::npos);
    }
    const std::size_t peak =
        testing_support::peak_resident_bytes(process.pid());
    EXPECT_GT(peak, 0u);
    std::cout << "[ bridge   ] " << shape.name << ": " << asked << " waiting, "
              << refused << " refused, peak resident " << peak / (1024 * 1024)
              << " MiB\n";
#if !defined(QUORRIN_UNDER_ASAN)
    EXPECT_LT(peak, std::size_t{1} << 30);
#endif
    for (const int fd : clients) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
}

using testing_support::resident_bytes;

// Many clients without the secret, each sending the head of a question
// that declares a body of 2 MiB and 2 MB of that body, then waiting with
// the rest unsent: the bridge reads such bodies only within a small sum
// and answers the others 401 at once, their bodies unread, so the
// process's resident memory grows by far less than the bodies sent. Every
// answer that arrives is 401. A probe with the secret is answered
// meanwhile. Under the address sanitizer, whose quarantine keeps freed
// memory, fewer clients and no memory figure.
TEST(BridgeUnprovenBodies, BodiesWithoutTheSecretHoldNextToNothing) {
#if defined(QUORRIN_UNDER_ASAN)
  constexpr std::size_t kClients = 40;
#else
  constexpr std::size_t kClients = 300;
#endif
  constexpr std::size_t kSentBytes = 2'000'000;
  testing_support::HeadlessProcess process(QUORRIN_HEADLESS_BIN);
  auto driver = process.connect();
  const auto [port, secret] = bridge_of(*driver);
  const std::string head = "POST /askuser HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/json\r\n"
                           "Content-Length: " +
                           std::to_string(ombrel::kBridgeBodyLimit) +
                           "\r\n\r\n";
  const std::string start = R"({"questions":[")";
  const std::string sent =
      head + start + std::string(kSentBytes - start.size(), 'q');
  const std::size_t resident_before = resident_bytes(process.pid());
  ASSERT_GT(resident_before, 0u);

  // Connected first, then sent by several threads side by side, as many
  // clients would.
  std::vector<int> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    // A safety net against a bridge that stops reading, not a measurement.
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr),
              0);
  }
  constexpr std::size_t kSenders = 10;
  std::vector<std::thread> senders;
  for (std::size_t t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (std::size_t i = t; i < clients.size(); i += kSenders) {
        // A client closed to make way for others fails its send.
        (void)testing_support::send_all(clients[i], sent);
      }
    });
  }
  for (std::thread &sender : senders) {
    sender.join();
  }
  const HttpReply probe = testing_support::http_request(
      port, {"GET", "/mcp/tools", {{"x-mcp-bridge-secret", secret}}, ""});
  EXPECT_EQ(probe.status, 200);

  // Each client waits until it is answered, or closed once its body is
  // overdue (a safety limit of 120 s against a hung process); by then the
  // bridge has read all it will read.
  std::vector<std::string> received(clients.size());
  std::vector<bool> ended(clients.size(), false);
  std::size_t open = clients.size();
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (open > 0 && std::chrono::steady_clock::now() < give_up) {
    std::vector<pollfd> polled;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (!ended[i]) {
        polled.push_back({clients[i], POLLIN, 0});
        index.push_back(i);
      }
    }
    ASSERT_GE(::poll(polled.data(), polled.size(), 1000), 0);
    for (std::size_t k = 0; k < polled.size(); ++k) {
      if (polled[k].revents == 0) {
        continue;
      }
      const std::size_t i = index[k];
      char chunk[4096];
      const ssize_t n = ::recv(clients[i], chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        received[i].append(chunk, static_cast<std::size_t>(n));
      }
      if (n == 0 || (n < 0 && errno != EAGAIN) ||
          received[i].ends_with("\r\n\r\nUnauthorized")) {
        ended[i] = true;
        --open;
      }
    }
  }
  EXPECT_EQ(open, 0u) << "clients neither answered nor closed in 120 s";
  const std::size_t peak = testing_support::peak_resident_bytes(process.pid());

  std::size_t unauthorized = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (!received[i].empty()) {
      EXPECT_EQ(received[i].rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u)
          << received[i].substr(0, 200);
      EXPECT_TRUE(received[i].ends_with("\r\n\r\nUnauthorized"))
          << received[i].substr(0, 200);
      ++unauthorized;
    }
    ::close(clients[i]);
  }
  EXPECT_GT(unauthorized, 0u);
  std::cout << "[ bridge   ] " << kClients
            << " bodies without the secret: " << unauthorized
            << " answered 401 at once, resident "
            << resident_before / (1024 * 1024) << " MiB before, peak "
            << peak / (1024 * 1024) << " MiB\n";
#if !defined(QUORRIN_UNDER_ASAN)
  EXPECT_LT(peak, resident_before + (std::size_t{128} << 20));
#endif
}

} // namespace
