// The bridge's server: the listener, the threads that serve it, and each
// connection's course from request head to answer.
#include "ombrel/bridge_server.hpp"

#include <fcntl.h>
#include <sys/resource.h>

// Asio's coroutine header uses std::exchange without including <utility>.
#include <utility>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "ombrel/bridge_checks.hpp"
#include "ombrel/bridge_connections.hpp"
#include "ombrel/bridge_handlers.hpp"
#include "ombrel/bridge_limits.hpp"
#include "ombrel/bridge_wait.hpp"
#include "ombrel/mcp_manager.hpp"
#include "shell/shell.hpp"
#include "util/log.hpp"

namespace ombrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr const char *kLogTarget = "app_lib::ombrel";
constexpr std::size_t kServerThreads = 4;
// Bytes asked of the socket at a time while a request head is read.
constexpr std::size_t kHeadReadSize = 4096;
// Bytes discarded from a client after the answer before the socket closes.
constexpr std::size_t kLingerDrainLimit = 16 * 1024 * 1024;

struct Answer {
  std::optional<BridgeReply> reply; // none: close without answering
  bool close = false;               // close after the answer
  // The tools reply: `reply` is made from the router's copy only when its
  // bytes made once for HTTP/1.1 kept alive do not serve.
  bool tools = false;
  // The client ended its sending side while the request waited: what it
  // sent after the request is all in the buffer.
  bool client_ended = false;
};

// --- serving ---

// Routing and the answers that need no body: 404, 405 and the tools route.
// None for the three POST routes.
std::optional<Answer> answer_without_body(const BridgeRequestParser &parser,
                                          bool has_secret,
                                          const RouteEntry *&route) {
  const auto &request = parser.get();
  const std::string_view target(request.target().data(),
                                request.target().size());
  // An unread body ends the connection after the answer.
  const bool body_unread = !parser.is_done();

  route = find_route(target);
  if (auto refusal = refuse_head(parser, route, has_secret)) {
    // A body declared too large is never read.
    const bool close =
        body_unread || refusal->status == http::status::payload_too_large;
    return Answer{std::move(refusal), close};
  }
  if (route->route == Route::McpTools) {
    return Answer{BridgeReply{}, body_unread, true};
  }
  return std::nullopt;
}

// The share of the bytes that waiting requests hold for a request whose
// value holds `bytes`; none (and a line in the log) past the limit.
std::optional<WaitingBytes::Share>
take_waiting_share(const BridgeRouter &router, std::size_t bytes) {
  auto share = router.waiting_bytes.take(bytes);
  if (!share) {
    util::log::warn(kLogTarget,
                    "[mcp_bridge] Refused a request holding {} bytes with "
                    "503: requests waiting for the UI hold {} bytes (limit {})",
                    bytes, router.waiting_bytes.held(),
                    bridge_waiting_bytes_limit());
  }
  return share;
}

// 503: the requests that wait for the UI hold as much as they may.
BridgeReply waiting_full_reply() {
  return text_reply(http::status::service_unavailable,
                    "Too many requests are waiting for the user; try again "
                    "later");
}

// The record of a request that waits for the UI, with its share of the
// bytes that waiting requests hold: what its parsed value holds, not the
// length of its text (a body of many small values holds many times its
// length). None, and the refusal, otherwise. The body goes once it is
// read: the record is all that waits.
template <class Record>
std::optional<Record> accept_waiting(BridgeRequestParser::value_type &request,
                                     const BridgeRouter &router,
                                     std::optional<BridgeReply> &refusal,
                                     std::optional<WaitingBytes::Share> &share,
                                     util::OwnedJson &charge) {
  std::size_t held = 0;
  auto record =
      accept_body<Record>(request, router.state, refusal, &held, &charge);
  std::string().swap(request.body());
  if (refusal) {
    return std::nullopt;
  }
  share = take_waiting_share(router, held);
  if (!share) {
    refusal = waiting_full_reply();
    return std::nullopt;
  }
  return std::move(*record);
}

// The charge of a body whose head lacks the right secret, taken before it
// is read: its declared length, or the body limit when it declares none.
// None past the sum such bodies may hold.
std::optional<UnprovenBodyBytes::Share>
take_unproven_share(const BridgeRequestParser &parser,
                    const BridgeRouter &router) {
  const auto declared = parser.content_length();
  return router.unproven_bytes.take(
      declared ? static_cast<std::size_t>(*declared) : kBridgeBodyLimit);
}

// The answer to a request whose head lacks the right secret, once its body
// is read: the body reader's refusal, else 401. The body goes before the
// answer is written, so it is held no longer than its charge.
Answer refuse_unproven(BridgeRequestParser::value_type &request,
                       const RouteEntry &route, const McpBridgeState &state) {
  std::optional<BridgeReply> refusal =
      body_refusal(request, route.route, state);
  std::string().swap(request.body());
  return Answer{refusal ? std::move(refusal) : unauthorized_reply(), false};
}

