// The headless backend: windows are virtual web views, the main thread runs
// a plain task queue, async work goes to a fixed Boost.Asio pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "shell/driver_host.hpp"
#include "shell/shell.hpp"

namespace shell::headless {

// Hardware threads, at least 4.
std::size_t default_pool_size();

struct Options {
  std::string identifier;
  std::size_t pool_size = 0; // 0: default_pool_size()
};

class HeadlessApp final : public App, public DriverHost {
public:
  explicit HeadlessApp(Options options);
  ~HeadlessApp() override;

  // Runs queued main-thread work on the calling thread, which becomes the
  // main thread, until stop_loop().
  void run_loop();
  void stop_loop();
  // True on the loop's thread, and on any thread before the loop runs.
  bool on_main_thread() const override;

  void run_on_main(std::function<void()> task) override;
  void spawn(std::function<void()> task) override;
  std::size_t pool_size() const { return pool_size_; }

  util::Result<std::string>
  create_window(const WindowOptions &options) override;
  std::vector<WindowInfo> windows() const override;
  util::Status show_window(const std::string &label) override;
  util::Status hide_window(const std::string &label) override;
  util::Status focus_window(const std::string &label) override;
  util::Status minimize_window(const std::string &label) override;
  util::Status set_maximized(const std::string &label, bool on) override;
  // Entering or leaving full screen tells the window-event handler before
  // and after the change (main thread; queued there from other threads).
  util::Status set_fullscreen(const std::string &label, bool on) override;
  util::Status set_title(const std::string &label,
                         const std::string &title) override;
  util::Status navigate(const std::string &label,
                        const std::string &url) override;
  // A close request: the window-event handler may keep the window;
  // otherwise it is destroyed. Runs on the main thread (queued there when
  // called from another thread).
  util::Status close_window(const std::string &label) override;
  util::Status unminimize_window(const std::string &label) override;
  // A change of size or position is reported as a window event.
  util::Status set_window_bounds(const std::string &label,
                                 const WindowBounds &bounds) override;
  // The answer set by the driver's `chooser` verb, once; then cancel.
  std::optional<std::vector<std::string>>
  choose_files(const FileChooserOptions &options) override;

  // --- the driver's side (driver_host.hpp) ---------------------------------
  App &host_app() override { return *this; }
  std::string first_window_label() const override;

  uint64_t add_event_sink(const std::string &label, EventSink sink) override;
  // The same with the payload as a JSON value (in-process tests).
  using PayloadSink =
      std::function<void(const std::string &event, const Json &payload)>;
  uint64_t add_sink(const std::string &label, PayloadSink sink);
  void move_sink(uint64_t id, const std::string &label) override;
  void remove_sink(uint64_t id) override;
  using DriverHost::invoke;
  using DriverHost::invoke_text;

  void verb_close(const std::string &label, VerbDone done) override;
  void verb_theme(VerbDone done) override;
  void verb_fullscreen(const std::string &label, bool on,
                       VerbDone done) override;
  void verb_chooser(std::optional<std::vector<std::string>> answer,
                    VerbDone done) override;

protected:
  bool deliver_invoke(const std::string &label, Invoke &call) override;
  util::Status deliver_event(const std::string &label, const std::string &event,
                             const Json &payload) override;
  // Text sinks get the record's fields in their declared order.
  util::Status deliver_record_event(const std::string &label,
                                    const std::string &event,
                                    const OrderedJson &payload) override;

private:
  util::Status update_window(const std::string &label,
                             const std::function<void(WindowInfo &)> &change);
  void close_on_main(const std::string &label);
  void fullscreen_on_main(const std::string &label, bool on);
  // Tells the application, on the main thread, that the window's page has
  // loaded.
  void report_page_loaded(const std::string &label);

  // main-thread queue
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::atomic<std::thread::id> main_thread_{};

  // windows, in creation order
  mutable std::mutex windows_mutex_;
  std::vector<WindowInfo> windows_;
  std::string first_label_;

  struct Sink {
    uint64_t id;
    std::string label;
    PayloadSink payload; // one of the two is set
    EventSink text;
  };
  // The sinks of the web views that an event to `label` (empty: every web
  // view) reaches.
  std::vector<Sink> sinks_for(const std::string &label);
  std::mutex sinks_mutex_;
  std::vector<Sink> sinks_;
  uint64_t next_sink_id_ = 1;

  bool dark_ = false; // the system theme (main thread)
  std::mutex chooser_mutex_;
  std::optional<std::optional<std::vector<std::string>>> chooser_answer_;

  std::size_t pool_size_;
  boost::asio::thread_pool pool_;
};

} // namespace shell::headless
