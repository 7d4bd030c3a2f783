// The "deep-link" plug-in: URLs of the application's registered schemes that
// the program is started with, or that a second launch hands over, are
// passed to the application as the event "deep-link://new-url", whose payload
// is the JSON text of the list of URLs.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace shell {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

class DeepLinkPlugin : public Plugin {
public:
  // `launch_args`: this launch's whole argument list, the program's own name
  // first.
  DeepLinkPlugin(std::vector<std::string> schemes,
                 std::vector<std::string> launch_args);

  std::string name() const override { return "deep-link"; }
  // The registered schemes, as the application's configuration gives them
  // (before setup).
  void set_schemes(std::vector<std::string> schemes);
  // Takes the URLs of this launch and listens for second launches.
  util::Status setup(App &app) override;

  // Registers a listener of the event. The URLs this launch was started with
  // are delivered once, on the main thread, after the first listener is
  // registered.
  void on_open_url(App &app, App::Listener listener);

  // The arguments after the program's name that parse as absolute URLs of
  // one of the schemes, in their written form and in order.
  std::vector<std::string> urls_in(const std::vector<std::string> &args) const;

  // Emits the event with the URLs; nothing for none.
  static void deliver(App &app, const std::vector<std::string> &urls);

private:
  std::vector<std::string> schemes_; // lower case
  std::vector<std::string> launch_args_;
  std::mutex mutex_;
  std::vector<std::string> pending_;
  bool listening_ = false;
};

} // namespace shell
