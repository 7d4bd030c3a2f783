// The bridge's open connections: each one's state as the cap and the
// deadlines see it, and the table that picks which to close.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "ombrel/bridge_io.hpp"
#include "ombrel/bridge_limits.hpp"

namespace ombrel {

inline int64_t bridge_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class BridgeConnectionTable;

// One accepted connection. The socket is used on the thread of its own
// io_context only; other threads read the two clocks and post work there.
struct BridgeConnection {
  BridgeConnection(BridgeSocket s, BridgeConnectionTable &t)
      : socket(std::move(s)), table(t) {}
  ~BridgeConnection();
  BridgeConnection(const BridgeConnection &) = delete;
  BridgeConnection &operator=(const BridgeConnection &) = delete;

  // A step that waits on the client begins; idle when it waits for a
  // request head or lingers after the last answer.
  void expect_client(bool idle) {
    const int64_t now = bridge_now_ns();
    waiting.store(false, std::memory_order_relaxed);
    idle_since.store(idle ? now : 0, std::memory_order_relaxed);
    deadline.store(now + to_ns(bridge_client_deadline()),
                   std::memory_order_relaxed);
  }
  // The client sends the body: a request without the secret has less time.
  void expect_body() {
    expect_client(false);
    if (unproven_since.load(std::memory_order_relaxed) != 0) {
      deadline.store(bridge_now_ns() +
                         to_ns(std::min(bridge_client_deadline(),
                                        bridge_unproven_body_deadline())),
                     std::memory_order_relaxed);
    }
  }
  // A request head has been read: with the right secret or without it.
  void head_read(bool has_secret) {
    idle_since.store(0, std::memory_order_relaxed);
    if (has_secret) {
      unproven_since.store(0, std::memory_order_relaxed);
    } else if (unproven_since.load(std::memory_order_relaxed) == 0) {
      unproven_since.store(bridge_now_ns(), std::memory_order_relaxed);
    }
  }
  // The request waits for the UI: neither idle nor under the deadline, and
  // not counted against the cap.
  void wait_for_ui() {
    idle_since.store(0, std::memory_order_relaxed);
    deadline.store(0, std::memory_order_relaxed);
    waiting.store(true, std::memory_order_relaxed);
  }

  void close() {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  // Run on the connection's thread, where the clocks are current.
  void close_if_expired();
  void close_to_make_way();

  static int64_t to_ns(std::chrono::milliseconds span) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
  }

  BridgeSocket socket;
  BridgeConnectionTable &table;
  // Steady-clock nanoseconds; zero when not set.
  std::atomic<int64_t> idle_since{0};
  std::atomic<int64_t> deadline{0};
  // When the connection's last request head lacked the right secret.
  std::atomic<int64_t> unproven_since{0};
  std::atomic<bool> waiting{false};
  // Guarded by the table's lock.
  std::weak_ptr<BridgeConnection> self;
  std::list<BridgeConnection *>::iterator entry;
  bool evicting = false;
};

// The open connections, for the cap and the deadlines. Its lock is held
// for one insertion, removal or scan; shared pointers taken under it are
// dropped after it is released (the last one may end a connection).
class BridgeConnectionTable {
public:
  using Victims = std::vector<std::shared_ptr<BridgeConnection>>;

  explicit BridgeConnectionTable(std::size_t open_limit)
      : open_limit_(open_limit) {}

  // Registers a connection; past the cap or the open limit, picks the ones
  // to be closed (possibly the new one).
  Victims add(const std::shared_ptr<BridgeConnection> &connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    connection->self = connection;
    connection->entry = list_.insert(list_.end(), connection.get());
    return over_cap_locked();
  }

  void remove(BridgeConnection &connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    list_.erase(connection.entry);
    if (connection.evicting) {
      --evicting_;
    }
  }

  // A connection picked to be closed was busy by then: another one goes.
  Victims spared(BridgeConnection &connection) {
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
    for (BridgeConnection *c : list_) {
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
  // Over the cap (connections that do not wait for the UI) or the open
  // limit (all of them), connections are picked to be closed: first those
  // whose last head lacked the secret, the one that showed it the longest
  // ago first, then the one idle for the longest.
  Victims over_cap_locked() {
    Victims out;
    const std::size_t cap = bridge_max_connections();
    while (list_.size() - evicting_ > std::min(cap, open_limit_)) {
      std::size_t counted = 0;
      BridgeConnection *unproven = nullptr;
      BridgeConnection *idle = nullptr;
      int64_t unproven_since = std::numeric_limits<int64_t>::max();
      int64_t idle_since = std::numeric_limits<int64_t>::max();
      for (BridgeConnection *c : list_) {
        if (c->evicting || c->waiting.load(std::memory_order_relaxed)) {
          continue;
        }
        ++counted;
        const int64_t shown = c->unproven_since.load(std::memory_order_relaxed);
        const int64_t since = c->idle_since.load(std::memory_order_relaxed);
        if (shown != 0 && shown < unproven_since) {
          unproven = c;
          unproven_since = shown;
        } else if (shown == 0 && since != 0 && since < idle_since) {
          idle = c;
          idle_since = since;
        }
      }
      if (counted <= cap && list_.size() - evicting_ <= open_limit_) {
        break; // those over the cap wait for the UI
      }
      BridgeConnection *victim = unproven ? unproven : idle;
      auto held = victim ? victim->self.lock() : nullptr;
      if (!held) {
        break; // every connection is busy: over the cap until one ends
      }
      held->evicting = true;
      ++evicting_;
      out.push_back(std::move(held));
    }
    return out;
  }

  const std::size_t open_limit_;
  std::mutex mutex_;
  std::list<BridgeConnection *> list_;
  std::size_t evicting_ = 0;
};

// Closes, each on its own thread, the connections picked to make way.
void make_way(BridgeConnectionTable::Victims victims);

} // namespace ombrel
