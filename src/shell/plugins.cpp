/*
 * Sets up the log plug-in: the application data folder is made private, then the log file is
 * opened in its logs folder.
 */
#include "shell/plugins.hpp"

#include "util/log.hpp"

namespace shell {

namespace {
constexpr std::string_view kLogTarget = "shell::log";
} // namespace

util::Status LogPlugin::setup(App &app) {
  if (auto data = app.paths().app_data_dir(); data) {
    if (auto made = ensure_private_dir(*data); !made) {
      util::log::warn(kLogTarget, "cannot create the data folder: {}",
                      made.error());
    }
  }
  // Each failure here is only warned about, and setup still succeeds.
  auto dir = app.paths().app_log_dir();
  if (!dir) {
    util::log::warn(kLogTarget, "no log folder: {}", dir.error());
    return {};
  }
  if (auto status = util::log::init(*dir, file_name_); !status) {
    util::log::warn(kLogTarget, "cannot open the log file: {}", status.error());
  }
  return {};
}

} // namespace shell
