// The desktop shell as the application sees it. No toolkit type appears here;
// the backends (gtk/, headless/) implement App.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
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
#include "shell/waiting_lane.hpp"
#include "util/cancel.hpp"
#include "util/json.hpp"
#include "util/reclaimer.hpp"
#include "util/result.hpp"

namespace shell {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

class App;
struct DownloadEvent;

// The asset URL scheme and the origin of the application's own pages.
inline constexpr std::string_view kAssetScheme = "quorrin";
inline constexpr std::string_view kAppOrigin = "quorrin://localhost";

// True when the URL is at kAppOrigin: the origin itself, or the origin
// followed by "/", "?" or "#".
bool is_app_origin(std::string_view url);

// A window location: an absolute URL as it is, anything else a path of the
// application's own pages ("/cowork.html" and "cowork.html" both give
// "quorrin://localhost/cowork.html").
std::string app_location_url(std::string_view location);

// Answers one invoke exactly once; later answers are ignored.
class Responder {
public:
  virtual ~Responder() = default;
  void resolve(Json value) { answer(true, std::move(value)); }
  void reject(Json value) { answer(false, std::move(value)); }
  // Resolves with the JSON text of the value, written already (compact,
  // valid UTF-8, as the JSON writer would write it).
  void resolve_text(std::string json_text) {
    if (claim()) {
      deliver_text(true, std::move(json_text));
    }
  }
  // The same for text written in chunks, which a transport that writes
  // pieces sends as they are.
  void resolve_text(util::JsonText json_text) {
    if (claim()) {
      deliver_chunks(true, std::move(json_text));
    }
  }
  bool answered() const { return done_.load(); }

protected:
  // Called once, from any thread. The answer stays with its owner: what
  // the transport leaves of it (a large value, once written) goes to the
  // reclaimer, never freed on the answering thread.
  virtual void deliver(bool ok, Json &value) = 0;
  // The same for written text; a transport that sends text overrides it.
  virtual void deliver_text(bool ok, std::string json_text) {
    util::OwnedJson value(Json::parse(json_text));
    deliver(ok, *value);
  }
  // The same for text in chunks; by default they are joined once.
  virtual void deliver_chunks(bool ok, util::JsonText json_text) {
    deliver_text(ok, std::move(json_text).take_string());
  }

private:
  bool claim() {
    bool expected = false;
    return done_.compare_exchange_strong(expected, true);
  }
  void answer(bool ok, Json value) {
    util::OwnedJson owned(std::move(value));
    if (claim()) {
      deliver(ok, *owned);
    }
  }
  std::atomic<bool> done_{false};
};

// Who sends calls: the web view of a window, or a driver connection. The
// waiting lane serves its callers in turn; `leaving` is cancelled when the
// caller goes away (a driver connection that closes), and the calls that
// only wait on the network (their tokens are linked to it) end with it.
struct Caller {
  std::string key;
  util::CancelToken leaving;
  // The client process the caller belongs to: shares of a cap (open
  // streams) and the ids a caller names (`requestId`) are kept per
  // process, so one process holds one share however many connections it
  // opens. kAppProcess for the application's own pages; "pid N" for a
  // driver connection (the peer's credentials).
  std::string process = std::string(kAppProcess);
  static constexpr std::string_view kAppProcess = "application";

