// shell::run on the headless backend.
#include <cstdlib>

#include <fmt/format.h>

#include "shell/driver.hpp"
#include "shell/headless/headless_app.hpp"
#include "util/fatal.hpp"

namespace shell {

void run(Builder builder) {
  // The application and the driver live until the process ends; nothing is
  // torn down at exit.
  auto *app = new headless::HeadlessApp(headless::Options{builder.identifier});
  app->configure(builder);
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
