// What the driver (driver.hpp) needs from a backend: the web-view side of
// its windows (events in, invokes out) and the platform side that a person
// or the operating system would act on (close button, tray, second launch,
// theme, full screen, file choosers, badge).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "util/reclaimer.hpp"
#include "util/result.hpp"

namespace shell {

class DriverHost {
public:
  virtual ~DriverHost() = default;

  // The application the driver serves (its windows, main-thread queue and
  // asset scheme).
  virtual App &host_app() = 0;

  // The label of the first window the application opened; empty before.
  virtual std::string first_window_label() const = 0;

  // --- the web-view side --------------------------------------------------
  // A sink sees every event delivered to the web view it is attached to,
  // on the emitting thread, with the payload as compact JSON text (a record
  // payload keeps the order of its fields).
  using EventSink = std::function<void(const std::string &event,
                                       const std::string &payload_json)>;
  virtual uint64_t add_event_sink(const std::string &label, EventSink sink) = 0;
  virtual void move_sink(uint64_t id, const std::string &label) = 0;
  virtual void remove_sink(uint64_t id) = 0;

  // An invoke from the page of the window `label`, as its web view makes it.
  // `reply` is called exactly once, from any thread.
  using Reply = std::function<void(bool ok, Json value)>;
  void invoke(const std::string &label, std::string command, Json args,
              Reply reply);
  // The same with the answer as compact JSON text: a reply written as text
  // already (in chunks or whole) reaches `reply` as it is, without being
  // read back or joined.
  using TextReply = std::function<void(bool ok, util::JsonText json_text)>;
  void invoke_text(const std::string &label, std::string command, Json args,
                   TextReply reply);
  // On the main thread: one invoke of the page of the window `label`, as
  // its web view makes it (an unknown window, or a command that throws, is
  // answered with the error), in the name of `caller` (the web view's own
  // when its key is empty). The arguments go to the reclaimer wherever the
  // call ends, queued or run (see util::OwnedJson).
  struct TextCall {
    std::string command;
    util::OwnedJson args;
    TextReply reply;
    Caller caller;
  };
  void invoke_text_here(const std::string &label, TextCall call);

  // Runs `task` on the main thread after the loop has had its turn: after
  // the tasks queued there already and, on a desktop backend, after the
  // redraws that are due. A client's next invoke waits here, so that no
  // client holds the main thread for longer than one invoke.
  virtual void run_on_main_after_loop(std::function<void()> task);

  // --- the platform side --------------------------------------------------
  // Each verb is called on the main thread with fields the driver has
  // checked (a label names an open window). `done` is called once, when
  // the verb's effect has run, with the answer or the error text.
  using VerbDone = std::function<void(util::Result<OrderedJson>)>;
  // The answer of a verb whose value was read from outside the process:
  // built under the process's budget and owned, with its charge, until its
  // answer is written.
  using OwnedDone =
      std::function<void(util::Result<std::shared_ptr<util::OwnedJson>>)>;

  // The user clicks the window's close button.
  virtual void verb_close(const std::string &label, VerbDone done) = 0;
  // The user clicks the tray icon (left button released). By default the
  // click goes to App::handle_tray_icon_event.
  virtual void verb_tray_click(VerbDone done);
  // The user picks the tray menu item `item` (one of the built tray's). By
  // default the item goes to App::handle_tray_menu_event.
  virtual void verb_tray_item(const std::string &item, VerbDone done);
  // The program is launched again with these arguments (the program's own
  // name first) in the folder `cwd`. By default the launch goes to
  // App::handle_second_launch, as the single-instance socket hands it over.
  virtual void verb_second_launch(std::vector<std::string> args,
                                  std::string cwd, VerbDone done);
  // The system switches between the light and the dark theme.
  virtual void verb_theme(VerbDone done) = 0;
  // The window enters (on) or leaves full screen.
  virtual void verb_fullscreen(const std::string &label, bool on,
                               VerbDone done) = 0;
  // The answer the next file chooser gets: nothing = cancel.
  virtual void verb_chooser(std::optional<std::vector<std::string>> answer,
                            VerbDone done) = 0;
  // The badge now shown: a number, or null. By default App::badge().
  virtual void verb_badge(VerbDone done);
  // Runs a script in the window's web view; answers its JSON result.
  virtual void verb_eval(const std::string &label, const std::string &script,
                         OwnedDone done) {
    (void)label;
    (void)script;
    done(util::err("GTK only"));
  }
  // Writes a PNG of the window to `path`.
  virtual void verb_screenshot(const std::string &label,
                               const std::string &path, VerbDone done) {
    (void)label;
    (void)path;
    done(util::err("GTK only"));
  }

protected:
  // On the main thread: hands the invoke to the application as the page of
  // the window `label` makes it, with that window and page filled in, in
  // the name of its caller (the web view's own when the key is empty).
  // False, with `call` left as it was, when no such window is open.
  virtual bool deliver_invoke(const std::string &label, Invoke &call) = 0;

private:
  void invoke_with(const std::string &label, std::string command, Json args,
                   std::shared_ptr<Responder> responder);
};

} // namespace shell
