/*
 * Implements the window and version commands on a shell::App. Each window command picks its window
 * through target_window, which is resolved again on every call. Minimise, maximise and close go
 * through on_target, which answers a missing window with a failure reply and turns the shell's
 * Status into a success or failure reply. open_new_window_cmd and window_is_maximized answer plain
 * booleans instead.
 */
#include "compat_stubs/window_commands.hpp"

#include "app_identity.hpp"
#include "compat_stubs/utility_replies.hpp"
#include "context/context.hpp"
#include "shell/shell.hpp"
#include "windows.hpp"

namespace compat_stubs {

namespace {

constexpr const char *kMainLabel = "main";
constexpr const char *kNoWindow = "No window available";

// Runs `operation` on the target window and answers with its outcome.
template <class Operation>
util::Result<util::Json> on_target(shell::App &app, Operation operation) {
  auto label = target_window(app);
  if (!label) {
    return failure_reply(kNoWindow);
  }
  util::Status status = operation(*label);
  if (!status) {
    return failure_reply(status.error());
  }
  return success_reply();
}

} // namespace

std::optional<std::string> target_window(shell::App &app) {
  // "main" is chosen even when other windows come before it in the shell's window order.
  if (app.window(kMainLabel)) {
    return std::string(kMainLabel);
  }
  const auto windows = app.windows();
  if (windows.empty()) {
    return std::nullopt;
  }
  return windows.front().label;
}

util::Result<util::Json> open_new_window_cmd(shell::App &app,
                                             const std::string &url) {
  // Only whether the window was built reaches the caller, as a JSON boolean; the shell's error
  // text is not passed on.
  return util::Json(quorrin::open_main_window(app, url).ok());
}

util::Result<util::Json> app_get_version() {
  // kAppVersion is parsed and printed again with to_string, so the reply is in SemVer's form; a
  // parse failure is an error result, not a failure reply.
  auto version = context::SemVer::parse(kAppVersion);
  if (!version) {
    return util::err(version.error());
  }
  return util::Json(version->to_string());
}

util::Result<util::Json> window_minimize(shell::App &app) {
  return on_target(app, [&](const std::string &label) {
    return app.minimize_window(label);
  });
}

util::Result<util::Json> window_toggle_maximize(shell::App &app) {
  return on_target(app, [&](const std::string &label) -> util::Status {
    // The window is looked up again to read its current state; if it is gone by now, the reply is
    // the failure with "No window available".
    auto info = app.window(label);
    if (!info) {
      return util::err(kNoWindow);
    }
    // The new state is the opposite of the one just read: a maximised window is restored, any
    // other is maximised.
    return app.set_maximized(label, !info->maximized);
  });
}

util::Result<util::Json> window_close(shell::App &app) {
  return on_target(
      app, [&](const std::string &label) { return app.close_window(label); });
}

util::Result<util::Json> window_is_maximized(shell::App &app) {
  auto label = target_window(app);
  if (!label) {
    return util::Json(false);
  }
  auto info = app.window(*label);
  // A target whose information can no longer be read counts as not maximised.
  return util::Json(info && info->maximized);
}

util::Result<util::Json> window_show_system_menu(const util::Json &position) {
  (void)position;
  return success_reply();
}

} // namespace compat_stubs
