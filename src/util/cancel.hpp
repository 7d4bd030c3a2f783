// A cancellation shared between whoever may cancel work and the work that
// checks for it (an HTTP request polls it while it waits on the network).
#pragma once

#include <atomic>
#include <memory>

namespace util {

class CancelToken {
public:
  // A token that is never cancelled (cancel() does nothing).
  CancelToken() = default;
  // A token of its own; its copies share it.
  static CancelToken make() {
    CancelToken token;
    token.flag_ = std::make_shared<std::atomic<bool>>(false);
    return token;
  }

  // True once cancel() was called on this token or a copy of it.
  bool cancelled() const { return flag_ && flag_->load(); }
  void cancel() const {
    if (flag_) {
      flag_->store(true);
    }
  }
  // True for a token made by make(): one that can be cancelled at all.
  bool cancellable() const { return flag_ != nullptr; }

private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

} // namespace util
