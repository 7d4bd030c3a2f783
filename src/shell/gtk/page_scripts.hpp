// The scripts the shell puts into the application's pages (the top frame of
// a page at the application's origin, nothing else): the bridge, the shell
// plug-in's link handler and the system information.
//
// The bridge lives in a script world of its own. Only that world holds the
// script message handler and the invoke key, so that page code of any frame
// can neither see nor replace what carries an invoke. The page's own world
// gets window.__QUORRIN__ = {invoke, listen}, which talks to the bridge
// world through DOM events of its document: requests and answers are JSON
// text, never objects shared between the worlds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace shell::gtk {

// The script world of the bridge.
inline constexpr const char *kBridgeWorld = "quorrin-bridge";
// The script message handler that carries invokes (it replies); registered
// in the bridge world only.
inline constexpr const char *kIpcHandlerName = "quorrinIpc";
// The bridge world's function that receives events:
// deliver(event name, payload as JSON text).
inline constexpr const char *kDeliverFunction = "__QUORRIN_DELIVER__";

// The longest text (in UTF-16 units) that the bridge posts in one
// message: a longer call goes in parts, each "\x01KEY\x01ID\x01SIZE\x01TEXT"
// and answered null at once, the last "\x02KEY\x01ID\x01SIZE\x01TEXT" and
// answered as the call (see shell/page_call_parts.hpp).
inline constexpr std::size_t kInvokePartUnits = std::size_t{1} << 20;

// A new invoke key for this run: 16 random bytes as 32 hexadecimal digits.
std::string new_invoke_key();

// The bridge world's script: posts the page's invokes with `invoke_key` and
// hands events to the page.
std::string bridge_world_script(std::string_view invoke_key);

// The page's own script: window.__QUORRIN__ = {invoke(cmd, args) ->
// Promise, listen(name, cb) -> unlisten}.
std::string_view page_api_script();

// The shell plug-in's link handler (bridge world): a click on a link with
// target "_blank" whose href is an http, https, mailto or tel URL goes to
// "plugin:shell|open" {path: href}, and the click's default is cancelled.
std::string_view open_links_script();

// The "os" plug-in's page script: window.__QUORRIN_OS__ with the running
// system's type, platform, family, architecture, executable extension, end
// of line and version.
std::string os_info_script();

// The body of the function that delivers one event in the bridge world; its
// arguments are `event` and `payload` (JSON text), passed as data.
std::string_view deliver_event_body();

} // namespace shell::gtk
