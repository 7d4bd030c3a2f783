// A bridge started on a fresh application, and the clients and requests
// its tests share.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "ombrel/bridge_limits.hpp"
#include "ombrel/mcp_bridge.hpp"
#include "support/http_client.hpp"
#include "support/test_app.hpp"

namespace testing_support::bridge {

using namespace std::chrono_literals;

inline constexpr const char *kSecret = "0f8b2c1e-4d5a-4b6c-9e7f-112233445566";
inline constexpr const char *kJson = "application/json";
inline constexpr const char *kText = "text/plain; charset=utf-8";

// The id of a round trip from the event that announced it (below).
inline std::string request_id_of(const RecordedEvent &event);

// A started bridge on a fresh application; the server stops (and its
// threads are joined) before the application goes away.
class BridgeTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto port = ombrel::start_mcp_bridge(app_, kSecret);
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
    state_ = app_.try_state<ombrel::McpBridgeState>();
    ASSERT_NE(state_, nullptr);
  }
  void TearDown() override {
    if (state_) {
      state_->server.reset();
    }
    ombrel::set_bridge_waits_for_tests(0ms, 0ms);
    ombrel::set_bridge_limits_for_tests(0ms, 0);
    ombrel::set_bridge_waiting_bytes_for_tests(0);
  }

  HttpReply request(HttpRequest r) {
    return testing_support::http_request(port_, r);
  }

  // Allows the first question the bridge put to the UI; the client that
  // asked it then reads the answer.
  template <class Client> void allow_first_question(Client &asker) {
    const std::string id =
        request_id_of(app_.events_named("cowork:stream:permission")[0]);
    (void)ombrel::resolve_ask_user(id, {"allow", std::nullopt}, state_);
    EXPECT_EQ(asker.read_reply().body, R"({"behavior":"allow"})");
  }

  // Waits (without a time limit of its own beyond the generous one) until
  // the condition holds.
  template <class F> bool eventually(F &&condition) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (condition()) {
        return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return condition();
  }

  TestApp app_;
  uint16_t port_ = 0;
  std::shared_ptr<ombrel::McpBridgeState> state_;
};

inline HttpHeaders with_secret(HttpHeaders headers = {}) {
  headers.emplace_back("x-mcp-bridge-secret", kSecret);
  return headers;
}

inline HttpHeaders json_headers(HttpHeaders extra = {}) {
  HttpHeaders headers{{"Content-Type", kJson}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return headers;
}

// A client socket for the connection-level cases: it half-closes, resets
// and notices when the bridge closes. Reads give up after 30 s, so a bridge
// that never answers fails the test instead of hanging it.
class RawClient {
public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&addr),
                                       sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;

  bool connected() const { return connected_; }

  bool send(const std::string &bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  bool send(const HttpRequest &request) {
    return send(testing_support::http_request_text(request));
  }

  // No more requests: the client's end of stream.
  void shut_down_sending() { ::shutdown(fd_, SHUT_WR); }

  // Closes the socket in the orderly way (an end of stream).
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

  // Closes with a reset instead of an orderly end.
  void reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }

  HttpReply read_reply() {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    HttpReply reply;
    boost::system::error_code ec;
    while (!parser.is_done()) {
      if (pending_.empty() && !receive()) {
        reply.error = "no reply";
        return reply;
      }
      const std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
      pending_.erase(0, used);
      if (ec == http::error::need_more) {
        if (!receive()) {
          reply.error = "reply cut short";
          return reply;
        }
        ec = {};
      } else if (ec) {
        reply.error = ec.message();
        return reply;
      }
    }
    reply.status = static_cast<int>(parser.get().result_int());
    reply.body = parser.get().body();
    reply.keep_alive = parser.get().keep_alive();
    return reply;
  }

  // Exactly n bytes as they come, or fewer when the connection ends.
  std::string read_bytes(std::size_t n) {
    while (pending_.size() < n && receive()) {
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, out.size());
    return out;
  }

  // True when the bridge ends the connection (end of stream or reset)
  // within 30 s, with no more bytes before it.
  bool closed_by_server() {
    char byte;
    return pending_.empty() && wait_readable(30000) &&
           ::recv(fd_, &byte, 1, 0) <= 0;
  }

  // True when nothing has arrived and the connection is still open.
  bool quiet_and_open() { return pending_.empty() && !wait_readable(0); }

private:
  bool wait_readable(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
  }
  bool receive() {
    char chunk[4096];
    if (!wait_readable(30000)) {
      return false;
    }
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

inline std::string upper(std::string text) {
  for (char &c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

inline const HttpHeaders kExpectContinue{{"Expect", "100-continue"}};
// What the bridge sends once it has read a head that expects it.
inline const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The head of an execute request whose body of `length` bytes follows.
inline std::string head_of_execute(const HttpHeaders &headers,
                                   std::size_t length) {
  std::string head = "POST /mcp/execute HTTP/1.1\r\nHost: a\r\n"
                     "Content-Type: application/json\r\n";
  for (const auto &[name, value] : headers) {
    head += name + ": " + value + "\r\n";
  }
  return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A valid execute body padded with blanks to exactly n bytes.
inline std::string execute_body_of_size(std::size_t n) {
  std::string body = R"({"tool_name":"search","arguments":{}})";
  body.append(n - body.size(), ' ');
  return body;
}

// A JSON list of n zeros: n + 1 values.
inline std::string list_of_zeros(std::size_t n) {
  std::string list = "[";
  for (std::size_t i = 0; i < n; ++i) {
    list += i == 0 ? "0" : ",0";
  }
  return list + "]";
}

inline HttpRequest ask_user_request(const std::string &questions_json) {
  return {"POST", "/askuser", json_headers(with_secret()),
          R"({"questions":)" + questions_json + "}"};
}

inline HttpRequest query_request(const std::string &body) {
  return {"POST", "/missivo/query", json_headers(with_secret()), body};
}

inline std::string request_id_of(const RecordedEvent &event) {
  if (event.name == "cowork:stream:permission") {
    return event.payload["request"]["request_id"].get<std::string>();
  }
  return event.payload["request_id"].get<std::string>();
}

// Lets the bridge take in what the client just did (an end of stream) before
// the test goes on. A sound bridge passes without it; it only makes sure
// that the later step comes after the bridge has seen the earlier one.
inline void let_the_bridge_see_it() { std::this_thread::sleep_for(100ms); }

} // namespace testing_support::bridge
