// shell::run on the headless backend.
#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "shell/driver.hpp"
#include "shell/headless/headless_app.hpp"
#include "util/log.hpp"

namespace shell {

namespace {

// The pipe through which SIGTERM and SIGINT reach the thread that ends the
// program: the handler only writes a byte to it.
int signal_pipe[2] = {-1, -1};

extern "C" void on_end_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

// SIGTERM and SIGINT end the program the way its Quit does, from the main
// loop: the calls still open are answered, the window state is saved and
// the database closed, and the exit code is 0. A second signal while that
// runs changes nothing.
void end_by_quit_on_signals(headless::HeadlessApp &app) {
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) {
    util::log::error("shell", "cannot watch SIGTERM and SIGINT: pipe failed");
    return;
  }
  std::thread([&app] {
    char byte = 0;
    for (;;) {
      const ssize_t got = ::read(signal_pipe[0], &byte, 1);
      if (got == 1) {
        app.run_on_main([&app] { app.exit(0); });
        return;
      }
      if (got < 0 && errno == EINTR) {
        continue;
      }
      return;
    }
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_end_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT}) {
    ::sigaction(signal, &action, nullptr);
  }
}

} // namespace

void run(Builder builder) {
  // The application and the driver live until the process ends; nothing is
  // torn down at exit.
  auto *app = new headless::HeadlessApp(headless::Options{builder.identifier});
  app->configure(builder);
  end_by_quit_on_signals(*app);
  app->run_on_main(
      [app, setup = builder.setup] { setup_application(*app, setup); });
  app->run_loop();
}

} // namespace shell
