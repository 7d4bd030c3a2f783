// A small in-process shell::App for unit tests: records every event, runs
// main-thread work inline and async work on a small pool.
#pragma once

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/caller_events.hpp"
#include "shell/shell.hpp"

namespace testing_support {

// Tests can compare payload_text as a string to check field order, which the parsed Json in
// payload does not keep for record events.
struct RecordedEvent {
  std::string label; // empty: every web view
  std::string name;
  shell::Json payload;
  // The payload as compact text; a record payload keeps its field order.
  std::string payload_text;
};

class TestApp : public shell::App {
public:
  // The handler drops the Status from record, so when fail_emit_with is set, events to
  // unregistered callers are neither recorded nor reported as failed.
  explicit TestApp(std::size_t pool_threads = 4,
                   std::string identifier = "io.quorrin.test")
      : shell::App(shell::PathResolver(std::move(identifier))),
        pool_(pool_threads) {
    // Events to a caller that no connection stands for (a test's own
    // callers) are recorded as every other event.
    shell::CallerEvents::of(*this).set_unregistered(
        [this](const std::string &event, const shell::Json &payload) {
          (void)record(RecordedEvent{"", event, payload, payload.dump()});
        });
  }
  // The pool is joined first so tasks posted through spawn finish while the recorder and window
  // list still exist.
  ~TestApp() override {
    pool_.join();
    join_quick_lane();
    // An emit from a detached thread may still be returning.
    while (delivering_.load() > 0) {
      std::this_thread::yield();
    }
  }

  // Called for every delivered event, outside the recorder's lock.
  std::function<void(const RecordedEvent &)> on_event;
  // When set, every delivery fails with this text.
  std::string fail_emit_with;

  std::vector<RecordedEvent> events() const {
    // A copy is taken under the lock, so callers can iterate it while other threads keep
    // recording.
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<RecordedEvent> events_named(const std::string &name) const {
    std::vector<RecordedEvent> out;
    for (auto &e : events()) {
      if (e.name == name) {
        out.push_back(e);
      }
    }
    return out;
  }
  // Waits until at least n events of that name were delivered.
  bool wait_for_events(
      const std::string &name, std::size_t n,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate recounts the whole list under the lock each time record calls notify_all; it
    // returns false if fewer than n matching events arrive before the timeout.
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t count = 0;
      for (auto &e : events_) {
        count += e.name == name ? 1 : 0;
      }
      return count >= n;
    });
  }

  // The task runs on the calling thread, which may be a pool thread rather than a real main
  // thread.
  void run_on_main(std::function<void()> task) override { task(); }
  void spawn(std::function<void()> task) override {
    // Up to pool_threads posted tasks run at once; the destructor's join waits for every one of
    // them.
    boost::asio::post(pool_, std::move(task));
  }

  // Labels are not checked for duplicates: a repeated label adds another entry, and update and
  // close_window act only on the first match.
  util::Result<std::string>
  create_window(const shell::WindowOptions &o) override {
    std::lock_guard<std::mutex> lock(mutex_);
    shell::WindowInfo w;
    w.label = o.label;
    w.url = o.url;
    w.title = o.title;
    w.visible = o.visible;
    windows_.push_back(w);
    return o.label;
  }
  std::vector<shell::WindowInfo> windows() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return windows_;
  }
  util::Status show_window(const std::string &l) override {
    return update(l, [](shell::WindowInfo &w) { w.visible = true; });
  }
  util::Status hide_window(const std::string &l) override {
    return update(l, [](shell::WindowInfo &w) { w.visible = false; });
  }
  util::Status focus_window(const std::string &l) override {
    return update(l, [](shell::WindowInfo &w) { w.focused = true; });
  }
  util::Status minimize_window(const std::string &l) override {
    return update(l, [](shell::WindowInfo &w) { w.minimized = true; });
  }
  util::Status set_maximized(const std::string &l, bool on) override {
    return update(l, [on](shell::WindowInfo &w) { w.maximized = on; });
  }
  util::Status set_fullscreen(const std::string &l, bool on) override {
    return update(l, [on](shell::WindowInfo &w) { w.fullscreen = on; });
  }
  util::Status set_title(const std::string &l, const std::string &t) override {
    return update(l, [&t](shell::WindowInfo &w) { w.title = t; });
  }
  util::Status navigate(const std::string &l, const std::string &u) override {
    return update(l, [&u](shell::WindowInfo &w) { w.url = u; });
  }
  util::Status close_window(const std::string &l) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
      if (it->label == l) {
        windows_.erase(it);
        return {};
      }
    }
    // Closing a label that was never created or was already closed returns this error instead of
    // succeeding.
    return util::err("window not found");
  }

