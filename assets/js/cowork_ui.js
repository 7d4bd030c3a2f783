// Small helpers shared by the co-worker screens, and the tab bar.
(function () {
  'use strict';

  // el('li', {className: 'x', onclick: fn}, [child, 'text'])
  function el(tag, props, children) {
    const node = document.createElement(tag);
    Object.keys(props || {}).forEach(function (key) {
      const value = props[key];
      if (key.indexOf('on') === 0 && typeof value === 'function') {
        node.addEventListener(key.slice(2), value);
      } else if (key === 'dataset') {
        Object.assign(node.dataset, value);
      } else {
        node[key] = value;
      }
    });
    (children || []).forEach(function (child) {
      if (child === null || child === undefined) return;
      node.append(typeof child === 'string' ? document.createTextNode(child) : child);
    });
    return node;
  }

  // Shows a text in a status line; an empty text hides it.
  function status(node, text, isError) {
    if (!node) return;
    if (text && node !== confirmation) clearSaved();
    node.textContent = text || '';
    node.hidden = !text;
    node.classList.toggle('error', !!isError);
  }

  // The page's last confirmation ("Saved."): the next action (a button, a
  // form sent or refused) or the next message of another line takes it
  // away, so it never stands beside words about something else.
  let confirmation = null;

  function saved(node, text) {
    status(node, text, false);
    confirmation = text ? node : null;
  }

  function clearSaved() {
    const node = confirmation;
    confirmation = null;
    if (node) status(node, '');
  }

  document.addEventListener('click', function (e) {
    if (e.target instanceof Element && e.target.closest('button')) clearSaved();
  }, true);
  document.addEventListener('submit', clearSaved, true);
  document.addEventListener('invalid', clearSaved, true);

  // A rejection (usually a text) as something to show.
  function reason(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    try {
      return JSON.stringify(err);
    } catch (e) {
      return String(err);
    }
  }

  // Raw text folded under "Details", for a failure whose words come first.
  function details(raw, props) {
    return el('details', Object.assign({ className: 'details' }, props || {}), [
      el('summary', {}, ['Details']), el('pre', {}, [raw]),
    ]);
  }

  // A command's rejection in a status line: the words first, the raw text
  // of the rejection (a database's message, say) folded under "Details".
  function rejected(node, words, err) {
    if (!node) return;
    const raw = reason(err);
    status(node, words, true);
    if (raw !== '' && raw !== words) node.append(details(raw));
  }

  // A session's status in the words every list uses: Stop leaves a session
  // "idle", a turn that brought no answer of the model leaves it "failed".
  const SESSION_STATUS = {
    running: 'working', completed: 'replied', idle: 'stopped', failed: 'last reply failed',
  };
  function sessionStatus(status) {
    return SESSION_STATUS[status] || String(status || '');
  }

  function time(ms) {
    return typeof ms === 'number' ? new Date(ms).toLocaleString() : '';
  }

  // The delete button of every screen: the first click arms it ("Click again
  // to delete"), the second acts. An armed button stays armed while the
  // pointer is on it and for at least CONFIRM_HOLD_MS; the pointer leaving
  // it disarms it at once. data-confirm tells its state: "armed", then
  // "held" once the hold time has passed with the pointer still on it.
  //
  // A list that is drawn again makes new buttons: with a `key` (what the
  // button deletes), a button made while the one before it under that key
  // is armed starts armed for the rest of its hold time.
  const CONFIRM_TEXT = 'Click again to delete';
  const CONFIRM_HOLD_MS = 8000;
  const armedUntil = new Map(); // key -> the time its hold ends

  function confirmButton(label, action, key) {
    let timer = null;
    let pointerOn = false;
    const button = el('button', { type: 'button', className: 'deny', textContent: label });
    const keyed = key !== undefined && key !== null && key !== '';

    function disarm() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      if (keyed && button.isConnected) armedUntil.delete(key);
      delete button.dataset.confirm;
      button.textContent = label;
    }

    function arm(holdMs) {
      button.dataset.confirm = 'armed';
      button.textContent = CONFIRM_TEXT;
      if (keyed) armedUntil.set(key, Date.now() + holdMs);
      timer = setTimeout(function () {
        timer = null;
        // A button drawn under a pointer that has not moved since has had
        // no pointerenter: :hover still tells.
        if (pointerOn || button.matches(':hover')) {
          button.dataset.confirm = 'held';
        } else {
          disarm();
        }
      }, holdMs);
    }

    // A touch leaves the button as soon as it ends: only a mouse or a pen
    // counts as being on it.
    button.addEventListener('pointerenter', function (e) {
      if (e.pointerType !== 'touch') pointerOn = true;
    });
    button.addEventListener('pointerleave', function (e) {
      if (e.pointerType === 'touch') return;
      pointerOn = false;
      if (button.dataset.confirm) disarm();
    });
    button.addEventListener('click', function () {
      if (button.dataset.confirm) {
        disarm();
        if (keyed) armedUntil.delete(key);
        action();
        return;
      }
      arm(CONFIRM_HOLD_MS);
    });
    if (keyed && armedUntil.has(key)) {
      const left = armedUntil.get(key) - Date.now();
      if (left > 0) arm(left); else armedUntil.delete(key);
    }
    return button;
  }

  // Whether a page may load `address` (an attribute's text): only pages of
  // the application itself and data: URLs. A relative address is one of the
  // application's.
  function loadable(address) {
    const text = String(address).trim();
    if (/^data:/i.test(text)) return true;
    try {
      const url = new URL(text, window.location.href);
      return url.protocol === 'quorrin:' && url.host === 'localhost';
    } catch (e) {
      return false;
    }
  }

  // The addresses of a srcset text ("a.png 1x, b.png 2x").
  function srcsetAddresses(text) {
    return String(text).split(',').map(function (part) {
      return part.trim().split(/\s+/)[0];
    }).filter(function (a) { return a !== ''; });
  }

  // The addresses of url(...) in a CSS text, also of one left open at the
  // end of the text (CSS closes it there, and it loads): [{address, closed}].
  function cssUrls(text) {
    const out = [];
    const re = /url\(/gi;
    while (re.exec(text) !== null) {
      let i = re.lastIndex;
      while (i < text.length && /\s/.test(text.charAt(i))) i += 1;
      const quote = text.charAt(i) === '"' || text.charAt(i) === "'" ? text.charAt(i) : '';
      let end;
      let closed;
      if (quote) {
        end = text.indexOf(quote, i + 1);
        const stop = end < 0 ? text.length : end;
        out.push({ address: text.slice(i + 1, stop), closed: end >= 0 && /^\s*\)/.test(text.slice(end + 1)) });
        re.lastIndex = stop;
        continue;
      }
      end = text.indexOf(')', i);
      closed = end >= 0;
      out.push({ address: text.slice(i, closed ? end : text.length).trim(), closed: closed });
      re.lastIndex = closed ? end : text.length;
    }
    return out;
  }

  function cssAddresses(text) {
    return cssUrls(text).map(function (u) { return u.address; });
  }

  // Whether a CSS value (a style, or an attribute that svg reads as CSS:
  // fill, mask, filter, clip-path, marker-*, cursor, ...) may load
  // something from elsewhere. Every url( must be closed and name one of the
  // application's own addresses; a backslash may hide "url(" behind an
  // escape, and image-set() and @import load without url(.
  function cssLoadsElsewhere(text) {
    if (/image-set|@import/i.test(text)) return true;
    if (text.indexOf('\\') >= 0 && /\(|@/.test(text)) return true;
    return cssUrls(text).some(function (u) { return !u.closed || !loadable(u.address); });
  }

  // Attributes from which an element loads something by itself. "href" is
  // one on every element but a link (svg image, use, ...).
  const SOURCE_ATTRIBUTES = ['src', 'poster', 'data', 'background', 'lowsrc', 'dynsrc'];
  const SRCSET_ATTRIBUTES = ['srcset', 'imagesrcset'];
  // Elements whose sources are their children as well.
  const CONTAINERS = ['VIDEO', 'AUDIO', 'PICTURE', 'OBJECT'];

  // The addresses that `node` itself would load.
  function sourcesOf(node) {
    const out = [];
    SOURCE_ATTRIBUTES.forEach(function (name) {
      if (node.hasAttribute(name)) out.push(node.getAttribute(name));
    });
    SRCSET_ATTRIBUTES.forEach(function (name) {
      if (node.hasAttribute(name)) out.push.apply(out, srcsetAddresses(node.getAttribute(name)));
    });
    const tag = node.nodeName.toUpperCase();
    if (tag !== 'A' && tag !== 'AREA') {
      ['href', 'xlink:href'].forEach(function (name) {
        if (node.hasAttribute(name)) out.push(node.getAttribute(name));
      });
    }
    return out;
  }

  // A link that stands for what an element would have loaded: its text
  // (alt, title or its own text) and the address, which is not fetched.
  function standIn(doc, label, address) {
    // Only a web address becomes a link target; any other stays text.
    const web = /^\s*https?:/i.test(address);
    const link = doc.createElement(web ? 'a' : 'span');
    link.className = 'remote-source';
    if (web) {
      link.setAttribute('href', address.trim());
      link.setAttribute('rel', 'noopener noreferrer');
    }
    link.setAttribute('title', 'Not loaded: ' + address);
    if (label) {
      const name = doc.createElement('span');
      name.className = 'label';
      name.textContent = label;
      link.append(name, ' ');
    }
    const where = doc.createElement('span');
    where.className = 'address';
    where.textContent = address;
    link.append(where);
    return link;
  }

  // Links for the addresses elsewhere among `sources`, in a box; null when
  // there are none.
  function standIns(doc, label, sources) {
    const foreign = sources.filter(function (a) { return !loadable(a); });
    if (foreign.length === 0) return null;
    const box = doc.createElement('span');
    box.className = 'remote-sources';
    foreign.forEach(function (address, i) {
      if (i > 0) box.append(' ');
      box.append(standIn(doc, i === 0 ? label : '', address));
    });
    return box;
  }

  const HTML_NS = 'http://www.w3.org/1999/xhtml';

  // Puts the stand-ins `box` where `node` is (before it, or in its place
  // when `replace`). Inside svg or math markup they go after its outermost
  // element, since links of HTML are not kept inside it.
  function putBeside(node, box, replace) {
    if (node.namespaceURI === HTML_NS || !node.parentNode) {
      if (replace) node.replaceWith(box);
      else node.parentNode.insertBefore(box, node);
      return;
    }
    let root = node;
    while (root.parentNode && root.parentNode.namespaceURI &&
           root.parentNode.namespaceURI !== HTML_NS) {
      root = root.parentNode;
    }
    if (root.parentNode) root.parentNode.insertBefore(box, root.nextSibling);
    if (replace) node.remove();
  }

  function labelOf(node) {
    return (node.getAttribute('alt') || node.getAttribute('title') || node.textContent || '').trim();
  }

  // Elements that the sanitiser drops whatever they hold; what they would
  // have loaded is shown in their place.
  const DROPPED = ['IFRAME', 'FRAME', 'FRAMESET', 'OBJECT', 'EMBED', 'PORTAL', 'LINK', 'STYLE'];

  function droppedSources(node, data) {
    if (node.nodeType !== 1 || DROPPED.indexOf(node.nodeName.toUpperCase()) < 0) return;
    const doc = node.ownerDocument;
    let sources = sourcesOf(node);
    if (node.nodeName.toUpperCase() === 'STYLE') sources = sources.concat(cssAddresses(node.textContent));
    node.querySelectorAll('*').forEach(function (inner) {
      sources = sources.concat(sourcesOf(inner));
    });
    const box = standIns(doc, node.nodeName.toUpperCase() === 'STYLE' ? '' : labelOf(node), sources);
    if (box && node.parentNode) putBeside(node, box, false);
  }

  // Runs on every element the sanitiser keeps, while the markup is still in
  // the sanitiser's inert document (nothing loads there): an element that
  // would load from elsewhere is replaced by links to what it names, and a
  // style that names an address elsewhere is dropped.
  function keepSourcesHome(node) {
    if (node.nodeType !== 1) return;
    const doc = node.ownerDocument;
    const tag = node.nodeName.toUpperCase();
    let sources = sourcesOf(node);
    if (CONTAINERS.indexOf(tag) >= 0) {
      node.querySelectorAll('*').forEach(function (inner) {
        sources = sources.concat(sourcesOf(inner));
      });
    }
    const box = standIns(doc, labelOf(node), sources);
    if (box) {
      putBeside(node, box, true);
      return;
    }
    // Any attribute may be read as CSS (a style, svg's presentation
    // attributes): one that would load from elsewhere goes, and what it
    // names is shown as links. A link's own address is not loaded.
    const link = node.namespaceURI === HTML_NS && (tag === 'A' || tag === 'AREA');
    const named = [];
    Array.from(node.attributes).forEach(function (attr) {
      if (link && attr.name === 'href') return;
      const value = attr.value;
      const css = attr.name === 'style';
      if (!css && !/url\(|image-set|@import/i.test(value) &&
          !(value.indexOf('\\') >= 0 && /\(/.test(value))) return;
      if (css && value.indexOf('\\') >= 0 || cssLoadsElsewhere(value)) {
        node.removeAttribute(attr.name);
        named.push.apply(named, cssAddresses(value));
      }
    });
    const links = standIns(doc, '', named);
    if (links) putBeside(node, links, false);
  }

  // FORCE_BODY: markup that would land in the head (a leading style) is
  // looked at like the rest.
  const PURIFY_OPTIONS = {
    FORCE_BODY: true,
    FORBID_TAGS: DROPPED.map(function (t) { return t.toLowerCase(); }).concat(['base', 'meta']),
  };
  if (window.DOMPurify && typeof window.DOMPurify.addHook === 'function') {
    window.DOMPurify.addHook('uponSanitizeElement', droppedSources);
    window.DOMPurify.addHook('afterSanitizeAttributes', keepSourcesHome);
  }

  // HTML text made safe to put into a page: no script, and nothing that
  // loads from another host.
  function sanitize(html) {
    return window.DOMPurify.sanitize(html, PURIFY_OPTIONS);
  }

  // Refuses what a field holds, in words beside it (forms.js shows them);
  // the words go once the field is changed (a guarded field: once its
  // check passes).
  function refuseField(field, text) {
    field.setCustomValidity(text);
    if (!guarded.has(field)) {
      field.addEventListener('input', function () { field.setCustomValidity(''); }, { once: true });
    }
    field.reportValidity();
  }

  // A field that may be given a masked placeholder: each change is looked
  // at with `check` (an error text, or '' when all is well), and while it
  // answers an error the field refuses its value, so its form is not sent
  // and the words stand beside the field.
  const guarded = new WeakSet();
  function guardSecrets(field, check) {
    guarded.add(field);
    field.addEventListener('input', function () { field.setCustomValidity(check() || ''); });
  }

  // Markdown text as an element. Raw HTML in the text is shown as text, and
  // what the parser makes is sanitised before it reaches the page.
  const markdownOptions = (function () {
    if (!window.marked || !window.DOMPurify) return null;
    const renderer = new window.marked.Renderer();
    renderer.html = function (html) {
      return String(html).replace(/[&<>"']/g, function (c) {
        return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
      });
    };
    return { renderer: renderer, gfm: true, headerIds: false, mangle: false };
  })();

  function markdown(text) {
    const box = el('div', { className: 'markdown', dir: 'auto' });
    if (!markdownOptions || !window.DOMPurify.isSupported) {
      box.classList.add('plain');
      box.textContent = text;
      return box;
    }
    try {
      box.innerHTML = sanitize(window.marked.parse(text, markdownOptions));
      // A table wider than its message scrolls inside a frame of its own.
      box.querySelectorAll('table').forEach(function (table) {
        const frame = el('div', { className: 'table-scroll', tabIndex: 0 });
        table.replaceWith(frame);
        frame.append(table);
        table.querySelectorAll('th, td').forEach(function (cell) {
          cell.classList.add(cell.textContent.trim().length <= 32 ? 'short' : 'long');
        });
      });
      // Each block takes its direction from its own text: a reply may mix
      // right-to-left and left-to-right paragraphs. (A block inside one
      // follows it: text under a dir of its own is not looked at by an
      // outer dir="auto".)
      Array.from(box.children).forEach(function (block) { block.dir = 'auto'; });
    } catch (e) {
      box.classList.add('plain');
      box.textContent = text;
    }
    return box;
  }

  // The agent each session was started with, kept by the pages in their
  // local storage (the native side keeps none): session id -> agent id.
  const SESSION_AGENTS = 'quorrin-session-agents';

  function sessionAgents() {
    try {
      const map = JSON.parse(window.localStorage.getItem(SESSION_AGENTS));
      return map && typeof map === 'object' && !Array.isArray(map) ? map : {};
    } catch (e) {
      return {};
    }
  }

  // The agent id of a session, '' for none.
  function sessionAgent(sessionId) {
    const id = sessionAgents()[sessionId];
    return typeof id === 'string' ? id : '';
  }

  // Keeps the agent of a session; the reason as a text when it could not.
  function writeSessionAgents(map) {
    try {
      window.localStorage.setItem(SESSION_AGENTS, JSON.stringify(map));
      return null;
    } catch (e) {
      return reason(e);
    }
  }

  function rememberSessionAgent(sessionId, agentId) {
    if (agentId === '') return null;
    const map = sessionAgents();
    map[sessionId] = agentId;
    return writeSessionAgents(map);
  }

  function forgetSessionAgent(sessionId) {
    const map = sessionAgents();
    if (!(sessionId in map)) return;
    delete map[sessionId];
    writeSessionAgents(map);
  }

  // The sessions deleted from a page of this profile (the newest few
  // hundred), so that an address of one reads as deleted, not as one that
  // never was.
  const DELETED_SESSIONS = 'quorrin-deleted-sessions';
  const DELETED_KEPT = 500;

  function deletedSessions() {
    try {
      const list = JSON.parse(window.localStorage.getItem(DELETED_SESSIONS));
      return Array.isArray(list) ? list : [];
    } catch (e) {
      return [];
    }
  }

  function rememberDeletedSession(sessionId) {
    const list = deletedSessions().filter(function (id) { return id !== sessionId; });
    list.push(sessionId);
    try {
      window.localStorage.setItem(DELETED_SESSIONS, JSON.stringify(list.slice(-DELETED_KEPT)));
    } catch (e) {
      // Without it, such an address reads as one that never was.
    }
  }

  function sessionWasDeleted(sessionId) {
    return deletedSessions().indexOf(sessionId) >= 0;
  }

  // Sessions that scheduled runs made, told apart from chats. A run's
  // session is made with the title "Scheduled: <task>" and neither a
  // working folder nor a system prompt, so any other session is a chat. A
  // finished run names its session in the runs listing; a run still under
  // way names none yet, and its session is the running one titled after
  // its task.
  //
  // What a run says is remembered as it is read (runs are listed newest
  // first, and a new run always comes first), so the history of runs is
  // read once; after that only the runs newer than those known are read,
  // and the events of runs bring their ends.
  const SCHEDULED_PREFIX = 'Scheduled: ';
  const RUNS_PAGE = 200;
  const NEW_RUNS_PAGE = 20;
  const runs = new Map();          // run id -> {sessionId, status, taskName}
  const runSessions = new Set();   // the sessions finished runs name
  const unnamed = new Set();       // candidates no run names, after a whole read
  let historyRead = false;
  let listening = false;

  function rememberRun(run) {
    if (!run || typeof run.id !== 'string') return;
    const sessionId = typeof run.sessionId === 'string' && run.sessionId !== '' ? run.sessionId : null;
    runs.set(run.id, { sessionId: sessionId, status: run.status, taskName: run.taskName });
    if (sessionId !== null) runSessions.add(sessionId);
  }

  function mayBeRun(s) {
    return typeof s.title === 'string' && s.title.indexOf(SCHEDULED_PREFIX) === 0 &&
      !s.cwd && !s.systemPrompt;
  }

  // Reads runs from the newest on, in pages that start at `size` and grow
  // to RUNS_PAGE, until the end of the history, or with `untilKnown` until a
  // page holds a run that was known before.
  function readRuns(size, untilKnown) {
    function page(offset, limit) {
      return window.quorrin.invoke('scheduled_tasks_list_all_runs', {
        limit: limit, offset: offset,
      }).then(function (r) {
        const got = r && r.success === true && Array.isArray(r.runs) ? r.runs : [];
        const reachedKnown = got.some(function (run) { return runs.has(run.id); });
        got.forEach(rememberRun);
        if (got.length < limit || (untilKnown && reachedKnown)) return;
        return page(offset + got.length, Math.min(limit * 2, RUNS_PAGE));
      });
    }
    return page(0, size);
  }

  function readHistory() {
    return readRuns(RUNS_PAGE, false).then(function () { historyRead = true; });
  }

  // Fills form fields from a read that is on its way. Called as the read
  // starts; the function it gives puts each value into its field, except
  // into a field the person changed meanwhile, which keeps what they typed.
  function fillLater(fields) {
    const before = fields.map(function (f) { return f.value; });
    return function (values) {
      fields.forEach(function (f, i) {
        if (f.value === before[i]) f.value = values[i];
      });
    };
  }

  // Reads of one list run side by side and may be answered out of order.
  // Each read takes the next number; only the newest may show its answer.
  function reads() {
    let issued = 0;
    return {
      next: function () { issued += 1; return issued; },
      newest: function (n) { return n === issued; },
    };
  }

  // Resolves with {ids: Set of the sessions of scheduled runs, settled: Set
  // of those a finished run names}.
  function scheduledSessions(sessions) {
    if (!listening) {
      listening = true;
      window.quorrin.listen('scheduled_tasks_run_update', function (e) {
        if (e && e.payload) rememberRun(e.payload.run);
      });
    }
    const candidates = sessions.filter(function (s) {
      return mayBeRun(s) && !runSessions.has(s.id) && !unnamed.has(s.id);
    });
    function runningTasks() {
      const out = new Set();
      runs.forEach(function (run) {
        if (run.status === 'running' && typeof run.taskName === 'string') {
          out.add(SCHEDULED_PREFIX + run.taskName);
        }
      });
      return out;
    }
    function unexplained() {
      const running = runningTasks();
      return candidates.filter(function (s) {
        return !runSessions.has(s.id) && !(s.status === 'running' && running.has(s.title));
      });
    }
    let reading = Promise.resolve();
    if (candidates.length > 0) {
      const whole = !historyRead;
      reading = whole ? readHistory() : readRuns(NEW_RUNS_PAGE, true);
      // A session that the runs read so far do not explain (a run whose end
      // was missed, or one of a task deleted since) asks for the whole
      // history once; what that does not name either is a chat.
      reading = reading.then(function () {
        if (unexplained().length === 0) return null;
        return (whole ? Promise.resolve() : readHistory()).then(function () {
          unexplained().forEach(function (s) { unnamed.add(s.id); });
        });
      });
    }
    return reading.then(function () {
      const running = runningTasks();
      const ids = new Set();
      const settled = new Set();
      sessions.forEach(function (s) {
        if (runSessions.has(s.id)) {
          ids.add(s.id);
          settled.add(s.id);
        } else if (mayBeRun(s) && !unnamed.has(s.id) && s.status === 'running' &&
                   running.has(s.title)) {
          ids.add(s.id);
        }
      });
      return { ids: ids, settled: settled };
    });
  }

  function showTab(name) {
    document.querySelectorAll('.tabs [data-tab]').forEach(function (tab) {
      tab.setAttribute('aria-selected', String(tab.dataset.tab === name));
    });
    document.querySelectorAll('main.tab').forEach(function (main) {
      main.hidden = main.id !== 'tab-' + name;
    });
    document.dispatchEvent(new CustomEvent('cowork-tab', { detail: name }));
  }

  document.querySelectorAll('.tabs [data-tab]').forEach(function (tab) {
    tab.addEventListener('click', function () { showTab(tab.dataset.tab); });
  });

  window.coworkUi = {
    el: el,
    status: status,
    saved: saved,
    reason: reason,
    details: details,
    rejected: rejected,
    time: time,
    sessionStatus: sessionStatus,
    confirmButton: confirmButton,
    refuseField: refuseField,
    guardSecrets: guardSecrets,
    markdown: markdown,
    sanitize: sanitize,
    scheduledSessions: scheduledSessions,
    reads: reads,
    fillLater: fillLater,
    sessionAgent: sessionAgent,
    rememberSessionAgent: rememberSessionAgent,
    forgetSessionAgent: forgetSessionAgent,
    rememberDeletedSession: rememberDeletedSession,
    sessionWasDeleted: sessionWasDeleted,
    showTab: showTab,
  };
})();
