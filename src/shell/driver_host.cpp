/*
 * Turns an invoke from a page into an Invoke handed to the application through deliver_invoke, and
 * gives the platform verbs their default effects on App. invoke and invoke_text wrap their reply
 * in a Responder and queue the delivery on the main thread, while invoke_text_here delivers at
 * once on the thread it is called on. A responder dropped without an answer rejects itself, so an
 * unknown label, a thrown command or a forgotten answer each still reaches the reply.
 */
#include "shell/driver_host.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/json.hpp"

namespace shell {

namespace {

// An answer that ends in a function. A command that ends without one is
// answered with an error, so that the caller never waits for ever.
class ReplyResponder final : public Responder {
public:
  explicit ReplyResponder(DriverHost::Reply reply) : reply_(std::move(reply)) {}
  // Runs when the last owner of the shared responder lets go (the queued task, the Invoke and
  // whatever the command kept), so the reply still hears of a command that never answered.
  ~ReplyResponder() override {
    if (!answered()) {
      reject(Json("the command ended without an answer"));
    }
  }

protected:
  // The value is moved into the reply, so the Json the caller passed is left moved-from.
  void deliver(bool ok, Json &value) override { reply_(ok, std::move(value)); }

private:
  DriverHost::Reply reply_;
};

// The same for a transport that sends text: values are written once, text
// written already goes on as it is.
class TextReplyResponder final : public Responder {
public:
  explicit TextReplyResponder(DriverHost::TextReply reply)
      : reply_(std::move(reply)) {}
  ~TextReplyResponder() override {
    if (!answered()) {
      reject(Json("the command ended without an answer"));
    }
  }

protected:
  void deliver(bool ok, Json &value) override {
    // A value answer is turned into compact text here, with util::dump_json.
    reply_(ok, util::JsonText(util::dump_json(value)));
  }
  void deliver_text(bool ok, std::string json_text) override {
    // Text that is already JSON is wrapped as it is and is never parsed.
    reply_(ok, util::JsonText(std::move(json_text)));
  }
  void deliver_chunks(bool ok, util::JsonText json_text) override {
    // Chunked text is handed on without being joined.
    reply_(ok, std::move(json_text));
  }

private:
  DriverHost::TextReply reply_;
};

// The one message that the queued path and the immediate path both use for a label with no open
// window.
void reject_unknown(Responder &responder, const std::string &label) {
  responder.reject(Json(fmt::format("unknown window label `{}`", label)));
}

} // namespace

void DriverHost::invoke_with(const std::string &label, std::string command,
                             Json args, std::shared_ptr<Responder> responder) {
  // The label is copied into the task, so the caller's string may go away before it runs. `this`
  // is captured, so the host must outlive the queued task.
  host_app().run_on_main([this, label, command = std::move(command),
                          args = std::move(args),
                          responder = std::move(responder)]() mutable {
    Invoke call;
    call.command = std::move(command);
    call.args = std::move(args);
    // A copy, not a move: the responder is still needed for the rejection when deliver_invoke
    // returns false.
    call.responder = responder;
    if (!deliver_invoke(label, call)) {
      reject_unknown(*responder, label);
    }
  });
}

void DriverHost::invoke(const std::string &label, std::string command,
                        Json args, Reply reply) {
  invoke_with(label, std::move(command), std::move(args),
              std::make_shared<ReplyResponder>(std::move(reply)));
}

void DriverHost::invoke_text(const std::string &label, std::string command,
                             Json args, TextReply reply) {
  invoke_with(label, std::move(command), std::move(args),
              std::make_shared<TextReplyResponder>(std::move(reply)));
}

void DriverHost::invoke_text_here(const std::string &label, TextCall call) {
  // No hop to the main thread here. The caller must already be on it.
  auto responder = std::make_shared<TextReplyResponder>(std::move(call.reply));
  Invoke invoke;
  invoke.command = std::move(call.command);
  invoke.args = std::move(call.args);
  invoke.responder = responder;
  // An empty caller key makes the call act in the name of the web view itself.
  invoke.caller = std::move(call.caller);
  // An exception from deliver_invoke or from the command it runs becomes a rejection carrying
  // what() as its text, instead of leaving this function.
  try {
    if (!deliver_invoke(label, invoke)) {
      reject_unknown(*responder, label);
    }
  } catch (const std::exception &e) {
    responder->reject(Json(std::string(e.what())));
  }
}

void DriverHost::run_on_main_after_loop(std::function<void()> task) {
  // By default the task just joins the main-thread queue. A backend with redraws to wait for
  // overrides this.
  host_app().run_on_main(std::move(task));
}

void DriverHost::verb_tray_click(VerbDone done) {
  App &app = host_app();
  if (!app.tray()) {
    done(util::err("there is no tray"));
    return;
  }
  // Acts as a left-button click released on the icon, the same event a real click would produce.
  app.handle_tray_icon_event(TrayIconEvent{
      TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Up});
  done(OrderedJson());
}

void DriverHost::verb_tray_item(const std::string &item, VerbDone done) {
  App &app = host_app();
  auto tray = app.tray();
  if (!tray) {
    done(util::err("there is no tray"));
    return;
  }
  const auto &menu = tray->options().menu;
  // Only the entries of options().menu itself are searched for `item`, by id.
  if (std::none_of(menu.begin(), menu.end(),
                   [&](const TrayMenuItem &m) { return m.id == item; })) {
    done(util::err(fmt::format("unknown tray item `{}`", item)));
    return;
  }
  app.handle_tray_menu_event(item);
  done(OrderedJson());
}

void DriverHost::verb_second_launch(std::vector<std::string> args,
                                    std::string cwd, VerbDone done) {
  host_app().handle_second_launch(args, cwd);
  done(OrderedJson());
}

void DriverHost::verb_badge(VerbDone done) {
  const auto shown = host_app().badge();
  // No badge shown gives an empty OrderedJson as the answer.
  done(shown ? OrderedJson(*shown) : OrderedJson());
}

} // namespace shell
