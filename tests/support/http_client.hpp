// A small blocking HTTP/1.1 client for tests and benchmarks that talk to a
// server on 127.0.0.1. Requests are written as raw text, so header names
// keep the case given and any header may be left out or repeated.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  HttpHeaders headers;
  std::string body;
  // Sends the body with chunked transfer coding instead of Content-Length.
  bool chunked = false;
};

struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string body;
  std::map<std::string, std::string> headers; // lower-case names
  bool keep_alive = false;
  std::string error; // set when no reply could be read
};

inline std::string http_request_text(const HttpRequest &request) {
  std::string text = request.method + " " + request.target + " HTTP/1.1\r\n";
  text += "Host: 127.0.0.1\r\n";
  for (const auto &[name, value] : request.headers) {
    text += name + ": " + value + "\r\n";
  }
  if (request.chunked) {
    text += "Transfer-Encoding: chunked\r\n\r\n";
    constexpr std::size_t kChunk = 64 * 1024;
    for (std::size_t at = 0; at < request.body.size(); at += kChunk) {
      const std::string part = request.body.substr(at, kChunk);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      text += size + part + "\r\n";
    }
    text += "0\r\n\r\n";
    return text;
  }
  if (!request.body.empty() || request.method == "POST") {
    text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  text += "\r\n" + request.body;
  return text;
}

// One connection; requests and replies in order.
class HttpConnection {
public:
  explicit HttpConnection(uint16_t port,
                          const std::string &address = "127.0.0.1")
      : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address(address), port}, ec_);
  }

  bool connected() const { return !ec_; }
  std::string connect_error() const { return ec_.message(); }

  bool write_raw(const std::string &bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
    return !ec;
  }

  HttpReply read_reply() {
    namespace http = boost::beast::http;
    HttpReply reply;
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    if (ec) {
      reply.error = ec.message();
      return reply;
    }
    auto &response = parser.get();
    reply.status = static_cast<int>(response.result_int());
    reply.body = response.body();
    reply.keep_alive = response.keep_alive();
    for (const auto &field : response) {
      std::string name(field.name_string());
      for (char &c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      reply.headers.emplace(name, std::string(field.value()));
    }
    auto it = reply.headers.find("content-type");
    if (it != reply.headers.end()) {
      reply.content_type = it->second;
    }
    return reply;
  }

  HttpReply send(const HttpRequest &request) {
    if (ec_) {
      HttpReply reply;
      reply.error = ec_.message();
      return reply;
    }
    if (!write_raw(http_request_text(request))) {
      HttpReply reply;
      reply.error = "write failed";
      return reply;
    }
    return read_reply();
  }

  // True when the server closes the connection (end of stream or reset).
  bool closed_by_peer() {
    char byte;
    boost::system::error_code ec;
    socket_.read_some(boost::asio::buffer(&byte, 1), ec);
    return ec == boost::asio::error::eof ||
           ec == boost::asio::error::connection_reset;
  }

  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  boost::system::error_code ec_;
};

// One request on a connection of its own.
inline HttpReply http_request(uint16_t port, const HttpRequest &request) {
  HttpConnection connection(port);
  return connection.send(request);
}

} // namespace testing_support
