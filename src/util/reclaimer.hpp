// Large values of calls are freed on one thread of their own, the
// reclaimer, never on a thread that others wait for (the main thread, the
// driver's I/O thread, the threads of the lanes and the pool). A value past
// a small size is owned by OwnedJson, whose end hands it to the reclaimer;
// the reclaimer frees what it is given in order, then hands the freed
// memory back to the system.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "util/json.hpp"

namespace util {

// What a thread is for. Threads that others wait for never free a large
// value themselves.
enum class ThreadRole { Other, Main, DriverIo, Lane, Reclaimer };

void set_thread_role(ThreadRole role);
ThreadRole thread_role();
// Main, DriverIo and Lane.
bool waited_for(ThreadRole role);

// Past this, a value is freed by the reclaimer.
inline constexpr std::size_t kLargeValueBytes = 64u << 10;

// What `value` holds in memory (its nodes, containers, member names and
// texts), counted up to `limit`: past it the count stops, so the cost is
// bounded whatever the value's size.
std::size_t held_bytes(const Json &value, std::size_t limit);

// Whether `value` holds more than kLargeValueBytes.
bool is_large(const Json &value);

// Frees one value: the one place where a large value ends. In a debug
// build it stops the process when a large value would be freed here on a
// thread that others wait for.
void free_json(Json &&value);

// Kept with a value until it is freed: told when the value leaves for the
// reclaimer, and destroyed once it is freed (on the reclaimer's thread,
// or where the value ends when it is small).
class FreeWatch {
public:
  virtual ~FreeWatch() = default;
  virtual void handed() {}
};

class Reclaimer {
public:
  Reclaimer() = default;
  // Frees what it was given, then ends its thread.
  ~Reclaimer();
  Reclaimer(const Reclaimer &) = delete;
  Reclaimer &operator=(const Reclaimer &) = delete;

  // Queues the value (and its watch, which goes after it); the thread is
  // started on the first. Never waits for a free.
  void hand(Json value, std::unique_ptr<FreeWatch> watch = nullptr);

  // Queues a value of another type (a list of paths, say), destroyed here
  // in its turn as a value is freed.
  template <class T> void hand_other(T value) {
    hand(Json(), std::make_unique<Other<T>>(std::move(value)));
  }

  // Asks for the freed memory to be handed back to the system, on this
  // thread, once what is queued is freed (after large frees elsewhere).
  void trim_soon();

  // Values freed so far.
  std::uint64_t freed() const;

  // Values handed and waiting for their turn (not the one being freed).
  std::size_t queued() const;

  // The one reclaimer of the process; never destroyed.
  static Reclaimer &process();

  // For tests: while set, what is handed is freed where it is handed, as
  // when no thread can be started for it.
  void decline_for_testing(bool decline);

private:
  // Kept as the watch of an empty value: destroyed after it, here.
  template <class T> struct Other final : FreeWatch {
    explicit Other(T v) : value(std::move(v)) {}
    T value;
  };
  struct Item {
    Json value;
    std::unique_ptr<FreeWatch> watch;
  };
  void serve();

  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Item> queue_;
  bool trim_ = false;
  bool stopping_ = false;
  bool declining_ = false;
  std::uint64_t freed_ = 0;
  std::thread thread_;
};

// The owner of a call's value (its arguments, its answer). A value that is
// still large when its owner ends goes to the process's reclaimer, with
// the owner's watch; a small one is freed where it is.
class OwnedJson {
public:
  OwnedJson() = default;
  explicit OwnedJson(Json value) : value_(std::move(value)) {}
  // One owner only: the value is moved in and out, never copied.
  OwnedJson(const OwnedJson &) = delete;
  OwnedJson &operator=(const OwnedJson &) = delete;
  OwnedJson(OwnedJson &&other) noexcept
      : value_(std::move(other.value_)), watch_(std::move(other.watch_)) {
    other.value_ = Json();
  }
  OwnedJson &operator=(OwnedJson &&other) noexcept {
    if (this != &other) {
      release();
      value_ = std::move(other.value_);
      other.value_ = Json();
      watch_ = std::move(other.watch_);
    }
    return *this;
  }
  OwnedJson &operator=(Json value) {
    release();
    value_ = std::move(value);
    return *this;
  }
  ~OwnedJson() { release(); }

  // Kept until the value is freed (see FreeWatch).
  void watch(std::unique_ptr<FreeWatch> watch) { watch_ = std::move(watch); }
  // The watch, taken back (to be kept in another watch of the value).
  std::unique_ptr<FreeWatch> take_watch() { return std::move(watch_); }

  Json &operator*() { return value_; }
  const Json &operator*() const { return value_; }
  Json *operator->() { return &value_; }
  const Json *operator->() const { return &value_; }
  template <class Key> Json &operator[](Key &&key) {
    return value_[std::forward<Key>(key)];
  }
  template <class Key> const Json &operator[](Key &&key) const {
    return value_[std::forward<Key>(key)];
  }

private:
  // Lets go of the value: to the reclaimer when it is large; what is freed
  // here goes through free_json (and its check).
  void release() noexcept;

  Json value_;
  std::unique_ptr<FreeWatch> watch_;
};

} // namespace util