protected:
  util::Status deliver_event(const std::string &label, const std::string &event,
                             const shell::Json &payload) override {
    return record(RecordedEvent{label, event, payload, payload.dump()});
  }
  util::Status
  deliver_record_event(const std::string &label, const std::string &event,
                       const shell::OrderedJson &payload) override {
    // The Json copy feeds lookups in payload, while the dump of the OrderedJson keeps the
    // payload's insertion order in payload_text.
    return record(
        RecordedEvent{label, event, shell::Json(payload), payload.dump()});
  }

private:
  // The counter goes up before anything else, and the Done guard lowers it on every return, the
  // failure path included, so the destructor's wait covers each call.
  util::Status record(RecordedEvent e) {
    delivering_.fetch_add(1);
    struct Done {
      std::atomic<int> &count;
      ~Done() { count.fetch_sub(1); }
    } done{delivering_};
    // When fail_emit_with is set, nothing is stored and waiters are not woken.
    if (!fail_emit_with.empty()) {
      return util::err(fail_emit_with);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(e);
    }
    // Waiters are notified after the lock is released, and on_event runs outside it, so a callback
    // may call events() without deadlocking.
    cv_.notify_all();
    if (on_event) {
      on_event(e);
    }
    return {};
  }

  util::Status update(const std::string &label,
                      const std::function<void(shell::WindowInfo &)> &fn) {
    // fn runs while the non-recursive mutex_ is held, so it must not call any TestApp method that
    // locks it.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &w : windows_) {
      if (w.label == label) {
        fn(w);
        return {};
      }
    }
    return util::err("window not found");
  }

  // The mutex is mutable so the const readers can lock it; it guards events_ and windows_, and cv_
  // waits on it.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<int> delivering_{0};
  std::vector<RecordedEvent> events_;
  std::vector<shell::WindowInfo> windows_;
  boost::asio::thread_pool pool_;
};

// A temporary HOME with the XDG variables pointed inside it; restores the
// environment when it goes out of scope.
class TempHome {
public:
  TempHome() {
    char tmpl[] = "/tmp/quorrin-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the folder.
    dir_ = mkdtemp(tmpl);
    save("HOME");
    save("XDG_DATA_HOME");
    save("XDG_CONFIG_HOME");
    setenv("HOME", dir_.c_str(), 1);
    // With XDG_DATA_HOME and XDG_CONFIG_HOME unset, data and config paths resolve under the new
    // HOME, as in SkillsTest's data_dir of .local/share.
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
  }
  ~TempHome() {
    for (auto &[name, value] : saved_) {
      // The flag tells a variable that was unset apart from one set to an empty value, so each is
      // restored to its earlier state.
      if (value.second) {
        setenv(name.c_str(), value.first.c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    // The error_code overload keeps remove_all from throwing inside the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path &path() const { return dir_; }

private:
  void save(const std::string &name) {
    const char *v = std::getenv(name.c_str());
    saved_.push_back({name, {v ? v : "", v != nullptr}});
  }
  std::filesystem::path dir_;
  // Each entry is a name with its old value and whether it was set at all.
  std::vector<std::pair<std::string, std::pair<std::string, bool>>> saved_;
};

} // namespace testing_support
