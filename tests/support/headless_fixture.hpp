// An in-process headless application with its main loop on a thread of its
// own, the dispatcher as invoke handler and one window at the start URL.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "dispatcher.hpp"
#include "shell/headless/headless_app.hpp"

namespace testing_support {

// The answer of one call.
struct Answer {
  bool ok = false;
  shell::Json value;
};

// A responder that hands its answer to a future; counts its answers.
class CaptureResponder final : public shell::Responder {
public:
  std::future<Answer> answer() { return promise_.get_future(); }

protected:
  void deliver(bool ok, shell::Json &value) override {
    promise_.set_value(Answer{ok, std::move(value)});
  }

private:
  std::promise<Answer> promise_;
};

class RunningApp {
public:
  static constexpr const char *kWindow = "main";

  // `customize` may change the builder (its invoke handler is the
  // dispatcher unless replaced).
  // `with_window`: whether the window kWindow is opened before the loop
  // starts.
  explicit RunningApp(std::size_t pool_size = 0,
                      std::function<void(shell::Builder &)> customize = {},
                      std::string identifier = "io.quorrin.test",
                      bool with_window = true)
      : app_(shell::headless::Options{std::move(identifier), pool_size}) {
    shell::Builder builder;
    builder.invoke_handler = quorrin::invoke_dispatcher;
    if (customize) {
      customize(builder);
    }
    app_.configure(builder);
    if (with_window) {
      shell::WindowOptions window;
      window.label = kWindow;
      window.url = std::string(shell::kAppOrigin);
      (void)app_.create_window(window);
    }
    main_ = std::thread([this] { app_.run_loop(); });
  }
  ~RunningApp() {
    app_.stop_loop();
    main_.join();
  }
  RunningApp(const RunningApp &) = delete;
  RunningApp &operator=(const RunningApp &) = delete;

  shell::headless::HeadlessApp &app() { return app_; }

  // Invokes from the page of `label`; the future holds the answer.
  std::future<Answer> call_async(const std::string &command, shell::Json args,
                                 const std::string &label = kWindow) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    app_.invoke(label, command, std::move(args),
                [promise](bool ok, shell::Json value) {
                  promise->set_value(Answer{ok, std::move(value)});
                });
    return future;
  }

  Answer call(const std::string &command, shell::Json args,
              const std::string &label = kWindow) {
    return call_async(command, std::move(args), label).get();
  }

  // Runs fn on the main thread, then lets the work it queued there run too,
  // and gives fn's result.
  template <class F> auto on_main(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::promise<void> drained;
    if constexpr (std::is_void_v<R>) {
      app_.run_on_main([&] {
        fn();
        app_.run_on_main([&] { drained.set_value(); });
      });
      drained.get_future().get();
    } else {
      std::optional<R> result;
      app_.run_on_main([&] {
        result.emplace(fn());
        app_.run_on_main([&] { drained.set_value(); });
      });
      drained.get_future().get();
      return std::move(*result);
    }
  }

private:
  shell::headless::HeadlessApp app_;
  std::thread main_;
};

} // namespace testing_support
