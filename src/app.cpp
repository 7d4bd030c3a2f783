#include "app.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "app_identity.hpp"
#include "context/acl.hpp"
#include "context/asset_server.hpp"
#include "context/context.hpp"
#include "context/plugin_commands.hpp"
#include "dispatcher.hpp"
#include "notification_state.hpp"
#include "ombrel/db.hpp"
#include "ombrel/mcp_bridge.hpp"
#include "shell/paths.hpp"
#include "util/fatal.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace quorrin {

namespace {

constexpr std::string_view kLogTarget = "app_lib";

// Logging to standard output and to the log file in the application log
// folder (the data folder is made private first).
void init_logging(const shell::PathResolver &paths) {
  auto data = paths.app_data_dir();
  if (data) {
    auto made = shell::ensure_private_dir(*data);
    if (!made) {
      util::log::warn(kLogTarget, "cannot create the data folder: {}",
                      made.error());
    }
  }
  auto dir = paths.app_log_dir();
  if (!dir) {
    util::log::warn(kLogTarget, "no log folder: {}", dir.error());
    return;
  }
  auto status = util::log::init(*dir, kLogFileName);
  if (!status) {
    util::log::warn(kLogTarget, "cannot open the log file: {}", status.error());
  }
}

// The first window: a virtual web view at START_URL with a new label.
util::Result<std::string> open_first_window(shell::App &app) {
  shell::WindowOptions options;
  options.label = util::new_uuid_v4();
  options.url = std::string(START_URL);
  options.width = 1088;
  options.height = 700;
  options.min_width = 360;
  options.min_height = 200;
  return app.create_window(options);
}

} // namespace

util::Status setup_app(shell::App &app) {
  auto pool = ombrel::init_db(app.paths());
  if (!pool) {
    util::fatal(
        fmt::format("Failed to initialize Ombrel DB: {}", pool.error()));
  }
  app.manage<ombrel::DbPool>(std::move(*pool));

  // The bridge secret is new at every launch and lives in memory only.
  auto port = ombrel::start_mcp_bridge(app, util::new_uuid_v4());
  if (!port) {
    util::fatal(
        fmt::format("Failed to start MCP Bridge Server: \"{}\"", port.error()));
  }
  util::log::info(kLogTarget, "MCP Bridge Server started on port {}", *port);

  app.manage<NotificationState>(std::make_shared<NotificationState>());
  auto window = open_first_window(app);
  if (!window) {
    util::fatal(fmt::format("Failed to open main window: {}", window.error()));
  }
  return {};
}

void run() {
  shell::PathResolver paths(kAppIdentifier);
  init_logging(paths);

  // Built once on a thread of its own; alive for the whole process.
  static const context::Context *ctx = new context::Context(
      context::create_context_on_thread(context::bundled_asset_table()));
  static const context::PluginRegistry plugins =
      context::desktop_plugin_registry(ctx->acl);

  shell::Builder builder;
  builder.identifier = kAppIdentifier;
  builder.setup = setup_app;
  builder.invoke_gate =
      [](shell::App &,
         const shell::Invoke &invoke) -> std::optional<std::string> {
    const context::InvokeCaller caller{invoke.window_label, invoke.window_label,
                                       invoke.page_url};
    return context::check_invoke(ctx->acl, plugins, invoke.command, caller);
  };
  builder.invoke_handler = [](shell::App &app, shell::Invoke &invoke) {
    if (invoke.command.rfind(context::kPluginPrefix, 0) == 0) {
      return app.run_plugin_command(invoke) ||
             context::run_portable_plugin_command(app, invoke);
    }
    return invoke_dispatcher(app, invoke);
  };
  builder.asset_handler = [](shell::App &, const shell::AssetRequest &request) {
    context::AssetResponse served =
        context::serve_asset(*ctx->assets, request.url);
    shell::AssetResponse out;
    out.status = served.status;
    out.headers.assign(served.headers.begin(), served.headers.end());
    out.body = std::move(served.body);
    return out;
  };
  shell::run(std::move(builder));

  util::log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

} // namespace quorrin
