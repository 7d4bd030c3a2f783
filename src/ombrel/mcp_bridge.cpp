#include "ombrel/mcp_bridge.hpp"

#include <fcntl.h>

// Asio's coroutine header uses std::exchange without including <utility>.
#include <utility>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <limits>
#include <thread>
#include <vector>

#include "ombrel/mcp_manager.hpp"
#include "shell/shell.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace ombrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr const char *kLogTarget = "app_lib::ombrel";
constexpr const char *kTextPlain = "text/plain; charset=utf-8";
constexpr const char *kApplicationJson = "application/json";
constexpr std::size_t kServerThreads = 4;
constexpr uint32_t kHeaderLimit = 64 * 1024;
// Bytes of a following request that are buffered while a request waits.
constexpr std::size_t kWatchBufferLimit = 64 * 1024;
// Bytes discarded from a client after the answer before the socket closes.
constexpr std::size_t kLingerDrainLimit = 16 * 1024 * 1024;

std::atomic<int64_t> g_ask_user_wait_ms{0};
std::atomic<int64_t> g_query_wait_ms{0};

std::chrono::milliseconds ask_user_wait() {
  const int64_t ms = g_ask_user_wait_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kAskUserWait;
}

std::chrono::milliseconds bridge_query_wait() {
  const int64_t ms = g_query_wait_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kBridgeQueryWait;
}

// --- reading records from JSON ---

std::string describe(const util::Json &value) {
  switch (value.type()) {
  case util::Json::value_t::null:
    return "null";
  case util::Json::value_t::boolean:
    return fmt::format("boolean `{}`", value.get<bool>());
  case util::Json::value_t::number_integer:
    return fmt::format("integer `{}`", value.get<int64_t>());
  case util::Json::value_t::number_unsigned:
    return fmt::format("integer `{}`", value.get<uint64_t>());
  case util::Json::value_t::number_float:
    return fmt::format("floating point `{}`", util::dump_json(value));
  case util::Json::value_t::string:
    return "string " + util::dump_json(value);
  case util::Json::value_t::array:
    return "sequence";
  case util::Json::value_t::object:
    return "map";
  case util::Json::value_t::binary:
    return "byte array";
  case util::Json::value_t::discarded:
    break;
  }
  return "unit value";
}

util::Error invalid_type(const util::Json &value, std::string_view expected) {
  return util::err(
      fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

util::Error missing_field(std::string_view name) {
  return util::err(fmt::format("missing field `{}`", name));
}

// The member, or null when absent.
const util::Json *member(const util::Json &object, const char *key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// --- replies ---

struct BridgeReply {
  http::status status = http::status::ok;
  std::string content_type; // none when empty
  std::string body;
  const char *allow = nullptr;
};

BridgeReply text_reply(http::status status, std::string text) {
  return BridgeReply{status, kTextPlain, std::move(text), nullptr};
}

BridgeReply json_reply(const util::Json &value) {
  return BridgeReply{http::status::ok, kApplicationJson, util::dump_json(value),
                     nullptr};
}

BridgeReply json_reply(const util::OrderedJson &value) {
  return BridgeReply{http::status::ok, kApplicationJson, util::dump_json(value),
                     nullptr};
}

BridgeReply unauthorized() {
  return text_reply(http::status::unauthorized, "Unauthorized");
}

BridgeReply too_large() {
  return text_reply(http::status::payload_too_large,
                    "Failed to buffer the request body: length limit exceeded");
}

// --- request checks ---

// Visible ASCII and horizontal tab only.
bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != 0x09 && (c < 0x20 || c > 0x7e)) {
      return false;
    }
  }
  return true;
}

// Equal texts; the time taken depends on the length only.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool is_token(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (unsigned char c : text) {
    if (!std::isalnum(c) &&
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) ==
            std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// "application/json" or "application/{anything}+json", parameters allowed.
bool is_json_content_type(const http::fields &headers) {
  auto it = headers.find(http::field::content_type);
  if (it == headers.end()) {
    return false;
  }
  const std::string_view value(it->value().data(), it->value().size());
  if (!is_visible_ascii(value)) {
    return false;
  }
  const std::string_view essence = trim_ows(value.substr(0, value.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) {
    return false;
  }
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || lower(type) != "application") {
    return false;
  }
  const std::string sub = lower(subtype);
  return sub == "json" ||
         (sub.size() > 5 && sub.compare(sub.size() - 5, 5, "+json") == 0);
}

