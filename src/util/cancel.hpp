// The one cancellation of the code base: shared between whoever may end a
// piece of work (its caller leaving, a cancel aimed at it, Stop, shutdown)
// and the work itself, wherever it waits. Work polls it (an HTTP request
// while it waits on the network), or a wait registers a waker that runs as
// soon as the cancel comes (a queued call is dropped, a stream is taken out
// of its loop, a page query wakes up).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace util {

class CancelToken {
  struct State;

public:
  class Waker;

  // A token that is never cancelled (cancel() does nothing).
  CancelToken() = default;
  // A token of its own; its copies share it.
  static CancelToken make();
  // A token of its own that is cancelled as well once any of `parents` is
  // (at once when one is already). The parents never keep it alive.
  static CancelToken linked(std::initializer_list<CancelToken> parents);

  // True once cancel() was called on this token or a copy of it, or on
  // one of the parents it is linked to (its own wakers may still be on
  // their way).
  bool cancelled() const;
  // Cancels the token and runs every registered waker once, on this
  // thread. A later call cancels nothing more; it returns once the wakers
  // ran, except when it is made from inside a waker (of any token, on this
  // thread): then it returns at once, so that wakers that cancel each
  // other's tokens on two threads never wait for one another.
  void cancel() const;
  // True for a token made by make(): one that can be cancelled at all.
  bool cancellable() const { return state_ != nullptr; }

  // Registers `wake` until the returned holder is dropped. It runs on the
  // thread that cancels, or at once on this thread when the token is
  // cancelled already; never for a token that cannot be cancelled. Once
  // the holder is gone it never starts again; dropping the holder while
  // `wake` runs on another thread waits for it to return.
  [[nodiscard]] Waker on_cancel(std::function<void()> wake) const;

  // Copies of one token compare equal.
  friend bool operator==(const CancelToken &a, const CancelToken &b) {
    return a.state_ == b.state_;
  }

private:
  explicit CancelToken(std::shared_ptr<State> state)
      : state_(std::move(state)) {}
  void drop(uint64_t id) const;
  // How many wakers this thread is inside of now.
  static int &wakers_running_here() {
    thread_local int depth = 0;
    return depth;
  }
  // Counts a waker as running on this thread while it lives.
  struct InsideWaker {
    InsideWaker() { ++wakers_running_here(); }
    ~InsideWaker() { --wakers_running_here(); }
    InsideWaker(const InsideWaker &) = delete;
    InsideWaker &operator=(const InsideWaker &) = delete;
  };

  std::shared_ptr<State> state_;
};

class CancelToken::Waker {
public:
  Waker() = default;
  Waker(CancelToken token, uint64_t id) : token_(std::move(token)), id_(id) {}
  Waker(Waker &&other) noexcept
      : token_(std::exchange(other.token_, CancelToken())), id_(other.id_) {}
  Waker &operator=(Waker &&other) noexcept {
    if (this != &other) {
      reset();
      token_ = std::exchange(other.token_, CancelToken());
      id_ = other.id_;
    }
    return *this;
  }
  Waker(const Waker &) = delete;
  Waker &operator=(const Waker &) = delete;
  ~Waker() { reset(); }

  void reset() {
    if (token_.cancellable()) {
      token_.drop(id_);
      token_ = CancelToken();
    }
  }

private:
  CancelToken token_;
  uint64_t id_ = 0;
};

struct CancelToken::State {
  std::mutex mutex;
  std::condition_variable done;       // a waker that ran to its end
  std::atomic<bool> cancelled{false}; // set under the lock
  uint64_t next_id = 0;
  std::map<uint64_t, std::function<void()>> wakers;
  // The waker running now, on the thread that cancelled, and whether
  // that thread is still running wakers.
  std::optional<uint64_t> running;
  std::thread::id running_on;
  bool waking = false;
  // A linked token's registrations with its parents, and the parents
  // themselves (set before the token is handed out, never changed).
  std::vector<Waker> links;
  std::vector<std::weak_ptr<State>> parents;
};

inline CancelToken CancelToken::make() {
  return CancelToken(std::make_shared<State>());
}

inline bool CancelToken::cancelled() const {
  if (!state_) {
    return false;
  }
  if (state_->cancelled.load()) {
    return true;
  }
  // A parent cancelled already is a cancel on its way here: its wakers
  // may not have reached this token yet, but nothing should start now.
  for (const auto &weak : state_->parents) {
    if (auto parent = weak.lock(); parent && CancelToken(parent).cancelled()) {
      return true;
    }
  }
  return false;
}

inline void CancelToken::cancel() const {
  if (!state_) {
    return;
  }
  State &s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.cancelled.exchange(true)) {
    // Cancelled already: returns once the wakers ran, unless it is called
    // from inside a waker. That waker may be one of this token's own, run
    // by this thread, or one of another token's whose cancel the thread
    // that runs these wakers waits for in turn (two wakers that cancel
    // each other's tokens, a child's waker that cancels its parent).
    if (wakers_running_here() == 0) {
      s.done.wait(lock, [&] { return !s.waking; });
    }
    return;
  }
  s.waking = true;
  s.running_on = std::this_thread::get_id();
  // Each waker is taken out before it runs, and runs and goes without the
  // lock: it may drop holders of this token (its own among them, or one
  // it owns) or cancel others.
  while (!s.wakers.empty()) {
    auto first = s.wakers.begin();
    std::function<void()> wake = std::move(first->second);
    s.running = first->first;
    s.wakers.erase(first);
    lock.unlock();
    try {
      const InsideWaker inside;
      wake();
    } catch (...) {
      // A failing waker wakes its own wait only.
    }
    wake = nullptr;
    lock.lock();
    s.running.reset();
    s.done.notify_all();
  }
  s.waking = false;
  s.done.notify_all();
}

inline CancelToken::Waker
CancelToken::on_cancel(std::function<void()> wake) const {
  if (!state_) {
    return Waker();
  }
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->cancelled) {
      const uint64_t id = state_->next_id++;
      state_->wakers.emplace(id, std::move(wake));
      return Waker(*this, id);
    }
  }
  const InsideWaker inside;
  wake();
  return Waker();
}

inline void CancelToken::drop(uint64_t id) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (auto it = state_->wakers.find(id); it != state_->wakers.end()) {
    // It goes without the lock: it may own holders of this token.
    std::function<void()> unrun = std::move(it->second);
    state_->wakers.erase(it);
    lock.unlock();
    return;
  }
  if (state_->running_on == std::this_thread::get_id()) {
    return; // dropped by the waker itself, or by what it called
  }
  state_->done.wait(lock, [&] { return state_->running != id; });
}

inline CancelToken
CancelToken::linked(std::initializer_list<CancelToken> parents) {
  CancelToken token = make();
  std::weak_ptr<State> weak = token.state_;
  std::vector<Waker> links;
  std::vector<std::weak_ptr<State>> parent_states;
  for (const CancelToken &parent : parents) {
    if (parent.state_) {
      parent_states.push_back(parent.state_);
    }
    links.push_back(parent.on_cancel([weak] {
      if (auto state = weak.lock()) {
        CancelToken(std::move(state)).cancel();
      }
    }));
  }
  std::lock_guard<std::mutex> lock(token.state_->mutex);
  token.state_->links = std::move(links);
  token.state_->parents = std::move(parent_states);
  return token;
}

} // namespace util
