/*
 * Turns a deep-link payload into a "deeplink" event and brings a window forward.
 * listen_for_deep_links finds the deep-link plug-in among the App's plug-ins and registers a
 * callback that passes each payload, as text, to on_deep_link. on_deep_link reads the payload as a
 * JSON list of absolute URLs, emits that list, then asks for attention, shows, unminimizes and
 * focuses one window, logging each failed step and going on.
 */
#include "deeplink/deeplink.hpp"

#include <optional>
#include <vector>

#include "shell/deep_link.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/url.hpp"

namespace deeplink {

namespace {

constexpr std::string_view kLogTarget = "app_lib::deeplink";

// The URLs of the payload in their written form, or nothing when the
// payload is not a JSON list of absolute URLs.
std::optional<std::vector<std::string>> parse_payload(const std::string &text) {
  auto json = util::parse_json(text);
  if (!json || !json->is_array()) {
    return std::nullopt;
  }
  std::vector<std::string> urls;
  for (const auto &item : *json) {
    // All or nothing: a single non-string item or a single URL that is not absolute rejects the
    // whole list.
    if (!item.is_string()) {
      return std::nullopt;
    }
    auto url = util::parse_absolute_url(item.get<std::string>());
    if (!url) {
      return std::nullopt;
    }
    // Keeps the parsed URL's serialized form, which can differ from the item's text.
    urls.push_back(std::move(url->serialized));
  }
  return urls;
}

} // namespace

void on_deep_link(shell::App &app, const std::string &payload) {
  auto urls = parse_payload(payload);
  if (!urls) {
    return;
  }
  const util::Json list(*urls);
  util::log::info(kLogTarget, "Deep link received: {}", util::dump_json(list));

  // With no window nothing is emitted, though the URLs were already logged.
  const auto windows = app.windows();
  if (windows.empty()) {
    return;
  }
  // The window labelled "main" is chosen when present, otherwise the first window in the App's
  // list.
  std::string label = windows.front().label;
  for (const auto &w : windows) {
    if (w.label == "main") {
      label = w.label;
      break;
    }
  }
  // Each step's failure is only logged, so a failed emit still brings the window forward.
  if (auto s = app.emit("deeplink", list); !s) {
    util::log::info(kLogTarget, "Error emitting deeplink event: {}", s.error());
  }
  if (auto s = app.request_user_attention(label,
                                          shell::AttentionKind::Informational);
      !s) {
    util::log::info(kLogTarget, "Error requesting user attention: {}",
                    s.error());
  }
  if (auto s = app.show_window(label); !s) {
    util::log::info(kLogTarget, "Error showing window: {}", s.error());
  }
  if (auto s = app.unminimize_window(label); !s) {
    util::log::info(kLogTarget, "Error unminimizing window: {}", s.error());
  }
  if (auto s = app.focus_window(label); !s) {
    util::log::info(kLogTarget, "Error setting focus: {}", s.error());
  }
}

util::Status listen_for_deep_links(shell::App &app) {
  for (const auto &plugin : app.plugins()) {
    if (auto *deep_link = dynamic_cast<shell::DeepLinkPlugin *>(plugin.get())) {
      // The callback keeps a raw pointer to the App, so the App must outlive the plug-in's use of
      // the callback.
      shell::App *target = &app;
      deep_link->on_open_url(app, [target](const util::Json &payload) {
        // A string payload is passed as it is; any other JSON becomes its JSON text, which
        // parse_payload then reads.
        on_deep_link(*target, payload.is_string() ? payload.get<std::string>()
                                                  : util::dump_json(payload));
      });
      // Registration stops at the first deep-link plug-in found.
      return {};
    }
  }
  return util::err("the deep-link plug-in is not registered");
}

} // namespace deeplink