  // The web view of the window `label`; it never leaves.
  static Caller web_view(std::string_view label);
  // A caller of its own (a driver connection), with a key no other caller
  // of the process has and a token of its own; `process` names the client
  // process it belongs to.
  static Caller unique(std::string_view kind, std::string process);
};

// One call of a command from a web view (or from a driver connection in
// its name).
struct Invoke {
  std::string command;
  // The arguments, however large, are freed by the reclaimer wherever the
  // call ends (see util::OwnedJson); nothing waits for their free.
  util::OwnedJson args{Json::object()};
  std::string window_label; // the window that holds the calling web view
  std::string page_url;     // the URL of the calling page
  std::shared_ptr<Responder> responder;
  Caller caller; // set by the backend; by the driver for its connections
  // The call's own cancellation, from dispatch to its end: the dispatcher
  // links it to the application's end and, for calls that go with their
  // caller, to the caller's leaving; a cancel aimed at the call cancels it.
  util::CancelToken cancel;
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
  // Command-line arguments of the web view's browser engine.
  std::vector<std::string> browser_args;
  // Scripts that run in every application page of the window (the top
  // frame at the application's origin) before its own scripts.
  std::vector<std::string> init_scripts;
  // The title bar: false = the standard one, true = overlaid on the content.
  bool title_bar_overlay = false;
  // Asked for every download of the window's web view; true lets it go on.
  std::function<bool(App &app, DownloadEvent &event)> download_handler;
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
  // Outer position and inner size in logical units; 0 where unknown.
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool decorated = true;
};

struct WindowBounds {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A download of a web view, as the download handler sees it.
struct DownloadEvent {
  enum class Kind { Requested, Finished };
  Kind kind = Kind::Requested;
  std::string webview_label;
  std::string url;
  // Requested: the destination, which the handler may change. Finished: the
  // file written, if any.
  std::string path;
  bool success = false; // Finished: whether the download completed
};

enum class TitleBarStyle { Visible, Overlay };

enum class AttentionKind { Informational, Critical };

// The tray: an icon with a tooltip and a menu.
struct TrayMenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  MouseButtonState state = MouseButtonState::Up;
};

struct TrayOptions {
  // RGBA rows, width x height.
  std::vector<std::uint8_t> icon_rgba;
  std::uint32_t icon_width = 0;
  std::uint32_t icon_height = 0;
  bool icon_is_template = false; // one colour, tinted by the desktop
  std::string tooltip;
  std::optional<std::string> title;
  std::vector<TrayMenuItem> menu;
  // False: a left click is an icon event only; the menu opens on a right
  // click.
  bool menu_on_left_click = true;
  // Both on the main thread.
  std::function<void(App &app, const TrayIconEvent &event)> on_icon_event;
  std::function<void(App &app, const std::string &item_id)> on_menu_event;
};

// A built tray; it stays on the desktop while this object lives.
class Tray {
public:
  explicit Tray(TrayOptions options) : options_(std::move(options)) {}
  virtual ~Tray() = default;
  const TrayOptions &options() const { return options_; }

private:
  TrayOptions options_;
};

// A native file or folder chooser, modal for the application.
struct FileChooserOptions {
  enum class Kind { Folder, File, Files };
  Kind kind = Kind::File;
  std::optional<std::string> title;        // the chooser's message line
  std::optional<std::string> start_folder; // where the chooser opens
};

// What happens to a window, as the window-event handler sees it.
enum class WindowEventKind {
  CloseRequested,
  Destroyed,
  Focused,
  Unfocused,
  Resized,
  Moved,
  ThemeChanged,
  // Full screen is about to change / has changed; `fullscreen` is the
  // state entered (true) or left (false).
  FullscreenWillChange,
  FullscreenChanged,
  // A page of the application's own has loaded in the window's web view:
  // its scripts have run, so events from now on reach its listeners.
  PageLoaded,
};

struct WindowEvent {
  std::string label;
  WindowEventKind kind = WindowEventKind::Focused;
  bool dark = false;          // ThemeChanged: the new theme is dark
  bool prevent_close = false; // CloseRequested: the handler keeps the window
  bool fullscreen = false;    // Fullscreen*: see WindowEventKind
};

// A request of the asset URL scheme, as a web view makes it, and the answer.
struct AssetRequest {
  std::string url;
  std::string window_label;
};

struct AssetResponse {
  int status = 404;
  // Header names as the resolver gives them; transports may lower-case them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A plug-in of the shell, set up in registration order before the setup
// hook runs. A failing setup stops the process.
class Plugin {
public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual util::Status setup(App &app) {
    (void)app;
    return {};
  }
  // A new window exists (called by the backend once it is built).
  virtual void on_window_created(App &app, const std::string &label) {
    (void)app;
    (void)label;
  }
  // Every window event, before the program's window-event handler.
  virtual void on_window_event(App &app, const WindowEvent &event) {
    (void)app;
    (void)event;
  }
  // The application is about to exit.
  virtual void on_exit(App &app) { (void)app; }
};

// The program's own callbacks.
// Answers true when it took the invoke (and will answer it); false leaves
// the invoke untouched and the shell answers "Command {} not found".
using InvokeHandler = std::function<bool(App &app, Invoke &invoke)>;
// Runs once on the main thread when the loop is ready, before any window.
using SetupHook = std::function<util::Status(App &app)>;
// Every window event, on the main thread.
using WindowEventHandler = std::function<void(App &app, WindowEvent &event)>;
// Checks an invoke before it reaches the invoke handler: nothing lets it
// through, a text rejects the call with it. Without one, the program's
// commands (names not beginning with "plugin:") are accepted only from pages
// at kAppOrigin ("Command {} not allowed by ACL").
using InvokeGate =
    std::function<std::optional<std::string>(App &app, const Invoke &invoke)>;
// Resolves a request of the asset scheme; without one every request is
// answered 404.
using AssetHandler =
    std::function<AssetResponse(App &app, const AssetRequest &request)>;

// What the program hands to the shell; both backends build from it.
struct Builder {
  std::string identifier; // the application identifier (data folders)
  std::vector<std::shared_ptr<Plugin>> plugins;
  WindowEventHandler window_event_handler;
  SetupHook setup;
  InvokeHandler invoke_handler;
  InvokeGate invoke_gate;
  AssetHandler asset_handler;
};

// Builds the application on the backend linked into the executable and runs
// its event loop on the calling (main) thread. It returns only when the loop
// has ended; the caller then ends the process.
void run(Builder builder);

// True when the event name holds only letters and digits (of any script),
// "-", "/", ":" and "_", and is not empty.
bool is_valid_event_name(std::string_view name);

// The application handle.
class App {
public:
  explicit App(PathResolver paths);
  virtual ~App();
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
  // True on the thread that runs the event loop. The default suits a shell
  // whose main-thread work runs inline.
  virtual bool on_main_thread() const { return true; }
  // A task on the shared async pool; never joined.
  virtual void spawn(std::function<void()> task) = 0;
  // A detached thread of its own, for long work that must not occupy a
  // pool worker (model turns, scheduled runs, stream pumps).
  void spawn_thread(std::function<void()> task);

