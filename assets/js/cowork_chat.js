// The session list and the chat view. Messages of every session are kept
// as they arrive by event (also before a start's reply names the session),
// and read back from the database when a turn completes. Whether a session
// is working follows its stored status, except while a command of this page
// for it is under way.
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
    acting: new Set(),      // sessions with a command of this page under way
    epoch: 0,               // counts this page's commands (see loadSessions)
    sending: false,         // a start or continue has not been answered yet
    renaming: null,         // the id of the session whose title is edited
    unfolded: new Set(),    // ids of messages whose details a person opened
    stopNotes: new Set(),   // ids of replies that tell a turn was stopped
  };

  const list = document.getElementById('sessions');
  const listEmpty = document.getElementById('sessions-empty');
  const title = document.getElementById('chat-title');
  const view = document.getElementById('messages');
  const chatStatus = document.getElementById('chat-status');
  const composer = document.getElementById('composer');
  const prompt = document.getElementById('prompt');
  const send = document.getElementById('send');
  const stop = document.getElementById('stop');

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

  // The text of a reply that reports a failure (the turn's own error texts
  // and an error body of the model API, which comes as the reply verbatim),
  // or null for an answer.
  function failureOf(text) {
    if (text.indexOf('Error: ') === 0 || text.indexOf('API config missing.') === 0) {
      return text;
    }
    if (text.trim().charAt(0) !== '{') return null;
    try {
      const body = JSON.parse(text);
      if (!body || typeof body !== 'object' || !('error' in body) || 'content' in body) return null;
      const e = body.error;
      if (e && typeof e === 'object' && typeof e.message === 'string') {
        return 'The model API answered with an error: ' + e.message;
      }
      if (typeof e === 'string') return 'The model API answered with an error: ' + e;
      return 'The model API answered with an error.';
    } catch (err) {
      return null;
    }
  }

  // Folded details that stay as the person left them when the view is
  // drawn again.
  function folded(m, props, children) {
    return el('details', Object.assign({
      open: state.unfolded.has(m.id),
      ontoggle: function (ev) {
        if (ev.target.open) state.unfolded.add(m.id);
        else state.unfolded.delete(m.id);
      },
    }, props), children);
  }

  function renderAssistant(m) {
    // An empty answer is a turn's placeholder: the pending mark at the end
    // of the view stands for it.
    if (m.content === '') return null;
    // A turn that Stop ended: a plain note, not an answer or a failure.
    if (m.metadata.stopped === true || state.stopNotes.has(m.id)) {
      return el('div', { className: 'msg assistant stopped empty' }, [m.content]);
    }
    const failure = failureOf(m.content);
    if (failure === null) {
      return el('div', { className: 'msg assistant' }, [ui.markdown(m.content)]);
    }
    const parts = [el('p', { className: 'failure' }, [failure])];
    if (failure !== m.content) {
      parts.push(folded(m, {}, [el('summary', {}, ['Reply']), el('pre', {}, [m.content])]));
    }
    parts.push(el('button', {
      type: 'button', className: 'plain', textContent: 'Open model settings',
      onclick: function () { ui.showTab('settings'); },
    }));
    return el('div', { className: 'msg assistant error' }, parts);
  }

  function renderMessage(m) {
    const meta = m.metadata;
    switch (m.type) {
      case 'user':
        return el('div', { className: 'msg user' }, [m.content]);
      case 'assistant':
        return renderAssistant(m);
      case 'tool_use':
        return folded(m, { className: 'tool call' }, [
          el('summary', {}, ['Tool call: ', el('code', {}, [String(meta.toolName || '?')])]),
          el('pre', {}, [pretty(meta.toolInput === undefined ? {} : meta.toolInput)]),
        ]);
      case 'tool_result':
        return folded(m, {
          className: 'tool result' + (meta.isError ? ' error' : ''),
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

  // Send and Stop as the shown session allows.
  function renderControls() {
    const running = state.current !== null && state.running.has(state.current);
    send.disabled = state.sending || running;
    stop.hidden = !running;
  }

  function renderMessages() {
    renderControls();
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

  // The stored status tells whether a session is working. A list that was
  // asked for before a command of this page began may be older than that
  // command, and a session with a command under way is left as the page
  // set it; the list read after the command settles them.
  function loadSessions() {
    const epoch = state.epoch;
    return ipc.invoke('cowork_list_sessions', {}).then(function (r) {
      state.sessions = r && Array.isArray(r.sessions) ? r.sessions : [];
      if (epoch === state.epoch) {
        state.sessions.forEach(function (s) {
          if (state.acting.has(s.id)) return;
          if (s.status === 'running') state.running.add(s.id);
          else state.running.delete(s.id);
        });
      }
      renderSessions();
      renderMessages();
    }, function (err) { fail('Sessions could not be read: ' + ui.reason(err)); });
  }

  // Marks the start and the end of a command of this page for a session.
  function begin(sessionId) {
    state.epoch += 1;
    if (sessionId !== null) state.acting.add(sessionId);
  }
  function settle(sessionId) {
    state.epoch += 1;
    if (sessionId !== null) state.acting.delete(sessionId);
    return loadSessions();
  }

  function select(sessionId) {
    state.current = sessionId;
    state.renaming = null;
    clearStatus();
    renderSessions();
    renderMessages();
    if (sessionId !== null) {
      loadMessages(sessionId);
      loadSessions();
    }
    prompt.focus();
  }

  // --- sending --------------------------------------------------------------

  // The configured working folder goes with a new session, the configured
  // system prompt with every message.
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

  // Resolves true when the session was started; its turn may have ended
  // already, which the list read afterwards shows.
  function start(text) {
    begin(null);
    return sessionDefaults().then(function (defaults) {
      const args = Object.assign({ prompt: text, title: titleFrom(text) }, defaults);
      return ipc.invoke('cowork_start_session', args);
    }).then(function (r) {
      if (!r || r.success === false || !r.session) {
        fail((r && r.error) || 'The session could not be started.');
        settle(null);
        return false;
      }
      state.running.add(r.session.id);
      state.sessions = state.sessions.filter(function (s) { return s.id !== r.session.id; });
      state.sessions.push(r.session);
      if (state.current === null) state.current = r.session.id;
      renderSessions();
      renderMessages();
      settle(null);
      return true;
    }, function (err) {
      settle(null);
      throw err;
    });
  }

  // Resolves true when the message was taken; a refusal or a rejection
  // leaves the session as its stored status says.
  function proceed(sessionId, text) {
    begin(sessionId);
    state.running.add(sessionId);
    renderMessages();
    return sessionDefaults().then(function (defaults) {
      const args = { sessionId: sessionId, prompt: text };
      if (defaults.systemPrompt !== undefined) args.systemPrompt = defaults.systemPrompt;
      return ipc.invoke('cowork_continue_session', args);
    }).then(function (r) {
      if (r && r.success === false) {
        state.running.delete(sessionId);
        fail(r.error || 'The message was not taken.');
        settle(sessionId);
        return false;
      }
      settle(sessionId);
      return true;
    }, function (err) {
      state.running.delete(sessionId);
      settle(sessionId);
      throw err;
    });
  }

  composer.addEventListener('submit', function (ev) {
    ev.preventDefault();
    const text = prompt.value;
    if (text.trim() === '' || send.disabled) return;
    clearStatus();
    state.sending = true;
    renderControls();
    const sending = state.current === null ? start(text) : proceed(state.current, text);
    sending.then(function (taken) {
      if (taken) prompt.value = '';
    }, function (err) {
      fail(ui.reason(err));
    }).then(function () {
      state.sending = false;
      renderMessages();
      prompt.focus();
    });
  });

  // Stop marks the session stopped ("idle") and ends its turn: the turn's
  // request is cut short and its reply is a "Stopped" note.
  stop.addEventListener('click', function () {
    const sessionId = state.current;
    if (sessionId === null) return;
    begin(sessionId);
    stop.disabled = true;
    ipc.invoke('cowork_stop_session', { sessionId: sessionId }).then(function (r) {
      if (r && r.success === false) {
        fail(r.error || 'The session could not be stopped.');
      } else {
        state.running.delete(sessionId);
      }
    }, function (err) {
      fail(ui.reason(err));
    }).then(function () {
      stop.disabled = false;
      settle(sessionId);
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
    if (p.stopped === true && typeof p.messageId === 'string') state.stopNotes.add(p.messageId);
    if (p.sessionId === state.current) renderMessages();
  });

  ipc.listen('cowork_stream_complete', function (e) {
    const p = e.payload || {};
    if (typeof p.sessionId !== 'string') return;
    // The list that "cowork_sessions_changed" brings right after says
    // whether another turn of the session still runs.
    if (!state.acting.has(p.sessionId)) state.running.delete(p.sessionId);
    // The stored rows are the truth (a start turn that called tools drops
    // its placeholder without an event).
    if (p.sessionId === state.current) loadMessages(p.sessionId);
    renderMessages();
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
