#include "ombrel/mcp_bridge.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// Asio's coroutine header uses std::exchange without including <utility>.
#include <utility>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <limits>
#include <list>
#include <sstream>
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
std::atomic<int64_t> g_client_deadline_ms{0};
std::atomic<std::size_t> g_max_connections{0};

std::chrono::milliseconds ask_user_wait() {
  const int64_t ms = g_ask_user_wait_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kAskUserWait;
}

std::chrono::milliseconds bridge_query_wait() {
  const int64_t ms = g_query_wait_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kBridgeQueryWait;
}

std::chrono::milliseconds client_deadline() {
  const int64_t ms = g_client_deadline_ms.load(std::memory_order_relaxed);
  return ms > 0 ? std::chrono::milliseconds(ms) : kBridgeClientDeadline;
}

std::size_t max_connections() {
  const std::size_t n = g_max_connections.load(std::memory_order_relaxed);
  return n > 0 ? n : kBridgeMaxConnections;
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

// True when the peer has reset the connection (or it is otherwise dead).
// Reading the pending error clears it; the caller treats the client as gone.
bool connection_dead(tcp::socket &socket) {
  const int fd = socket.native_handle();
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
    return true;
  }
  tcp_info info{};
  len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
         info.tcpi_state == TCP_CLOSE;
}

// Notices, while a request waits, that its client has gone away: the
// connection was reset. An end of stream is not that: a client may shut down
// its sending side once the request is out and still read the answer. Bytes
// of a following request are kept in the connection's buffer.
class DisconnectWatch {
public:
  DisconnectWatch(tcp::socket &socket, beast::flat_buffer &buffer)
      : socket_(socket), buffer_(buffer),
        state_(std::make_shared<State>(socket.get_executor())) {}
  DisconnectWatch(const DisconnectWatch &) = delete;
  DisconnectWatch &operator=(const DisconnectWatch &) = delete;

  // Starts watching; on_gone runs (on the connection's thread) when the
  // client resets the connection.
  void start(std::function<void()> on_gone) {
    state_->on_gone = std::move(on_gone);
    arm();
  }

