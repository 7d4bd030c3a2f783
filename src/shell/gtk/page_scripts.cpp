/*
 * Builds the JavaScript the shell injects into application pages, along with a few helpers for it.
 * new_invoke_key makes the secret for each run, and bridge_world_script embeds that key, the part
 * size and the handler and deliver names into the isolated world's bridge. page_api_script gives
 * the page world a promise-based invoke and listen that talk to the bridge through document
 * events. open_links_script, os_info_script and deliver_event_body supply the link handler, the
 * system facts and event delivery. The page API's promises settle only if the bridge script is
 * listening in the same document.
 */
#include "shell/gtk/page_scripts.hpp"

#include <array>
#include <cstdint>
#include <sys/random.h>
#include <sys/utsname.h>

#include <fmt/format.h>

#include "util/fatal.hpp"
#include "util/json.hpp"

namespace shell::gtk {

// Reads 16 bytes from the kernel's random source, looping because getrandom may return fewer bytes
// than asked. A zero or negative return ends the program instead of using a partly filled key.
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
    // Two lowercase hex digits per byte with a leading zero, so 0x0a becomes "0a" and the key is
    // always 32 characters.
    key += fmt::format("{:02x}", b);
  }
  return key;
}

// The two worlds speak through DOM events of the page's document whose
// detail is text: "ID\nJSON" for requests ("quorrin-invoke", the JSON being
// {cmd, args}) and answers ("quorrin-answer", {ok, value}), "NAME\nJSON" for
// events ("quorrin-event"). Event names hold no line feed.
std::string bridge_world_script(std::string_view invoke_key) {
  // The key is our own hexadecimal text, safe inside a string literal.
  return fmt::format(R"js((function () {{
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__QUORRIN_WORLD__')) {{
    return;
  }}
  const handler = window.webkit.messageHandlers.{handler};
  const key = '{key}';
  const prefix = '{{"key":"' + key + '","call":';
  // A call's text longer than this (UTF-16 units) goes in parts: the
  // shell takes one part at a time, between its other work, and answers
  // each at once; the last part's answer is the call's. The calls are
  // posted in the order they were made, a call in parts whole before the
  // next.
  const partUnits = {part_units};
  let parts = 0;
  let sending = Promise.resolve();

  // The text's length in UTF-8 bytes, as the shell receives it (a
  // surrogate without its other half as U+FFFD).
  function utf8Bytes(text) {{
    if (!/[^\u0000-\u007f]/.test(text)) {{
      return text.length;
    }}
    let bytes = 0;
    for (let i = 0; i < text.length; ++i) {{
      const unit = text.charCodeAt(i);
      if (unit < 0x80) {{
        bytes += 1;
      }} else if (unit < 0x800) {{
        bytes += 2;
      }} else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.length &&
                 text.charCodeAt(i + 1) >= 0xDC00 &&
                 text.charCodeAt(i + 1) <= 0xDFFF) {{
        bytes += 4;
        ++i;
      }} else {{
        bytes += 3;
      }}
    }}
    return bytes;
  }}

  // Each part says the whole text's size, so that the shell keeps room
  // for it once, with the first.
  function sendParts(text) {{
    const id = String(++parts);
    const head = key + '\u0001' + id + '\u0001' + utf8Bytes(text) +
                 '\u0001';
    let at = 0;
    let step = Promise.resolve();
    while (text.length - at > partUnits) {{
      let end = at + partUnits;
      const unit = text.charCodeAt(end - 1);
      if (unit >= 0xD800 && unit <= 0xDBFF) {{
        end -= 1; // never between the halves of a pair
      }}
      const part = '\u0001' + head + text.slice(at, end);
      step = step.then(function () {{ return handler.postMessage(part); }});
      at = end;
    }}
    const last = '\u0002' + head + text.slice(at);
    return step.then(function () {{
      return {{ answer: handler.postMessage(last) }};
    }});
  }}

  // Posts one call ({{cmd, args}} as JSON text); resolves with the answer's
  // JSON text.
  function post(callJson) {{
    const text = prefix + callJson + '}}';
    const posted = sending.then(function () {{
      return text.length > partUnits
                 ? sendParts(text)
                 : {{ answer: handler.postMessage(text) }};
    }});
    sending = posted.then(function () {{}}, function () {{}});
    return posted.then(function (sent) {{ return sent.answer; }}).then(
      function (reply) {{ return String(reply); }},
      function (err) {{
        const why = err && err.message !== undefined ? err.message : err;
        return JSON.stringify({{ ok: false, value: String(why) }});
      }});
  }}

  function send(type, text) {{
    document.dispatchEvent(new CustomEvent(type, {{ detail: text }}));
  }}

  document.addEventListener('quorrin-invoke', function (e) {{
    const text = e.detail;
    const cut = typeof text === 'string' ? text.indexOf('\n') : -1;
    if (cut < 1) {{
      return;
    }}
    const id = text.slice(0, cut);
    if (!/^[0-9]+$/.test(id)) {{
      return;
    }}
    post(text.slice(cut + 1)).then(function (answer) {{
      send('quorrin-answer', id + '\n' + answer);
    }});
  }});

  function invoke(cmd, args) {{
    const call = JSON.stringify({{
      cmd: String(cmd),
      args: args === undefined ? {{}} : args,
    }});
    return post(call).then(function (answer) {{
      const parsed = JSON.parse(answer);
      if (parsed.ok) {{
        return parsed.value;
      }}
      throw parsed.value;
    }});
  }}

  Object.defineProperty(window, '__QUORRIN_WORLD__', {{
    value: Object.freeze({{ invoke: invoke }}),
  }});
  Object.defineProperty(window, '{deliver}', {{
    value: function (event, payloadJson) {{
      send('quorrin-event', String(event) + '\n' + payloadJson);
    }},
  }});
}})();
)js",
                     fmt::arg("key", invoke_key),
                     fmt::arg("part_units", kInvokePartUnits),
                     fmt::arg("handler", kIpcHandlerName),
                     fmt::arg("deliver", kDeliverFunction));
}

