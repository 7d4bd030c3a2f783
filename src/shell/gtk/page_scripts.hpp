// The scripts the shell puts into every page of its web views: the IPC
// bridge (window.__QUORRIN__) and the shell plug-in's link handler.
#pragma once

#include <string>
#include <string_view>

namespace shell::gtk {

// The script message handler that carries invokes (it replies).
inline constexpr const char *kIpcHandlerName = "quorrinIpc";
// The page-side function that receives events:
// deliver(event name, payload as JSON text).
inline constexpr const char *kDeliverFunction = "__QUORRIN_DELIVER__";

// A new invoke key for this run: 16 random bytes as 32 hexadecimal digits.
std::string new_invoke_key();

// The bridge: window.__QUORRIN__ = {invoke(cmd, args) -> Promise,
// listen(name, cb) -> unlisten}. Each invoke carries `invoke_key`, which only
// the top frame's script holds, so that a script of another frame cannot
// post invokes in the name of the page.
std::string ipc_bridge_script(std::string_view invoke_key);

// The shell plug-in's page script: a click on a link with target "_blank"
// whose href is an http, https, mailto or tel URL goes to
// "plugin:shell|open" {path: href}, and the click's default is cancelled.
std::string_view open_links_script();

// The body of the function that delivers one event; its arguments are
// `event` and `payload` (JSON text), passed as data.
std::string_view deliver_event_body();

} // namespace shell::gtk