  // Ends the watch; returns once no operation is pending any more.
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
    bool end_of_stream = false;
    std::function<void()> on_gone;
    asio::steady_timer done;
  };

  // Runs when an operation ends without starting another one.
  static void finish(const std::shared_ptr<State> &st, bool gone) {
    if (gone) {
      st->gone = true;
      if (st->on_gone) {
        st->on_gone();
      }
    }
    st->done.cancel();
  }

  // Reads ahead while the client sends; after its end of stream, or with a
  // full buffer, only waits for an error on the socket.
  void arm() {
    if (state_->stop || state_->gone) {
      return;
    }
    if (state_->end_of_stream || buffer_.size() >= kWatchBufferLimit) {
      arm_error_wait();
      return;
    }
    state_->active = true;
    socket_.async_read_some(
        buffer_.prepare(4096),
        [this, st = state_](error_code ec, std::size_t n) {
          st->active = false;
          if (!ec || ec == asio::error::eof) {
            buffer_.commit(n);
            st->end_of_stream = st->end_of_stream || ec == asio::error::eof;
            arm();
            if (st->active || st->gone) {
              return;
            }
          }
          finish(st, ec && ec != asio::error::eof &&
                         ec != asio::error::operation_aborted);
        });
  }

  void arm_error_wait() {
    // The reactor reports the reset as an edge: a reset that came before the
    // wait is registered is seen here instead.
    if (connection_dead(socket_)) {
      finish(state_, true);
      return;
    }
    state_->active = true;
    socket_.async_wait(tcp::socket::wait_error,
                       [this, st = state_](error_code ec) {
                         st->active = false;
                         if (!ec && !st->stop) {
                           arm_error_wait();
                           if (st->active || st->gone) {
                             return;
                           }
                         }
                         finish(st, ec && ec != asio::error::operation_aborted);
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
      if (!watch.gone()) {
        error_code ec;
        co_await timer_->async_wait(
            asio::redirect_error(asio::use_awaitable, ec));
      }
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
  // The whole answer as bytes made once, for HTTP/1.1 kept alive.
  const std::string *keep_alive_bytes = nullptr;
};

// What every request's handler shares: the state copy and the tools reply,
// which no request can change, made once.
struct Router {
  McpBridgeState state;
  std::string tools_body;
  std::string tools_keep_alive_bytes;
};

// --- open connections ---

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class ConnectionTable;

// One accepted connection. The socket is used on the thread of its own
// io_context only; other threads read the two clocks and post work there.
struct Connection {
  Connection(tcp::socket s, ConnectionTable &t)
      : socket(std::move(s)), table(t) {}
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // A step that waits on the client begins; idle when it waits for a
  // request head or lingers after the last answer.
  void expect_client(bool idle) {
    const int64_t now = now_ns();
    idle_since.store(idle ? now : 0, std::memory_order_relaxed);
    deadline.store(now + client_deadline_ns(), std::memory_order_relaxed);
  }
  // The request waits for the UI: neither idle nor under the deadline.
  void wait_for_ui() {
    idle_since.store(0, std::memory_order_relaxed);
    deadline.store(0, std::memory_order_relaxed);
  }

  void close() {
    error_code ignored;
    socket.close(ignored);
  }
  // Run on the connection's thread, where the clocks are current.
  void close_if_expired() {
    const int64_t due = deadline.load(std::memory_order_relaxed);
    if (due != 0 && now_ns() >= due) {
      util::log::debug(kLogTarget,
                       "[mcp_bridge] Closing a connection past its deadline");
      close();
    }
  }
  void close_if_idle();

  static int64_t client_deadline_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               client_deadline())
        .count();
  }

  tcp::socket socket;
  ConnectionTable &table;
  // Steady-clock nanoseconds; zero when not set.
  std::atomic<int64_t> idle_since{0};
  std::atomic<int64_t> deadline{0};
  // Guarded by the table's lock.
  std::weak_ptr<Connection> self;
  std::list<Connection *>::iterator entry;
  bool evicting = false;
};

// The open connections, for the cap and the deadlines. Its lock is held
// for one insertion, removal or scan; shared pointers taken under it are
// dropped after it is released (the last one may end a connection).
class ConnectionTable {
public:
  using Victims = std::vector<std::shared_ptr<Connection>>;

  // Registers a connection; past the cap, picks the one idle for the
  // longest (possibly the new one) to be closed.
  Victims add(const std::shared_ptr<Connection> &connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    connection->self = connection;
    connection->entry = list_.insert(list_.end(), connection.get());
    return over_cap_locked();
  }

  void remove(Connection &connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    list_.erase(connection.entry);
    if (connection.evicting) {
      --evicting_;
    }
  }

  // A connection picked to be closed was busy by then: another one goes.
  Victims spared(Connection &connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection.evicting) {
      connection.evicting = false;
      --evicting_;
    }
    return over_cap_locked();
  }

  // Connections whose current step is past its deadline.
  Victims expired(int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    Victims out;
    for (Connection *c : list_) {
      const int64_t due = c->deadline.load(std::memory_order_relaxed);
      if (due != 0 && now >= due) {
        if (auto held = c->self.lock()) {
          out.push_back(std::move(held));
        }
      }
    }
    return out;
  }

  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_.size();
  }

private:
  Victims over_cap_locked() {
    Victims out;
    while (list_.size() - evicting_ > max_connections()) {
      Connection *oldest = nullptr;
      int64_t oldest_since = std::numeric_limits<int64_t>::max();
      for (Connection *c : list_) {
        const int64_t since = c->idle_since.load(std::memory_order_relaxed);
        if (!c->evicting && since != 0 && since < oldest_since) {
          oldest = c;
          oldest_since = since;
        }
      }
      auto held = oldest ? oldest->self.lock() : nullptr;
      if (!held) {
        break; // every connection is busy: over the cap until one ends
      }
      held->evicting = true;
      ++evicting_;
      out.push_back(std::move(held));
    }
    return out;
  }

  std::mutex mutex_;
  std::list<Connection *> list_;
  std::size_t evicting_ = 0;
};

