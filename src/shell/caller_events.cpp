/*
 * Keeps one registry of event sinks per application, keyed by caller, and routes a caller's events
 * through it. emit_to_caller checks the event name and sends a keyless caller's event to every web
 * view. For other callers it tries, in order, the caller's registered sink, the web view of the
 * window named by the key, and the fallback sink. The registry is made the first time it is
 * needed, in the application's managed state. Sinks are copied out under the mutex and called
 * outside it.
 */
#include "shell/caller_events.hpp"

#include <memory>

namespace shell {

namespace {

// The label of a window's page as Caller::web_view names it; empty for
// any other caller.
std::string page_label(const Caller &caller) {
  // The prefix is the key of an empty label. Rebuilding the key from the rest of the string must
  // give the same key, so a key that only starts with the prefix is not taken for a page.
  const std::string expected = Caller::web_view("").key;
  if (caller.key.size() > expected.size() &&
      caller.key.compare(0, expected.size(), expected) == 0) {
    const std::string label = caller.key.substr(expected.size());
    if (Caller::web_view(label).key == caller.key) {
      return label;
    }
  }
  return {};
}

} // namespace

CallerEvents &CallerEvents::of(App &app) {
  if (auto events = app.try_state<CallerEvents>()) {
    return *events;
  }
  // Two threads may get here at once: the first one managed stays.
  (void)app.manage(std::make_shared<CallerEvents>());
  return *app.try_state<CallerEvents>();
}

void CallerEvents::add(const std::string &key, Sink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second add under the same key replaces the earlier sink.
  sinks_[key] = std::move(sink);
}

void CallerEvents::remove(const std::string &key) {
  // Because `gone` is declared before the lock, the removed sink is destroyed after the mutex is
  // released.
  Sink gone; // goes after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = sinks_.find(key); it != sinks_.end()) {
    gone = std::move(it->second);
    sinks_.erase(it);
  }
}

void CallerEvents::set_unregistered(Sink sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  unregistered_ = std::move(sink);
}

bool CallerEvents::deliver(const std::string &key, const std::string &event,
                           const Json &payload) {
  Sink sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = sinks_.find(key); it != sinks_.end()) {
      sink = it->second;
    }
  }
  // Outside the lock: a sink may answer at once, or emit again.
  if (!sink) {
    return false;
  }
  sink(event, payload);
  return true;
}

void CallerEvents::deliver_unregistered(const std::string &event,
                                        const Json &payload) {
  Sink sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sink = unregistered_;
  }
  if (sink) {
    sink(event, payload);
  }
}

util::Status emit_to_caller(App &app, const Caller &caller,
                            std::string_view event, const Json &payload) {
  if (!is_valid_event_name(event)) {
    return util::err("Event name must include only alphanumeric characters, "
                     "`-`, `/`, `:` and `_`.");
  }
  if (caller.key.empty()) {
    return app.emit(event, payload);
  }
  auto &events = CallerEvents::of(app);
  const std::string name(event);
  if (events.deliver(caller.key, name, payload)) {
    return {};
  }
  // A key with no registered sink that names a window's page goes to that window's web view.
  if (const std::string label = page_label(caller); !label.empty()) {
    return app.emit_to(label, event, payload);
  }
  // A caller with neither a sink nor a page still gets a success status, even when the fallback
  // sink is unset.
  events.deliver_unregistered(name, payload);
  return {};
}

} // namespace shell
