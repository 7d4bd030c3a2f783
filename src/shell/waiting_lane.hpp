// The waiting lane: a pool of its own for work that waits on the network or
// the UI. It starts a thread when none of its threads is idle, up to a
// bound, and lets idle threads go; one caller runs at most its share of the
// threads, its further work waits behind its own, and waiting work is
// served in turn across callers. Work whose token is cancelled while it
// waits is dropped: a thread of the lane answers it, then lets it go (its
// large values go to the reclaimer).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "util/cancel.hpp"

namespace shell {

// Work for the waiting lane.
struct WaitingTask {
  std::string caller; // Caller::key: whose turn it takes
  std::function<void()> run;
  // The work's cancellation (a call's token): once it is cancelled while
  // the work still waits in the queue (or when it is cancelled already at
  // spawn), the work is dropped without starting. A thread of the lane
  // (never the thread that cancelled) runs `dropped` in its place, ahead
  // of the work that waits, then lets the work go; a caller's dropped work
  // goes in its order. Running work watches the token itself.
  util::CancelToken cancel;
  std::function<void()> dropped;
};

class WaitingLane {
public:
  static constexpr std::size_t kThreads = 64;
  static constexpr std::chrono::milliseconds kIdle{30000};
  static constexpr std::size_t kShare = 16;

  struct Load {
    std::size_t threads = 0; // running or idle
    std::size_t idle = 0;
    std::size_t queued = 0; // work waiting for a thread
  };

  WaitingLane();
  ~WaitingLane();
  WaitingLane(const WaitingLane &) = delete;
  WaitingLane &operator=(const WaitingLane &) = delete;

  // Queues the work; a thread of the lane runs it in its turn. Throws
  // std::system_error when no thread can be started and none of the lane
  // runs.
  void spawn(WaitingTask task);
  Load load() const;
  // The bound, how long an idle thread stays and how many threads one
  // caller may hold; they apply to what is spawned next.
  void set_limits(std::size_t max_threads, std::chrono::milliseconds idle_time,
                  std::size_t share);
  // Runs what is still queued and waits for every thread of the lane to
  // end. Work spawned meanwhile runs as well.
  void join();

private:
  struct State;
  // Shared with the threads, which may still be returning when the lane is
  // gone.
  std::shared_ptr<State> state_;
};

} // namespace shell
