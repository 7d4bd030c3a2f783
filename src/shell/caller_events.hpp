// Events meant for one caller only (the events of the streams it opened):
// they reach that caller and no other, whichever window a driver
// connection is attached to and whatever other connections watch.
//
// A driver connection registers its own sink under its caller's key while
// it is open; an event to it goes to that connection alone. An event to
// the page of a window goes to that window's web view. An event to a
// caller that has left (a connection that closed) goes nowhere. A caller
// without a key (work of the application's own) gets it in every web view.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shell/shell.hpp"
#include "util/result.hpp"

namespace shell {

class CallerEvents {
public:
  using Sink =
      std::function<void(const std::string &event, const Json &payload)>;

  // The application's registry, made on first use.
  static CallerEvents &of(App &app);

  // The caller `key` gets its events through `sink` until remove(key).
  void add(const std::string &key, Sink sink);
  void remove(const std::string &key);
  // Where events go for callers that are neither registered nor a window's
  // page (tests that stand in for a connection); by default nowhere.
  void set_unregistered(Sink sink);

  // Hands the event to the caller's sink; false when it has none.
  bool deliver(const std::string &key, const std::string &event,
               const Json &payload);
  // Hands the event of an unregistered caller to set_unregistered's sink.
  void deliver_unregistered(const std::string &event, const Json &payload);

private:
  std::mutex mutex_;
  std::unordered_map<std::string, Sink> sinks_;
  Sink unregistered_;
};

// The event to `caller` only (see above). An event name that events may
// not have is refused, as App::emit refuses it.
util::Status emit_to_caller(App &app, const Caller &caller,
                            std::string_view event, const Json &payload);

} // namespace shell
