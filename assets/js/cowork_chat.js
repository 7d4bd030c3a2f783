// The session list and the chat view. Messages of every session are kept
// as they arrive by event (also before a start's reply names the session),
// and read back from the database when a turn completes.
(function () {
  'use strict';
  const ipc = window.quorrin;
  const ui = window.coworkUi;
  const el = ui.el;

  const state = {
    sessions: [],
    current: null,          // the id of the session shown, null: a new one
    messages: new Map(),    // session id -> Map(message id -> message)
    running: new Set(),     // sessions with a turn in progress
    renaming: null,         // the id of the session whose title is edited
  };

  const list = document.getElementById('sessions');
  const listEmpty = document.getElementById('sessions-empty');
  const title = document.getElementById('chat-title');
  const view = document.getElementById('messages');
  const chatStatus = document.getElementById('chat-status');
  const composer = document.getElementById('composer');
  const prompt = document.getElementById('prompt');
  const send = document.getElementById('send');

  function fail(text) { ui.status(chatStatus, text, true); }
  function clearStatus() { ui.status(chatStatus, ''); }

  // --- messages -------------------------------------------------------------

  function cacheOf(sessionId) {
    let cache = state.messages.get(sessionId);
    if (!cache) {
      cache = new Map();
      state.messages.set(sessionId, cache);
    }
    return cache;
  }

  // One message in the form the view uses, from the list form or the event
  // form.
  function normalise(m) {
    return {
      id: m.id,
      type: m.type,
      content: typeof m.content === 'string' ? m.content : '',
      metadata: m.metadata && typeof m.metadata === 'object' ? m.metadata : {},
      sequence: typeof m.sequence === 'number' ? m.sequence : null,
      time: typeof m.timestamp === 'number' ? m.timestamp : m.createdAt,
    };
  }

  function ordered(cache) {
    return Array.from(cache.values()).sort(function (a, b) {
      const sa = a.sequence === null ? -Infinity : a.sequence;
      const sb = b.sequence === null ? -Infinity : b.sequence;
      if (sa !== sb) return sa < sb ? -1 : 1;
      return (a.time || 0) - (b.time || 0);
    });
  }

  function pretty(value) {
    if (typeof value === 'string') {
      try {
        return JSON.stringify(JSON.parse(value), null, 2);
      } catch (e) {
        return value;
      }
    }
    return JSON.stringify(value, null, 2);
  }

  function renderMessage(m) {
    const meta = m.metadata;
    switch (m.type) {
      case 'user':
        return el('div', { className: 'msg user' }, [m.content]);
      case 'assistant':
        // An empty answer is a turn's placeholder: the pending mark at the
        // end of the view stands for it.
        return m.content === ''
          ? null
          : el('div', { className: 'msg assistant' }, [m.content]);
      case 'tool_use':
        return el('details', { className: 'tool call', open: true }, [
          el('summary', {}, ['Tool call: ', el('code', {}, [String(meta.toolName || '?')])]),
          el('pre', {}, [pretty(meta.toolInput === undefined ? {} : meta.toolInput)]),
        ]);
      case 'tool_result':
        return el('details', {
          className: 'tool result' + (meta.isError ? ' error' : ''),
          open: true,
        }, [
          el('summary', {}, [
            meta.isError ? 'Tool error: ' : 'Tool result: ',
            el('code', {}, [String(meta.toolName || '?')]),
          ]),
          el('pre', {}, [pretty(m.content)]),
        ]);
      default:
        return el('div', { className: 'msg other' }, [m.type + ': ' + m.content]);
    }
  }

  function renderMessages() {
    const atBottom = view.scrollHeight - view.scrollTop - view.clientHeight < 40;
    view.textContent = '';
    if (state.current === null) {
      view.append(el('p', { className: 'empty' }, [
        'Write a message to start a new session.',
      ]));
      return;
    }
    const running = state.running.has(state.current);
    ordered(cacheOf(state.current)).forEach(function (m) {
      const node = renderMessage(m);
      if (node) {
        node.dataset.messageId = m.id;
        node.title = ui.time(m.time);
        view.append(node);
      }
    });
    if (running) {
      view.append(el('div', { className: 'msg assistant pending' }, ['Working…']));
    }
    if (atBottom || running) view.scrollTop = view.scrollHeight;
  }

  function loadMessages(sessionId) {
    return ipc.invoke('cowork_list_messages', { sessionId: sessionId }).then(function (rows) {
      const cache = new Map();
      (Array.isArray(rows) ? rows : []).forEach(function (row) {
        const m = normalise(row);
        cache.set(m.id, m);
      });
      state.messages.set(sessionId, cache);
      if (state.current === sessionId) renderMessages();
    }, function (err) { fail('Messages could not be read: ' + ui.reason(err)); });
  }

  // --- sessions -------------------------------------------------------------

  function currentSession() {
    return state.sessions.find(function (s) { return s.id === state.current; }) || null;
  }

  function renderTitle() {
    const s = currentSession();
    title.textContent = state.current === null ? 'New session' : (s ? s.title : 'Session');
  }

  function sessionItem(s) {
    const item = el('li', {
      className: 'session' + (s.id === state.current ? ' selected' : '') + (s.pinned ? ' pinned' : ''),
      dataset: { sessionId: s.id },
    });
    if (state.renaming === s.id) {
      const input = el('input', { value: s.title, ariaLabel: 'New title' });
      const save = function () {
        ipc.invoke('cowork_rename_session', { sessionId: s.id, title: input.value }).then(function (r) {
          if (r && r.success === false) return fail(r.error);
          state.renaming = null;
          clearStatus();
          loadSessions();
        }, function (err) { fail(ui.reason(err)); });
      };
      input.addEventListener('keydown', function (ev) {
        if (ev.key === 'Enter') { ev.preventDefault(); save(); }
        if (ev.key === 'Escape') { state.renaming = null; renderSessions(); }
      });
      item.append(input, el('div', { className: 'actions' }, [
        el('button', { type: 'button', textContent: 'Save', onclick: save }),
        el('button', {
          type: 'button', className: 'plain', textContent: 'Cancel',
          onclick: function () { state.renaming = null; renderSessions(); },
        }),
      ]));
      setTimeout(function () { input.focus(); input.select(); }, 0);
      return item;
    }
    const open = el('button', {
      type: 'button',
      className: 'open',
      onclick: function () { select(s.id); },
    }, [
      el('span', { className: 'title' }, [(s.pinned ? '★ ' : '') + s.title]),
      el('span', { className: 'meta' }, [s.status + ' · ' + ui.time(s.updatedAt)]),
    ]);
    const actions = el('div', { className: 'actions' }, [
      el('button', {
        type: 'button', className: 'plain', textContent: s.pinned ? 'Unpin' : 'Pin',
        onclick: function () {
          ipc.invoke('cowork_set_session_pinned', { sessionId: s.id, pinned: !s.pinned })
            .then(function (r) {
              if (r && r.success === false) return fail(r.error);
              loadSessions();
            }, function (err) { fail(ui.reason(err)); });
        },
      }),
      el('button', {
        type: 'button', className: 'plain', textContent: 'Rename',
        onclick: function () { state.renaming = s.id; renderSessions(); },
      }),
      ui.confirmButton('Delete', 'Really delete?', function () {
        ipc.invoke('cowork_delete_session', { sessionId: s.id }).then(function () {
          state.messages.delete(s.id);
          if (state.current === s.id) select(null);
          loadSessions();
        }, function (err) { fail(ui.reason(err)); });
      }),
    ]);
    item.append(open, actions);
    return item;
  }

  function renderSessions() {
    const sorted = state.sessions.slice().sort(function (a, b) {
      if (a.pinned !== b.pinned) return a.pinned ? -1 : 1;
      return b.updatedAt - a.updatedAt;
    });
    list.textContent = '';
    sorted.forEach(function (s) { list.append(sessionItem(s)); });
    listEmpty.hidden = sorted.length > 0;
    renderTitle();
  }

  function loadSessions() {
    return ipc.invoke('cowork_list_sessions', {}).then(function (r) {
      state.sessions = r && Array.isArray(r.sessions) ? r.sessions : [];
      renderSessions();
    }, function (err) { fail('Sessions could not be read: ' + ui.reason(err)); });
  }

  function select(sessionId) {
    state.current = sessionId;
    state.renaming = null;
    clearStatus();
    renderSessions();
    renderMessages();
    if (sessionId !== null) loadMessages(sessionId);
    prompt.focus();
  }

  // --- sending --------------------------------------------------------------

  // The configured working folder and system prompt go with a new session.
  function sessionDefaults() {
    return ipc.invoke('cowork_get_config', {}).then(function (r) {
      const config = r && r.config && typeof r.config === 'object' ? r.config : {};
      const out = {};
      if (typeof config.workingDirectory === 'string') out.cwd = config.workingDirectory;
      if (typeof config.systemPrompt === 'string' && config.systemPrompt.trim() !== '') {
        out.systemPrompt = config.systemPrompt;
      }
      return out;
    }, function () { return {}; });
  }

  function titleFrom(text) {
    const line = text.trim().split('\n')[0];
    return line.length > 48 ? line.slice(0, 47) + '…' : line;
  }

  function start(text) {
    return sessionDefaults().then(function (defaults) {
      const args = Object.assign({ prompt: text, title: titleFrom(text) }, defaults);
      return ipc.invoke('cowork_start_session', args);
    }).then(function (r) {
      if (!r || r.success === false || !r.session) {
        fail((r && r.error) || 'The session could not be started.');
        return;
      }
      state.running.add(r.session.id);
      state.sessions = state.sessions.filter(function (s) { return s.id !== r.session.id; });
      state.sessions.push(r.session);
      state.current = r.session.id;
      renderSessions();
      renderMessages();
      loadSessions();
    });
  }

  function proceed(sessionId, text) {
    state.running.add(sessionId);
    renderMessages();
    return ipc.invoke('cowork_continue_session', { sessionId: sessionId, prompt: text })
      .then(function (r) {
        if (r && r.success === false) {
          state.running.delete(sessionId);
          renderMessages();
          fail(r.error);
        }
      });
  }

  composer.addEventListener('submit', function (ev) {
    ev.preventDefault();
    const text = prompt.value;
    if (text.trim() === '') return;
    clearStatus();
    send.disabled = true;
    const sending = state.current === null ? start(text) : proceed(state.current, text);
    sending.then(function () {
      prompt.value = '';
    }, function (err) {
      fail(ui.reason(err));
    }).then(function () {
      send.disabled = false;
      prompt.focus();
    });
  });

  prompt.addEventListener('keydown', function (ev) {
    if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
      ev.preventDefault();
      composer.requestSubmit();
    }
  });

  document.getElementById('new-session').addEventListener('click', function () {
    select(null);
  });

  // --- events ---------------------------------------------------------------

  ipc.listen('cowork_stream_message', function (e) {
    const p = e.payload || {};
    if (typeof p.sessionId !== 'string' || !p.message) return;
    const m = normalise(p.message);
    cacheOf(p.sessionId).set(m.id, m);
    if (p.sessionId === state.current) renderMessages();
  });

  ipc.listen('cowork_stream_message_update', function (e) {
    const p = e.payload || {};
    if (typeof p.sessionId !== 'string') return;
    const cache = cacheOf(p.sessionId);
    const m = cache.get(p.messageId);
    if (m) {
      m.content = typeof p.content === 'string' ? p.content : '';
      m.metadata = Object.assign({}, m.metadata, { isStreaming: false });
    }
    if (p.sessionId === state.current) renderMessages();
  });

  ipc.listen('cowork_stream_complete', function (e) {
    const p = e.payload || {};
    if (typeof p.sessionId !== 'string') return;
    state.running.delete(p.sessionId);
    // The stored rows are the truth (a start turn that called tools drops
    // its placeholder without an event).
    if (p.sessionId === state.current) loadMessages(p.sessionId);
  });

  ipc.listen('cowork_sessions_changed', function () { loadSessions(); });

  document.addEventListener('cowork-tab', function (ev) {
    if (ev.detail === 'chat') loadSessions();
  });

  if (!ipc.available()) {
    fail('No connection to the application.');
    return;
  }
  renderMessages();
  loadSessions();
})();
