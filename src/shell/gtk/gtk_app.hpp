// The GTK 3 + WebKitGTK 4.1 backend of the shell: real windows holding web
// views, the GLib main loop on the main thread, async work on a fixed
// Boost.Asio pool. No GTK type leaves src/shell/gtk/.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "shell/driver_host.hpp"
#include "shell/shell.hpp"

namespace shell::gtk {

class WebWindow;
class WebContext;

class GtkApp final : public App, public DriverHost {
public:
  explicit GtkApp(std::string identifier);
  ~GtkApp() override;

  // Runs the GLib main loop on the calling thread (the main thread) until
  // quit_loop().
  void run_loop();
  void quit_loop();
  bool on_main_thread() const override;

  void run_on_main(std::function<void()> task) override;
  void spawn(std::function<void()> task) override;

  // Windows. Calls from another thread than the main thread are checked
  // against the window list and then carried out on the main thread.
  util::Result<std::string>
  create_window(const WindowOptions &options) override;
  std::vector<WindowInfo> windows() const override;
  util::Status show_window(const std::string &label) override;
  util::Status hide_window(const std::string &label) override;
  util::Status focus_window(const std::string &label) override;
  util::Status minimize_window(const std::string &label) override;
  util::Status set_maximized(const std::string &label, bool on) override;
  util::Status set_fullscreen(const std::string &label, bool on) override;
  util::Status set_title(const std::string &label,
                         const std::string &title) override;
  util::Status navigate(const std::string &label,
                        const std::string &url) override;
  util::Status close_window(const std::string &label) override;
  util::Status unminimize_window(const std::string &label) override;
  util::Status set_window_bounds(const std::string &label,
                                 const WindowBounds &bounds) override;
  // The urgency hint of the window (both kinds alike).
  util::Status request_user_attention(const std::string &label,
                                      AttentionKind kind) override;
  // Kept by the shell and announced to launchers that show counts.
  util::Status set_badge_count(const std::string &label,
                               std::optional<int64_t> count) override;
  // An AppIndicator; without a tray host the tray exists all the same.
  util::Result<std::shared_ptr<Tray>> create_tray(TrayOptions options) override;
  // The driver's answer when one is waiting; cancelled once the driver has
  // answered choosers; else a GTK file chooser.
  std::optional<std::vector<std::string>>
  choose_files(const FileChooserOptions &options) override;

  // The desktop's own plug-in commands (plugin_commands.hpp).
  bool run_plugin_command(const Invoke &invoke) override;
  // Starts the program again in this process (same executable, same
  // arguments) after the plug-ins' exit hooks and the log; returns only
  // when that failed.
  util::Error restart();

  // --- the driver's side (driver_host.hpp) ---------------------------------
  App &host_app() override { return *this; }
  std::string first_window_label() const override;
  uint64_t add_event_sink(const std::string &label, EventSink sink) override;
  void move_sink(uint64_t id, const std::string &label) override;
  void remove_sink(uint64_t id) override;
  void run_on_main_after_loop(std::function<void()> task) override;
  void verb_close(const std::string &label, VerbDone done) override;
  void verb_theme(VerbDone done) override;
  void verb_fullscreen(const std::string &label, bool on,
                       VerbDone done) override;
  void verb_chooser(std::optional<std::vector<std::string>> answer,
                    VerbDone done) override;
  void verb_eval(const std::string &label, const std::string &script,
                 OwnedDone done) override;
  void verb_screenshot(const std::string &label, const std::string &path,
                       VerbDone done) override;

  // --- for the window and web-view code (main thread) ----------------------
  WebContext &web_context();
  // Work of the asset scheme (decompressing files): threads of its own, so
  // that pages load while every pool worker waits for something.
  void spawn_asset_work(std::function<void()> task);
  WebWindow *find_window(const std::string &label) const;
  // Changes the recorded state of a window (any thread).
  void update_info(const std::string &label,
                   const std::function<void(WindowInfo &)> &change);
  // An invoke that the page of the window `label` posted (or a driver
  // connection, `caller`, in its name).
  void invoke_from_page(const std::string &label, std::string command,
                        util::OwnedJson args,
                        std::shared_ptr<Responder> responder,
                        Caller caller = {});
  // The close button of the window was clicked (or the program asked to
  // close it): the window-event handler may keep it.
  void request_close(const std::string &label);
  // The window is gone: forget it and tell the window-event handler.
  void window_destroyed(const std::string &label);
  // The system theme changed.
  void theme_changed(bool dark);
  // The window manager reports that the window entered or left full screen.
  void fullscreen_reported(const std::string &label, bool on);

protected:
  bool deliver_invoke(const std::string &label, Invoke &call) override;
  util::Status deliver_event(const std::string &label, const std::string &event,
                             const Json &payload) override;
  util::Status deliver_record_event(const std::string &label,
                                    const std::string &event,
                                    const OrderedJson &payload) override;

private:
  void drain_main_queue();
  // Runs `task` now on the main thread, or queues it there after checking
  // that the window exists.
  util::Status on_window(const std::string &label,
                         std::function<void(WebWindow &)> task);
  util::Status deliver_text(const std::string &label, const std::string &event,
                            const std::string &payload_json);
  void build_window(const WindowOptions &options);
  void fullscreen_on_main(const std::string &label, bool on);
  // The window that a dialog belongs to: the focused one, else the first.
  WebWindow *dialog_parent() const;

  std::thread::id main_thread_;
  std::unique_ptr<WebContext> context_;

  // main-thread queue
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;

  // Windows: the widgets (main thread only) and the recorded state (any
  // thread), in creation order.
  std::map<std::string, std::unique_ptr<WebWindow>> widgets_;
  mutable std::mutex windows_mutex_;
  std::vector<WindowInfo> windows_;
  std::string first_label_;

  struct Sink {
    uint64_t id;
    std::string label;
    EventSink deliver;
  };
  std::mutex sinks_mutex_;
  std::vector<Sink> sinks_;
  uint64_t next_sink_id_ = 1;

  bool dark_ = false; // the system theme (main thread)
  std::mutex chooser_mutex_;
  std::optional<std::optional<std::vector<std::string>>> chooser_answer_;
  bool chooser_driven_ = false; // the driver has answered a chooser

  boost::asio::thread_pool pool_;
  boost::asio::thread_pool asset_pool_{2};
};

} // namespace shell::gtk
