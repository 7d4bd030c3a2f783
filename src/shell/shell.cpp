/*
 * Implements the part of App that does not depend on the toolkit: checking and dispatching
 * invokes, passing window and tray events to the plug-ins and callbacks, emitting events to local
 * listeners and then to web views, and the quick and waiting lanes of work. The backend calls
 * configure() before the loop to install the callbacks. run_invoke applies the gate, then the
 * handler, and answers through the invoke's Responder. Listener lists and exit steps are copied
 * under their mutex and run outside it, so a callback may add to them without deadlocking.
 * Shutdown cancels the token, then joins the waiting lane, then the quick lane.
 */
#include "shell/shell.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unordered_map>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "util/log.hpp"
#include "util/url.hpp"

namespace shell {

namespace {
constexpr std::string_view kLogTarget = "shell";
// A command whose name begins with this passes the default gate from any page, not only from pages
// at kAppOrigin.
constexpr std::string_view kPluginPrefix = "plugin:";
} // namespace

bool is_app_origin(std::string_view url) {
  if (url.substr(0, kAppOrigin.size()) != kAppOrigin) {
    return false;
  }
  if (url.size() == kAppOrigin.size()) {
    return true;
  }
  const char next = url[kAppOrigin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string app_location_url(std::string_view location) {
  if (util::parse_absolute_url(location)) {
    return std::string(location);
  }
  std::string url(kAppOrigin);
  if (location.empty() || location.front() != '/') {
    url += '/';
  }
  url += location;
  return url;
}

struct App::QuickLane {
  // A pool of one thread, so quick tasks run one at a time.
  boost::asio::thread_pool pool{1};
};

Caller Caller::web_view(std::string_view label) {
  return Caller{fmt::format("web view {}", label), {}};
}

Caller Caller::unique(std::string_view kind, std::string process) {
  // Shared by every kind, so keys are unique across kinds too: "driver 1", then "driver 2".
  static std::atomic<std::uint64_t> next{1};
  return Caller{fmt::format("{} {}", kind, next.fetch_add(1)),
                util::CancelToken::make(), std::move(process)};
}

App::App(PathResolver paths) : paths_(std::move(paths)) {}

App::~App() { join_quick_lane(); }

void App::spawn_waiting(std::function<void()> task) {
  WaitingTask own;
  // Only run is set; the other fields of WaitingTask keep their defaults.
  own.run = std::move(task);
  spawn_waiting(std::move(own));
}

void App::spawn_waiting(WaitingTask task) { waiting_.spawn(std::move(task)); }

void App::caller_gone(const Caller &caller) {
  // The tokens of its calls that go with it are linked to this one: their
  // queued work is dropped, and the waiting lane frees and answers it.
  caller.leaving.cancel();
}

App::WaitingLaneLoad App::waiting_lane_load() const { return waiting_.load(); }

void App::set_waiting_lane_limits(std::size_t max_threads,
                                  std::chrono::milliseconds idle_time,
                                  std::size_t share) {
  waiting_.set_limits(max_threads, idle_time, share);
}

void App::join_waiting_lane() {
  // Cancelling first makes running waits stop and queued calls drop before join waits for the
  // threads.
  shutdown_.cancel();
  waiting_.join();
}

void App::spawn_quick(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(quick_mutex_);
  // The lane is created on the first quick task. The post happens under the same lock, so it
  // cannot race join_quick_lane taking the lane away.
  if (!quick_) {
    quick_ = std::make_unique<QuickLane>();
  }
  boost::asio::post(quick_->pool, [task = std::move(task)] {
    util::set_thread_role(util::ThreadRole::Lane);
    task();
  });
}

void App::join_quick_lane() {
  // Waiting work may still need an answer from the quick lane.
  join_waiting_lane();
  std::unique_ptr<QuickLane> lane;
  {
    std::lock_guard<std::mutex> lock(quick_mutex_);
    // The join runs outside the lock, so tasks still running can take quick_mutex_ through
    // spawn_quick without deadlocking.
    lane = std::move(quick_);
  }
  if (lane) {
    lane->pool.join();
  }
}

void App::configure(const Builder &builder) {
  plugins_ = builder.plugins;
  invoke_handler_ = builder.invoke_handler;
  invoke_gate_ = builder.invoke_gate;
  window_event_handler_ = builder.window_event_handler;
  asset_handler_ = builder.asset_handler;
}

void App::handle_invoke(Invoke invoke) { run_invoke(invoke); }

void App::run_invoke(Invoke &invoke) {
  // The responder and command are copied because the handler gets the invoke by reference and may
  // move fields out; the messages below still need them.
  const std::shared_ptr<Responder> responder = invoke.responder;
  // An invoke without a responder cannot be answered, so it is dropped unseen by the gate and the
  // handler.
  if (!responder) {
    return;
  }
  const std::string command = invoke.command;
  std::optional<std::string> refused;
  if (invoke_gate_) {
    refused = invoke_gate_(*this, invoke);
  } else {
    const bool plugin_command = std::string_view(command).substr(
                                    0, kPluginPrefix.size()) == kPluginPrefix;
    if (!plugin_command && !is_app_origin(invoke.page_url)) {
      refused = fmt::format("Command {} not allowed by ACL", command);
    }
  }
  if (refused) {
    responder->reject(std::move(*refused));
    return;
  }
  bool handled = false;
  if (invoke_handler_) {
    try {
      // The Responder answers once, so a reject after a handler that already answered and then
      // threw is ignored.
      handled = invoke_handler_(*this, invoke);
    } catch (const std::exception &e) {
      util::log::error(kLogTarget, "invoke of {} failed: {}", command,
                       e.what());
      responder->reject(std::string(e.what()));
      return;
    }
  }
  if (!handled) {
    responder->reject(fmt::format("Command {} not found", command));
  }
}

void App::handle_window_event(WindowEvent &event) {
  // Plug-ins see the event before the handler, which may still set prevent_close; exceptions from
  // plug-ins are not caught here.
  for (const auto &plugin : plugins_) {
    plugin->on_window_event(*this, event);
  }
  if (!window_event_handler_) {
    return;
  }
  try {
    window_event_handler_(*this, event);
  } catch (const std::exception &e) {
    util::log::error(kLogTarget, "window event handler failed: {}", e.what());
  }
}

AssetResponse App::resolve_asset(const AssetRequest &request) {
  if (!asset_handler_) {
    // A default AssetResponse has status 404 with no headers or body.
    return AssetResponse{};
  }
  try {
    return asset_handler_(*this, request);
  } catch (const std::exception &e) {
    util::log::error(kLogTarget, "asset handler failed: {}", e.what());
    AssetResponse failed;
    // A throwing handler yields an empty 500 answer rather than a partial one.
    failed.status = 500;
    return failed;
  }
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  int32_t i = 0;
  const auto *s = reinterpret_cast<const uint8_t *>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  while (i < length) {
    UChar32 c = 0;
    // U8_NEXT advances i by the code point's length and sets c negative for ill-formed UTF-8,
    // which rejects the name.
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      return false;
    }
    if (c == '-' || c == '/' || c == ':' || c == '_') {
      continue;
    }
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) {
      continue;
    }
    const int8_t type = u_charType(c);
    // Digits of every script pass, not only 0-9; a space or "." fails, so "a b" and "a.b" are
    // refused.
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
        type == U_OTHER_NUMBER) {
      continue;
    }
    return false;
  }
  return true;
}

