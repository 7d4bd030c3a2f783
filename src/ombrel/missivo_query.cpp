/*
 * Runs the round trip in which back-end code emits a "missivo-query" event under a fresh id and
 * blocks on that query's Channel until missivo_query_response delivers the UI's answer. A global
 * map guarded by g_pending_mutex links each id to its Channel, and whichever side removes the
 * entry first decides the outcome: if the waiter removes it on timeout or stop, a late answer
 * finds nothing. The Channel's own mutex and condition variable carry the value, the stop flag and
 * receiver_gone between the asking thread and the answering thread.
 */
#include "ombrel/missivo_query.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "shell/shell.hpp"

namespace ombrel {

namespace {

// Used whenever the test override holds zero or less.
constexpr std::chrono::milliseconds kDefaultTimeout{10000};

// One answer channel: holds the first value sent; closed when the sending
// side is dropped without a value.
struct Channel {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<util::Json> value;
  bool sender_dropped = false;
  bool receiver_gone = false;
  bool stopped = false; // the asking side's stop was requested
};

// fetch_add hands each query a distinct id starting at 1, so an answer can only reach the channel
// it was issued for.
std::atomic<uint64_t> g_next_query_id{1};
// Read again on every send; 0 means no override, so a later reset takes effect for the next query.
std::atomic<int64_t> g_timeout_ms{0};

std::mutex g_pending_mutex;
std::unordered_map<uint64_t, std::shared_ptr<Channel>> &pending() {
  // The map is heap-allocated and never freed, so it is never destroyed and calls made during
  // static destruction still find a live map.
  static auto *map =
      new std::unordered_map<uint64_t, std::shared_ptr<Channel>>();
  return *map;
}

// Removes and returns the entry, or nullptr when the id is absent; only the first caller for an id
// gets the channel.
std::shared_ptr<Channel> take_pending(uint64_t id) {
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  auto &map = pending();
  auto it = map.find(id);
  if (it == map.end()) {
    return nullptr;
  }
  auto channel = std::move(it->second);
  map.erase(it);
  return channel;
}

} // namespace

void set_missivo_query_timeout_for_tests(std::chrono::milliseconds timeout) {
  g_timeout_ms = timeout.count();
}

std::size_t pending_missivo_query_count() {
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  return pending().size();
}

util::Result<util::Json> send_missivo_query(shell::App &app,
                                            const std::string &query_type,
                                            const util::Json &params,
                                            const util::CancelToken &stop) {
  // A stop that was already requested returns before an id is drawn or anything is emitted.
  if (stop.cancelled()) {
    return util::err(std::string(kQueryStoppedText));
  }
  const uint64_t id = g_next_query_id.fetch_add(1);
  auto channel = std::make_shared<Channel>();
  {
    std::lock_guard<std::mutex> lock(g_pending_mutex);
    pending().emplace(id, channel);
  }
  // Dropped after the channel's lock (declared before it): dropping it waits
  // for the waker while it runs on another thread, and the waker takes the
  // channel's lock.
  const util::CancelToken::Waker waker = stop.on_cancel([channel] {
    {
      std::lock_guard<std::mutex> lock(channel->mutex);
      channel->stopped = true;
    }
    // Notifying after the lock is released lets the woken waiter take the lock at once; its
    // predicate then sees stopped.
    channel->cv.notify_all();
  });
  util::Json payload = util::Json::object();
  payload["queryId"] = id;
  payload["queryType"] = query_type;
  payload["params"] = params;
  auto emitted = app.emit("missivo-query", payload);
  // Without this removal a failed emit would leave an entry that no answer will ever clear.
  if (!emitted) {
    take_pending(id);
    return std::move(emitted).take_error();
  }

  // For example, an override of 50 gives a 50 ms deadline; 0 gives 10 s.
  const int64_t override_ms = g_timeout_ms.load();
  const auto timeout = override_ms > 0 ? std::chrono::milliseconds(override_ms)
                                       : kDefaultTimeout;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(channel->mutex);
  // Returns false only when the deadline passes with the predicate still false; spurious wakeups
  // re-check it.
  const bool woke = channel->cv.wait_until(lock, deadline, [&] {
    return channel->value.has_value() || channel->sender_dropped ||
           channel->stopped;
  });
  // Set under the channel lock, so a response that takes the entry after this point reports
  // "Failed to send response" instead of storing a value nobody reads.
  channel->receiver_gone = true;
  // A value that arrived together with a stop still wins.
  if (woke && channel->value) {
    return std::move(*channel->value);
  }
  if (woke && channel->sender_dropped) {
    return util::err("Query channel closed");
  }
  lock.unlock();
  // The deadline passed or the stop came; a late answer finds no entry (or
  // a closed channel).
  take_pending(id);
  // Woken, but with neither a value nor a dropped sender, so the stop ended the wait.
  if (woke) {
    return util::err(std::string(kQueryStoppedText));
  }
  return util::err("Query timeout");
}

util::Result<util::Json> missivo_query(shell::App &app,
                                       const std::string &queryType,
                                       const util::Json &params,
                                       const util::CancelToken &cancel) {
  return send_missivo_query(app, queryType, params, cancel);
}

util::Result<util::Json> missivo_query_response(shell::App & /*app*/,
                                                uint64_t queryId,
                                                const util::Json &result) {
  // Taking the entry first means a second answer for the same id finds nothing and resolves null.
  auto channel = take_pending(queryId);
  if (!channel) {
    return util::Json(nullptr);
  }
  {
    std::lock_guard<std::mutex> lock(channel->mutex);
    if (channel->receiver_gone) {
      return util::err("Failed to send response");
    }
    channel->value = result;
  }
  channel->cv.notify_all();
  return util::Json(nullptr);
}

} // namespace ombrel