// The body reader, then the record with the secret and the handler of a
// POST route, in this order. The head's checks were made before. A body
// whose head lacks the right secret is read only within the sum that such
// bodies may hold; past it the request is answered 401 at once.
BridgeTask<Answer> answer_request(BridgeConnection &connection,
                                  beast::flat_buffer &buffer,
                                  BridgeRequestParser &parser,
                                  const RouteEntry &route,
                                  const BridgeRouter &router, bool has_secret) {
  const McpBridgeState &state = router.state;
  BridgeSocket &socket = connection.socket;
  auto &request = parser.get();
  const bool body_unread = !parser.is_done();
  const bool charged = body_unread && !has_secret;
  const std::optional<UnprovenBodyBytes::Share> unproven =
      charged ? take_unproven_share(parser, router) : std::nullopt;
  if (charged && !unproven) {
    co_return Answer{unauthorized_reply(), true};
  }
  if (body_unread) {
    error_code ec;
    connection.expect_body();
    if (expects_continue(request)) {
      static constexpr std::string_view kContinue =
          "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(
          socket, asio::buffer(kContinue.data(), kContinue.size()),
          asio::redirect_error(bridge_await, ec));
      if (ec) {
        co_return Answer{};
      }
    }
    parser.body_limit(kBridgeBodyLimit);
    co_await http::async_read(socket, buffer, parser,
                              asio::redirect_error(bridge_await, ec));
    if (ec == http::error::body_limit) {
      co_return Answer{too_large_reply(), true};
    }
    if (ec) {
      co_return Answer{};
    }
  }

  if (!has_secret) {
    co_return refuse_unproven(request, route, state);
  }

  std::optional<BridgeReply> refusal;
  DisconnectWatch watch(socket, buffer);
  BridgeReply reply;
  switch (route.route) {
  case Route::AskUser: {
    std::optional<WaitingBytes::Share> share;
    util::OwnedJson charge; // the body's, kept while its record waits
    auto body =
        accept_waiting<AskUserRequest>(request, router, refusal, share, charge);
    if (!body) {
      co_return Answer{std::move(refusal), false};
    }
    connection.wait_for_ui();
    reply = co_await handle_ask_user(state, std::move(*body), watch);
    break;
  }
  case Route::MissivoQuery: {
    std::optional<WaitingBytes::Share> share;
    util::OwnedJson charge; // the body's, kept while its record waits
    auto body = accept_waiting<MissivoQueryRequest>(request, router, refusal,
                                                    share, charge);
    if (!body) {
      co_return Answer{std::move(refusal), false};
    }
    connection.wait_for_ui();
    reply = co_await handle_missivo_query(state, std::move(*body), watch);
    break;
  }
  case Route::McpExecute: {
    util::OwnedJson charge; // the body's, kept while its record is used
    auto body = accept_body<McpExecuteRequest>(request, state, refusal, nullptr,
                                               &charge);
    if (refusal) {
      co_return Answer{std::move(refusal), false};
    }
    reply = handle_mcp_execute(*body);
    break;
  }
  case Route::McpTools:
    break;
  }
  if (watch.gone()) {
    co_return Answer{};
  }
  co_return Answer{std::move(reply), false, false, watch.ended()};
}

// The tools route's reply, which no request changes.
BridgeReply tools_reply(const BridgeRouter &router) {
  return BridgeReply{http::status::ok, kBridgeApplicationJson,
                     router.tools_body, nullptr};
}

http::response<http::string_body>
make_response(BridgeReply reply, unsigned version, bool keep_alive) {
  http::response<http::string_body> response{reply.status, version};
  if (!reply.content_type.empty()) {
    response.set(http::field::content_type, reply.content_type);
  }
  if (reply.allow) {
    response.set(http::field::allow, reply.allow);
  }
  response.body() = std::move(reply.body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

// Puts what is buffered into the parser until its head is done. True when
// the head needs more bytes than are buffered; `ec` is set when it does not
// read (past the head's limit, for one).
bool put_buffered_head(beast::flat_buffer &buffer, BridgeRequestParser &parser,
                       error_code &ec) {
  while (!parser.is_header_done() && buffer.size() > 0) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      if (used == 0) {
        return true; // a line not yet whole
      }
    } else if (ec) {
      return false;
    }
  }
  return !parser.is_header_done();
}

// The error of a connection whose end of stream came before the head's end.
error_code head_cut_short(const BridgeRequestParser &parser) {
  return parser.got_some() ? http::error::partial_message
                           : http::error::end_of_stream;
}

