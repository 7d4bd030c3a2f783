#include "shell/gtk/page_scripts.hpp"

#include <array>
#include <cstdint>
#include <sys/random.h>

#include <fmt/format.h>

#include "util/fatal.hpp"

namespace shell::gtk {

std::string new_invoke_key() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n =
        getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n <= 0) {
      util::fatal("cannot read random bytes for the invoke key");
    }
    filled += static_cast<std::size_t>(n);
  }
  std::string key;
  for (std::uint8_t b : bytes) {
    key += fmt::format("{:02x}", b);
  }
  return key;
}

std::string ipc_bridge_script(std::string_view invoke_key) {
  // The key is our own hexadecimal text, safe inside a string literal.
  return fmt::format(R"js((function () {{
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__QUORRIN__')) {{
    return;
  }}
  const key = '{key}';
  const handler = window.webkit.messageHandlers.{handler};
  const listeners = new Map();

  function invoke(cmd, args) {{
    let message;
    try {{
      message = JSON.stringify({{
        key: key,
        cmd: String(cmd),
        args: args === undefined ? {{}} : args,
      }});
    }} catch (err) {{
      return Promise.reject(String(err));
    }}
    return handler.postMessage(message).then(function (reply) {{
      const answer = JSON.parse(reply);
      if (answer.ok) {{
        return answer.value;
      }}
      throw answer.value;
    }});
  }}

  function listen(name, cb) {{
    name = String(name);
    let set = listeners.get(name);
    if (!set) {{
      set = new Set();
      listeners.set(name, set);
    }}
    const entry = {{ cb: cb }};
    set.add(entry);
    return function unlisten() {{
      set.delete(entry);
    }};
  }}

  function deliver(event, payloadJson) {{
    const payload = JSON.parse(payloadJson);
    for (const name of [event, '*']) {{
      const set = listeners.get(name);
      if (!set) {{
        continue;
      }}
      for (const entry of Array.from(set)) {{
        try {{
          entry.cb({{ event: event, payload: payload }});
        }} catch (err) {{
          console.error(err);
        }}
      }}
    }}
  }}

  Object.defineProperty(window, '__QUORRIN__', {{
    value: Object.freeze({{ invoke: invoke, listen: listen }}),
  }});
  Object.defineProperty(window, '{deliver}', {{ value: deliver }});
}})();
)js",
                     fmt::arg("key", invoke_key),
                     fmt::arg("handler", kIpcHandlerName),
                     fmt::arg("deliver", kDeliverFunction));
}

std::string_view open_links_script() {
  return R"js((function () {
  'use strict';
  const schemes = ['http://', 'https://', 'mailto:', 'tel:'];
  window.addEventListener('click', function (e) {
    const start = e.target instanceof Element ? e.target
        : e.target && e.target.parentElement;
    const a = start ? start.closest('a') : null;
    if (!a || a.target !== '_blank') {
      return;
    }
    const href = a.href;
    if (!href || !schemes.some(function (s) { return href.startsWith(s); })) {
      return;
    }
    e.preventDefault();
    window.__QUORRIN__.invoke('plugin:shell|open', { path: href })
        .catch(function (err) { console.error(err); });
  });
})();
)js";
}

std::string_view deliver_event_body() {
  return "const deliver = window.__QUORRIN_DELIVER__;\n"
         "if (typeof deliver === 'function') { deliver(event, payload); }\n";
}

} // namespace shell::gtk
