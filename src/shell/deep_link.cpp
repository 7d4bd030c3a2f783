/*
 * Collects launch arguments that are absolute URLs of the registered schemes and emits them as a
 * JSON text list. setup keeps this launch's URLs as pending and hooks second launches, which
 * deliver at once. on_open_url adds a listener each time it is called. Only its first call hands
 * the pending URLs to the main thread.
 */
#include "shell/deep_link.hpp"

#include <algorithm>

#include "util/json.hpp"
#include "util/url.hpp"

namespace shell {

DeepLinkPlugin::DeepLinkPlugin(std::vector<std::string> schemes,
                               std::vector<std::string> launch_args)
    : launch_args_(std::move(launch_args)) {
  set_schemes(std::move(schemes));
}

void DeepLinkPlugin::set_schemes(std::vector<std::string> schemes) {
  schemes_.clear();
  for (auto &scheme : schemes) {
    // Schemes are kept lower case so that the lookup in urls_in compares them in one case.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    schemes_.push_back(std::move(scheme));
  }
}

std::vector<std::string>
DeepLinkPlugin::urls_in(const std::vector<std::string> &args) const {
  std::vector<std::string> urls;
  // Starts at 1 because the first argument is the program's name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto url = util::parse_absolute_url(args[i]);
    if (url && std::find(schemes_.begin(), schemes_.end(), url->scheme) !=
                   schemes_.end()) {
      urls.push_back(url->serialized);
    }
  }
  return urls;
}

void DeepLinkPlugin::deliver(App &app, const std::vector<std::string> &urls) {
  if (urls.empty()) {
    return;
  }
  (void)app.emit(kDeepLinkEvent, util::Json(util::dump_json(util::Json(urls))));
}

util::Status DeepLinkPlugin::setup(App &app) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = urls_in(launch_args_);
  }
  app.on_second_launch(
      [this](App &target, const std::vector<std::string> &args,
             const std::string &) { deliver(target, urls_in(args)); });
  return {};
}

void DeepLinkPlugin::on_open_url(App &app, App::Listener listener) {
  app.listen(std::string(kDeepLinkEvent), std::move(listener));
  std::vector<std::string> urls;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Later calls only add their listener, so the launch URLs go out once.
    if (listening_) {
      return;
    }
    listening_ = true;
    // The URLs are moved out and the list cleared under the lock, so they cannot be delivered
    // twice.
    urls = std::move(pending_);
    pending_.clear();
  }
  if (!urls.empty()) {
    App *target = &app;
    app.run_on_main(
        [target, urls = std::move(urls)] { deliver(*target, urls); });
  }
}

} // namespace shell
