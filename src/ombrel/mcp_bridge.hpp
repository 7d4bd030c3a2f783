// The local bridge: a loopback HTTP server through which local agent
// processes ask the user questions, query the messenger client and list or
// execute MCP tools, each request carrying the secret of this launch.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ombrel/bridge_records.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace shell {
class App;
}

namespace ombrel {

// The listener's address: IPv4 loopback, a port that the system chooses.
inline constexpr const char *kBridgeBindAddress = "127.0.0.1:0";
// Largest JSON request body accepted (2 MiB).
inline constexpr std::size_t kBridgeBodyLimit = 2097152;
// How long a question waits for the user, and a messenger query for the UI.
inline constexpr std::chrono::milliseconds kAskUserWait{120000};
inline constexpr std::chrono::milliseconds kBridgeQueryWait{30000};
// Time a connection has for each step that waits on the client: sending a
// complete request head (from connecting, or from the previous answer), the
// body, and taking the answer. The wait for the UI has its own limits above.
inline constexpr std::chrono::milliseconds kBridgeClientDeadline{30000};
// Time for the body of a request whose head lacks the right secret.
inline constexpr std::chrono::milliseconds kBridgeUnprovenBodyDeadline{5000};
// Connections that do not wait for the UI at most; past it one is closed: a
// connection whose last request head lacked the right secret first (the one
// that showed it the longest ago), else the one idle for the longest (one
// that waits for a request head or lingers after its answer), else the new
// one. A connection waiting for the UI is never closed to make way.
inline constexpr std::size_t kBridgeMaxConnections = 256;
// Descriptors of the process's limit kept for everything but the bridge.
inline constexpr uint64_t kBridgeDescriptorReserve = 256;
// JSON values (member names counted) that a request body holds at most;
// past it the body is answered 413 before its value is built.
inline constexpr std::size_t kBridgeBodyValueLimit = 100000;
// Bytes that one value of a parsed body holds at most beside its text: its
// slot in the parent, the node of an object member, the container or
// string it owns, and what the allocator adds to each.
inline constexpr std::size_t kBridgeBytesPerValue = 128;
// Bytes that the parsed bodies of requests waiting for the UI hold at most,
// in sum, as counted by measure_body (bridge_checks.hpp); past it a new
// waiting request is answered 503.
inline constexpr std::size_t kBridgeWaitingBytes = 256 * 1024 * 1024;

// --- pending round trips ---

// A one-shot answer channel between a waiting request and the command that
// answers it.
template <class T> class AnswerChannel {
public:
  // Stores the answer and wakes the receiver; false when the receiver has
  // given up (or an answer is already there).
  bool send(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || value_) {
      return false;
    }
    value_ = std::move(value);
    if (wake_) {
      wake_();
    }
    return true;
  }
  // Receiver side: called when an answer arrives; must not block.
  void on_answer(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = std::move(wake);
  }
  bool has_answer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_.has_value();
  }
  // Receiver side: stops listening and takes the answer, if any.
  std::optional<T> close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    wake_ = nullptr;
    return std::move(value_);
  }

private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
  bool closed_ = false;
  std::function<void()> wake_;
};

// Request id to the answer channel of a waiting request. The lock is held
// for one insertion or one removal only.
template <class T> class PendingMap {
public:
  using ChannelPtr = std::shared_ptr<AnswerChannel<T>>;

  void insert(const std::string &id, ChannelPtr channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    map_[id] = std::move(channel);
  }
  // Removes the entry and answers its channel; null when there was none.
  ChannelPtr take(const std::string &id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) {
      return nullptr;
    }
    ChannelPtr channel = std::move(it->second);
    map_.erase(it);
    return channel;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return map_.size();
  }

private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, ChannelPtr> map_;
};

// The questions that wait for the user, each with the payload of the event
// that announced it, in the order they came: a page that loads while they
// wait is told of them again. The lock is held for one change, or for one
// pass over the questions with the events it sends, so that a page never
// hears of a question after the event that withdrew it.
class WaitingQuestions {
public:
  using Payload = std::shared_ptr<const util::Json>;

  void add(const std::string &id, Payload payload);
  // Removes the question, then runs `withdrawn` (which may be empty) under
  // the same lock.
  void remove(const std::string &id,
              const std::function<void()> &withdrawn = nullptr);
  // Runs `each` for every waiting question, in their order, under the lock.
  void for_each(const std::function<void(const util::Json &)> &each) const;
  std::size_t size() const;

private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Payload>> questions_;
};

// The bridge's shared state. One copy serves the requests, one is managed
// by the shell; both share the two maps and the waiting questions. Only
// their contents change.
struct McpBridgeState {
  std::string secret;
  uint16_t port = 0;
  shell::App *app_handle = nullptr;
  std::shared_ptr<PendingMap<AskUserResponse>> ask_user_pending;
  std::shared_ptr<PendingMap<MissivoQueryResponse>> bridge_query_pending;
  std::shared_ptr<WaitingQuestions> waiting_questions;
  // The running server; held by the managed copy only. The application
  // never lets it go; dropping the last holder stops the server (tests).
  std::shared_ptr<void> server;
};

// Binds 127.0.0.1 on a port that the system chooses, starts serving on
// threads of its own, puts the state under management and yields the port.
// A bind failure yields the system's text and leaves nothing behind.
util::Result<uint16_t> start_mcp_bridge(shell::App &app, std::string secret);

// True when the request carries the secret: the first "x-mcp-bridge-secret"
// header, or only without one the first "x-ask-user-secret"; visible ASCII
// and tab only; equal byte for byte (compared in constant time).
bool verify_bridge_secret(const McpBridgeState &state,
                          const boost::beast::http::fields &headers);

// The status the bridge answers a request with, the request given as the
// bytes one connection sends before it ends: the checks of the head, the
// body limit, the content type, the JSON record and the secret, in the
// server's order. 0: the connection closes unanswered (the request ends
// early or does not read as HTTP). A request that passes every check
// answers 200 here without running its handler, which may wait.
int bridge_request_status(std::string_view bytes, std::string_view secret);

// Command: {"config": {askUserCallbackUrl, callbackUrl, missivoQueryUrl,
// secret, tools: []}, "success": true}.
util::Result<util::Json>
mcp_refresh_bridge(std::shared_ptr<McpBridgeState> state);

// Announces the questions that wait for the user again to the web view of
// one window ("cowork:stream:permission", the payload they came with): its
// page has loaded since they were first announced. Nothing without a bridge.
void announce_waiting_questions(shell::App &app, const std::string &label);

// Commands: hand the answer to the request waiting under requestId, if any.
// Always null.
util::Result<util::Json>
resolve_ask_user(const std::string &requestId, const AskUserResponse &response,
                 std::shared_ptr<McpBridgeState> state);
util::Result<util::Json>
resolve_missivo_query(const std::string &requestId,
                      const MissivoQueryResponse &response,
                      std::shared_ptr<McpBridgeState> state);

} // namespace ombrel
