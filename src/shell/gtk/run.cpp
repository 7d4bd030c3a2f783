// shell::run on the GTK backend.
#include <filesystem>

#include <csignal>

#include <glib-unix.h>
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
  // SIGTERM and SIGINT end the program the way its Quit does, from the main
  // loop: the window state is saved and the database closed.
  for (const int signal : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          static_cast<gtk::GtkApp *>(data)->exit(0);
        },
        app);
  }
  app->run_on_main(
      [app, setup = builder.setup] { setup_application(*app, setup); });
  app->run_loop();
}

} // namespace shell
