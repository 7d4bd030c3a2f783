// The plug-in commands that every backend answers over shell::App: the event
// facility (emit, emit_to, listen, unlisten) and process exit. The others
// that the permission tables allow come with the desktop shell.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/shell.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace context {

// Which web view listens to which event; managed state, made on first use.
class EventListeners {
public:
  std::uint64_t add(std::string webview_label, std::string event);
  // False when no listener of that event has the id.
  bool remove(std::string_view event, std::uint64_t id);
  bool listening(std::string_view webview_label, std::string_view event) const;

private:
  struct Listener {
    std::string webview_label;
    std::string event;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Listener> listeners_;
};

// "plugin:event|emit": the event to every web view.
util::Result<util::Json> event_emit(shell::App &app, const std::string &event,
                                    const util::Json &payload);
// "plugin:event|emit_to": the event to the web view of one window.
util::Result<util::Json> event_emit_to(shell::App &app,
                                       const std::string &target,
                                       const std::string &event,
                                       const util::Json &payload);
// "plugin:event|listen": registers the calling web view; answers the id.
util::Result<util::Json> event_listen(shell::App &app,
                                      const std::string &webview_label,
                                      const std::string &event);
// "plugin:event|unlisten": removes a listener; null also for an unknown id.
util::Result<util::Json> event_unlisten(shell::App &app,
                                        const std::string &event,
                                        std::uint64_t event_id);
// "plugin:process|exit".
[[noreturn]] void process_exit(shell::App &app, int code);

// Extracts the arguments of one of the commands above from the invoke, runs
// it and answers the invoke. False (and no answer) for any other name.
bool run_portable_plugin_command(shell::App &app, const shell::Invoke &invoke);

} // namespace context