// Reads a request head from what is buffered only; past its end, the
// connection's end of stream.
void read_buffered_header(beast::flat_buffer &buffer,
                          BridgeRequestParser &parser, error_code &ec) {
  if (put_buffered_head(buffer, parser, ec) && !ec) {
    ec = head_cut_short(parser);
  }
}

// Half-closes and discards what the client still sends, so that unread
// request bytes do not turn the close into a reset that loses the answer.
BridgeTask<void> linger_close(BridgeConnection &connection) {
  BridgeSocket &socket = connection.socket;
  connection.expect_client(true);
  error_code ec;
  socket.shutdown(BridgeSocket::shutdown_send, ec);
  std::vector<char> sink(16 * 1024);
  std::size_t drained = 0;
  while (!ec && drained < kLingerDrainLimit) {
    drained += co_await socket.async_read_some(
        asio::buffer(sink), asio::redirect_error(bridge_await, ec));
  }
  connection.close();
}

BridgeTask<void> serve_connection(std::shared_ptr<BridgeConnection> connection,
                                  std::shared_ptr<const BridgeRouter> router) {
  BridgeSocket &socket = connection->socket;
  try {
    beast::flat_buffer buffer;
    bool linger = false;
    bool client_ended = false;
    for (;;) {
      BridgeRequestParser parser;
      limit_head(parser);
      error_code ec;
      if (client_ended) {
        // Its end of stream has been read: nothing more comes.
        read_buffered_header(buffer, parser, ec);
      } else {
        // What is buffered first, then one read of the socket at a time,
        // each put into the parser as it comes.
        while (put_buffered_head(buffer, parser, ec) && !ec) {
          const std::size_t got = co_await socket.async_read_some(
              buffer.prepare(kHeadReadSize),
              asio::redirect_error(bridge_await, ec));
          buffer.commit(got);
          if (ec) {
            if (ec == asio::error::eof) {
              ec = head_cut_short(parser);
            }
            break;
          }
        }
      }
      Answer answer;
      unsigned version = 11;
      bool keep_alive = false;
      if (ec) {
        answer.reply = bad_head_reply(ec);
        if (!answer.reply) {
          break;
        }
        answer.close = true;
      } else {
        const bool has_secret =
            verify_bridge_secret(router->state, parser.get());
        connection->head_read(has_secret);
        version = parser.get().version();
        keep_alive = parser.get().keep_alive();
        const RouteEntry *route = nullptr;
        if (auto direct = answer_without_body(parser, has_secret, route)) {
          answer = std::move(*direct);
        } else {
          answer = co_await answer_request(*connection, buffer, parser, *route,
                                           *router, has_secret);
        }
      }
      if (!answer.reply) {
        break;
      }
      client_ended = client_ended || answer.client_ended;
      keep_alive = keep_alive && !answer.close;
      if (answer.tools && keep_alive && version == 11) {
        // Bytes made once go out at once when the socket takes them all, as
        // a short answer nearly always is; the rest when it has room.
        const std::string_view bytes = router->tools_keep_alive_bytes;
        const std::size_t sent = socket.send(asio::buffer(bytes), 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          ec = {};
        }
        if (!ec && sent < bytes.size()) {
          connection->expect_client(false);
          co_await asio::async_write(socket, asio::buffer(bytes.substr(sent)),
                                     asio::redirect_error(bridge_await, ec));
        }
      } else {
        connection->expect_client(false);
        auto response = make_response(answer.tools ? tools_reply(*router)
                                                   : std::move(*answer.reply),
                                      version, keep_alive);
        co_await http::async_write(socket, response,
                                   asio::redirect_error(bridge_await, ec));
      }
      if (ec) {
        break;
      }
      if (!keep_alive) {
        linger = true;
        break;
      }
      // Idle again: the first wait was counted from the accept.
      connection->expect_client(true);
    }
    if (linger && !client_ended) {
      co_await linger_close(*connection);
    }
  } catch (const std::exception &e) {
    util::log::warn(kLogTarget, "[mcp_bridge] BridgeConnection ended: {}",
                    e.what());
  }
  connection->close();
}

// Closes, every so often, the connections whose client is past its
// deadline.
BridgeTask<void> sweep_loop(BridgeConnectionTable &table) {
  BridgeTimer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto period = std::clamp<std::chrono::milliseconds>(
        bridge_client_deadline() / 8, std::chrono::milliseconds(10),
        std::chrono::milliseconds(1000));
    timer.expires_after(period);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(bridge_await, ec));
    if (ec) {
      co_return;
    }
    for (auto &connection : table.expired(bridge_now_ns())) {
      auto executor = connection->socket.get_executor();
      asio::post(executor, [connection = std::move(connection)] {
        connection->close_if_expired();
      });
    }
  }
}

} // namespace