  // Short work that never waits for anything: it runs on a lane of its own,
  // so it completes even while every pool worker is blocked (answers to
  // round trips that pool tasks wait for go here).
  void spawn_quick(std::function<void()> task);

  // Work that waits on the network or the UI: it runs on the waiting lane
  // (see WaitingLane), never on a thread of the async pool. Throws
  // std::system_error when no thread can be started and none of the lane
  // runs.
  void spawn_waiting(WaitingTask task);
  // The same for work of the application's own (the caller "").
  void spawn_waiting(std::function<void()> task);
  // The caller has left: its token is cancelled, and so is every call
  // token linked to it: running work that only waits on the network stops,
  // queued work of that kind is dropped (the lane frees and answers it),
  // and such work spawned later is dropped at once. Other work finishes as
  // it would.
  void caller_gone(const Caller &caller);
  // Cancelled when the application ends (join_quick_lane): every call
  // token is linked to it.
  const util::CancelToken &shutdown_token() const { return shutdown_; }
  using WaitingLaneLoad = WaitingLane::Load;
  WaitingLaneLoad waiting_lane_load() const;
  // The bound of the waiting lane, how long an idle thread stays and how
  // many threads one caller may hold; they apply to what is spawned next.
  static constexpr std::size_t kWaitingLaneThreads = WaitingLane::kThreads;
  static constexpr std::chrono::milliseconds kWaitingLaneIdle =
      WaitingLane::kIdle;
  static constexpr std::size_t kWaitingLaneShare = WaitingLane::kShare;
  void set_waiting_lane_limits(std::size_t max_threads,
                               std::chrono::milliseconds idle_time,
                               std::size_t share = kWaitingLaneShare);

  // The builder's callbacks and plug-ins; set by the backend before the loop
  // runs.
  void configure(const Builder &builder);
  const std::vector<std::shared_ptr<Plugin>> &plugins() const {
    return plugins_;
  }

