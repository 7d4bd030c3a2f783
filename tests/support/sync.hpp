// Waiting between a test and the threads it starts: a one-shot gate, a
// promise set when a case ends, and a poll of a condition with a generous
// limit (never the test's outcome by itself).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace testing_support {

// A one-shot signal: wait() returns once open() has been called.
class Gate {
public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Lets go of what a case holds back (a reply that waits on a promise, a
// query left unanswered) when it goes out of scope, also when the case
// fails early: nothing then waits for minutes after it.
class ReleaseAtEnd {
public:
  // Sets the promise; a promise set already stays as it is.
  explicit ReleaseAtEnd(std::promise<void> &release)
      : release_([&release] {
          try {
            release.set_value();
          } catch (const std::future_error &) {
          }
        }) {}
  explicit ReleaseAtEnd(std::function<void()> release)
      : release_(std::move(release)) {}
  ~ReleaseAtEnd() { release_(); }
  ReleaseAtEnd(const ReleaseAtEnd &) = delete;
  ReleaseAtEnd &operator=(const ReleaseAtEnd &) = delete;

private:
  std::function<void()> release_;
};

// True once `pred` holds; false when it still does not after `limit`.
template <class Pred>
bool holds_within(std::chrono::milliseconds limit, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// True once `pred` holds; false when it still does not after a minute.
template <class Pred> bool poll_until(Pred pred) {
  return holds_within(std::chrono::minutes(1), std::move(pred));
}

} // namespace testing_support
