// An HTTP server on 127.0.0.1 (port chosen by the system) that keeps every
// connection open and trickles: each request is answered with a chunked 200
// head, then every `interval` each open connection gets a one-byte chunk.
// One thread serves every connection (Boost.Asio), so thousands are cheap.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <thread>

namespace testing_support {

class TrickleServer {
public:
  explicit TrickleServer(
      std::chrono::milliseconds interval = std::chrono::milliseconds(500))
      : acceptor_(io_, boost::asio::ip::tcp::endpoint(
                           boost::asio::ip::make_address("127.0.0.1"), 0)),
        timer_(io_), interval_(interval) {
    acceptor_.listen(boost::asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    accept();
    tick();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TrickleServer() {
    io_.stop();
    thread_.join();
  }
  TrickleServer(const TrickleServer &) = delete;
  TrickleServer &operator=(const TrickleServer &) = delete;

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/trickle";
  }
  // Connections whose head went out and that the peer has not closed.
  std::size_t open_streams() const { return open_.load(); }

private:
  struct Connection {
    explicit Connection(boost::asio::io_context &io) : socket(io) {}
    boost::asio::ip::tcp::socket socket;
    boost::asio::streambuf request;
    bool streaming = false;
    bool writing = false;
    bool gone = false;
  };
  using Connections = std::list<std::shared_ptr<Connection>>;

  void accept() {
    auto c = std::make_shared<Connection>(io_);
    acceptor_.async_accept(c->socket, [this, c](boost::system::error_code ec) {
      if (ec) {
        return; // the server stops
      }
      auto it = connections_.insert(connections_.end(), c);
      read_head(it);
      accept();
    });
  }

  // Reads the request head (the requests carry no body), answers with the
  // head of a chunked reply, then waits for the peer to close.
  void read_head(Connections::iterator it) {
    auto c = *it;
    boost::asio::async_read_until(
        c->socket, c->request, "\r\n\r\n",
        [this, it, c](boost::system::error_code ec, std::size_t) {
          if (ec) {
            drop(it);
            return;
          }
          c->writing = true;
          boost::asio::async_write(
              c->socket, boost::asio::buffer(kHead),
              [this, it, c](boost::system::error_code ec, std::size_t) {
                c->writing = false;
                if (ec) {
                  drop(it);
                  return;
                }
                c->streaming = true;
                ++open_;
                watch_close(it);
              });
        });
  }

  void watch_close(Connections::iterator it) {
    auto c = *it;
    c->socket.async_read_some(
        boost::asio::buffer(sink_),
        [this, it, c](boost::system::error_code ec, std::size_t) {
          if (ec) {
            drop(it);
            return;
          }
          watch_close(it);
        });
  }

  void drop(Connections::iterator it) {
    auto c = *it;
    if (c->gone) {
      return;
    }
    c->gone = true;
    if (c->streaming) {
      --open_;
    }
    boost::system::error_code ignored;
    c->socket.close(ignored);
    connections_.erase(it);
  }

  void tick() {
    timer_.expires_after(interval_);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (ec) {
        return;
      }
      for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        auto c = *it;
        if (!c->streaming || c->writing) {
          continue;
        }
        c->writing = true;
        boost::asio::async_write(c->socket, boost::asio::buffer(kChunk),
                                 [c](boost::system::error_code, std::size_t) {
                                   c->writing = false;
                                 });
      }
      tick();
    });
  }

  static constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  static constexpr std::string_view kChunk = "1\r\n.\r\n";

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer timer_;
  std::chrono::milliseconds interval_;
  unsigned short port_ = 0;
  Connections connections_; // the server thread's own
  char sink_[256];          // what peers send after their head is dropped
  std::atomic<std::size_t> open_{0};
  std::thread thread_;
};

} // namespace testing_support
