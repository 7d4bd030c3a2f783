/*
 * Answers the event and process-exit plug-in commands. run_portable_plugin_command matches the
 * full command name and pulls typed arguments out of the invoke's JSON through Args. It calls the
 * matching event_* function or process_exit and hands the result to answer, which resolves or
 * rejects the responder. Listen and unlisten keep their registrations in one EventListeners object
 * that the App holds as managed state, created by listeners_of the first time it is needed. Every
 * EventListeners method works under its mutex, and ids come from a counter that starts at 1 and
 * only grows.
 */
#include "context/plugin_commands.hpp"

#include <cstdlib>
#include <limits>
#include <memory>

#include <fmt/format.h>

namespace context {

namespace {

// Both listen and unlisten reject a name refused by shell::is_valid_event_name with this text,
// before the listener registry is touched.
constexpr std::string_view kBadEventName =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and "
    "`_`.";

// Returns the App's EventListeners; when try_state finds none, a fresh one is stored through
// manage and read back, so the caller holds the instance the App keeps.
std::shared_ptr<EventListeners> listeners_of(shell::App &app) {
  if (auto existing = app.try_state<EventListeners>()) {
    return existing;
  }
  app.manage(std::make_shared<EventListeners>());
  return app.try_state<EventListeners>();
}

// Argument extraction for the few plug-in commands answered here.
class Args {
public:
  // Holds a reference to the invoke's argument JSON, so an Args must not outlive the invoke;
  // command is only the short name written into error texts.
  Args(const shell::Invoke &invoke, std::string_view command)
      : args_(*invoke.args), command_(command) {}

  // The error tells an absent key apart from a value of another type, e.g. {"event": 5} answers a
  // mismatch that expects "a string".
  util::Result<std::string> text(const char *key) const {
    const util::Json *v = find(key);
    if (v == nullptr) {
      return missing(key);
    }
    if (!v->is_string()) {
      return mismatch(key, "a string");
    }
    return v->get<std::string>();
  }
  // An absent key, or arguments that are not an object, give JSON null, which makes the payload of
  // emit optional.
  util::Json json_or_null(const char *key) const {
    const util::Json *v = find(key);
    return v == nullptr ? util::Json() : *v;
  }
  // Only an unsigned JSON number passes; a negative or fractional eventId is a type mismatch and
  // is not converted.
  util::Result<std::uint64_t> u64(const char *key) const {
    const util::Json *v = find(key);
    if (v == nullptr) {
      return missing(key);
    }
    if (!v->is_number_unsigned()) {
      return mismatch(key, "u64");
    }
    return v->get<std::uint64_t>();
  }
  // Absent or null gives fallback; otherwise the number must lie in int's range, e.g. 2147483648
  // and -2147483649 fail as a mismatch while -1 and 1 pass.
  util::Result<int> i32_or(const char *key, int fallback) const {
    const util::Json *v = find(key);
    if (v == nullptr || v->is_null()) {
      return fallback;
    }
    // Unsigned and signed JSON numbers are tested on separate branches so an unsigned value above
    // the int64 range is never read as int64; floats fail both branches.
    const bool fits =
        v->is_number_unsigned()
            ? v->get<std::uint64_t>() <=
                  static_cast<std::uint64_t>(std::numeric_limits<int>::max())
            : v->is_number_integer() &&
                  v->get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                  v->get<std::int64_t>() <= std::numeric_limits<int>::max();
    if (!fits) {
      return mismatch(key, "i32");
    }
    return v->get<int>();
  }

private:
  // Null both for an absent key and for arguments that are not a JSON object, so every getter
  // treats non-object arguments as missing keys.
  const util::Json *find(const char *key) const {
    if (!args_.is_object()) {
      return nullptr;
    }
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  util::Error missing(const char *key) const {
    return util::err(fmt::format("invalid args `{}` for command `{}`: command "
                                 "{} missing required key {}",
                                 key, command_, command_, key));
  }
  // Only called after find(key) returned a value, so find(key) here is non-null; the message shows
  // that value's JSON text.
  util::Error mismatch(const char *key, std::string_view expected) const {
    return util::err(fmt::format(
        "invalid args `{}` for command `{}`: invalid type: {}, expected {}",
        key, command_, util::dump_json(*find(key)), expected));
  }

  const util::Json &args_;
  std::string_view command_;
};

// An invoke without a responder gets no answer; success resolves with the JSON value, an error
// rejects with the error converted to JSON.
void answer(const shell::Invoke &invoke, util::Result<util::Json> result) {
  if (!invoke.responder) {
    return;
  }
  if (result) {
    invoke.responder->resolve(std::move(*result));
  } else {
    invoke.responder->reject(util::Json(result.error()));
  }
}

} // namespace

// Ids are drawn from next_id_ under the lock, so concurrent adds never share one; the same label
// and event can be added again, each time with a new id.
std::uint64_t EventListeners::add(std::string webview_label,
                                  std::string event) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t id = next_id_++;
  listeners_.emplace(id, Listener{std::move(webview_label), std::move(event)});
  return id;
}

// The id must be registered under this same event; an id of another event stays in place and false
// is returned.
bool EventListeners::remove(std::string_view event, std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = listeners_.find(id);
  if (it == listeners_.end() || it->second.event != event) {
    return false;
  }
  listeners_.erase(it);
  return true;
}

// Linear scan of all registrations: true when any one pairs this web view label with this event.
bool EventListeners::listening(std::string_view webview_label,
                               std::string_view event) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto &[id, l] : listeners_) {
    if (l.webview_label == webview_label && l.event == event) {
      return true;
    }
  }
  return false;
}

