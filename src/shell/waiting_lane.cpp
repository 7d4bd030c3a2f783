#include "shell/waiting_lane.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "util/log.hpp"
#include "util/reclaimer.hpp"

namespace shell {

namespace {

constexpr std::string_view kLogTarget = "shell";

// Answers work that was dropped because its token was cancelled.
void answer_dropped(std::function<void()> &dropped) {
  try {
    if (dropped) {
      dropped();
    }
  } catch (const std::exception &e) {
    util::log::error(kLogTarget, "dropping a waiting task failed: {}",
                     e.what());
  } catch (...) {
    util::log::error(kLogTarget, "dropping a waiting task failed");
  }
}

} // namespace

struct WaitingLane::State {
  // Work waiting for its turn, with the waker that drops it once its token
  // is cancelled; the waker goes (outside the lock) when the work starts
  // or once it is dropped.
  struct Entry {
    uint64_t id = 0;
    WaitingTask task;
    util::CancelToken::Waker waker;
  };
  // One caller's work: what waits, in order, how much of it runs, and what
  // was dropped and waits to be answered and let go.
  struct Queue {
    std::deque<Entry> waiting;
    std::size_t running = 0;
    bool in_turn = false; // listed in `turn`
    std::deque<Entry> dropped;
    bool dropping = false; // listed in `drop_turn`, or a thread is on it
  };

  std::mutex mutex;
  std::condition_variable work; // idle threads wait here
  std::condition_variable gone; // a join waits here for the last thread
  // Callers with work waiting, running or dropped; an entry goes with its
  // last work.
  std::unordered_map<std::string, Queue> callers;
  // Callers whose next work may start, in the order they are served; an
  // entry that can no longer start anything is skipped.
  std::deque<std::string> turn;
  // Callers with dropped work and no thread on it yet. A thread takes one
  // before any work that waits, and answers and lets go all of its dropped
  // work in order.
  std::deque<std::string> drop_turn;
  uint64_t next_id = 0;
  std::size_t queued = 0;  // work waiting, of every caller
  std::size_t ready = 0;   // of it, work that may start now
  std::size_t threads = 0; // running or idle; never 0 while work is ready
  std::size_t idle = 0;
  std::size_t joining = 0;
  // Threads started past the bound to answer dropped work while every
  // thread of the lane runs; they end when none is left.
  std::size_t drop_threads = 0;
  std::size_t max_threads = kThreads;
  std::size_t share = kShare;
  std::chrono::milliseconds idle_time = kIdle;

  // Work of the caller that may start now: what waits, up to its share.
  std::size_t ready_of(const Queue &q) const {
    const std::size_t free = q.running < share ? share - q.running : 0;
    return std::min(q.waiting.size(), free);
  }

  // Changes one caller's queue through `change`, keeping the counts, the
  // turn and the map in step with it.
  template <class Change> void update(const std::string &key, Change change) {
    auto it = callers.find(key);
    if (it == callers.end()) {
      it = callers.emplace(key, Queue{}).first;
    }
    Queue &q = it->second;
    const std::size_t ready_before = ready_of(q);
    const std::size_t waiting_before = q.waiting.size();
    change(q);
    ready = ready - ready_before + ready_of(q);
    queued = queued - waiting_before + q.waiting.size();
    if (ready_of(q) > 0 && !q.in_turn) {
      q.in_turn = true;
      turn.push_back(key);
    }
    if (q.waiting.empty() && q.running == 0 && !q.in_turn &&
        q.dropped.empty() && !q.dropping) {
      callers.erase(it);
    }
  }

  // The next work to start, taken from the caller whose turn it is; that
  // caller goes to the back of the turn. Only called while ready > 0.
  Entry take() {
    for (;;) {
      std::string key = std::move(turn.front());
      turn.pop_front();
      auto it = callers.find(key);
      if (it == callers.end()) {
        continue;
      }
      it->second.in_turn = false;
      if (ready_of(it->second) == 0) {
        update(key, [](Queue &) {}); // only forgets an empty entry
        continue;
      }
      Entry entry;
      update(key, [&](Queue &q) {
        entry = std::move(q.waiting.front());
        q.waiting.pop_front();
        ++q.running;
      });
      return entry;
    }
  }

  // Starts a thread of the lane; false when none can be started.
  static bool start(const std::shared_ptr<State> &state, bool drops_only) {
    ++state->threads;
    state->drop_threads += drops_only ? 1 : 0;
    try {
      std::thread([state, drops_only] { serve(state, drops_only); }).detach();
      return true;
    } catch (...) {
      --state->threads;
      state->drop_threads -= drops_only ? 1 : 0;
      return false;
    }
  }

