/*
 * Keeps one entry for each (process, id) pair, holding the stream's cancel token and two flags,
 * all under one mutex. A call that waits for a thread registers through queue, and open registers
 * it or marks its queued entry once it starts; forget_unstarted drops a call that never started.
 * cancel marks the entry and cancels its token after the lock is released. close removes the entry
 * only while it still holds the caller's token, and reports whether a cancel reached it, so that
 * the stream sends the single abort event. Nodes taken out live in locals declared before the
 * lock, so they are destroyed after it is released.
 */
#include "compat_stubs/stream_registry.hpp"

namespace compat_stubs {

util::Status StreamRegistry::queue(const std::string &process,
                                   const std::string &id,
                                   const util::CancelToken &token) {
  std::lock_guard<std::mutex> lock(mutex_);
  // try_emplace leaves an existing entry untouched, so a second queue under the same key fails
  // even when it brings the same token.
  if (!entries_.try_emplace(Key{process, id}, Entry{token}).second) {
    return util::err(kStreamIdInUseText);
  }
  return {};
}

util::Status StreamRegistry::open(const std::string &process,
                                  const std::string &id,
                                  const util::CancelToken &token) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, added] = entries_.try_emplace(Key{process, id}, Entry{token});
  // An entry already present with the same token is this call's own queued entry and is accepted;
  // any other token means another stream of the caller holds the id.
  if (!added && !(it->second.token == token)) {
    return util::err(kStreamIdInUseText);
  }
  // Set on a fresh insert too, so that a later forget_unstarted keeps the entry of a stream that
  // is running.
  it->second.started = true;
  return {};
}

std::map<StreamRegistry::Key, StreamRegistry::Entry>::node_type
StreamRegistry::take(const Key &key, const util::CancelToken &token) {
  auto it = entries_.find(key);
  // Once an id is free again, a new stream may hold it under another token; a late close from the
  // old stream then finds a different token and leaves the newer entry alone.
  if (it == entries_.end() || !(it->second.token == token)) {
    return {};
  }
  return entries_.extract(it);
}

void StreamRegistry::forget_unstarted(const std::string &process,
                                      const std::string &id,
                                      const util::CancelToken &token) {
  // Declared before the lock, so it is destroyed after the lock: the entry and its token are
  // released outside the mutex.
  decltype(entries_)::node_type gone; // goes after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(Key{process, id});
  if (it != entries_.end() && it->second.token == token &&
      !it->second.started) {
    gone = entries_.extract(it);
  }
}

bool StreamRegistry::cancel(const std::string &process, const std::string &id) {
  util::CancelToken token;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(Key{process, id});
    if (it == entries_.end()) {
      return false;
    }
    // A repeated cancel answers true without cancelling again, so the stream still owes exactly
    // one abort event.
    if (it->second.cancel_taken) {
      return true; // its abort is owed already
    }
    it->second.cancel_taken = true;
    token = it->second.token;
  }
  // Outside the lock: its wakers may end the stream, which closes it here.
  token.cancel();
  return true;
}

bool StreamRegistry::close(const std::string &process, const std::string &id,
                           const util::CancelToken &token) {
  decltype(entries_)::node_type gone; // goes after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  gone = take(Key{process, id}, token);
  // An empty node, when the key is gone or holds another token, answers false.
  return gone && gone.mapped().cancel_taken;
}

bool StreamRegistry::holds(const std::string &process,
                           const std::string &id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.count(Key{process, id}) > 0;
}

std::size_t StreamRegistry::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

StreamRegistry &StreamRegistry::shared() {
  // Never destroyed: streams may end after static destruction began.
  static auto *registry = new StreamRegistry;
  return *registry;
}

} // namespace compat_stubs