  // Delivers one invoke, on the main thread: the invoke gate checks it (by
  // default the origin rule of InvokeGate); then the invoke handler takes
  // it, or the call is rejected with "Command {} not found".
  void handle_invoke(Invoke invoke);
  // Runs a plug-in command that the backend answers itself (a
  // "plugin:<plug-in>|<command>" invoke that passed the gate), on the main
  // thread; false when the backend has no such command. The program's
  // invoke handler asks here first.
  virtual bool run_plugin_command(const Invoke &invoke) {
    (void)invoke;
    return false;
  }
  // Hands a window event to the window-event handler (main thread).
  void handle_window_event(WindowEvent &event);
  // Resolves a request of the asset scheme through the asset handler.
  AssetResponse resolve_asset(const AssetRequest &request);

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

  // More of the windows. The defaults suit a shell without a display.
  virtual util::Status unminimize_window(const std::string &label);
  virtual util::Status set_window_bounds(const std::string &label,
                                         const WindowBounds &bounds);
  virtual util::Status set_title_bar_style(const std::string &label,
                                           TitleBarStyle style);
  // Hides the application: every window leaves the screen.
  virtual util::Status hide_application();
  // Asks for the user's attention for the window (its urgency hint).
  virtual util::Status request_user_attention(const std::string &label,
                                              AttentionKind kind);

  // The dock badge: there is no dock, so the shell keeps the count (and
  // shows it where the desktop can). Nothing clears it.
  virtual util::Status set_badge_count(const std::string &label,
                                       std::optional<int64_t> count);
  std::optional<int64_t> badge() const;

  // Builds the tray. The default keeps the tray's options for its events
  // and shows nothing.
  virtual util::Result<std::shared_ptr<Tray>> create_tray(TrayOptions options);
  // The tray built last, while it lives.
  std::shared_ptr<Tray> tray() const;
  // Tray events as the desktop reports them (main thread).
  void handle_tray_icon_event(const TrayIconEvent &event);
  void handle_tray_menu_event(const std::string &item_id);

  // Runs a file chooser on the main thread; nothing when it was cancelled.
  // The default cancels at once.
  virtual std::optional<std::vector<std::string>>
  choose_files(const FileChooserOptions &options);

  // Another launch of the program handed over its arguments (the program's
  // name first) and working folder: the listeners run on the main thread in
  // the order they were added.
  using SecondLaunchListener = std::function<void(
      App &app, const std::vector<std::string> &args, const std::string &cwd)>;
  void on_second_launch(SecondLaunchListener listener);
  void handle_second_launch(const std::vector<std::string> &args,
                            const std::string &cwd);

  // Backends call this once a new window exists; the plug-ins hear of it.
  void window_created(const std::string &label);

  // Work that runs once as the process ends, after the plug-ins' exit hooks,
  // in the order added (closing the database, say).
  void add_exit_step(std::function<void()> step);

  // Ends the process after the plug-ins' exit hooks and the exit steps ran
  // and the log is flushed. Backends that override it call
  // run_exit_hooks() first.
  [[noreturn]] virtual void exit(int code);

protected:
  // Cancels the shutdown token (queued calls are dropped and answered,
  // running ones stop their waits), finishes the other queued work of the
  // waiting lane, then of the quick lane, and waits for their threads to
  // end; backends call this first in their destructor so that no task of
  // either lane outlives their state.
  void join_quick_lane();
  // The plug-ins' exit hooks, then the exit steps, once.
  void run_exit_hooks();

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
  // The gate, then the handler (see handle_invoke).
  void run_invoke(Invoke &invoke);

  PathResolver paths_;
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::any> states_;
  std::mutex listener_mutex_;
  std::unordered_map<std::string, std::vector<Listener>> listeners_;

  std::vector<std::shared_ptr<Plugin>> plugins_;
  InvokeHandler invoke_handler_;
  InvokeGate invoke_gate_;
  WindowEventHandler window_event_handler_;
  AssetHandler asset_handler_;

  struct QuickLane;
  std::mutex quick_mutex_;
  std::unique_ptr<QuickLane> quick_;

  WaitingLane waiting_;
  void join_waiting_lane();
  const util::CancelToken shutdown_ = util::CancelToken::make();

  mutable std::mutex platform_mutex_;
  std::optional<int64_t> badge_;
  std::weak_ptr<Tray> tray_;
  std::vector<SecondLaunchListener> second_launch_listeners_;
  std::vector<std::function<void()>> exit_steps_;
  std::atomic<bool> exiting_{false};
};

} // namespace shell
