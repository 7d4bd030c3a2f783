// shell::run on the GTK backend.
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "shell/driver.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "shell/gtk/theme_watch.hpp"
#include "util/fatal.hpp"
#include "util/log.hpp"

namespace shell {

void run(Builder builder) {
  // The program's name for the window manager (WM_CLASS) and the desktop's
  // services: the name of the executable.
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !self.filename().empty()) {
    g_set_prgname(self.filename().c_str());
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    util::fatal("Failed to run the application: cannot open the display "
                "(DISPLAY or WAYLAND_DISPLAY)");
  }
  // The application and the driver live until the process ends; nothing is
  // torn down at exit.
  auto *app = new gtk::GtkApp(builder.identifier);
  app->configure(builder);
  gtk::watch_theme(*app);
  app->run_on_main([app, setup = builder.setup] {
    for (const auto &plugin : app->plugins()) {
      auto status = plugin->setup(*app);
      if (!status) {
        util::fatal(fmt::format("Failed to setup plugin {}: {}", plugin->name(),
                                status.error()));
      }
    }
    if (setup) {
      auto status = setup(*app);
      if (!status) {
        util::fatal(fmt::format("Failed to setup app: {}", status.error()));
      }
    }
    // The socket appears only now, so the first window exists when a
    // client connects.
    const char *path = std::getenv(kDriverEnv);
    if (path && *path) {
      auto *driver = new Driver(*app, path);
      auto status = driver->start();
      if (!status) {
        util::fatal(
            fmt::format("Failed to start the driver: {}", status.error()));
      }
    }
  });
  app->run_loop();
}

} // namespace shell
