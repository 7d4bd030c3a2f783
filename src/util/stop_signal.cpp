#include "util/stop_signal.hpp"

namespace util {

void StopSignal::request() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (requested_.exchange(true)) {
    return;
  }
  // Under the lock: a waker whose holder is being dropped waits for this.
  for (auto &[id, wake] : wakers_) {
    wake();
  }
  wakers_.clear();
}

StopSignal::Waker StopSignal::on_request(std::function<void()> wake) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!requested_.load()) {
      const uint64_t id = next_id_++;
      wakers_.emplace(id, std::move(wake));
      return Waker(this, id);
    }
  }
  wake();
  return Waker();
}

void StopSignal::drop(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  wakers_.erase(id);
}

} // namespace util
