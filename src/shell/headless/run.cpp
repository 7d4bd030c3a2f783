// shell::run on the headless backend.
#include "shell/driver.hpp"
#include "shell/headless/headless_app.hpp"

namespace shell {

void run(Builder builder) {
  // The application and the driver live until the process ends; nothing is
  // torn down at exit.
  auto *app = new headless::HeadlessApp(headless::Options{builder.identifier});
  app->configure(builder);
  app->run_on_main(
      [app, setup = builder.setup] { setup_application(*app, setup); });
  app->run_loop();
}

} // namespace shell