// --- routes ---

enum class Route { AskUser, MissivoQuery, McpExecute, McpTools };

struct RouteEntry {
  http::verb method;
  std::string_view path;
  Route route;
  const char *allow;
};

constexpr RouteEntry kRoutes[] = {
    {http::verb::post, "/askuser", Route::AskUser, "POST"},
    {http::verb::post, "/missivo/query", Route::MissivoQuery, "POST"},
    {http::verb::post, "/mcp/execute", Route::McpExecute, "POST"},
    {http::verb::get, "/mcp/tools", Route::McpTools, "GET"},
};

const RouteEntry *find_route(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  for (const RouteEntry &entry : kRoutes) {
    if (entry.path == path) {
      return &entry;
    }
  }
  return nullptr;
}

// --- waiting for answers ---

// Notices, while a request waits, that its client has gone away. Bytes of a
// following request are kept in the connection's buffer.
class DisconnectWatch {
public:
  DisconnectWatch(tcp::socket &socket, beast::flat_buffer &buffer)
      : socket_(socket), buffer_(buffer),
        state_(std::make_shared<State>(socket.get_executor())) {}
  DisconnectWatch(const DisconnectWatch &) = delete;
  DisconnectWatch &operator=(const DisconnectWatch &) = delete;

  // Starts watching; on_gone runs (on the connection's strand) when the
  // client closes or resets the connection.
  void start(std::function<void()> on_gone) {
    state_->on_gone = std::move(on_gone);
    arm();
  }

