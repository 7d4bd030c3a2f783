// Waiting between a test and the threads it starts: a one-shot gate, a
// promise set when a case ends, and a poll of a condition with a generous
// limit (never the test's outcome by itself).
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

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

// Sets the promise when it goes out of scope: a reply that a case holds back
// until the promise is set goes also when the case fails early. A promise
// set already stays as it is.
struct ReleaseAtEnd {
  std::promise<void> &release;
  ~ReleaseAtEnd() {
    try {
      release.set_value();
    } catch (const std::future_error &) {
    }
  }
};

// True once `pred` holds; false when it still does not after a minute.
template <class Pred> bool poll_until(Pred pred) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

} // namespace testing_support