// Returned as a view of a string literal with static storage, so callers may keep it.
std::string_view page_api_script() {
  // Runs once per window because of the __QUORRIN__ guard. invoke numbers each call, stores its
  // resolve and reject under that id and dispatches "id\ncall". Arguments that JSON.stringify
  // throws on are rejected at once, with no event. The answer listener matches the id, removes it
  // and settles by `ok`; unknown or already settled ids are ignored. listen keeps a Set per name
  // and returns a remover. Each event goes to that name's listeners, then to the '*' listeners,
  // iterating a copy so an unlisten during delivery skips no one; a throwing callback is only
  // logged.
  return R"js((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__QUORRIN__')) {
    return;
  }
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  // "HEAD\nJSON" -> [HEAD, parsed JSON], or null.
  function split(detail) {
    const cut = typeof detail === 'string' ? detail.indexOf('\n') : -1;
    if (cut < 1) {
      return null;
    }
    return [detail.slice(0, cut), JSON.parse(detail.slice(cut + 1))];
  }

  document.addEventListener('quorrin-answer', function (e) {
    const parts = split(e.detail);
    const waiting = parts && pending.get(parts[0]);
    if (!waiting) {
      return;
    }
    pending.delete(parts[0]);
    if (parts[1].ok) {
      waiting.resolve(parts[1].value);
    } else {
      waiting.reject(parts[1].value);
    }
  });

  function invoke(cmd, args) {
    let call;
    try {
      call = JSON.stringify({
        cmd: String(cmd),
        args: args === undefined ? {} : args,
      });
    } catch (err) {
      return Promise.reject(String(err));
    }
    const id = String(nextId++);
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      document.dispatchEvent(
          new CustomEvent('quorrin-invoke', { detail: id + '\n' + call }));
    });
  }

  function listen(name, cb) {
    name = String(name);
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    const entry = { cb: cb };
    set.add(entry);
    return function unlisten() {
      set.delete(entry);
    };
  }

  document.addEventListener('quorrin-event', function (e) {
    const parts = split(e.detail);
    if (!parts) {
      return;
    }
    const event = parts[0];
    for (const name of [event, '*']) {
      const set = listeners.get(name);
      if (!set) {
        continue;
      }
      for (const entry of Array.from(set)) {
        try {
          entry.cb({ event: event, payload: parts[1] });
        } catch (err) {
          console.error(err);
        }
      }
    }
  });

  Object.defineProperty(window, '__QUORRIN__', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
  });
})();
)js";
}

std::string_view open_links_script() {
  // Does nothing unless the bridge object exists in this world, so it must run after
  // bridge_world_script. For a click, it finds the nearest enclosing <a> from the target, or from
  // a text node's parent. Only for a "_blank" link whose resolved href starts with one of the four
  // schemes does it cancel the default and invoke plugin:shell|open. This check is case-sensitive,
  // and open_url checks the URL again with is_openable_url.
  return R"js((function () {
  'use strict';
  const bridge = window.__QUORRIN_WORLD__;
  if (!bridge) {
    return;
  }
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
    bridge.invoke('plugin:shell|open', { path: href })
        .catch(function (err) { console.error(err); });
  });
})();
)js";
}

// Falls back to arch "unknown" and an empty version when uname fails. Both values go through
// dump_json, so quotes or backslashes in them cannot end the JavaScript string.
std::string os_info_script() {
  struct utsname names {};
  std::string arch = "unknown";
  std::string version;
  if (::uname(&names) == 0) {
    arch = names.machine;
    version = names.release;
  }
  // Uname's texts as JSON strings: whatever they hold stays data.
  return fmt::format(
      "Object.defineProperty(window, '__QUORRIN_OS__', {{ value: "
      "Object.freeze({{ type: 'linux', platform: 'linux', family: 'unix', "
      "arch: {}, exeExtension: '', eol: '\\n', version: {} }}) }});",
      util::dump_json(util::Json(arch)), util::dump_json(util::Json(version)));
}

// Looks up the deliver function on each call and skips delivery when the bridge world has not
// defined it yet.
std::string_view deliver_event_body() {
  return "const deliver = window.__QUORRIN_DELIVER__;\n"
         "if (typeof deliver === 'function') { deliver(event, payload); }\n";
}

} // namespace shell::gtk