Connection::~Connection() { table.remove(*this); }

void close_idle(ConnectionTable::Victims victims) {
  for (auto &victim : victims) {
    auto executor = victim->socket.get_executor();
    asio::post(executor,
               [victim = std::move(victim)] { victim->close_if_idle(); });
  }
}

void Connection::close_if_idle() {
  if (idle_since.load(std::memory_order_relaxed) != 0) {
    util::log::debug(kLogTarget, "[mcp_bridge] Too many connections: closing "
                                 "the one idle for the longest");
    close();
    return;
  }
  close_idle(table.spared(*this));
}

// --- serving ---

// Routing and the answers that need no body: 404, 405 and the tools route.
// None for the three POST routes.
std::optional<Answer> answer_without_body(const RequestParser &parser,
                                          const Router &router,
                                          const RouteEntry *&route) {
  const auto &request = parser.get();
  const std::string_view target(request.target().data(),
                                request.target().size());
  // An unread body ends the connection after the answer.
  const bool body_unread = !parser.is_done();

  route = find_route(target);
  if (auto refusal = refuse_head(parser, route, router.state)) {
    // A body declared too large is never read.
    const bool close =
        body_unread || refusal->status == http::status::payload_too_large;
    return Answer{std::move(refusal), close};
  }
  if (route->route == Route::McpTools) {
    return Answer{BridgeReply{http::status::ok, kApplicationJson,
                              router.tools_body, nullptr},
                  body_unread, &router.tools_keep_alive_bytes};
  }
  return std::nullopt;
}

