#include "util/reclaimer.hpp"

#include "util/json_footprint.hpp"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>

namespace util {

namespace {

thread_local ThreadRole tl_role = ThreadRole::Other;

// What a value holds by its parts (x86-64, glibc): every value is a node of
// its parent; an object or array, a string, and a member of an object take
// an allocation of their own beside it.
constexpr std::size_t kContainerBytes = 64;
constexpr std::size_t kStringBytes = 48;
constexpr std::size_t kMemberBytes = 80;

// After this much has been freed, the memory goes back to the system.
constexpr std::size_t kTrimAfterBytes = 1u << 20;

void count(const Json &value, std::size_t limit, std::size_t &total) {
  total += sizeof(Json);
  switch (value.type()) {
  case Json::value_t::string:
    total += kStringBytes + value.get_ref<const std::string &>().size();
    return;
  case Json::value_t::binary:
    total += kStringBytes + value.get_binary().size();
    return;
  case Json::value_t::array:
    total += kContainerBytes;
    for (const auto &item : value) {
      if (total > limit) {
        return;
      }
      count(item, limit, total);
    }
    return;
  case Json::value_t::object:
    total += kContainerBytes;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (total > limit) {
        return;
      }
      total += kMemberBytes + it.key().size();
      count(it.value(), limit, total);
    }
    return;
  default:
    return;
  }
}

[[maybe_unused]] const char *role_name(ThreadRole role) {
  switch (role) {
  case ThreadRole::Main:
    return "the main thread";
  case ThreadRole::DriverIo:
    return "the driver's I/O thread";
  case ThreadRole::Lane:
    return "a lane thread";
  case ThreadRole::Reclaimer:
    return "the reclaimer";
  case ThreadRole::Other:
    break;
  }
  return "another thread";
}

} // namespace

void set_thread_role(ThreadRole role) { tl_role = role; }

ThreadRole thread_role() { return tl_role; }

bool waited_for(ThreadRole role) {
  return role == ThreadRole::Main || role == ThreadRole::DriverIo ||
         role == ThreadRole::Lane;
}

std::size_t held_bytes(const Json &value, std::size_t limit) {
  std::size_t total = 0;
  count(value, limit, total);
  return total;
}

bool is_large(const Json &value) {
  if (!value.is_structured() && !value.is_string() && !value.is_binary()) {
    return false;
  }
  return held_bytes(value, kLargeValueBytes) > kLargeValueBytes;
}

void free_json(Json &&value) {
#ifndef NDEBUG
  if (waited_for(tl_role) && is_large(value)) {
    std::fprintf(stderr,
                 "a large value was about to be freed on %s, which others "
                 "wait for; it belongs to the reclaimer\n",
                 role_name(tl_role));
    std::abort();
  }
#endif
  Json gone = std::move(value);
  free_in_place(gone);
}

Reclaimer::~Reclaimer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  // Handed after the thread ended (or none could be started).
  std::deque<Item> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left.swap(queue_);
  }
  for (auto &item : left) {
    free_json(std::move(item.value));
    item.watch.reset();
  }
}

void Reclaimer::hand(Json value, std::unique_ptr<FreeWatch> watch) {
  if (watch) {
    watch->handed();
  }
  Item item{std::move(value), std::move(watch)};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_ && !declining_ && tl_role != ThreadRole::Reclaimer) {
      bool running = thread_.joinable();
      if (!running) {
        try {
          thread_ = std::thread([this] { serve(); });
          running = true;
        } catch (const std::system_error &) {
          running = false;
        }
      }
      if (running) {
        try {
          // Left as it was when the queue cannot grow.
          queue_.push_back(std::move(item));
          work_.notify_one();
          return;
        } catch (const std::bad_alloc &) {
        }
      }
    }
  }
  // On the reclaimer itself, without its thread or without room in its
  // queue: freed here.
  free_json(std::move(item.value));
  item.watch.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  ++freed_;
}

void Reclaimer::trim_soon() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { serve(); });
      } catch (const std::system_error &) {
        return;
      }
    }
    trim_ = true;
  }
  work_.notify_one();
}

std::uint64_t Reclaimer::freed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return freed_;
}

std::size_t Reclaimer::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

void Reclaimer::decline_for_testing(bool decline) {
  std::lock_guard<std::mutex> lock(mutex_);
  declining_ = decline;
}

Reclaimer &Reclaimer::process() {
  static Reclaimer *one = new Reclaimer;
  return *one;
}

void Reclaimer::serve() {
  set_thread_role(ThreadRole::Reclaimer);
  std::size_t since_trim = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || trim_ || !queue_.empty(); });
    if (queue_.empty()) {
      if (trim_ || since_trim >= kTrimAfterBytes) {
        trim_ = false;
        since_trim = 0;
        lock.unlock();
        ::malloc_trim(0);
        lock.lock();
        continue;
      }
      if (stopping_) {
        return;
      }
      continue;
    }
    Item item = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    since_trim += held_bytes(item.value, kTrimAfterBytes);
    free_json(std::move(item.value));
    lock.lock();
    // Counted before its watch ends: whoever the watch tells finds it
    // counted.
    ++freed_;
    lock.unlock();
    item.watch.reset();
    lock.lock();
    if (queue_.empty() && since_trim >= kTrimAfterBytes) {
      trim_ = true;
    }
  }
}

void OwnedJson::release() noexcept {
  std::unique_ptr<FreeWatch> watch = std::move(watch_);
  Json value = std::move(value_);
  value_ = Json();
  if (is_large(value)) {
    // Frees it where it is, through free_json, when it cannot be queued.
    try {
      Reclaimer::process().hand(std::move(value), std::move(watch));
    } catch (...) {
      // Its watch failed when told: the value went with the exception.
    }
    return;
  }
  free_json(std::move(value));
  watch.reset();
}

} // namespace util