  // Ends the watch; returns once no read is pending any more.
  asio::awaitable<void> stop() {
    state_->stop = true;
    if (state_->active) {
      error_code ec;
      socket_.cancel(ec);
      co_await state_->done.async_wait(
          asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  bool gone() const { return state_->gone; }

private:
  struct State {
    explicit State(const asio::any_io_executor &ex) : done(ex) {
      done.expires_at(asio::steady_timer::time_point::max());
    }
    bool active = false;
    bool stop = false;
    bool gone = false;
    std::function<void()> on_gone;
    asio::steady_timer done;
  };

  void arm() {
    if (state_->stop || state_->gone || buffer_.size() >= kWatchBufferLimit) {
      return;
    }
    state_->active = true;
    socket_.async_read_some(buffer_.prepare(4096),
                            [this, st = state_](error_code ec, std::size_t n) {
                              st->active = false;
                              if (!ec) {
                                buffer_.commit(n);
                                arm();
                                if (st->active) {
                                  return;
                                }
                              } else if (ec != asio::error::operation_aborted) {
                                st->gone = true;
                                if (st->on_gone) {
                                  st->on_gone();
                                }
                              }
                              st->done.cancel();
                            });
  }

  tcp::socket &socket_;
  beast::flat_buffer &buffer_;
  std::shared_ptr<State> state_;
};

// One registered round trip. The entry leaves its map on every way out.
template <class T> class PendingEntry {
public:
  PendingEntry(std::shared_ptr<PendingMap<T>> map, std::string id,
               const asio::any_io_executor &ex)
      : map_(std::move(map)), id_(std::move(id)),
        channel_(std::make_shared<AnswerChannel<T>>()),
        timer_(std::make_shared<asio::steady_timer>(ex)) {
    channel_->on_answer(
        [ex, timer = timer_] { asio::post(ex, [timer] { timer->cancel(); }); });
    map_->insert(id_, channel_);
  }
  ~PendingEntry() {
    channel_->close();
    map_->take(id_);
  }
  PendingEntry(const PendingEntry &) = delete;
  PendingEntry &operator=(const PendingEntry &) = delete;

  void remove() { map_->take(id_); }

  // Waits for the answer until the deadline, or until the client goes away.
  asio::awaitable<std::optional<T>> wait(std::chrono::milliseconds deadline,
                                         DisconnectWatch &watch) {
    // A wake-up posted from now on runs after the wait below has started:
    // both run on this connection's strand.
    timer_->expires_after(deadline);
    if (!channel_->has_answer()) {
      watch.start([timer = timer_] { timer->cancel(); });
      error_code ec;
      co_await timer_->async_wait(
          asio::redirect_error(asio::use_awaitable, ec));
      co_await watch.stop();
    }
    std::optional<T> answer = channel_->close();
    map_->take(id_);
    co_return answer;
  }

private:
  std::shared_ptr<PendingMap<T>> map_;
  std::string id_;
  std::shared_ptr<AnswerChannel<T>> channel_;
  std::shared_ptr<asio::steady_timer> timer_;
};

// --- handlers ---

asio::awaitable<BridgeReply> handle_ask_user(const McpBridgeState &state,
                                             const AskUserRequest &request,
                                             DisconnectWatch &watch) {
  const std::string id = util::new_uuid_v4();
  PendingEntry<AskUserResponse> entry(state.ask_user_pending, id,
                                      co_await asio::this_coro::executor);

  util::Json tool_input = util::Json::object();
  tool_input["questions"] = request.questions;
  util::Json inner = util::Json::object();
  inner["request_id"] = id;
  inner["tool_input"] = std::move(tool_input);
  inner["tool_name"] = "AskUserQuestion";
  util::Json event = util::Json::object();
  event["request"] = std::move(inner);
  event["sessionId"] = "__askuser__";
  auto emitted = state.app_handle->emit("cowork:stream:permission", event);
  if (!emitted) {
    entry.remove();
    co_return text_reply(http::status::internal_server_error,
                         "Failed to emit event: " + emitted.error());
  }

  std::optional<AskUserResponse> answer =
      co_await entry.wait(ask_user_wait(), watch);
  if (answer) {
    co_return json_reply(answer->to_json());
  }
  util::Json dismiss = util::Json::object();
  dismiss["requestId"] = id;
  (void)state.app_handle->emit("cowork:stream:permissionDismiss", dismiss);
  util::OrderedJson deny = util::OrderedJson::object();
  deny["behavior"] = "deny";
  co_return json_reply(deny);
}

asio::awaitable<BridgeReply>
handle_missivo_query(const McpBridgeState &state,
                     const MissivoQueryRequest &request,
                     DisconnectWatch &watch) {
  const std::string id = util::new_uuid_v4();
  PendingEntry<MissivoQueryResponse> entry(state.bridge_query_pending, id,
                                           co_await asio::this_coro::executor);

  util::OrderedJson event = util::OrderedJson::object();
  event["request_id"] = id;
  event["selector"] = request.selector;
  event["params"] = util::OrderedJson(request.params);
  auto emitted = state.app_handle->emit_record("missivo:query", event);
  if (!emitted) {
    entry.remove();
    co_return text_reply(http::status::internal_server_error,
                         "Failed to emit event: " + emitted.error());
  }

  std::optional<MissivoQueryResponse> answer =
      co_await entry.wait(bridge_query_wait(), watch);
  if (answer) {
    co_return json_reply(answer->to_json());
  }
  util::OrderedJson timeout = util::OrderedJson::object();
  timeout["success"] = false;
  timeout["error"] = "Query timeout";
  co_return json_reply(timeout);
}

BridgeReply handle_mcp_tools() { return json_reply(mcp_tools_reply()); }

BridgeReply handle_mcp_execute(const McpExecuteRequest &request) {
  return json_reply(mcp_execute_reply(request.server_id, request.tool_name));
}

// --- connections ---

using RequestParser = http::request_parser<http::string_body>;

// The body of a POST route read into its record, or the reader's answer.
template <class Record>
util::Result<Record> read_record(const std::string &body,
                                 std::optional<BridgeReply> &refusal) {
  auto parsed = util::parse_json(body);
  if (!parsed) {
    refusal = text_reply(http::status::bad_request,
                         "Failed to parse the request body as JSON: " +
                             parsed.error());
    return std::move(parsed).take_error();
  }
  auto record = Record::from_json(*parsed);
  if (!record) {
    refusal = text_reply(
        http::status::unprocessable_entity,
        "Failed to deserialize the JSON body into the target type: " +
            record.error());
  }
  return record;
}

// The body read into its record, then the secret checked; the refusal
// otherwise.
template <class Record>
util::Result<Record>
accept_body(const http::request<http::string_body> &request,
            const McpBridgeState &state, std::optional<BridgeReply> &refusal) {
  auto record = read_record<Record>(request.body(), refusal);
  if (record && !verify_bridge_secret(state, request)) {
    refusal = unauthorized();
    return util::err("unauthorized");
  }
  return record;
}

// The checks made on the head alone, in this order: route, method, the
// secret of the tools route, content type and declared length. The refusal,
// or none.
std::optional<BridgeReply> refuse_head(const RequestParser &parser,
                                       const RouteEntry *route,
                                       const McpBridgeState &state) {
  const auto &request = parser.get();
  if (!route) {
    return BridgeReply{http::status::not_found, "", "", nullptr};
  }
  if (request.method() != route->method) {
    return BridgeReply{http::status::method_not_allowed, "", "", route->allow};
  }
  if (route->route == Route::McpTools) {
    if (!verify_bridge_secret(state, request)) {
      return unauthorized();
    }
    return std::nullopt;
  }
  if (!is_json_content_type(request)) {
    return text_reply(http::status::unsupported_media_type,
                      "Expected request with `Content-Type: application/json`");
  }
  if (auto length = parser.content_length();
      length && *length > kBridgeBodyLimit) {
    return too_large();
  }
  return std::nullopt;
}

// The answer to a head that does not read: none (the connection closes)
// when the connection ended or failed, else 431 or 400.
std::optional<BridgeReply> bad_head_reply(const error_code &ec) {
  if (ec.category() !=
          http::make_error_code(http::error::bad_method).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return std::nullopt;
  }
  return BridgeReply{ec == http::error::header_limit
                         ? http::status::request_header_fields_too_large
                         : http::status::bad_request,
                     "", "", nullptr};
}

void limit_head(RequestParser &parser) {
  parser.header_limit(kHeaderLimit);
  // The body limit applies once the route is known (an empty optional here
  // would compare as smaller than every length).
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

struct Answer {
  std::optional<BridgeReply> reply; // none: close without answering
  bool close = false;               // close after the answer
};

// Routing, the body reader, the secret check and the handler, in this order.
asio::awaitable<Answer> answer_request(tcp::socket &socket,
                                       beast::flat_buffer &buffer,
                                       RequestParser &parser,
                                       const McpBridgeState &state) {
  auto &request = parser.get();
  const std::string_view target(request.target().data(),
                                request.target().size());
  // An unread body ends the connection after the answer.
  const bool body_unread = !parser.is_done();

  const RouteEntry *route = find_route(target);
  if (auto refusal = refuse_head(parser, route, state)) {
    // A body declared too large is never read.
    const bool close =
        body_unread || refusal->status == http::status::payload_too_large;
    co_return Answer{std::move(refusal), close};
  }
  if (route->route == Route::McpTools) {
    co_return Answer{handle_mcp_tools(), body_unread};
  }
  if (body_unread) {
    error_code ec;
    auto expect = request.find(http::field::expect);
    if (expect != request.end() &&
        lower(std::string_view(expect->value().data(),
                               expect->value().size())) == "100-continue") {
      static constexpr std::string_view kContinue =
          "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(
          socket, asio::buffer(kContinue.data(), kContinue.size()),
          asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_return Answer{};
      }
    }
    parser.body_limit(kBridgeBodyLimit);
    co_await http::async_read(socket, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit) {
      co_return Answer{too_large(), true};
    }
    if (ec) {
      co_return Answer{};
    }
  }

  std::optional<BridgeReply> refusal;
  DisconnectWatch watch(socket, buffer);
  BridgeReply reply;
  switch (route->route) {
  case Route::AskUser: {
    auto body = accept_body<AskUserRequest>(request, state, refusal);
    if (refusal) {
      co_return Answer{std::move(refusal), false};
    }
    reply = co_await handle_ask_user(state, *body, watch);
    break;
  }
  case Route::MissivoQuery: {
    auto body = accept_body<MissivoQueryRequest>(request, state, refusal);
    if (refusal) {
      co_return Answer{std::move(refusal), false};
    }
    reply = co_await handle_missivo_query(state, *body, watch);
    break;
  }
  case Route::McpExecute: {
    auto body = accept_body<McpExecuteRequest>(request, state, refusal);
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
  co_return Answer{std::move(reply), false};
}

// Half-closes and discards what the client still sends, so that unread
// request bytes do not turn the close into a reset that loses the answer.
asio::awaitable<void> linger_close(tcp::socket &socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::vector<char> sink(16 * 1024);
  std::size_t drained = 0;
  while (!ec && drained < kLingerDrainLimit) {
    drained += co_await socket.async_read_some(
        asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  }
  socket.close(ec);
}

asio::awaitable<void>
serve_connection(tcp::socket socket,
                 std::shared_ptr<const McpBridgeState> state) {
  try {
    beast::flat_buffer buffer;
    bool linger = false;
    for (;;) {
      RequestParser parser;
      limit_head(parser);
      error_code ec;
      co_await http::async_read_header(
          socket, buffer, parser,
          asio::redirect_error(asio::use_awaitable, ec));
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
        version = parser.get().version();
        keep_alive = parser.get().keep_alive();
        answer = co_await answer_request(socket, buffer, parser, *state);
      }
      if (!answer.reply) {
        break;
      }
      http::response<http::string_body> response{answer.reply->status, version};
      if (!answer.reply->content_type.empty()) {
        response.set(http::field::content_type, answer.reply->content_type);
      }
      if (answer.reply->allow) {
        response.set(http::field::allow, answer.reply->allow);
      }
      response.body() = std::move(answer.reply->body);
      response.keep_alive(keep_alive && !answer.close);
      response.prepare_payload();
      co_await http::async_write(socket, response,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        break;
      }
      if (!response.keep_alive()) {
        linger = true;
        break;
      }
    }
    if (linger) {
      co_await linger_close(socket);
    }
  } catch (const std::exception &e) {
    util::log::warn(kLogTarget, "[mcp_bridge] Connection ended: {}", e.what());
  }
  error_code ignored;
  socket.close(ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor &acceptor,
                                  std::shared_ptr<const McpBridgeState> state) {
  for (;;) {
    tcp::socket socket(asio::make_strand(acceptor.get_executor()));
    error_code ec;
    co_await acceptor.async_accept(
        socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
        co_return;
      }
      util::log::warn(kLogTarget, "[mcp_bridge] Accept failed: {}",
                      ec.message());
      asio::steady_timer pause(acceptor.get_executor(),
                               std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    socket.set_option(tcp::no_delay(true), ec);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(std::move(socket), state),
                   asio::detached);
  }
}

// The serve task: an io_context on threads of its own. The application
// never stops it; destroying it (tests) stops and joins the threads.
class BridgeServer {
public:
  BridgeServer() : ioc_(static_cast<int>(kServerThreads)), acceptor_(ioc_) {}
  ~BridgeServer() {
    ioc_.stop();
    for (std::thread &t : threads_) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
    error_code ignored;
    acceptor_.close(ignored);
  }
  BridgeServer(const BridgeServer &) = delete;
  BridgeServer &operator=(const BridgeServer &) = delete;

  asio::io_context &ioc() { return ioc_; }
  tcp::acceptor &acceptor() { return acceptor_; }

  void run() {
    for (std::size_t i = 0; i < kServerThreads; ++i) {
      threads_.emplace_back([this] {
        for (;;) {
          try {
            ioc_.run();
            return;
          } catch (const std::exception &e) {
            util::log::error(kLogTarget, "[mcp_bridge] Server error: {}",
                             e.what());
          }
        }
      });
    }
  }

private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

} // namespace

// --- records ---

util::Result<AskUserRequest>
AskUserRequest::from_json(const util::Json &value) {
  if (!value.is_object()) {
    return invalid_type(value, "struct AskUserRequest");
  }
  const util::Json *questions = member(value, "questions");
  if (!questions) {
    return missing_field("questions");
  }
  return AskUserRequest{*questions};
}

util::Result<AskUserResponse>
AskUserResponse::from_json(const util::Json &value) {
  if (!value.is_object()) {
    return invalid_type(value, "struct AskUserResponse");
  }
  const util::Json *behavior = member(value, "behavior");
  const util::Json *answers = member(value, "answers");
  AskUserResponse out;
  if (behavior) {
    if (!behavior->is_string()) {
      return invalid_type(*behavior, "a string");
    }
    out.behavior = behavior->get<std::string>();
  }
  if (answers && !answers->is_null()) {
    if (!answers->is_object()) {
      return invalid_type(*answers, "a map");
    }
    std::map<std::string, std::string> map;
    for (auto it = answers->begin(); it != answers->end(); ++it) {
      if (!it->is_string()) {
        return invalid_type(*it, "a string");
      }
      map.emplace(it.key(), it->get<std::string>());
    }
    out.answers = std::move(map);
  }
  if (!behavior) {
    return missing_field("behavior");
  }
  return out;
}

util::OrderedJson AskUserResponse::to_json() const {
  util::OrderedJson out = util::OrderedJson::object();
  out["behavior"] = behavior;
  if (answers) {
    util::OrderedJson map = util::OrderedJson::object();
    for (const auto &[question, answer] : *answers) {
      map[question] = answer;
    }
    out["answers"] = std::move(map);
  }
  return out;
}

util::Result<MissivoQueryRequest>
MissivoQueryRequest::from_json(const util::Json &value) {
  if (!value.is_object()) {
    return invalid_type(value, "struct MissivoQueryRequest");
  }
  const util::Json *selector = member(value, "selector");
  const util::Json *params = member(value, "params");
  if (selector && !selector->is_string()) {
    return invalid_type(*selector, "a string");
  }
  if (!selector) {
    return missing_field("selector");
  }
  return MissivoQueryRequest{selector->get<std::string>(),
                             params ? *params : util::Json(nullptr)};
}

util::Result<MissivoQueryResponse>
MissivoQueryResponse::from_json(const util::Json &value) {
  if (!value.is_object()) {
    return invalid_type(value, "struct MissivoQueryResponse");
  }
  const util::Json *success = member(value, "success");
  const util::Json *data = member(value, "data");
  const util::Json *error = member(value, "error");
  MissivoQueryResponse out;
  if (success) {
    if (!success->is_boolean()) {
      return invalid_type(*success, "a boolean");
    }
    out.success = success->get<bool>();
  }
  if (data && !data->is_null()) {
    out.data = *data;
  }
  if (error && !error->is_null()) {
    if (!error->is_string()) {
      return invalid_type(*error, "a string");
    }
    out.error = error->get<std::string>();
  }
  if (!success) {
    return missing_field("success");
  }
  return out;
}

util::OrderedJson MissivoQueryResponse::to_json() const {
  util::OrderedJson out = util::OrderedJson::object();
  out["success"] = success;
  if (data) {
    out["data"] = util::OrderedJson(*data);
  }
  if (error) {
    out["error"] = *error;
  }
  return out;
}

util::Result<McpExecuteRequest>
McpExecuteRequest::from_json(const util::Json &value) {
  if (!value.is_object()) {
    return invalid_type(value, "struct McpExecuteRequest");
  }
  const util::Json *server_id = member(value, "server_id");
  const util::Json *tool_name = member(value, "tool_name");
  const util::Json *arguments = member(value, "arguments");
  McpExecuteRequest out;
  if (server_id && !server_id->is_null()) {
    if (!server_id->is_string()) {
      return invalid_type(*server_id, "a string");
    }
    out.server_id = server_id->get<std::string>();
  }
  if (tool_name && !tool_name->is_string()) {
    return invalid_type(*tool_name, "a string");
  }
  if (!tool_name) {
    return missing_field("tool_name");
  }
  if (!arguments) {
    return missing_field("arguments");
  }
  out.tool_name = tool_name->get<std::string>();
  out.arguments = *arguments;
  return out;
}

// --- a request on bytes ---

int bridge_request_status(std::string_view bytes, std::string_view secret) {
  McpBridgeState state;
  state.secret = std::string(secret);
  RequestParser parser;
  limit_head(parser);
  parser.eager(false);
  error_code ec;
  // Feeds the bytes not yet taken; when they are used up, or too few to go
  // on with, the connection ends.
  auto feed = [&] {
    std::size_t taken = 0;
    if (!bytes.empty()) {
      taken = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
      bytes.remove_prefix(taken);
    }
    if (taken > 0 && ec == http::error::need_more) {
      ec = {};
    } else if (taken == 0 && (!ec || ec == http::error::need_more)) {
      ec = http::error::end_of_stream;
      if (parser.got_some()) {
        ec = {};
        parser.put_eof(ec);
        if (!ec && !parser.is_done()) {
          ec = http::error::partial_message;
        }
      }
    }
  };
  while (!parser.is_header_done()) {
    feed();
    if (ec && ec != http::error::need_more) {
      auto reply = bad_head_reply(ec);
      return reply ? static_cast<int>(reply->status) : 0;
    }
  }
  const RouteEntry *route = find_route(std::string_view(
      parser.get().target().data(), parser.get().target().size()));
  if (auto refusal = refuse_head(parser, route, state)) {
    return static_cast<int>(refusal->status);
  }
  if (route->route == Route::McpTools) {
    return static_cast<int>(http::status::ok);
  }
  parser.body_limit(kBridgeBodyLimit);
  parser.eager(true);
  while (!parser.is_done()) {
    feed();
    if (ec == http::error::body_limit) {
      return static_cast<int>(http::status::payload_too_large);
    }
    if (ec && ec != http::error::need_more) {
      return 0; // the body ends early or does not read: closed unanswered
    }
  }
  const auto &request = parser.get();
  std::optional<BridgeReply> refusal;
  switch (route->route) {
  case Route::AskUser:
    (void)accept_body<AskUserRequest>(request, state, refusal);
    break;
  case Route::MissivoQuery:
    (void)accept_body<MissivoQueryRequest>(request, state, refusal);
    break;
  case Route::McpExecute:
    (void)accept_body<McpExecuteRequest>(request, state, refusal);
    break;
  case Route::McpTools:
    break;
  }
  return static_cast<int>(refusal ? refusal->status : http::status::ok);
}

// --- server, secret and commands ---

util::Result<uint16_t> start_mcp_bridge(shell::App &app, std::string secret) {
  auto server = std::make_shared<BridgeServer>();
  tcp::acceptor &acceptor = server->acceptor();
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

  auto routes = std::make_shared<McpBridgeState>();
  routes->secret = std::move(secret);
  routes->port = bound.port();
  routes->app_handle = &app;
  routes->ask_user_pending = std::make_shared<PendingMap<AskUserResponse>>();
  routes->bridge_query_pending =
      std::make_shared<PendingMap<MissivoQueryResponse>>();
  auto managed = std::make_shared<McpBridgeState>(*routes);
  managed->server = server;

  asio::co_spawn(server->ioc(),
                 accept_loop(acceptor, std::shared_ptr<const McpBridgeState>(
                                           std::move(routes))),
                 asio::detached);
  if (!app.manage(managed)) {
    return util::err("MCP Bridge state is already managed");
  }
  server->run();
  return managed->port;
}

bool verify_bridge_secret(const McpBridgeState &state,
                          const boost::beast::http::fields &headers) {
  auto it = headers.find("x-mcp-bridge-secret");
  if (it == headers.end()) {
    it = headers.find("x-ask-user-secret");
  }
  if (it == headers.end()) {
    return false;
  }
  const std::string_view value(it->value().data(), it->value().size());
  return is_visible_ascii(value) && constant_time_equal(value, state.secret);
}

util::Result<util::Json>
mcp_refresh_bridge(std::shared_ptr<McpBridgeState> state) {
  const std::string base = fmt::format("http://127.0.0.1:{}", state->port);
  util::Json config = util::Json::object();
  config["askUserCallbackUrl"] = base + "/askuser";
  config["callbackUrl"] = base + "/mcp/execute";
  config["missivoQueryUrl"] = base + "/missivo/query";
  config["secret"] = state->secret;
  config["tools"] = util::Json::array();
  util::Json reply = util::Json::object();
  reply["config"] = std::move(config);
  reply["success"] = true;
  return reply;
}

util::Result<util::Json>
resolve_ask_user(const std::string &requestId, const AskUserResponse &response,
                 std::shared_ptr<McpBridgeState> state) {
  if (auto channel = state->ask_user_pending->take(requestId)) {
    // A waiter that has given up drops the answer.
    (void)channel->send(response);
  }
  return util::Json(nullptr);
}

util::Result<util::Json>
resolve_missivo_query(const std::string &requestId,
                      const MissivoQueryResponse &response,
                      std::shared_ptr<McpBridgeState> state) {
  if (auto channel = state->bridge_query_pending->take(requestId)) {
    (void)channel->send(response);
  }
  return util::Json(nullptr);
}

void set_bridge_waits_for_tests(std::chrono::milliseconds ask_user,
                                std::chrono::milliseconds query) {
  g_ask_user_wait_ms = ask_user.count();
  g_query_wait_ms = query.count();
}

} // namespace ombrel