BridgeServer::BridgeServer(std::size_t open_limit) : table_(open_limit) {
  for (std::size_t i = 0; i < kServerThreads; ++i) {
    // One thread runs each context, and a connection's socket is used on
    // that thread only (the accept registers it; every later step, close
    // included, runs or is posted there): its reactor needs no lock per
    // read or write. Posts, timers and registration keep theirs.
    contexts_.push_back(std::make_unique<asio::io_context>(
        BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
    guards_.emplace_back(contexts_.back()->get_executor());
  }
  acceptor_.emplace(*contexts_.front());
}

BridgeServer::~BridgeServer() {
  for (auto &context : contexts_) {
    context->stop();
  }
  for (std::thread &t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  error_code ignored;
  acceptor_->close(ignored);
  acceptor_.reset();
  guards_.clear();
  // Pending work (and the connections it holds) goes with its context.
  contexts_.clear();
}

asio::io_context &BridgeServer::next_context() {
  return *contexts_[next_++ % contexts_.size()];
}

void BridgeServer::start(std::shared_ptr<const BridgeRouter> router) {
  asio::co_spawn(*contexts_.front(), accept_loop(std::move(router)),
                 asio::detached);
  asio::co_spawn(*contexts_.front(), sweep_loop(table_), asio::detached);
  for (auto &context : contexts_) {
    threads_.emplace_back([context = context.get()] {
      for (;;) {
        try {
          context->run();
          return;
        } catch (const std::exception &e) {
          util::log::error(kLogTarget, "[mcp_bridge] Server error: {}",
                           e.what());
        }
      }
    });
  }
}

BridgeTask<void>
BridgeServer::accept_loop(std::shared_ptr<const BridgeRouter> router) {
  BridgeAcceptor &acceptor = *acceptor_;
  for (;;) {
    error_code ec;
    BridgeSocket socket = co_await acceptor.async_accept(
        next_context(), asio::redirect_error(bridge_await, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
        co_return;
      }
      util::log::warn(kLogTarget, "[mcp_bridge] Accept failed: {}",
                      ec.message());
      BridgeTimer pause(acceptor.get_executor(),
                        std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(bridge_await, ec));
      continue;
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    socket.set_option(tcp::no_delay(true), ec);
    // Sends made outside an asynchronous write never block the thread.
    socket.non_blocking(true, ec);
    auto connection =
        std::make_shared<BridgeConnection>(std::move(socket), table_);
    connection->expect_client(true);
    BridgeConnectionTable::Victims victims = table_.add(connection);
    auto executor = connection->socket.get_executor();
    asio::co_spawn(executor, serve_connection(std::move(connection), router),
                   asio::detached);
    make_way(std::move(victims));
  }
}

util::Result<uint16_t> start_mcp_bridge(shell::App &app, std::string secret) {
  rlimit limit{};
  const uint64_t descriptors =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  auto server = std::make_shared<BridgeServer>(bridge_open_limit(descriptors));
  BridgeAcceptor &acceptor = server->acceptor();
  const std::string_view bind_address(kBridgeBindAddress);
  const auto colon = bind_address.rfind(':');
  error_code ec;
  const auto address =
      asio::ip::make_address_v4(std::string(bind_address.substr(0, colon)), ec);
  if (ec) {
    return util::err(ec.message());
  }
  const tcp::endpoint endpoint(
      address, static_cast<uint16_t>(
                   std::stoi(std::string(bind_address.substr(colon + 1)))));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    // Child processes (the web views' own processes) must not inherit it.
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  tcp::endpoint bound;
  if (!ec) {
    bound = acceptor.local_endpoint(ec);
  }
  if (ec) {
    return util::err(ec.message());
  }

  auto router = std::make_shared<BridgeRouter>();
  McpBridgeState &routes = router->state;
  routes.secret = std::move(secret);
  routes.port = bound.port();
  routes.app_handle = &app;
  routes.ask_user_pending = std::make_shared<PendingMap<AskUserResponse>>();
  routes.bridge_query_pending =
      std::make_shared<PendingMap<MissivoQueryResponse>>();
  routes.waiting_questions = std::make_shared<WaitingQuestions>();
  auto managed = std::make_shared<McpBridgeState>(routes);
  managed->server = server;

  // No request changes the tools reply: it is made once, and its keep-alive
  // answer serialised once, by the code that writes every other answer.
  router->tools_body = util::dump_json(mcp_tools_reply());
  std::ostringstream bytes;
  bytes << make_response(BridgeReply{http::status::ok, kBridgeApplicationJson,
                                     router->tools_body, nullptr},
                         11, true);
  router->tools_keep_alive_bytes = std::move(bytes).str();

  if (!app.manage(managed)) {
    return util::err("MCP Bridge state is already managed");
  }
  server->start(std::move(router));
  return managed->port;
}

} // namespace ombrel