// The body reader, then the record with the secret and the handler of a
// POST route, in this order. The head's checks were made before.
asio::awaitable<Answer> answer_request(Connection &connection,
                                       beast::flat_buffer &buffer,
                                       RequestParser &parser,
                                       const RouteEntry &route,
                                       const McpBridgeState &state) {
  tcp::socket &socket = connection.socket;
  auto &request = parser.get();
  const bool body_unread = !parser.is_done();
  if (body_unread) {
    error_code ec;
    connection.expect_client(false);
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
  switch (route.route) {
  case Route::AskUser: {
    auto body = accept_body<AskUserRequest>(request, state, refusal);
    if (refusal) {
      co_return Answer{std::move(refusal), false};
    }
    connection.wait_for_ui();
    reply = co_await handle_ask_user(state, *body, watch);
    break;
  }
  case Route::MissivoQuery: {
    auto body = accept_body<MissivoQueryRequest>(request, state, refusal);
    if (refusal) {
      co_return Answer{std::move(refusal), false};
    }
    connection.wait_for_ui();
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

// Half-closes and discards what the client still sends, so that unread
// request bytes do not turn the close into a reset that loses the answer.
asio::awaitable<void> linger_close(Connection &connection) {
  tcp::socket &socket = connection.socket;
  connection.expect_client(true);
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::vector<char> sink(16 * 1024);
  std::size_t drained = 0;
  while (!ec && drained < kLingerDrainLimit) {
    drained += co_await socket.async_read_some(
        asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  }
  connection.close();
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection,
                                       std::shared_ptr<const Router> router) {
  tcp::socket &socket = connection->socket;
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
        connection->idle_since.store(0, std::memory_order_relaxed);
        version = parser.get().version();
        keep_alive = parser.get().keep_alive();
        const RouteEntry *route = nullptr;
        if (auto direct = answer_without_body(parser, *router, route)) {
          answer = std::move(*direct);
        } else {
          answer = co_await answer_request(*connection, buffer, parser, *route,
                                           router->state);
        }
      }
      if (!answer.reply) {
        break;
      }
      connection->expect_client(false);
      keep_alive = keep_alive && !answer.close;
      if (answer.keep_alive_bytes && keep_alive && version == 11) {
        co_await asio::async_write(
            socket, asio::buffer(*answer.keep_alive_bytes),
            asio::redirect_error(asio::use_awaitable, ec));
      } else {
        auto response =
            make_response(std::move(*answer.reply), version, keep_alive);
        co_await http::async_write(
            socket, response, asio::redirect_error(asio::use_awaitable, ec));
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
    if (linger) {
      co_await linger_close(*connection);
    }
  } catch (const std::exception &e) {
    util::log::warn(kLogTarget, "[mcp_bridge] Connection ended: {}", e.what());
  }
  connection->close();
}

// Closes, every so often, the connections whose client is past its
// deadline.
asio::awaitable<void> sweep_loop(ConnectionTable &table) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto period = std::clamp<std::chrono::milliseconds>(
        client_deadline() / 8, std::chrono::milliseconds(10),
        std::chrono::milliseconds(1000));
    timer.expires_after(period);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return;
    }
    for (auto &connection : table.expired(now_ns())) {
      auto executor = connection->socket.get_executor();
      asio::post(executor, [connection = std::move(connection)] {
        connection->close_if_expired();
      });
    }
  }
}

// The serve task: one io_context per thread, each connection on one of
// them, so that a connection's work never needs a strand. The application
// never stops it; destroying it (tests) stops and joins the threads.
class BridgeServer {
public:
  BridgeServer() {
    for (std::size_t i = 0; i < kServerThreads; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(contexts_.back()->get_executor());
    }
    acceptor_.emplace(*contexts_.front());
  }
  ~BridgeServer() {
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
  BridgeServer(const BridgeServer &) = delete;
  BridgeServer &operator=(const BridgeServer &) = delete;

  tcp::acceptor &acceptor() { return *acceptor_; }
  ConnectionTable &table() { return table_; }

  // The context of the next connection, in turn.
  asio::io_context &next_context() {
    return *contexts_[next_++ % contexts_.size()];
  }

  void start(std::shared_ptr<const Router> router) {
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

private:
  asio::awaitable<void> accept_loop(std::shared_ptr<const Router> router) {
    tcp::acceptor &acceptor = *acceptor_;
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(
          next_context(), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
          co_return;
        }
        util::log::warn(kLogTarget, "[mcp_bridge] Accept failed: {}",
                        ec.message());
        asio::steady_timer pause(acceptor.get_executor(),
                                 std::chrono::milliseconds(100));
        co_await pause.async_wait(
            asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
      socket.set_option(tcp::no_delay(true), ec);
      auto connection = std::make_shared<Connection>(std::move(socket), table_);
      connection->expect_client(true);
      ConnectionTable::Victims victims = table_.add(connection);
      auto executor = connection->socket.get_executor();
      asio::co_spawn(executor, serve_connection(std::move(connection), router),
                     asio::detached);
      close_idle(std::move(victims));
    }
  }

  // Declared first: destroyed after every connection that refers to it.
  ConnectionTable table_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>>
      guards_;
  std::optional<tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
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

  auto router = std::make_shared<Router>();
  McpBridgeState &routes = router->state;
  routes.secret = std::move(secret);
  routes.port = bound.port();
  routes.app_handle = &app;
  routes.ask_user_pending = std::make_shared<PendingMap<AskUserResponse>>();
  routes.bridge_query_pending =
      std::make_shared<PendingMap<MissivoQueryResponse>>();
  auto managed = std::make_shared<McpBridgeState>(routes);
  managed->server = server;

  // No request changes the tools reply: it is made once, and its keep-alive
  // answer serialised once, by the code that writes every other answer.
  router->tools_body = util::dump_json(mcp_tools_reply());
  std::ostringstream bytes;
  bytes << make_response(BridgeReply{http::status::ok, kApplicationJson,
                                     router->tools_body, nullptr},
                         11, true);
  router->tools_keep_alive_bytes = std::move(bytes).str();

  if (!app.manage(managed)) {
    return util::err("MCP Bridge state is already managed");
  }
  server->start(std::move(router));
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

void set_bridge_limits_for_tests(std::chrono::milliseconds client_deadline,
                                 std::size_t max_connections) {
  g_client_deadline_ms = client_deadline.count();
  g_max_connections = max_connections;
}

} // namespace ombrel
