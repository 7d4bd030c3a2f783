/*
 * Runs the shell on GTK: a GLib main loop on one thread, a general Boost.Asio pool and a
 * two-thread asset pool for background work, and a queue through which any thread hands tasks to
 * the main thread. Each window has two halves: a WindowInfo record in windows_, guarded by
 * windows_mutex_ and readable from any thread, and its WebWindow widgets in widgets_, touched on
 * the main thread. Public window calls check the record at once, update it to follow the request,
 * and post the widget work to the main thread. Window-manager reports and destroy signals flow
 * back through update_info, fullscreen_reported and window_destroyed into the window-event
 * handler.
 */
#include "shell/gtk/gtk_app.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <linux/close_range.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtk/gtk.h>

#include "app_identity.hpp"
#include "shell/gtk/chooser.hpp"
#include "shell/gtk/launcher_badge.hpp"
#include "shell/gtk/plugin_commands.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/gtk/web_context.hpp"
#include "shell/gtk/web_window.hpp"
#include "shell/tray_host.hpp"
#include "util/json.hpp"
#include "util/json_budget.hpp"
#include "util/log.hpp"
#include "util/reclaimer.hpp"

namespace shell::gtk {

namespace {

constexpr std::string_view kLogTarget = "shell::gtk";

// Never fewer than four workers, even when hardware_concurrency reports 0 or a small count: on a
// 2-core machine the pool still gets 4 threads.
std::size_t pool_size() {
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

util::Error window_not_found(const std::string &label) {
  return util::err(fmt::format("window `{}` not found", label));
}

} // namespace

// main_thread_ starts as the constructing thread so on_main_thread answers before the loop runs;
// run_loop records it again for the thread that really runs the loop.
GtkApp::GtkApp(std::string identifier)
    : App(PathResolver(std::move(identifier))),
      main_thread_(std::this_thread::get_id()), pool_(pool_size()) {}

GtkApp::~GtkApp() {
  // Waits for work already posted to both pools before the members those tasks may reach are
  // destroyed.
  asset_pool_.join();
  pool_.join();
  join_quick_lane();
}

WebContext &GtkApp::web_context() {
  // The context is made on the first call and reused after; no lock guards it.
  if (!context_) {
    context_ = std::make_unique<WebContext>(*this);
  }
  return *context_;
}

// --- main thread -------------------------------------------------------------

void GtkApp::run_loop() {
  main_thread_ = std::this_thread::get_id();
  util::set_thread_role(util::ThreadRole::Main);
  gtk_main();
}

void GtkApp::quit_loop() { gtk_main_quit(); }

bool GtkApp::on_main_thread() const {
  return std::this_thread::get_id() == main_thread_;
}

void GtkApp::run_on_main(std::function<void()> task) {
  // Only the first push after a drain schedules an idle source, so a burst of N calls costs one
  // GLib source and the tasks run in push order; drain_scheduled_ stays true until
  // drain_main_queue clears it under the same lock.
  std::lock_guard<std::mutex> lock(queue_mutex_);
  queue_.push_back(std::move(task));
  if (drain_scheduled_) {
    return;
  }
  drain_scheduled_ = true;
  // One idle source runs everything queued so far, in order.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer self) -> gboolean {
        static_cast<GtkApp *>(self)->drain_main_queue();
        // The source fires once; a later run_on_main schedules a fresh one.
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkApp::drain_main_queue() {
  // The whole queue is swapped out and the flag cleared under the lock, so tasks pushed while this
  // batch runs, even by its own tasks, land in a new queue with a new idle source instead of this
  // pass.
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    tasks.swap(queue_);
    drain_scheduled_ = false;
  }
  for (auto &task : tasks) {
    // A std::exception from one task is logged and the rest of the batch still runs.
    try {
      task();
    } catch (const std::exception &e) {
      util::log::error(kLogTarget, "main-thread task failed: {}", e.what());
    }
  }
}

// Below the priority of redraws and of the tasks queued with run_on_main:
// a driver client's next invoke lets the windows paint first.
void GtkApp::run_on_main_after_loop(std::function<void()> task) {
  // Unlike run_on_main, each call gets its own source; the task lives on the heap as the source
  // data and the destroy notify deletes it once GLib drops the source after its single run.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()> *>(data))();
        } catch (const std::exception &e) {
          util::log::error(kLogTarget, "main-thread task failed: {}", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
}

void GtkApp::spawn(std::function<void()> task) {
  // Each task marks its worker thread as a Lane and logs a std::exception instead of letting it
  // leave the worker.
  boost::asio::post(pool_, [task = std::move(task)] {
    util::set_thread_role(util::ThreadRole::Lane);
    try {
      task();
    } catch (const std::exception &e) {
      util::log::error(kLogTarget, "pool task failed: {}", e.what());
    }
  });
}

void GtkApp::spawn_asset_work(std::function<void()> task) {
  // Runs on the two threads of asset_pool_, separate from pool_, so asset work proceeds while
  // every general worker is blocked.
  boost::asio::post(asset_pool_, [task = std::move(task)] {
    util::set_thread_role(util::ThreadRole::Lane);
    try {
      task();
    } catch (const std::exception &e) {
      util::log::error(kLogTarget, "asset task failed: {}", e.what());
    }
  });
}

// --- windows -----------------------------------------------------------------

util::Result<std::string> GtkApp::create_window(const WindowOptions &options) {
  // Both checks, empty label and duplicate label, fail before anything is recorded.
  if (options.label.empty()) {
    return util::err("a window label must not be empty");
  }
  {
    std::lock_guard<std::mutex> lock(windows_mutex_);
    for (const auto &w : windows_) {
      if (w.label == options.label) {
        return util::err(fmt::format("a window with label `{}` already exists",
                                     options.label));
      }
    }
    // The record is appended under the same lock that checked for duplicates, so two threads
    // creating one label cannot both pass; an empty title is recorded as the product name, as
    // set_title does.
    WindowInfo info;
    info.label = options.label;
    info.url = options.url;
    info.title = options.title.empty() ? kAppProductName : options.title;
    info.visible = options.visible;
    windows_.push_back(std::move(info));
    // Holds the label of the first window ever created; window_destroyed leaves it unchanged.
    if (first_label_.empty()) {
      first_label_ = options.label;
    }
  }
  // The window is listed at once; its widgets are made on the main thread.
  if (on_main_thread()) {
    build_window(options);
  } else {
    // Off the main thread the label is returned before the widgets exist; find_window gives null
    // for it until the queued build runs.
    run_on_main([this, options] { build_window(options); });
  }
  return options.label;
}

void GtkApp::build_window(const WindowOptions &options) {
  {
    // The record may already have been dropped, by window_destroyed, before this queued build
    // runs; then no widgets are made and window_created is not announced.
    std::lock_guard<std::mutex> lock(windows_mutex_);
    const bool listed =
        std::any_of(windows_.begin(), windows_.end(), [&](const WindowInfo &w) {
          return w.label == options.label;
        });
    if (!listed) {
      return; // closed before it was built
    }
  }
  // window_created comes after the widgets are stored, so its handlers can find_window the new
  // label.
  widgets_[options.label] = std::make_unique<WebWindow>(*this, options);
  window_created(options.label);
}

std::vector<WindowInfo> GtkApp::windows() const {
  std::lock_guard<std::mutex> lock(windows_mutex_);
  return windows_;
}

std::string GtkApp::first_window_label() const {
  std::lock_guard<std::mutex> lock(windows_mutex_);
  return first_label_;
}

WebWindow *GtkApp::find_window(const std::string &label) const {
  // No lock: widgets_ is read and changed on the main thread.
  auto it = widgets_.find(label);
  return it == widgets_.end() ? nullptr : it->second.get();
}

void GtkApp::update_info(const std::string &label,
                         const std::function<void(WindowInfo &)> &change) {
  // An unknown label is ignored. change runs with windows_mutex_ held, so it must not call methods
  // that take that mutex, such as windows().
  std::lock_guard<std::mutex> lock(windows_mutex_);
  for (auto &w : windows_) {
    if (w.label == label) {
      change(w);
      return;
    }
  }
}

util::Status GtkApp::on_window(const std::string &label,
                               std::function<void(WebWindow &)> task) {
  // The existence check uses the record and so works from any thread; the queued task looks the
  // widgets up again when it runs and skips silently if they are gone, so the returned Status
  // reflects only the check at call time.
  if (!window(label)) {
    return window_not_found(label);
  }
  auto run = [this, label, task = std::move(task)] {
    if (WebWindow *w = find_window(label)) {
      task(*w);
    }
  };
  if (on_main_thread()) {
    run();
  } else {
    run_on_main(std::move(run));
  }
  return {};
}

// The recorded state follows each request at once; the window manager's
// answer (window-state events) then corrects it where it differs.
util::Status GtkApp::show_window(const std::string &label) {
  auto status = on_window(label, [](WebWindow &w) { w.show(); });
  if (status) {
    update_info(label, [](WindowInfo &w) { w.visible = true; });
  }
  return status;
}

util::Status GtkApp::hide_window(const std::string &label) {
  auto status = on_window(label, [](WebWindow &w) { w.hide(); });
  if (status) {
    // Hiding clears focus in the record, so dialog_parent no longer picks this window by focus.
    update_info(label, [](WindowInfo &w) {
      w.visible = false;
      w.focused = false;
    });
  }
  return status;
}

util::Status GtkApp::focus_window(const std::string &label) {
  return on_window(label, [](WebWindow &w) { w.focus(); });
}

util::Status GtkApp::minimize_window(const std::string &label) {
  auto status = on_window(label, [](WebWindow &w) { w.minimize(); });
  if (status) {
    // Minimizing clears focus too.
    update_info(label, [](WindowInfo &w) {
      w.minimized = true;
      w.focused = false;
    });
  }
  return status;
}

util::Status GtkApp::set_maximized(const std::string &label, bool on) {
  auto status = on_window(label, [on](WebWindow &w) { w.set_maximized(on); });
  if (status) {
    // Maximizing clears minimized; turning maximize off leaves minimized as recorded.
    update_info(label, [on](WindowInfo &w) {
      w.maximized = on;
      if (on) {
        w.minimized = false;
      }
    });
  }
  return status;
}

// Entering or leaving full screen tells the window-event handler before and
// after the change. The recorded state follows the request; a change that
// the window manager makes on its own is reported the same way.
util::Status GtkApp::set_fullscreen(const std::string &label, bool on) {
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

void GtkApp::fullscreen_on_main(const std::string &label, bool on) {
  // Returns when the record already matches, so repeated requests send no events; otherwise the
  // handler hears FullscreenWillChange, then the widgets change, then the record, then
  // FullscreenChanged.
  auto info = window(label);
  if (!info || info->fullscreen == on) {
    return;
  }
  WindowEvent will{label, WindowEventKind::FullscreenWillChange};
  will.fullscreen = on;
  handle_window_event(will);
  // Looked up after the handler ran, because the handler may have closed the window.
  WebWindow *w = find_window(label);
  if (!w) {
    return; // closed meanwhile
  }
  w->set_fullscreen(on);
  update_info(label, [on](WindowInfo &i) { i.fullscreen = on; });
  WindowEvent did{label, WindowEventKind::FullscreenChanged};
  did.fullscreen = on;
  handle_window_event(did);
}

// The same event pair as fullscreen_on_main without touching widgets, since the window manager
// already changed the window; a report that echoes an earlier request finds the record matching
// and sends nothing twice.
void GtkApp::fullscreen_reported(const std::string &label, bool on) {
  auto info = window(label);
  if (!info || info->fullscreen == on) {
    return;
  }
  WindowEvent will{label, WindowEventKind::FullscreenWillChange};
  will.fullscreen = on;
  handle_window_event(will);
  update_info(label, [on](WindowInfo &i) { i.fullscreen = on; });
  WindowEvent did{label, WindowEventKind::FullscreenChanged};
  did.fullscreen = on;
  handle_window_event(did);
}

util::Status GtkApp::unminimize_window(const std::string &label) {
  auto status = on_window(label, [](WebWindow &w) { w.unminimize(); });
  if (status) {
    update_info(label, [](WindowInfo &w) { w.minimized = false; });
  }
  return status;
}

util::Status GtkApp::set_window_bounds(const std::string &label,
                                       const WindowBounds &bounds) {
  // The window's configure events report the new bounds.
  return on_window(label, [bounds](WebWindow &w) { w.set_bounds(bounds); });
}

util::Status GtkApp::request_user_attention(const std::string &label,
                                            AttentionKind kind) {
  (void)kind;
  // kind is unused: every kind sets the same urgency hint.
  return on_window(label, [](WebWindow &w) { w.set_urgent(true); });
}

util::Status GtkApp::set_badge_count(const std::string &label,
                                     std::optional<int64_t> count) {
  // The base class records the count first; if it fails, nothing is announced.
  auto status = App::set_badge_count(label, count);
  if (!status) {
    return status;
  }
  auto announce = [this, count] {
    announce_badge(paths().identifier(), count);
  };
  if (on_main_thread()) {
    announce();
  } else {
    run_on_main(std::move(announce));
  }
  return {};
}

util::Result<std::shared_ptr<Tray>> GtkApp::create_tray(TrayOptions options) {
  // Refused rather than queued off the main thread, since the caller needs the tray back from this
  // call.
  if (!on_main_thread()) {
    return util::err("the tray is built on the main thread");
  }
  // The native indicator is built first; if that fails, no base tray is created.
  auto native = build_native_tray(*this, options);
  if (!native) {
    return std::move(native).take_error();
  }
  auto base = App::create_tray(std::move(options));
  if (!base) {
    return base;
  }
  // The tray handed out keeps the indicator: both go when it is dropped.
  struct Held {
    std::shared_ptr<Tray> tray;
    std::shared_ptr<NativeTray> native;
  };
  // The returned pointer aliases held: it points at the Tray but shares ownership of Held, so the
  // NativeTray lives until the last copy handed out is dropped.
  auto held = std::make_shared<Held>(Held{*base, std::move(*native)});
  // Whether a tray host shows it, for the close of the last window.
  std::function<bool()> present =
      [native = std::weak_ptr<NativeTray>(held->native)] {
        const auto tray = native.lock();
        return tray && tray->host_present();
      };
  // The predicate only holds a weak_ptr, so TrayHost does not keep the indicator alive and answers
  // false once it is gone; a later create_tray replaces the predicate, so only the newest tray
  // counts.
  if (auto host = try_state<TrayHost>()) {
    host->present = std::move(present);
  } else {
    manage(std::make_shared<TrayHost>(TrayHost{std::move(present)}));
  }
  return std::shared_ptr<Tray>(held, held->tray.get());
}

WebWindow *GtkApp::dialog_parent() const {
  // Works on a copy of the records, so windows_mutex_ is not held during find_window; returns null
  // when there are no windows or the chosen one has no widgets yet.
  const auto all = windows();
  for (const auto &w : all) {
    if (w.focused) {
      return find_window(w.label);
    }
  }
  return all.empty() ? nullptr : find_window(all.front().label);
}

std::optional<std::vector<std::string>>
GtkApp::choose_files(const FileChooserOptions &options) {
  {
    // A driver answer is used once: it is taken and reset under the lock, so the next chooser
    // falls through; a stored cancel (nullopt) is returned as a cancel.
    std::lock_guard<std::mutex> lock(chooser_mutex_);
    if (chooser_answer_) {
      auto answer = std::move(*chooser_answer_);
      chooser_answer_.reset();
      return answer;
    }
    // Once the driver answers choosers, nobody is there to answer a dialog.
    if (chooser_driven_) {
      return std::nullopt;
    }
  }
  // The native dialog needs the main thread; elsewhere the call is logged and treated as a cancel.
  if (!on_main_thread()) {
    util::log::error(kLogTarget, "a file chooser runs on the main thread only");
    return std::nullopt;
  }
  WebWindow *parent = dialog_parent();
  return run_file_chooser(parent ? parent->window() : nullptr, options);
}

util::Status GtkApp::set_title(const std::string &label,
                               const std::string &title) {
  auto status = on_window(label, [title](WebWindow &w) { w.set_title(title); });
  if (status) {
    // What the window shows: an empty title shows the product name.
    update_info(label, [&](WindowInfo &w) {
      w.title = title.empty() ? kAppProductName : title;
    });
  }
  return status;
}

util::Status GtkApp::navigate(const std::string &label,
                              const std::string &url) {
  return on_window(label, [url](WebWindow &w) { w.navigate(url); });
}

util::Status GtkApp::close_window(const std::string &label) {
  if (!window(label)) {
    return window_not_found(label);
  }
  if (on_main_thread()) {
    request_close(label);
  } else {
    run_on_main([this, label] { request_close(label); });
  }
  return {};
}

void GtkApp::request_close(const std::string &label) {
  // The handler may set prevent_close on this event to keep the window open.
  WindowEvent request{label, WindowEventKind::CloseRequested};
  handle_window_event(request);
  if (request.prevent_close) {
    return;
  }
  // Without widgets, e.g. a window not yet built, the record is dropped here directly, so the
  // queued build_window later finds it missing.
  if (WebWindow *w = find_window(label)) {
    w->destroy(); // window_destroyed follows from the widget's destroy
  } else {
    window_destroyed(label);
  }
}

void GtkApp::window_destroyed(const std::string &label) {
  // Destroyed is sent only if a record was removed, so a second call for the same label sends no
  // duplicate event.
  bool listed = false;
  {
    std::lock_guard<std::mutex> lock(windows_mutex_);
    auto it =
        std::find_if(windows_.begin(), windows_.end(),
                     [&](const WindowInfo &w) { return w.label == label; });
    if (it != windows_.end()) {
      windows_.erase(it);
      listed = true;
    }
  }
  // The widgets may be inside one of their own signal handlers: they are
  // released once it has returned.
  auto it = widgets_.find(label);
  if (it != widgets_.end()) {
    // The widgets move into a shared_ptr captured by an empty queued task and are freed when the
    // next drain runs that task; the map entry goes now, so find_window already returns null.
    std::shared_ptr<WebWindow> gone(std::move(it->second));
    widgets_.erase(it);
    run_on_main([gone] {});
  }
  if (listed) {
    WindowEvent destroyed{label, WindowEventKind::Destroyed};
    handle_window_event(destroyed);
  }
}

void GtkApp::theme_changed(bool dark) {
  // dark_ is kept so verb_theme can toggle it; each recorded window gets one ThemeChanged event.
  dark_ = dark;
  for (const auto &w : windows()) {
    WindowEvent changed{w.label, WindowEventKind::ThemeChanged};
    changed.dark = dark;
    handle_window_event(changed);
  }
}

// --- invokes and events -----------------------------------------------------

void GtkApp::invoke_from_page(const std::string &label, std::string command,
                              util::OwnedJson args,
                              std::shared_ptr<Responder> responder,
                              Caller caller) {
  WebWindow *w = find_window(label);
  Invoke call;
  call.command = std::move(command);
  call.args = std::move(args);
  call.window_label = label;
  call.page_url = w ? w->url() : std::string();
  call.responder = std::move(responder);
  // page_url is empty when the widgets are gone; a caller with an empty key counts as the window's
  // own web view.
  call.caller =
      caller.key.empty() ? Caller::web_view(label) : std::move(caller);
  handle_invoke(std::move(call));
}

bool GtkApp::deliver_invoke(const std::string &label, Invoke &call) {
  // Returns false without touching call when no widgets have the label, so the caller still owns
  // it; on success call is moved into handle_invoke.
  WebWindow *w = find_window(label);
  if (!w) {
    return false;
  }
  call.window_label = label;
  call.page_url = w->url();
  if (call.caller.key.empty()) {
    call.caller = Caller::web_view(label);
  }
  handle_invoke(std::move(call));
  return true;
}

util::Status GtkApp::deliver_event(const std::string &label,
                                   const std::string &event,
                                   const Json &payload) {
  return deliver_text(label, event, util::dump_json(payload));
}

util::Status GtkApp::deliver_record_event(const std::string &label,
                                          const std::string &event,
                                          const OrderedJson &payload) {
  return deliver_text(label, event, util::dump_json(payload));
}

util::Status GtkApp::deliver_text(const std::string &label,
                                  const std::string &event,
                                  const std::string &payload_json) {
  // Only web views that show an application page hear events (and the
  // driver connections attached to them).
  std::vector<std::string> open;
  // An empty label means every window. Only windows showing an app-origin page qualify: with
  // window a on an app page and b on an outside page, open is {a} and sinks attached to b hear
  // nothing.
  for (const auto &w : windows()) {
    if ((label.empty() || w.label == label) && is_app_origin(w.url)) {
      open.push_back(w.label);
    }
  }
  std::vector<EventSink> sinks;
  {
    // Matching sinks are copied under the lock and called after it is released, on the calling
    // thread.
    std::lock_guard<std::mutex> lock(sinks_mutex_);
    for (const auto &s : sinks_) {
      if (std::find(open.begin(), open.end(), s.label) != open.end()) {
        sinks.push_back(s.deliver);
      }
    }
  }
  for (auto &sink : sinks) {
    sink(event, payload_json);
  }
  // The pages get it on the main thread, in the order of the emits.
  auto to_pages = [this, open = std::move(open), event, payload_json] {
    // Runs on the main thread in emit order; windows closed since the check are skipped, and the
    // result is success even when nothing matched.
    for (const auto &l : open) {
      if (WebWindow *w = find_window(l)) {
        w->deliver(event, payload_json);
      }
    }
  };
  if (on_main_thread()) {
    to_pages();
  } else {
    run_on_main(std::move(to_pages));
  }
  return {};
}

uint64_t GtkApp::add_event_sink(const std::string &label, EventSink sink) {
  std::lock_guard<std::mutex> lock(sinks_mutex_);
  // Ids start at 1 and only grow, so a removed id is never reused; move_sink and remove_sink
  // ignore unknown ids.
  const uint64_t id = next_sink_id_++;
  sinks_.push_back(Sink{id, label, std::move(sink)});
  return id;
}

void GtkApp::move_sink(uint64_t id, const std::string &label) {
  std::lock_guard<std::mutex> lock(sinks_mutex_);
  for (auto &s : sinks_) {
    if (s.id == id) {
      s.label = label;
    }
  }
}

void GtkApp::remove_sink(uint64_t id) {
  std::lock_guard<std::mutex> lock(sinks_mutex_);
  std::erase_if(sinks_, [id](const Sink &s) { return s.id == id; });
}

// --- plug-in commands and the process -------------------------------------

bool GtkApp::run_plugin_command(const Invoke &invoke) {
  return run_gtk_plugin_command(*this, invoke);
}

util::Error GtkApp::restart() {
  // The arguments this process was started with.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // The file holds NUL-separated arguments: "app\0--x\0" (size 8) gives end 3, then "app", start
  // 4, end 7, "--x", then start 8 stops the loop, so a trailing NUL adds no empty argument.
  const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  for (std::size_t start = 0; start < cmdline.size();) {
    const std::size_t end = cmdline.find('\0', start);
    args.push_back(cmdline.substr(start, end - start));
    start = end == std::string::npos ? cmdline.size() : end + 1;
  }
  std::error_code ec;
  // The executable comes from /proc/self/exe, not argv[0], so a relative or PATH-searched argv[0]
  // does not matter.
  const std::filesystem::path self =
      std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || args.empty()) {
    return util::err("cannot tell how this program was started");
  }
  // Exit hooks and flushes happen now because a successful execv replaces the process without
  // running destructors or flushing buffers.
  run_exit_hooks();
  util::log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Nothing this process has open reaches the new program: an inherited
  // socket would still answer connections (the single-instance socket would
  // make the new program hand over to itself and end).
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // close_range with CLOSE_RANGE_CLOEXEC marks descriptors from 3 upward close-on-exec instead
    // of closing them, so a failed execv leaves this process working; if the kernel refuses it,
    // each entry of /proc/self/fd above 2 is marked one by one, and stdin, stdout and stderr carry
    // over.
    for (const auto &fd :
         std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      const int n = std::atoi(fd.path().filename().c_str());
      if (n > 2) {
        ::fcntl(n, F_SETFD, FD_CLOEXEC);
      }
    }
  }
  // argv points into the strings of args, which live across execv, and ends with the nullptr execv
  // requires.
  std::vector<char *> argv;
  for (auto &a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  ::execv(self.c_str(), argv.data());
  // execv returns only on failure; errno is read before anything else can change it.
  const std::string why = std::strerror(errno);
  util::log::error(kLogTarget, "restart failed: {}", why);
  return util::err(fmt::format("restart failed: {}", why));
}

// --- driver verbs ------------------------------------------------------------

void GtkApp::verb_close(const std::string &label, VerbDone done) {
  // Goes through request_close like the close button, so the handler may keep the window; done
  // reports success either way.
  request_close(label);
  done(OrderedJson());
}

void GtkApp::verb_theme(VerbDone done) {
  // Flips the recorded theme and announces it to every window; the system theme is not touched.
  theme_changed(!dark_);
  done(OrderedJson());
}

void GtkApp::verb_fullscreen(const std::string &label, bool on, VerbDone done) {
  auto status = set_fullscreen(label, on);
  if (!status) {
    done(std::move(status).take_error());
    return;
  }
  done(OrderedJson());
}

void GtkApp::verb_chooser(std::optional<std::vector<std::string>> answer,
                          VerbDone done) {
  // Stores the next chooser answer (nullopt means cancel) and turns on driven mode for the rest of
  // the run.
  decltype(chooser_answer_) old;
  {
    std::lock_guard<std::mutex> lock(chooser_mutex_);
    old = std::exchange(chooser_answer_, std::move(answer));
    chooser_driven_ = true;
  }
  // An answer set before and never taken goes, with its paths, on the
  // reclaimer, not here.
  if (old && *old) {
    // Only an unused answer holding paths is handed over; a stored cancel has none.
    util::Reclaimer::process().hand_other(std::move(**old));
  }
  done(OrderedJson());
}

void GtkApp::verb_eval(const std::string &label, const std::string &script,
                       OwnedDone done) {
  // An unknown label fails at once and script is never run.
  WebWindow *w = find_window(label);
  if (!w) {
    done(window_not_found(label));
    return;
  }
  // The result text is parsed with the JSON build used for outside input; a TooLarge failure
  // reports the budget's message, any other failure reports that it is not JSON.
  w->eval(script, [done](util::Result<std::string> result) {
    if (!result) {
      done(std::move(result).take_error());
      return;
    }
    // The result is built as every value read from outside is, and kept
    // with its charge until its answer is written.
    util::JsonBuild built = util::build_json(*result);
    // Swapping with an empty string frees the raw text's buffer once it is parsed, so only the
    // built value is held.
    std::string().swap(*result);
    if (built.failure == util::JsonBuild::Failure::TooLarge) {
      done(util::err("the script's result is too large: " + built.error));
      return;
    }
    if (!built.ok()) {
      done(util::err("the script's result is not JSON"));
      return;
    }
    done(std::make_shared<util::OwnedJson>(std::move(built.value)));
  });
}

void GtkApp::verb_screenshot(const std::string &label, const std::string &path,
                             VerbDone done) {
  WebWindow *w = find_window(label);
  if (!w) {
    done(window_not_found(label));
    return;
  }
  // done gets an empty JSON value once the snapshot has been written to path, or the snapshot's
  // error.
  w->snapshot(path, [done](util::Status status) {
    if (!status) {
      done(std::move(status).take_error());
      return;
    }
    done(OrderedJson());
  });
}

} // namespace shell::gtk