util::Status App::emit(std::string_view event, const Json &payload) {
  if (!is_valid_event_name(event)) {
    return util::err("Event name must include only alphanumeric characters, "
                     "`-`, `/`, `:` and `_`.");
  }
  std::vector<Listener> own;
  {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    auto it = listeners_.find(std::string(event));
    if (it != listeners_.end()) {
      // The listeners are copied so they run outside the lock; a listener may then call listen or
      // emit without deadlocking on the non-recursive mutex.
      own = it->second;
    }
  }
  for (auto &listener : own) {
    listener(payload);
  }
  // The local listeners run first; an empty label sends the event to every web view.
  return deliver_event("", std::string(event), payload);
}

util::Status App::emit_to(std::string_view label, std::string_view event,
                          const Json &payload) {
  if (!is_valid_event_name(event)) {
    return util::err("Event name must include only alphanumeric characters, "
                     "`-`, `/`, `:` and `_`.");
  }
  return deliver_event(std::string(label), std::string(event), payload);
}

util::Status App::emit_record(std::string_view event,
                              const OrderedJson &payload) {
  if (!is_valid_event_name(event)) {
    return util::err("Event name must include only alphanumeric characters, "
                     "`-`, `/`, `:` and `_`.");
  }
  std::vector<Listener> own;
  {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    auto it = listeners_.find(std::string(event));
    if (it != listeners_.end()) {
      own = it->second;
    }
  }
  // The record is converted to a plain Json only when someone listens, because local listeners
  // take a Json.
  if (!own.empty()) {
    const Json plain(payload);
    for (auto &listener : own) {
      listener(plain);
    }
  }
  return deliver_record_event("", std::string(event), payload);
}

util::Status App::deliver_record_event(const std::string &label,
                                       const std::string &event,
                                       const OrderedJson &payload) {
  // The plain Json holds the fields without their declared order, so backends that keep the order
  // override this.
  return deliver_event(label, event, Json(payload));
}

void App::listen(std::string event, Listener listener) {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  // Nothing removes listeners or checks for duplicates; a listener added twice runs twice per
  // event.
  listeners_[std::move(event)].push_back(std::move(listener));
}

