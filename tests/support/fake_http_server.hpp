// A scripted HTTP server on 127.0.0.1 (port chosen by the system) for tests:
// replies are queued one by one, every request is recorded. It also serves
// as a fake proxy: a proxied request arrives with an absolute-form target.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/proxy_env.hpp"

namespace testing_support {

struct RecordedRequest {
  std::string method;
  std::string target; // as sent: "/v1/messages" or "http://host/path"
  std::vector<std::pair<std::string, std::string>> headers; // names lowered
  std::string body;

  std::optional<std::string> header(const std::string &name) const {
    for (auto &[n, v] : headers) {
      if (n == name) {
        return v;
      }
    }
    return std::nullopt;
  }
  std::vector<std::string> header_names() const {
    std::vector<std::string> out;
    for (auto &h : headers) {
      out.push_back(h.first);
    }
    return out;
  }
};

// The connection of a reply that the test writes piece by piece.
class ReplyStream {
public:
  explicit ReplyStream(boost::asio::ip::tcp::socket &socket)
      : socket_(socket) {}

  // Writes the bytes as they are; false when the peer is gone.
  bool write(const std::string &bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
    return !ec;
  }
  // The head of a reply whose body follows in chunks.
  bool chunked_head(
      int status,
      const std::vector<std::pair<std::string, std::string>> &headers = {}) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    for (auto &[n, v] : headers) {
      head += n + ": " + v + "\r\n";
    }
    head += "Transfer-Encoding: chunked\r\n\r\n";
    return write(head);
  }
  // One chunk (not empty: an empty chunk ends the body).
  bool chunk(const std::string &data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return write(size + data + "\r\n");
  }
  bool end_chunks() { return write("0\r\n\r\n"); }
  // Blocks until the peer closes the connection (or the server stops).
  void wait_for_close() {
    char buffer[512];
    for (;;) {
      boost::system::error_code ec;
      socket_.read_some(boost::asio::buffer(buffer), ec);
      if (ec) {
        return;
      }
    }
  }

private:
  boost::asio::ip::tcp::socket &socket_;
};

struct ScriptedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, these bytes are written as they are and the connection is
  // closed (a broken or malformed reply).
  std::optional<std::string> raw;
};

// Writes a whole reply itself, on the connection's thread; the connection
// is closed when it returns.
using StreamWriter = std::function<void(ReplyStream &)>;

class FakeHttpServer {
public:
  FakeHttpServer()
      : acceptor_(io_, boost::asio::ip::tcp::endpoint(
                           boost::asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~FakeHttpServer() {
    close_listener();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      for (int fd : open_fds_) {
        ::shutdown(fd, SHUT_RDWR);
      }
      threads = std::move(connection_threads_);
    }
    for (auto &t : threads) {
      t.join();
    }
  }
  FakeHttpServer(const FakeHttpServer &) = delete;
  FakeHttpServer &operator=(const FakeHttpServer &) = delete;

  unsigned short port() const { return port_; }
  std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }

  // Queues the reply to the next request that finds the queue non-empty.
  void push(ScriptedReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Queued{std::move(reply), nullptr});
  }
  // Queues a reply that the writer sends piece by piece.
  void push_stream(StreamWriter writer) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Queued{ScriptedReply{}, std::move(writer)});
  }
  void push_json(int status, const std::string &body) {
    push(ScriptedReply{
        status, {{"content-type", "application/json"}}, body, std::nullopt});
  }
  // Answers requests when the queue is empty (default: 500, "unscripted").
  void set_handler(std::function<ScriptedReply(const RecordedRequest &)> fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(fn);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  // Stops listening: later connection attempts are refused.
  void close_listener() {
    if (listener_closed_.exchange(true)) {
      return;
    }
    // Wake the blocking accept with a connection of our own.
    try {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket s(io);
      s.connect(boost::asio::ip::tcp::endpoint(
          boost::asio::ip::make_address("127.0.0.1"), port_));
    } catch (...) {
    }
    accept_thread_.join();
  }

private:
  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = std::make_unique<boost::asio::ip::tcp::socket>(io_);
      acceptor_.accept(*socket, ec);
      if (listener_closed_ || ec) {
        break;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        break;
      }
      open_fds_.push_back(socket->native_handle());
      connection_threads_.emplace_back(
          [this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  void serve(std::unique_ptr<boost::asio::ip::tcp::socket> socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      parser.header_limit(1 << 20);
      boost::system::error_code ec;
      http::read(*socket, buffer, parser, ec);
      if (ec) {
        break;
      }
      auto &req = parser.get();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (auto &field : req) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        rec.headers.emplace_back(name, std::string(field.value()));
      }
      rec.body = req.body();
      ScriptedReply reply;
      StreamWriter writer;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        requests_.push_back(rec);
        if (!queue_.empty()) {
          reply = std::move(queue_.front().reply);
          writer = std::move(queue_.front().writer);
          queue_.pop_front();
        } else if (handler_) {
          auto fn = handler_;
          lock.unlock();
          reply = fn(rec);
        } else {
          reply.status = 500;
          reply.body = "unscripted";
        }
      }
      if (writer) {
        ReplyStream out(*socket);
        writer(out);
        break;
      }
      if (reply.raw) {
        boost::asio::write(*socket, boost::asio::buffer(*reply.raw), ec);
        break;
      }
      http::response<http::string_body> res{
          static_cast<http::status>(reply.status), req.version()};
      for (auto &[n, v] : reply.headers) {
        res.set(n, v);
      }
      res.body() = reply.body;
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      http::write(*socket, res, ec);
      if (ec || !req.keep_alive()) {
        break;
      }
    }
    boost::system::error_code ignored;
    socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    std::lock_guard<std::mutex> lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(),
                                socket->native_handle()),
                    open_fds_.end());
    socket->close(ignored);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> listener_closed_{false};

  mutable std::mutex mutex_;
  bool stopping_ = false;
  struct Queued {
    ScriptedReply reply;
    StreamWriter writer;
  };
  std::deque<Queued> queue_;
  std::function<ScriptedReply(const RecordedRequest &)> handler_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connection_threads_;
};

// Sets or clears environment variables for the life of the guard.
class ScopedEnv {
public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) {
        setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        unsetenv(it->name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

  void set(const std::string &name, const std::string &value) {
    save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string &name) {
    save(name);
    unsetenv(name.c_str());
  }
  // Clears every proxy variable, so that requests to 127.0.0.1 go direct.
  void clear_proxies() {
    for (const char *name : kProxyVariables) {
      unset(name);
    }
  }

private:
  struct Saved {
    std::string name;
    std::string value;
    bool had;
  };
  void save(const std::string &name) {
    const char *v = std::getenv(name.c_str());
    saved_.push_back({name, v ? v : "", v != nullptr});
  }
  std::vector<Saved> saved_;
};

} // namespace testing_support
