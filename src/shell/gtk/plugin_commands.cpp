/*
 * Answers the plug-in commands that the GTK shell handles itself, dispatching on the invoke's
 * command name. Args reads fields from the invoke's argument object and produces the dispatcher's
 * error texts. answer turns a Result into resolve or reject on the responder, and target_window
 * picks the window a command applies to. notify answers later, from its completion callback.
 */
#include "shell/gtk/plugin_commands.hpp"

#include <string_view>

#include <fmt/format.h>
#include <glib.h>

#include "shell/gtk/gtk_app.hpp"
#include "shell/gtk/notifications.hpp"
#include "shell/gtk/shell_open.hpp"
#include "shell/gtk/web_window.hpp"
#include "util/json.hpp"

namespace shell::gtk {

namespace {

// Argument extraction with the dispatcher's error texts.
class Args {
public:
  Args(const Invoke &invoke, std::string_view command)
      : args_(*invoke.args), command_(command) {}

  // Null when args is not an object, when the key is absent or when its value is JSON null, so a
  // null value counts as missing everywhere.
  const Json *find(const char *key) const {
    if (!args_.is_object()) {
      return nullptr;
    }
    auto it = args_.find(key);
    return it == args_.end() || it->is_null() ? nullptr : &*it;
  }
  // A missing key and a wrong type give different messages; a path of 5 for open gives "invalid
  // args `path` for command `open`: invalid type: 5, expected a string".
  util::Result<std::string> text(const char *key) const {
    const Json *v = find(key);
    if (v == nullptr) {
      return util::err(fmt::format("invalid args `{}` for command `{}`: "
                                   "command {} missing required key {}",
                                   key, command_, command_, key));
    }
    if (!v->is_string()) {
      return mismatch(key, "a string");
    }
    return v->get<std::string>();
  }
  util::Result<std::optional<std::string>>
  optional_text(const char *key) const {
    const Json *v = find(key);
    if (v == nullptr) {
      return std::optional<std::string>();
    }
    if (!v->is_string()) {
      return mismatch(key, "a string");
    }
    return std::optional<std::string>(v->get<std::string>());
  }
  // Dereferences find(key), so call it only for a key that find returned non-null.
  util::Error mismatch(const char *key, std::string_view expected) const {
    return util::err(fmt::format(
        "invalid args `{}` for command `{}`: invalid type: {}, expected {}",
        key, command_, util::dump_json(*find(key)), expected));
  }

private:
  // Refers to the invoke's arguments, so an Args must not outlive its Invoke.
  const Json &args_;
  std::string_view command_;
};

void answer(const Invoke &invoke, util::Result<Json> result) {
  if (result) {
    invoke.responder->resolve(std::move(*result));
  } else {
    invoke.responder->reject(Json(result.error()));
  }
}

// The window a window-facility command names: `label`, else the caller's.
util::Result<std::string> target_window(GtkApp &app, const Args &args,
                                        const Invoke &invoke) {
  // An ill-typed label is an error; an absent or null one falls back to the calling window's
  // label.
  auto label = args.optional_text("label");
  if (!label) {
    return std::move(label).take_error();
  }
  const std::string wanted = label->value_or(invoke.window_label);
  if (!app.find_window(wanted)) {
    return util::err("window not found");
  }
  return wanted;
}

void notify(GtkApp &app, const Invoke &invoke) {
  Args args(invoke, "notify");
  const Json *options = args.find("options");
  if (options == nullptr) {
    answer(invoke, util::err("invalid args `options` for command `notify`: "
                             "command notify missing required key options"));
    return;
  }
  if (!options->is_object()) {
    answer(invoke, args.mismatch("options", "struct NotificationData"));
    return;
  }
  // A missing or non-string title or body becomes an empty string, not an error.
  auto field = [&](const char *key) {
    auto it = options->find(key);
    return it != options->end() && it->is_string() ? it->get<std::string>()
                                                   : std::string();
  };
  const char *name = g_get_application_name();
  // Captured by value for the asynchronous answer, since the callback runs after this function
  // returns.
  auto responder = invoke.responder;
  (void)app;
  send_notification(name ? name : "", field("title"), field("body"),
                    [responder](util::Status sent) {
                      if (sent) {
                        responder->resolve(Json());
                      } else {
                        responder->reject(Json(sent.error()));
                      }
                    });
}

} // namespace

bool run_gtk_plugin_command(GtkApp &app, const Invoke &invoke) {
  const std::string_view name = invoke.command;
  // Without a responder nothing here is run or answered; false leaves the command to other
  // handlers.
  if (!invoke.responder) {
    return false;
  }
  if (name == "plugin:notification|is_permission_granted") {
    // Desktop notifications need no permission.
    answer(invoke, Json(true));
    return true;
  }
  if (name == "plugin:notification|request_permission") {
    answer(invoke, Json("granted"));
    return true;
  }
  if (name == "plugin:notification|notify") {
    notify(app, invoke);
    return true;
  }
  if (name == "plugin:shell|open") {
    Args args(invoke, "open");
    auto path = args.text("path");
    if (!path) {
      answer(invoke, std::move(path).take_error());
      return true;
    }
    // A `with` argument of any non-null value is rejected rather than ignored.
    if (args.find("with") != nullptr) {
      answer(invoke, util::err("opening with a named program is not "
                               "supported"));
      return true;
    }
    auto opened = open_url(*path);
    answer(invoke, opened ? util::Result<Json>(Json())
                          : util::Result<Json>(std::move(opened).take_error()));
    return true;
  }
  if (name == "plugin:process|restart") {
    // Returns only when the program could not be started again.
    answer(invoke, app.restart());
    return true;
  }
  if (name == "plugin:window|is_fullscreen") {
    Args args(invoke, "is_fullscreen");
    auto label = target_window(app, args, invoke);
    if (!label) {
      answer(invoke, std::move(label).take_error());
      return true;
    }
    auto info = app.window(*label);
    answer(invoke, Json(info && info->fullscreen));
    return true;
  }
  if (name == "plugin:window|start_dragging") {
    Args args(invoke, "start_dragging");
    auto label = target_window(app, args, invoke);
    if (!label) {
      answer(invoke, std::move(label).take_error());
      return true;
    }
    // target_window has just found this window, so find_window is not null here.
    app.find_window(*label)->start_dragging();
    answer(invoke, Json());
    return true;
  }
  return false;
}

} // namespace shell::gtk