// An App::emit failure becomes the command's error; success answers JSON null.
util::Result<util::Json> event_emit(shell::App &app, const std::string &event,
                                    const util::Json &payload) {
  if (auto s = app.emit(event, payload); !s) {
    return std::move(s).take_error();
  }
  return util::Json();
}

util::Result<util::Json> event_emit_to(shell::App &app,
                                       const std::string &target,
                                       const std::string &event,
                                       const util::Json &payload) {
  if (auto s = app.emit_to(target, event, payload); !s) {
    return std::move(s).take_error();
  }
  return util::Json();
}

// Answers the new listener id as a JSON number, the value unlisten later takes as eventId.
util::Result<util::Json> event_listen(shell::App &app,
                                      const std::string &webview_label,
                                      const std::string &event) {
  if (!shell::is_valid_event_name(event)) {
    return util::err(std::string(kBadEventName));
  }
  return util::Json(listeners_of(app)->add(webview_label, event));
}

// The outcome of remove is dropped, so an unknown id and an id of another event both answer null.
util::Result<util::Json> event_unlisten(shell::App &app,
                                        const std::string &event,
                                        std::uint64_t event_id) {
  if (!shell::is_valid_event_name(event)) {
    return util::err(std::string(kBadEventName));
  }
  listeners_of(app)->remove(event, event_id);
  return util::Json();
}

// The final _Exit keeps the function from returning, as its [[noreturn]] declaration requires.
void process_exit(shell::App &app, int code) {
  app.exit(code);
  std::_Exit(code); // not reached: App::exit does not return
}

// Each matched branch answers the invoke itself and returns true, even when an argument is wrong,
// so the caller must not answer again.
bool run_portable_plugin_command(shell::App &app, const shell::Invoke &invoke) {
  const std::string_view name = invoke.command;
  if (name == "plugin:event|emit") {
    Args args(invoke, "emit");
    auto event = args.text("event");
    answer(invoke, event ? event_emit(app, *event, args.json_or_null("payload"))
                         : std::move(event).take_error());
    return true;
  }
  // target is read before event, so when both are missing the error names target.
  if (name == "plugin:event|emit_to") {
    Args args(invoke, "emit_to");
    auto target = args.text("target");
    if (!target) {
      answer(invoke, std::move(target).take_error());
      return true;
    }
    auto event = args.text("event");
    answer(invoke, event ? event_emit_to(app, *target, *event,
                                         args.json_or_null("payload"))
                         : std::move(event).take_error());
    return true;
  }
  if (name == "plugin:event|listen") {
    Args args(invoke, "listen");
    auto event = args.text("event");
    // The listener is registered under the invoke's own window label, never a label from the
    // arguments.
    answer(invoke, event ? event_listen(app, invoke.window_label, *event)
                         : std::move(event).take_error());
    return true;
  }
  if (name == "plugin:event|unlisten") {
    Args args(invoke, "unlisten");
    auto event = args.text("event");
    if (!event) {
      answer(invoke, std::move(event).take_error());
      return true;
    }
    // Read from the key eventId; a missing or non-unsigned value answers an error and nothing is
    // removed.
    auto id = args.u64("eventId");
    answer(invoke,
           id ? event_unlisten(app, *event, *id) : std::move(id).take_error());
    return true;
  }
  // A valid code never reaches the final return: process_exit ends the process and the invoke gets
  // no answer; a missing or null code exits with 0.
  if (name == "plugin:process|exit") {
    Args args(invoke, "exit");
    auto code = args.i32_or("code", 0);
    if (!code) {
      answer(invoke, std::move(code).take_error());
      return true;
    }
    process_exit(app, *code);
  }
  return false;
}

} // namespace context
