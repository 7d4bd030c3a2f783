/*
 * Runs the headless shell's app: windows are plain WindowInfo records kept in a vector under
 * windows_mutex_, and changing one raises the same window events a real backend would. Work meant
 * for the main thread goes on a queue that run_loop drains, while spawn hands tasks to a thread
 * pool. Events reach pages through sinks registered per window label and looked up again on every
 * delivery. The driver verbs at the end act on the same records, and verb_chooser arms a one-shot
 * answer that choose_files consumes.
 */
#include "shell/headless/headless_app.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "util/json.hpp"
#include "util/log.hpp"
#include "util/reclaimer.hpp"

namespace shell::headless {

namespace {

constexpr std::string_view kLogTarget = "shell::headless";

util::Error window_not_found(const std::string &label) {
  return util::err(fmt::format("window `{}` not found", label));
}

} // namespace

// hardware_concurrency may return 0, so the floor of 4 also covers that case; 2 cores give 4 and 8
// cores give 8.
std::size_t default_pool_size() {
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

// A pool_size of 0 picks the default; pool_ reads pool_size_, so pool_size_ must be declared ahead
// of pool_ to see the chosen value.
HeadlessApp::HeadlessApp(Options options)
    : App(PathResolver(std::move(options.identifier))),
      pool_size_(options.pool_size ? options.pool_size : default_pool_size()),
      pool_(pool_size_) {}

HeadlessApp::~HeadlessApp() {
  pool_.join();
  join_quick_lane();
}

// --- main thread -------------------------------------------------------------

void HeadlessApp::run_loop() {
  // Until this is stored, on_main_thread answers true on every thread, so work runs directly
  // rather than waiting on a loop that is not yet running.
  main_thread_ = std::this_thread::get_id();
  util::set_thread_role(util::ThreadRole::Main);
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      // stopping_ wins over a non-empty queue, so tasks still queued at stop are dropped, not run.
      queue_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // A failing task is logged and the loop goes on; only std::exception is caught.
    try {
      task();
    } catch (const std::exception &e) {
      util::log::error(kLogTarget, "main-thread task failed: {}", e.what());
    }
  }
}

void HeadlessApp::stop_loop() {
  {
    // Setting the flag under the lock keeps a waiting run_loop from missing the wakeup.
    std::lock_guard<std::mutex> lock(queue_mutex_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
}

bool HeadlessApp::on_main_thread() const {
  const std::thread::id main = main_thread_.load();
  return main == std::thread::id() || main == std::this_thread::get_id();
}

// Tasks run in the order they are queued.
void HeadlessApp::run_on_main(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.push_back(std::move(task));
  }
  queue_cv_.notify_one();
}

void HeadlessApp::spawn(std::function<void()> task) {
  boost::asio::post(pool_, [task = std::move(task)] {
    util::set_thread_role(util::ThreadRole::Lane);
    try {
      task();
    } catch (const std::exception &e) {
      util::log::error(kLogTarget, "pool task failed: {}", e.what());
    }
  });
}

// --- windows -----------------------------------------------------------------

util::Result<std::string>
HeadlessApp::create_window(const WindowOptions &options) {
  // An empty label would mean every window in sinks_for, so it is refused.
  if (options.label.empty()) {
    return util::err("a window label must not be empty");
  }
  WindowInfo info;
  info.label = options.label;
  info.url = options.url;
  info.title = options.title;
  info.visible = options.visible;
  // A window starts focused only when it starts visible.
  info.focused = options.visible;
  info.width = options.width;
  info.height = options.height;
  {
    std::lock_guard<std::mutex> lock(windows_mutex_);
    // The duplicate check and the insertion share one lock, so two callers cannot both add the
    // same label.
    for (const auto &w : windows_) {
      if (w.label == options.label) {
        return util::err(fmt::format("a window with label `{}` already exists",
                                     options.label));
      }
    }
    // At most one window is focused at a time.
    if (info.focused) {
      for (auto &w : windows_) {
        w.focused = false;
      }
    }
    windows_.push_back(info);
    // Set once and never cleared here, so it keeps the first label even after that window closes.
    if (first_label_.empty()) {
      first_label_ = options.label;
    }
  }
  // The events are raised after the lock is released.
  window_created(options.label);
  report_page_loaded(options.label);
  return options.label;
}

std::vector<WindowInfo> HeadlessApp::windows() const {
  std::lock_guard<std::mutex> lock(windows_mutex_);
  return windows_;
}

std::string HeadlessApp::first_window_label() const {
  std::lock_guard<std::mutex> lock(windows_mutex_);
  return first_label_;
}

util::Status
HeadlessApp::update_window(const std::string &label,
                           const std::function<void(WindowInfo &)> &change) {
  // `change` runs under windows_mutex_, which is not recursive, so it must not call windows(),
  // window() or anything else that takes that lock.
  std::lock_guard<std::mutex> lock(windows_mutex_);
  for (auto &w : windows_) {
    if (w.label == label) {
      change(w);
      return {};
    }
  }
  return window_not_found(label);
}

util::Status HeadlessApp::show_window(const std::string &label) {
  return update_window(label, [](WindowInfo &w) { w.visible = true; });
}

util::Status HeadlessApp::hide_window(const std::string &label) {
  // Hiding also drops the focus.
  return update_window(label, [](WindowInfo &w) {
    w.visible = false;
    w.focused = false;
  });
}

util::Status HeadlessApp::focus_window(const std::string &label) {
  // Not built on update_window because every other window must lose its focus as well.
  std::lock_guard<std::mutex> lock(windows_mutex_);
  auto it = std::find_if(windows_.begin(), windows_.end(),
                         [&](const WindowInfo &w) { return w.label == label; });
  if (it == windows_.end()) {
    return window_not_found(label);
  }
  for (auto &w : windows_) {
    w.focused = false;
  }
  it->focused = true;
  return {};
}

util::Status HeadlessApp::minimize_window(const std::string &label) {
  return update_window(label, [](WindowInfo &w) {
    w.minimized = true;
    w.focused = false;
  });
}

util::Status HeadlessApp::set_maximized(const std::string &label, bool on) {
  // Maximizing clears minimized; unmaximizing leaves minimized as it was.
  return update_window(label, [on](WindowInfo &w) {
    w.maximized = on;
    if (on) {
      w.minimized = false;
    }
  });
}

util::Status HeadlessApp::set_fullscreen(const std::string &label, bool on) {
  // The window may close before a queued task runs, so fullscreen_on_main looks it up again.
  if (!window(label)) {
    return window_not_found(label);
  }
  if (on_main_thread()) {
    fullscreen_on_main(label, on);
  } else {
    run_on_main([this, label, on] { fullscreen_on_main(label, on); });
  }
  return {};
}

void HeadlessApp::fullscreen_on_main(const std::string &label, bool on) {
  auto info = window(label);
  // No events are raised when the window is already in the asked state.
  if (!info || info->fullscreen == on) {
    return;
  }
  WindowEvent will{label, WindowEventKind::FullscreenWillChange};
  will.fullscreen = on;
  // The will-change event comes first, so its handlers still see the old state.
  handle_window_event(will);
  if (!update_window(label, [on](WindowInfo &w) { w.fullscreen = on; })) {
    return; // closed meanwhile
  }
  WindowEvent did{label, WindowEventKind::FullscreenChanged};
  did.fullscreen = on;
  handle_window_event(did);
}

util::Status HeadlessApp::unminimize_window(const std::string &label) {
  return update_window(label, [](WindowInfo &w) { w.minimized = false; });
}

util::Status HeadlessApp::set_window_bounds(const std::string &label,
                                            const WindowBounds &bounds) {
  // Both flags are worked out inside the locked update, from the bounds held before the change.
  bool moved = false;
  bool resized = false;
  auto status = update_window(label, [&](WindowInfo &w) {
    moved = w.x != bounds.x || w.y != bounds.y;
    resized = w.width != bounds.width || w.height != bounds.height;
    w.x = bounds.x;
    w.y = bounds.y;
    w.width = bounds.width;
    w.height = bounds.height;
  });
  if (!status) {
    return status;
  }
  // Resized is reported before Moved, and only for what actually changed: a new x alone gives only
  // Moved.
  auto report = [this, label, moved, resized] {
    if (resized) {
      WindowEvent event{label, WindowEventKind::Resized};
      handle_window_event(event);
    }
    if (moved) {
      WindowEvent event{label, WindowEventKind::Moved};
      handle_window_event(event);
    }
  };
  if (on_main_thread()) {
    report();
  } else {
    run_on_main(report);
  }
  return {};
}

std::optional<std::vector<std::string>>
HeadlessApp::choose_files(const FileChooserOptions &options) {
  (void)options;
  // `options` is ignored. An answer is used once: taking it resets it, so later calls give nullopt
  // until verb_chooser sets a new one. An armed answer that is itself empty also gives nullopt.
  std::lock_guard<std::mutex> lock(chooser_mutex_);
  if (!chooser_answer_) {
    return std::nullopt;
  }
  auto answer = std::move(*chooser_answer_);
  chooser_answer_.reset();
  return answer;
}

util::Status HeadlessApp::set_title(const std::string &label,
                                    const std::string &title) {
  return update_window(label, [&](WindowInfo &w) { w.title = title; });
}

util::Status HeadlessApp::navigate(const std::string &label,
                                   const std::string &url) {
  auto status = update_window(label, [&](WindowInfo &w) { w.url = url; });
  // PageLoaded is reported only after a successful update.
  if (status) {
    report_page_loaded(label);
  }
  return status;
}

// A virtual web view has loaded its page as soon as it has its URL.
void HeadlessApp::report_page_loaded(const std::string &label) {
  // The window is looked up again when the report runs, and only pages of the app's origin raise
  // PageLoaded.
  auto report = [this, label] {
    auto info = window(label);
    if (info && is_app_origin(info->url)) {
      WindowEvent loaded{label, WindowEventKind::PageLoaded};
      handle_window_event(loaded);
    }
  };
  if (on_main_thread()) {
    report();
  } else {
    run_on_main(std::move(report));
  }
}

util::Status HeadlessApp::close_window(const std::string &label) {
  if (!window(label)) {
    return window_not_found(label);
  }
  if (on_main_thread()) {
    close_on_main(label);
  } else {
    run_on_main([this, label] { close_on_main(label); });
  }
  return {};
}

void HeadlessApp::close_on_main(const std::string &label) {
  WindowEvent request{label, WindowEventKind::CloseRequested};
  // A handler may set prevent_close to keep the window open.
  handle_window_event(request);
  if (request.prevent_close) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(windows_mutex_);
    // Looked up again because a handler may already have closed it.
    auto it =
        std::find_if(windows_.begin(), windows_.end(),
                     [&](const WindowInfo &w) { return w.label == label; });
    if (it == windows_.end()) {
      return;
    }
    windows_.erase(it);
  }
  // Destroyed is raised after the record is erased and the lock released.
  WindowEvent destroyed{label, WindowEventKind::Destroyed};
  handle_window_event(destroyed);
}

// --- web views
// -----------------------------------------------------------------

uint64_t HeadlessApp::add_sink(const std::string &label, PayloadSink sink) {
  std::lock_guard<std::mutex> lock(sinks_mutex_);
  // Payload and event sinks draw ids from one counter; each Sink holds exactly one of the two
  // callbacks.
  const uint64_t id = next_sink_id_++;
  sinks_.push_back(Sink{id, label, std::move(sink), nullptr});
  return id;
}

uint64_t HeadlessApp::add_event_sink(const std::string &label, EventSink sink) {
  std::lock_guard<std::mutex> lock(sinks_mutex_);
  const uint64_t id = next_sink_id_++;
  sinks_.push_back(Sink{id, label, nullptr, std::move(sink)});
  return id;
}

void HeadlessApp::move_sink(uint64_t id, const std::string &label) {
  std::lock_guard<std::mutex> lock(sinks_mutex_);
  for (auto &s : sinks_) {
    if (s.id == id) {
      // Relabeling lets a sink follow its view to another window.
      s.label = label;
    }
  }
}

void HeadlessApp::remove_sink(uint64_t id) {
  std::lock_guard<std::mutex> lock(sinks_mutex_);
  std::erase_if(sinks_, [id](const Sink &s) { return s.id == id; });
}

std::vector<HeadlessApp::Sink>
HeadlessApp::sinks_for(const std::string &label) {
  // An empty label targets every open window, a named one only if it is open; sinks of closed
  // windows stay registered but receive nothing.
  std::vector<std::string> open;
  if (label.empty()) {
    for (const auto &w : windows()) {
      open.push_back(w.label);
    }
  } else if (window(label)) {
    open.push_back(label);
  }
  std::vector<Sink> targets;
  // The matching sinks are copied out so their callbacks can run without the lock.
  std::lock_guard<std::mutex> lock(sinks_mutex_);
  for (const auto &s : sinks_) {
    if (std::find(open.begin(), open.end(), s.label) != open.end()) {
      targets.push_back(s);
    }
  }
  return targets;
}

// The sinks are called outside the lock: a sink may answer at once (and
// emit again).
util::Status HeadlessApp::deliver_event(const std::string &label,
                                        const std::string &event,
                                        const Json &payload) {
  std::optional<std::string> text;
  for (auto &sink : sinks_for(label)) {
    if (sink.payload) {
      sink.payload(event, payload);
    } else {
      // The JSON text is built at most once per delivery; three text sinks share one dump, and
      // none is made when all sinks take payloads.
      if (!text) {
        text = util::dump_json(payload);
      }
      sink.text(event, *text);
    }
  }
  return {};
}

util::Status HeadlessApp::deliver_record_event(const std::string &label,
                                               const std::string &event,
                                               const OrderedJson &payload) {
  std::optional<Json> plain;
  // Here the text is always built, while the plain Json copy is made only when some sink takes a
  // payload.
  const std::string text = util::dump_json(payload);
  for (auto &sink : sinks_for(label)) {
    if (sink.payload) {
      if (!plain) {
        plain = Json(payload);
      }
      sink.payload(event, *plain);
    } else {
      sink.text(event, text);
    }
  }
  return {};
}

bool HeadlessApp::deliver_invoke(const std::string &label, Invoke &call) {
  auto info = window(label);
  // false tells the caller the window is gone; the call is not handled then.
  if (!info) {
    return false;
  }
  call.window_label = label;
  call.page_url = info->url;
  // A call with no caller key is attributed to the window's web view.
  if (call.caller.key.empty()) {
    call.caller = Caller::web_view(label);
  }
  handle_invoke(std::move(call));
  return true;
}

// --- driver verbs
// --------------------------------------------------------------

void HeadlessApp::verb_close(const std::string &label, VerbDone done) {
  // Runs close_on_main directly, and answers null even when the close was prevented or the window
  // does not exist.
  close_on_main(label);
  done(OrderedJson());
}

void HeadlessApp::verb_theme(VerbDone done) {
  // Each call flips the theme and sends the new value to every open window.
  dark_ = !dark_;
  for (const auto &w : windows()) {
    WindowEvent changed{w.label, WindowEventKind::ThemeChanged};
    changed.dark = dark_;
    handle_window_event(changed);
  }
  done(OrderedJson());
}

void HeadlessApp::verb_fullscreen(const std::string &label, bool on,
                                  VerbDone done) {
  // set_fullscreen may only queue the change, so `done` can answer before the events are raised.
  auto status = set_fullscreen(label, on);
  if (!status) {
    done(std::move(status).take_error());
    return;
  }
  done(OrderedJson());
}

void HeadlessApp::verb_chooser(std::optional<std::vector<std::string>> answer,
                               VerbDone done) {
  decltype(chooser_answer_) old;
  {
    std::lock_guard<std::mutex> lock(chooser_mutex_);
    // The swap happens under the lock; the replaced answer is released after it.
    old = std::exchange(chooser_answer_, std::move(answer));
  }
  // An answer set before and never taken goes, with its paths, on the
  // reclaimer, not here.
  if (old && *old) {
    util::Reclaimer::process().hand_other(std::move(**old));
  }
  done(OrderedJson());
}

} // namespace shell::headless
