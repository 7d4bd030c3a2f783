// An in-process headless application wired like the desktop program: the
// title-bar delegate and the window-event callback handle window events;
// no window is open at first. Events emitted to every web view are recorded
// by name on request.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app.hpp"
#include "mac/title_bar.hpp"
#include "support/headless_fixture.hpp"
#include "windows.hpp"

namespace testing_support {

class DesktopApp {
public:
  explicit DesktopApp(std::function<void(shell::Builder &)> customize = {})
      : running_(
            2,
            [customize](shell::Builder &b) {
              b.window_event_handler = [](shell::App &app,
                                          shell::WindowEvent &event) {
                mac::on_window_event(app, event);
                quorrin::handle_window_event(app, event);
              };
              if (customize) {
                customize(b);
              }
            },
            "io.quorrin.test", false) {
    quorrin::set_last_url(std::string(quorrin::START_URL));
  }

  RunningApp &running() { return running_; }
  shell::headless::HeadlessApp &app() { return running_.app(); }

  template <class F> auto on_main(F fn) { return running_.on_main(fn); }

  // Opens a window through the window opener, on the main thread.
  std::string open(const std::string &url = std::string(quorrin::START_URL)) {
    auto label = on_main([&] { return quorrin::open_main_window(app(), url); });
    return label.ok() ? *label : std::string();
  }

  // Records every later event of these names (emitted to every web view).
  void record(std::initializer_list<const char *> names) {
    for (const char *name : names) {
      app().listen(
          name, [this, event = std::string(name)](const shell::Json &payload) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.emplace_back(event, payload);
          });
    }
  }
  std::vector<std::pair<std::string, shell::Json>> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (auto &[name, payload] : events()) {
      names.push_back(name);
    }
    return names;
  }

private:
  RunningApp running_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, shell::Json>> events_;
};

} // namespace testing_support
