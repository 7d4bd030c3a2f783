#include "app.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "app_identity.hpp"
#include "compat_stubs/im_config.hpp"
#include "compat_stubs/store.hpp"
#include "context/acl.hpp"
#include "context/asset_server.hpp"
#include "context/context.hpp"
#include "context/plugin_commands.hpp"
#include "deeplink/deeplink.hpp"
#include "dispatcher.hpp"
#include "mac/title_bar.hpp"
#include "notification_state.hpp"
#include "ombrel/bridge_limits.hpp"
#include "ombrel/cowork_sessions.hpp"
#include "ombrel/mcp_bridge.hpp"
#include "ombrel/scheduled_task_runner.hpp"
#include "ombrel/scheduled_tasks.hpp"
#include "shell/autostart.hpp"
#include "shell/deep_link.hpp"
#include "shell/plugins.hpp"
#include "shell/process_info.hpp"
#include "shell/single_instance.hpp"
#include "shell/window_state.hpp"
#include "skills/skill_install.hpp"
#include "tray/tray.hpp"
#include "util/fatal.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"
#include "windows.hpp"

namespace quorrin {

namespace {

constexpr std::string_view kLogTarget = "app_lib";
// How long the end of the process waits for a statement under way.
constexpr std::chrono::seconds kDbCloseLimit{2};

// The schemes of the deep-link plug-in's configuration.
std::vector<std::string> deep_link_schemes(const context::Context &ctx) {
  std::vector<std::string> schemes;
  auto config = ctx.config.plugins.get("deep-link");
  if (!config) {
    return schemes;
  }
  auto desktop = config->find("desktop");
  if (desktop == config->end() || !desktop->is_object()) {
    return schemes;
  }
  auto list = desktop->find("schemes");
  if (list == desktop->end() || !list->is_array()) {
    return schemes;
  }
  for (const auto &scheme : *list) {
    if (scheme.is_string()) {
      schemes.push_back(scheme.get<std::string>());
    }
  }
  return schemes;
}

} // namespace

StartupServices default_startup_services() {
  StartupServices services;
  services.init_db = [](shell::App &app) {
    return ombrel::init_db(app.paths());
  };
  services.start_bridge = [](shell::App &app, std::string secret) {
    return ombrel::start_mcp_bridge(app, std::move(secret));
  };
  return services;
}

util::Status setup_app(shell::App &app) {
  return setup_app_with(app, default_startup_services());
}

util::Status setup_app_with(shell::App &app, const StartupServices &services) {
  auto pool = services.init_db(app);
  if (!pool) {
    util::fatal(
        fmt::format("Failed to initialize Ombrel DB: {}", pool.error()));
  }
  // A rewrite of the settings file cut short leaves its temporary file.
  compat_stubs::sweep_store_temporaries(app.paths());
  // Settings documents past their bound (written by an earlier version, or
  // by hand) keep what fits; the rest is set aside whole in a file beside
  // them, so every settings call stays as quick as on a fresh home.
  if (auto aside = compat_stubs::set_aside_oversized_store(app.paths());
      !aside) {
    util::log::error(kLogTarget, "Failed to set aside the large settings: {}",
                     aside.error());
  }
  if (auto aside = compat_stubs::im_config_set_aside_oversized(**pool);
      !aside) {
    util::log::error(kLogTarget,
                     "Failed to set aside the large IM settings: {}",
                     aside.error());
  }
  // So does an install or upgrade of a skill with its staging folders, and
  // a download with its work folder.
  skills::tidy_user_skills_dir(app);
  skills::tidy_work_dirs(app);
  // Only one instance runs, so a run still "running" was cut off by the
  // end of an earlier process.
  if (auto closed = ombrel::close_interrupted_runs(**pool); !closed) {
    util::log::error(kLogTarget, "Failed to close interrupted runs: {}",
                     closed.error());
  } else if (*closed > 0) {
    util::log::info(kLogTarget, "Closed {} interrupted scheduled runs",
                    *closed);
  }
  if (auto closed = ombrel::close_interrupted_sessions(**pool); !closed) {
    util::log::error(kLogTarget, "Failed to close interrupted sessions: {}",
                     closed.error());
  } else if (*closed > 0) {
    util::log::info(kLogTarget, "Closed {} interrupted co-worker sessions",
                    *closed);
  }
  // Runs for the life of the process; nothing stops it.
  ombrel::start_due_task_announcer(app, *pool);
  app.manage<ombrel::DbPool>(*pool);
  // A turn still under way as the program ends says so where its reply
  // would be; the start-up above does the same for a process that ended
  // without this step.
  app.add_exit_step([db = *pool] {
    if (auto closed = ombrel::close_interrupted_sessions(*db); !closed) {
      util::log::error(kLogTarget, "Failed to close running sessions: {}",
                       closed.error());
    }
  });
  // As the process ends, a statement under way may finish and the database
  // is closed, so no transaction is cut off halfway.
  app.add_exit_step([db = *pool] {
    if (!db->close(kDbCloseLimit)) {
      util::log::warn(kLogTarget,
                      "the database was still in use when the program ended");
    }
  });

  // The bridge secret is new at every launch and lives in memory only.
  auto port = services.start_bridge(app, util::new_uuid_v4());
  if (!port) {
    util::fatal(
        fmt::format("Failed to start MCP Bridge Server: \"{}\"", port.error()));
  }
  util::log::info(kLogTarget, "MCP Bridge Server started on port {}", *port);

  app.manage<NotificationState>(std::make_shared<NotificationState>());

  auto window = open_main_window(app, std::string(START_URL));
  if (!window) {
    util::fatal(fmt::format("Failed to open main window: {}", window.error()));
  }

  // The deep-link plug-in is registered by run(); a bare shell (tests)
  // has none.
  (void)deeplink::listen_for_deep_links(app);

  return tray::build_tray(app);
}

void run() {
  // Each bridge connection is a descriptor: the bridge's limits follow from
  // this one.
  ombrel::raise_descriptor_limit();
  shell::Builder builder;
  builder.identifier = kAppIdentifier;

  auto deep_link = std::make_shared<shell::DeepLinkPlugin>(
      std::vector<std::string>{}, shell::process_arguments());
  builder.plugins = {
      std::make_shared<shell::SingleInstancePlugin>(on_second_instance),
      std::make_shared<shell::NamedPlugin>("os"),
      std::make_shared<shell::NamedPlugin>("fs"),
      std::make_shared<shell::NamedPlugin>("shell"),
      std::make_shared<shell::NamedPlugin>("notification"),
      std::make_shared<shell::LogPlugin>(kLogFileName),
      std::make_shared<shell::WindowStatePlugin>(kWindowStateFile,
                                                 kWindowStateFlags),
      deep_link,
      std::make_shared<shell::NamedPlugin>("process"),
      std::make_shared<shell::NamedPlugin>("sql"),
      std::make_shared<shell::AutostartPlugin>(
          kAppProductName, std::vector<std::string>{kAutoLaunchedArgument}),
  };

  builder.window_event_handler = [](shell::App &app,
                                    shell::WindowEvent &event) {
    mac::on_window_event(app, event);
    handle_window_event(app, event);
  };
  builder.setup = setup_app;
  builder.invoke_handler = [](shell::App &app, shell::Invoke &invoke) {
    if (invoke.command.rfind(context::kPluginPrefix, 0) == 0) {
      return app.run_plugin_command(invoke) ||
             context::run_portable_plugin_command(app, invoke);
    }
    return invoke_dispatcher(app, invoke);
  };

  // Built once on a thread of its own; alive for the whole process.
  static const context::Context *ctx = new context::Context(
      context::create_context_on_thread(context::bundled_asset_table()));
  static const context::PluginRegistry plugins =
      context::desktop_plugin_registry(ctx->acl);
  deep_link->set_schemes(deep_link_schemes(*ctx));

  builder.invoke_gate =
      [](shell::App &,
         const shell::Invoke &invoke) -> std::optional<std::string> {
    const context::InvokeCaller caller{invoke.window_label, invoke.window_label,
                                       invoke.page_url};
    return context::check_invoke(ctx->acl, plugins, invoke.command, caller);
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
