// One running instance per user: the first launch listens on a user-private
// Unix socket; a later launch hands its arguments and working folder over
// to it and exits.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell/paths.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace shell {

struct LaunchRequest {
  std::vector<std::string> args; // the program's own name first
  std::string cwd;
};

// $XDG_RUNTIME_DIR/<identifier>/single-instance.sock when XDG_RUNTIME_DIR
// is an absolute path, else single-instance.sock in the application data
// folder. The folder is created with mode 0700 when it is missing.
util::Result<std::filesystem::path>
single_instance_socket(const PathResolver &paths);

// Hands the launch to the instance that listens at `socket`: true when it
// took it, false when none listens there (no socket, or a stale one), an
// error when one listens but the hand-over failed.
util::Result<bool> hand_over_launch(const std::filesystem::path &socket,
                                    const LaunchRequest &launch);

// Serves the socket (mode 0600; peers of other users are refused): each
// launch handed over goes to App::handle_second_launch on the main thread.
class SingleInstanceListener {
public:
  // Binds the socket; a stale socket at the path is replaced, a live one or
  // anything else there is an error.
  static util::Result<std::unique_ptr<SingleInstanceListener>>
  start(App &app, std::filesystem::path socket);
  ~SingleInstanceListener();
  SingleInstanceListener(const SingleInstanceListener &) = delete;
  SingleInstanceListener &operator=(const SingleInstanceListener &) = delete;

  struct Impl;

private:
  explicit SingleInstanceListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The "single-instance" plug-in: registers the program's second-launch
// callback, then either hands this launch over to the running instance and
// ends the process (exit code 0), or listens for later launches. When the
// running instance cannot be reached, the start goes on without the guard.
class SingleInstancePlugin : public Plugin {
public:
  explicit SingleInstancePlugin(App::SecondLaunchListener on_second_instance);
  ~SingleInstancePlugin() override;

  std::string name() const override { return "single-instance"; }
  util::Status setup(App &app) override;

private:
  App::SecondLaunchListener on_second_instance_;
  std::unique_ptr<SingleInstanceListener> listener_;
};

} // namespace shell
