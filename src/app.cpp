#include "app.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "app_identity.hpp"
#include "dispatcher.hpp"
#include "notification_state.hpp"
#include "ombrel/db.hpp"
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

  shell::Builder builder;
  builder.identifier = kAppIdentifier;
  builder.setup = setup_app;
  builder.invoke_handler = invoke_dispatcher;
  shell::run(std::move(builder));

  util::log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

} // namespace quorrin
