// The desktop shell as the application sees it. No toolkit type appears here;
// the backends (gtk/, headless/) implement App.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/paths.hpp"
#include "util/result.hpp"

namespace shell {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Answers one invoke exactly once; later answers are ignored.
class Responder {
public:
  virtual ~Responder() = default;
  void resolve(Json value) { answer(true, std::move(value)); }
  void reject(Json value) { answer(false, std::move(value)); }
  bool answered() const { return done_.load(); }

protected:
  // Called once, from any thread.
  virtual void deliver(bool ok, Json value) = 0;

private:
  void answer(bool ok, Json value) {
    bool expected = false;
    if (done_.compare_exchange_strong(expected, true)) {
      deliver(ok, std::move(value));
    }
  }
  std::atomic<bool> done_{false};
};

// One call of a command from a web view.
struct Invoke {
  std::string command;
  Json args = Json::object();
  std::string window_label; // the window that holds the calling web view
  std::string page_url;     // the URL of the calling page
  std::shared_ptr<Responder> responder;
};

struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  int width = 1200;
  int height = 800;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
};

struct WindowInfo {
  std::string label;
  std::string url;
  std::string title;
  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
};

// True when the event name holds only letters and digits (of any script),
// "-", "/", ":" and "_", and is not empty.
bool is_valid_event_name(std::string_view name);

// The application handle.
class App {
public:
  explicit App(PathResolver paths) : paths_(std::move(paths)) {}
  virtual ~App() = default;
  App(const App &) = delete;
  App &operator=(const App &) = delete;

  const PathResolver &paths() const { return paths_; }

  // Managed state, looked up by type. The first value of a type stays;
  // manage() answers false when one was already there.
  template <class T> bool manage(std::shared_ptr<T> state) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }
  template <class T> std::shared_ptr<T> try_state() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) {
      return nullptr;
    }
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // Events to every web view (and the application's own listeners), or to
  // the web view of one window. The payload is delivered as data.
  util::Status emit(std::string_view event, const Json &payload);
  util::Status emit_to(std::string_view label, std::string_view event,
                       const Json &payload);
  // An event to every web view whose payload is a record with declared
  // fields: the fields are delivered in their declared order.
  util::Status emit_record(std::string_view event, const OrderedJson &payload);

  // Listeners of the application's own (the deep-link event, for example).
  using Listener = std::function<void(const Json &payload)>;
  void listen(std::string event, Listener listener);

  // Work on the main thread's queue; returns at once.
  virtual void run_on_main(std::function<void()> task) = 0;
  // A task on the shared async pool; never joined.
  virtual void spawn(std::function<void()> task) = 0;
  // A detached thread of its own, for long work that must not occupy a
  // pool worker (model turns, scheduled runs, stream pumps).
  void spawn_thread(std::function<void()> task);

  // Windows, by label, in the shell's window order.
  virtual util::Result<std::string>
  create_window(const WindowOptions &options) = 0;
  virtual std::vector<WindowInfo> windows() const = 0;
  virtual util::Status show_window(const std::string &label) = 0;
  virtual util::Status hide_window(const std::string &label) = 0;
  virtual util::Status focus_window(const std::string &label) = 0;
  virtual util::Status minimize_window(const std::string &label) = 0;
  virtual util::Status set_maximized(const std::string &label, bool on) = 0;
  virtual util::Status set_fullscreen(const std::string &label, bool on) = 0;
  virtual util::Status set_title(const std::string &label,
                                 const std::string &title) = 0;
  virtual util::Status navigate(const std::string &label,
                                const std::string &url) = 0;
  virtual util::Status close_window(const std::string &label) = 0;

  std::optional<WindowInfo> window(const std::string &label) const;

  // Ends the process after the log is flushed.
  [[noreturn]] virtual void exit(int code);

protected:
  // Delivers one event to the web view(s); label empty = every web view.
  virtual util::Status deliver_event(const std::string &label,
                                     const std::string &event,
                                     const Json &payload) = 0;
  // Delivers a record payload. Backends that write payloads as text
  // override this to keep the field order; by default the payload is
  // delivered as an ordinary object.
  virtual util::Status deliver_record_event(const std::string &label,
                                            const std::string &event,
                                            const OrderedJson &payload);

private:
  PathResolver paths_;
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::any> states_;
  std::mutex listener_mutex_;
  std::unordered_map<std::string, std::vector<Listener>> listeners_;
};

} // namespace shell