  // Hands dropped work to the lane: a thread answers it and lets it go. False
  // when no thread of the lane is left to do so (none could be started):
  // the caller drains the drops itself, without the lock.
  static bool drop(const std::shared_ptr<State> &state, const std::string &key,
                   Entry entry) {
    State &s = *state;
    bool listed = false;
    s.update(key, [&](Queue &q) {
      q.dropped.push_back(std::move(entry));
      if (!q.dropping) {
        q.dropping = listed = true;
        s.drop_turn.push_back(key);
      }
    });
    if (!listed) {
      return true; // a thread takes it with the caller's earlier drops
    }
    if (s.idle >= s.ready + s.drop_turn.size()) {
      s.work.notify_all();
      return true;
    }
    if (s.threads < s.max_threads) {
      if (start(state, false)) {
        return true;
      }
    } else if (s.drop_threads == 0) {
      if (start(state, true)) {
        return true;
      }
    } else {
      return true; // the thread past the bound takes it
    }
    return s.threads > 0;
  }

  // Answers and lets go the dropped work of the first caller in the drop
  // turn, all of it, in order. Called with the lock held, while drop_turn
  // is not empty; returns with it held.
  void drain_one(std::unique_lock<std::mutex> &lock) {
    const std::string key = std::move(drop_turn.front());
    drop_turn.pop_front();
    for (;;) {
      auto it = callers.find(key);
      if (it == callers.end()) {
        return;
      }
      if (it->second.dropped.empty()) {
        update(key, [](Queue &q) { q.dropping = false; });
        return;
      }
      std::optional<Entry> entry;
      update(key, [&](Queue &q) {
        entry.emplace(std::move(q.dropped.front()));
        q.dropped.pop_front();
      });
      lock.unlock();
      // Its answer goes first; then what the work holds, whose large
      // values (its arguments) go on to the reclaimer, never freed here.
      // Its waker goes once it has returned on the thread that cancelled.
      std::function<void()> answer = std::move(entry->task.dropped);
      answer_dropped(answer);
      answer = nullptr;
      entry.reset();
      lock.lock();
    }
  }

  // Drains every drop on this thread (no thread of the lane is left).
  static void drain_here(const std::shared_ptr<State> &state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->drop_turn.empty()) {
      state->drain_one(lock);
    }
  }

  // One thread of the lane: answers dropped work first, then runs work
  // until it has been idle for idle_time, or until nothing is ready while
  // a join waits. A thread past the bound only answers dropped work.
  static void serve(const std::shared_ptr<State> &state, bool drops_only) {
    util::set_thread_role(util::ThreadRole::Lane);
    State &s = *state;
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
      if (!s.drop_turn.empty()) {
        s.drain_one(lock);
        continue;
      }
      if (drops_only) {
        break;
      }
      if (s.ready == 0) {
        ++s.idle;
        const bool woken = s.work.wait_for(lock, s.idle_time, [&] {
          return s.ready > 0 || s.joining > 0 || !s.drop_turn.empty();
        });
        --s.idle;
        // Idle for idle_time, or nothing left while a join waits; a drop
        // that another thread took first only wakes it.
        if (!woken || (s.ready == 0 && s.drop_turn.empty() && s.joining > 0)) {
          break;
        }
        continue;
      }
      Entry entry = s.take();
      const std::string caller = entry.task.caller;
      if (entry.task.cancel.cancelled()) {
        // Cancelled while it waited, before its waker came to drop it: it
        // never starts all the same.
        // This thread answers it and lets it go next.
        s.update(caller, [&](Queue &q) {
          --q.running;
          q.dropped.push_back(std::move(entry));
          if (!q.dropping) {
            q.dropping = true;
            s.drop_turn.push_back(caller);
          }
        });
        continue;
      }
      lock.unlock();
      // A cancel from now on is the work's own to see; its waker would
      // find nothing queued.
      entry.waker.reset();
      try {
        entry.task.run();
      } catch (const std::exception &e) {
        util::log::error(kLogTarget, "waiting task failed: {}", e.what());
      } catch (...) {
        util::log::error(kLogTarget, "waiting task failed");
      }
      entry = Entry{}; // what it holds goes before the lock is taken
      lock.lock();
      s.update(caller, [](Queue &q) { --q.running; });
    }
    --s.threads;
    s.drop_threads -= drops_only ? 1 : 0;
    s.gone.notify_all();
  }

  // Counts what may start again, after the share changed.
  void recount() {
    ready = 0;
    for (auto &[key, q] : callers) {
      ready += ready_of(q);
      if (ready_of(q) > 0 && !q.in_turn) {
        q.in_turn = true;
        turn.push_back(key);
      }
    }
    work.notify_all();
  }

  // The caller's queued work `id`, taken out of its queue; nothing when it
  // has started already.
  std::optional<Entry> take_queued(const std::string &key, uint64_t id) {
    if (callers.find(key) == callers.end()) {
      return std::nullopt;
    }
    std::optional<Entry> out;
    update(key, [&](Queue &q) {
      auto it = std::find_if(q.waiting.begin(), q.waiting.end(),
                             [&](const Entry &e) { return e.id == id; });
      if (it != q.waiting.end()) {
        out = std::move(*it);
        q.waiting.erase(it);
      }
    });
    return out;
  }

  // Hands the entry its waker: the work is dropped once its token is
  // cancelled while it waits. Called without the lock (the waker may run
  // at once, and it takes the lock).
  static void watch(const std::shared_ptr<State> &state, const std::string &key,
                    uint64_t id, const util::CancelToken &cancel) {
    std::weak_ptr<State> weak = state;
    util::CancelToken::Waker waker = cancel.on_cancel([weak, key, id] {
      const auto held = weak.lock();
      if (!held) {
        return;
      }
      bool handed = true;
      {
        std::lock_guard<std::mutex> lock(held->mutex);
        if (auto entry = held->take_queued(key, id)) {
          // Only moved here: whatever it holds goes on the lane.
          handed = drop(held, key, std::move(*entry));
        }
      }
      if (!handed) {
        drain_here(held);
      }
    });
    std::lock_guard<std::mutex> lock(state->mutex);
    auto it = state->callers.find(key);
    if (it == state->callers.end()) {
      return; // started, and the waker goes after the lock
    }
    for (Entry &e : it->second.waiting) {
      if (e.id == id) {
        e.waker = std::move(waker);
        return;
      }
    }
  }
};

