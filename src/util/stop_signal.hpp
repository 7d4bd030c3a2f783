// A request to end a piece of work that may be waiting: the work polls it,
// or a wait registers a waker that runs as soon as the end is asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace util {

class StopSignal {
public:
  class Waker;

  StopSignal() = default;
  StopSignal(const StopSignal &) = delete;
  StopSignal &operator=(const StopSignal &) = delete;

  // Asks the work to end and runs every registered waker once. Later calls
  // do nothing.
  void request();

  // True once request() has been called; callable from any thread.
  bool requested() const { return requested_.load(); }

  // Registers `wake` until the returned holder is dropped. It runs on the
  // thread that calls request(), or at once on this thread when the end was
  // asked for already. Once the holder is gone it never runs again.
  [[nodiscard]] Waker on_request(std::function<void()> wake);

private:
  void drop(uint64_t id);

  std::atomic<bool> requested_{false};
  std::mutex mutex_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::function<void()>> wakers_;
};

class StopSignal::Waker {
public:
  Waker() = default;
  Waker(StopSignal *signal, uint64_t id) : signal_(signal), id_(id) {}
  Waker(Waker &&other) noexcept
      : signal_(std::exchange(other.signal_, nullptr)), id_(other.id_) {}
  Waker &operator=(Waker &&) = delete;
  Waker(const Waker &) = delete;
  ~Waker() {
    if (signal_) {
      signal_->drop(id_);
    }
  }

private:
  StopSignal *signal_ = nullptr;
  uint64_t id_ = 0;
};

} // namespace util
