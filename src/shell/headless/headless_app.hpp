// The headless backend: windows are virtual web views, the main thread runs
// a plain task queue, async work goes to a fixed Boost.Asio pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "shell/shell.hpp"

namespace shell::headless {

// Hardware threads, at least 4.
std::size_t default_pool_size();

struct Options {
  std::string identifier;
  std::size_t pool_size = 0; // 0: default_pool_size()
};

class HeadlessApp final : public App {
public:
  explicit HeadlessApp(Options options);
  ~HeadlessApp() override;

  // Runs queued main-thread work on the calling thread, which becomes the
  // main thread, until stop_loop().
  void run_loop();
  void stop_loop();
  bool on_main_thread() const;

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
  util::Status set_fullscreen(const std::string &label, bool on) override;
  util::Status set_title(const std::string &label,
                         const std::string &title) override;
  util::Status navigate(const std::string &label,
                        const std::string &url) override;
  // A close request: the window-event handler may keep the window;
  // otherwise it is destroyed. Runs on the main thread (queued there when
  // called from another thread).
  util::Status close_window(const std::string &label) override;

  // The label of the first window the application opened; empty before.
  std::string first_window_label() const;

  // --- the web-view side --------------------------------------------------
  // A sink sees every event delivered to the web view it is attached to,
  // on the emitting thread.
  using EventSink =
      std::function<void(const std::string &event, const Json &payload)>;
  uint64_t add_sink(const std::string &label, EventSink sink);
  void move_sink(uint64_t id, const std::string &label);
  void remove_sink(uint64_t id);

  // An invoke from the page of the window `label`, as its web view makes it.
  // Delivered on the main thread; `reply` is called exactly once, from any
  // thread.
  using Reply = std::function<void(bool ok, Json value)>;
  void invoke(const std::string &label, std::string command, Json args,
              Reply reply);

protected:
  util::Status deliver_event(const std::string &label, const std::string &event,
                             const Json &payload) override;

private:
  util::Status update_window(const std::string &label,
                             const std::function<void(WindowInfo &)> &change);
  void close_on_main(const std::string &label);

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
    EventSink deliver;
  };
  std::mutex sinks_mutex_;
  std::vector<Sink> sinks_;
  uint64_t next_sink_id_ = 1;

  std::size_t pool_size_;
  boost::asio::thread_pool pool_;
};

} // namespace shell::headless