void App::spawn_thread(std::function<void()> task) {
  std::thread(std::move(task)).detach();
}

std::optional<WindowInfo> App::window(const std::string &label) const {
  for (auto &w : windows()) {
    if (w.label == label) {
      // A copy of the snapshot from windows(); later changes to the window do not show in it.
      return w;
    }
  }
  return std::nullopt;
}

util::Status App::unminimize_window(const std::string &label) {
  (void)label;
  return util::err("unminimize is not available on this shell");
}

util::Status App::set_window_bounds(const std::string &label,
                                    const WindowBounds &bounds) {
  (void)label;
  (void)bounds;
  return util::err("window bounds are not available on this shell");
}

util::Status App::set_title_bar_style(const std::string &label,
                                      TitleBarStyle style) {
  (void)style;
  // Only checks that the window exists; the style is not applied.
  if (!window(label)) {
    return util::err(fmt::format("window `{}` not found", label));
  }
  return {};
}

util::Status App::hide_application() {
  util::Status first;
  for (const auto &w : windows()) {
    auto status = hide_window(w.label);
    // A default Status is success, so first takes the first failure only; every window is still
    // tried.
    if (!status && first) {
      first = std::move(status);
    }
  }
  return first;
}

util::Status App::request_user_attention(const std::string &label,
                                         AttentionKind kind) {
  (void)kind;
  if (!window(label)) {
    return util::err(fmt::format("window `{}` not found", label));
  }
  return {};
}

util::Status App::set_badge_count(const std::string &label,
                                  std::optional<int64_t> count) {
  (void)label;
  // The label is ignored: the application holds one count, and nullopt stores no count.
  std::lock_guard<std::mutex> lock(platform_mutex_);
  badge_ = count;
  return {};
}

std::optional<int64_t> App::badge() const {
  std::lock_guard<std::mutex> lock(platform_mutex_);
  return badge_;
}

util::Result<std::shared_ptr<Tray>> App::create_tray(TrayOptions options) {
  auto tray = std::make_shared<Tray>(std::move(options));
  std::lock_guard<std::mutex> lock(platform_mutex_);
  // Only a weak reference is kept: the caller owns the tray, and tray() answers null once the
  // caller drops it. A newer tray replaces the older one here.
  tray_ = tray;
  return tray;
}

std::shared_ptr<Tray> App::tray() const {
  std::lock_guard<std::mutex> lock(platform_mutex_);
  return tray_.lock();
}

void App::handle_tray_icon_event(const TrayIconEvent &event) {
  // The tray is taken under the lock and its callback runs outside it, so the callback may build a
  // new tray.
  auto built = tray();
  if (built && built->options().on_icon_event) {
    built->options().on_icon_event(*this, event);
  }
}

void App::handle_tray_menu_event(const std::string &item_id) {
  auto built = tray();
  if (built && built->options().on_menu_event) {
    built->options().on_menu_event(*this, item_id);
  }
}

std::optional<std::vector<std::string>>
App::choose_files(const FileChooserOptions &options) {
  (void)options;
  return std::nullopt;
}

void App::on_second_launch(SecondLaunchListener listener) {
  std::lock_guard<std::mutex> lock(platform_mutex_);
  second_launch_listeners_.push_back(std::move(listener));
}

void App::handle_second_launch(const std::vector<std::string> &args,
                               const std::string &cwd) {
  std::vector<SecondLaunchListener> listeners;
  {
    std::lock_guard<std::mutex> lock(platform_mutex_);
    // Copied so that listeners run outside the lock and may add listeners; a listener added during
    // the run is heard only at the next launch.
    listeners = second_launch_listeners_;
  }
  for (auto &listener : listeners) {
    listener(*this, args, cwd);
  }
}

void App::window_created(const std::string &label) {
  for (const auto &plugin : plugins_) {
    plugin->on_window_created(*this, label);
  }
}

void App::add_exit_step(std::function<void()> step) {
  std::lock_guard<std::mutex> lock(platform_mutex_);
  exit_steps_.push_back(std::move(step));
}

void App::run_exit_hooks() {
  // Across threads the hooks run once; a second caller returns at once, even while the first is
  // still running them.
  if (exiting_.exchange(true)) {
    return;
  }
  for (const auto &plugin : plugins_) {
    plugin->on_exit(*this);
  }
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard<std::mutex> lock(platform_mutex_);
    // Steps added after this copy do not run.
    steps = exit_steps_;
  }
  for (auto &step : steps) {
    step();
  }
}

void App::exit(int code) {
  run_exit_hooks();
  util::log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // std::_Exit runs no destructors or atexit handlers, so the App destructor and its lane joins do
  // not run; hence the explicit flushes before it.
  std::_Exit(code);
}

} // namespace shell