WaitingLane::WaitingLane() : state_(std::make_shared<State>()) {}

WaitingLane::~WaitingLane() = default;

void WaitingLane::spawn(WaitingTask task) {
  const std::shared_ptr<State> state = state_;
  State &s = *state;
  const util::CancelToken cancel = task.cancel;
  const std::string key = task.caller;
  uint64_t id = 0;
  if (cancel.cancelled()) {
    // It never starts; it is answered and let go on the lane all the same.
    bool handed = false;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      handed = State::drop(state, key,
                           State::Entry{s.next_id++, std::move(task), {}});
    }
    if (!handed) {
      State::drain_here(state);
    }
    return;
  }
  {
    State::Entry unrun; // goes after the lock: it may hold a last reference
    std::lock_guard<std::mutex> lock(s.mutex);
    id = s.next_id++;
    const std::size_t ready_before = s.ready;
    s.update(key, [&](State::Queue &q) {
      q.waiting.push_back(State::Entry{id, std::move(task), {}});
    });
    if (s.ready == ready_before) {
      // The caller holds its share: a thread of its frees one.
    } else if (s.idle >= s.ready + s.drop_turn.size()) {
      s.work.notify_one();
    } else if (s.threads < s.max_threads) {
      if (!State::start(state, false) && s.threads == 0) {
        // Nothing would ever run it.
        s.update(key, [&](State::Queue &q) {
          unrun = std::move(q.waiting.back());
          q.waiting.pop_back();
        });
        throw std::system_error(
            std::make_error_code(std::errc::resource_unavailable_try_again),
            "no thread of the waiting lane could be started");
      }
      // Else a thread of the lane runs it when it is free.
    }
    // Else the next thread of the lane to be free takes it.
  }
  if (cancel.cancellable()) {
    State::watch(state, key, id, cancel);
  }
}

WaitingLane::Load WaitingLane::load() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return Load{state_->threads, state_->idle, state_->queued};
}

void WaitingLane::set_limits(std::size_t max_threads,
                             std::chrono::milliseconds idle_time,
                             std::size_t share) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->max_threads = std::max<std::size_t>(1, max_threads);
  state_->idle_time = idle_time;
  state_->share = std::max<std::size_t>(1, share);
  state_->recount();
}

void WaitingLane::join() {
  State &s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  ++s.joining;
  s.work.notify_all();
  s.gone.wait(lock, [&] { return s.threads == 0; });
  --s.joining;
}

} // namespace shell
