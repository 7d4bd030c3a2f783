// The session list and the chat view. Messages of every session are kept
// as they arrive by event (also before a start's reply names the session),
// and read back from the database when a turn completes. Whether a session
// is working follows its stored status, except while a command of this page
// for it is under way.
//
// A session may be held by an agent: its system prompt and skills go with
// every message. The native side keeps no agent with a session, so this
// page keeps the choice per session id in its local storage.
//
// Addresses: "?agent=ID" preselects an agent for a new session; "#session=ID"
// opens a session, "#new" a new one, "#settings", "#memory" and "#config"
// their tabs.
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
    renameText: '',         // the title as typed so far
    renameError: '',        // why the title was not taken
    renameRaw: '',          // the raw text of a rejected rename
    renameFresh: false,     // the title field is to be focused and selected
    renameFocused: false,   // the title field had the focus
    unfolded: new Set(),    // ids of messages whose details a person opened
    agents: [],             // the agents as last listed
    agentsRead: false,      // the agents were listed once
    agentChoice: '',        // the agent of the next new session ('': none)
    toLatest: false,        // the shown session opens at its latest message
    toEnd: false,           // the next drawing goes to the end (a message sent here)
    filter: 'chats',        // which sessions the list shows: chats or scheduled
    scheduled: new Set(),   // ids of the sessions of scheduled runs
    settled: new Set(),     // ids whose kind is known for good
    loaded: false,          // the session list was read once
    listing: null,          // the newest read of the session list
    followKind: false,      // the list is to switch to the shown session's kind
    stopNotes: new Set(),   // ids of replies that tell a turn was stopped
    gone: new Set(),        // ids of sessions known to be deleted
    neverMade: new Set(),   // ids among them that no session ever had
    seen: new Set(),        // ids of the sessions this page has listed
    tab: 'chat',            // the tab shown
    routing: false,         // the page follows its address (see route)
  };

  const sessionReads = ui.reads();
  const list = document.getElementById('sessions');
  const listEmpty = document.getElementById('sessions-empty');
  const title = document.getElementById('chat-title');
  const view = document.getElementById('messages');
  const chatStatus = document.getElementById('chat-status');
  const composer = document.getElementById('composer');
  const prompt = document.getElementById('prompt');
  const send = document.getElementById('send');
  const stop = document.getElementById('stop');
  const agentLine = document.getElementById('chat-agent');
  const agentPick = document.getElementById('agent-pick');
  const agentChoice = document.getElementById('agent-choice');
  const scheduledCount = document.getElementById('scheduled-count');

  function fail(text) { ui.status(chatStatus, text, true); }
  // A command's rejection: the words, with its raw text under "Details".
  function rejected(words, err) { ui.rejected(chatStatus, words, err); }
  function clearStatus() { ui.status(chatStatus, ''); }

  function blank(s) {
    return typeof s !== 'string' || s.trim() === '';
  }

  // --- agents ---------------------------------------------------------------

  const agentOf = ui.sessionAgent;

  function rememberAgent(sessionId, agentId) {
    const err = ui.rememberSessionAgent(sessionId, agentId);
    if (err) fail('The agent of this session could not be kept: ' + err);
  }

  const forgetAgent = ui.forgetSessionAgent;

  function agentNamed(agentId) {
    return state.agents.find(function (a) { return a.id === agentId; }) || null;
  }

  function agentName(agentId) {
    const agent = agentNamed(agentId);
    if (!agent) return 'a deleted agent';
    return blank(agent.name) ? 'Unnamed agent' : agent.name;
  }

  // The choice for a new session: none, or one of the agents that are on
  // (and the one chosen, whatever its switch).
  function renderAgentChoice() {
    agentChoice.textContent = '';
    agentChoice.append(el('option', { value: '', textContent: 'None (the co-worker settings)' }));
    state.agents.forEach(function (a) {
      if (a.enabled === false && a.id !== state.agentChoice) return;
      agentChoice.append(el('option', {
        value: a.id,
        textContent: (a.icon ? a.icon + ' ' : '') + (blank(a.name) ? 'Unnamed agent' : a.name),
      }));
    });
    agentChoice.value = state.agentChoice;
    if (agentChoice.value !== state.agentChoice) agentChoice.value = '';
    nameChoice();
  }

  // A long name is cut in the choice: its whole text is the tooltip.
  function nameChoice() {
    const chosen = agentChoice.options[agentChoice.selectedIndex];
    agentChoice.title = chosen ? chosen.textContent : '';
  }

  function loadAgents() {
    return ipc.invoke('agents_list', {}).then(function (agents) {
      state.agents = Array.isArray(agents) ? agents : [];
      state.agentsRead = true;
      if (state.agentChoice !== '' && !agentNamed(state.agentChoice)) {
        fail('The agent to chat with was not found; a new session uses the co-worker settings.');
        state.agentChoice = '';
      }
      renderAgentChoice();
      renderTitle();
      renderSessions();
    }, function (err) { rejected('The agents could not be read.', err); });
  }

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

  // The words of a reply that is no answer of the model (model_failures.js).
  const failureOf = window.modelFailures.of;
  const markedFailure = window.modelFailures.marked;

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
    const failure = failureOf(m.content, markedFailure(m));
    if (failure === null) {
      return el('div', { className: 'msg assistant' }, [ui.markdown(m.content)]);
    }
    const parts = [el('p', { className: 'failure' }, [failure.summary])];
    if (failure.cause !== null) parts.push(el('p', { className: 'failure-cause' }, [failure.cause]));
    if (failure.details !== null) {
      parts.push(folded(m, { className: 'details' }, [
        el('summary', {}, ['Details']), el('pre', {}, [failure.details]),
      ]));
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
        return el('div', { className: 'msg user', dir: 'auto' }, [m.content]);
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
          el('pre', { dir: 'auto' }, [pretty(m.content)]),
        ]);
      default:
        return el('div', { className: 'msg other' }, [m.type + ': ' + m.content]);
    }
  }

  function shownIsGone() {
    return state.current !== null && state.gone.has(state.current);
  }

  // Send, Stop and the message box as the shown session allows. A deleted
  // session takes no message: the box is closed, and what was typed in it
  // stays.
  function renderControls() {
    const running = state.current !== null && state.running.has(state.current);
    const gone = shownIsGone();
    send.disabled = state.sending || running || gone;
    stop.hidden = !running;
    prompt.disabled = gone;
    if (gone) prompt.setAttribute('aria-describedby', 'chat-gone');
    else prompt.removeAttribute('aria-describedby');
  }

  // What the page shows in place of the conversation's end once the
  // session is deleted (here or in another window).
  function goneNotice() {
    const never = state.neverMade.has(state.current);
    return el('div', { id: 'chat-gone', className: 'gone', role: 'status' }, [
      el('p', {}, [
        el('strong', {}, [never ? 'No chat has this address.' : 'This chat was deleted.']),
        (never ? ' Check the address you opened.' : ' It takes no more messages.') +
        ' What you typed stays in the message box: start a new session to send it.',
      ]),
      el('button', {
        type: 'button', textContent: 'New session',
        onclick: function (ev) { select(null, ev.currentTarget); },
      }),
    ]);
  }

  // Drawn again, the conversation stays where it is read: a reader at its
  // end follows what arrives (a reply, a message of another window), a
  // reader further up is left there. It goes to the end when a session is
  // opened and when this page sends a message.
  function renderMessages() {
    renderControls();
    const atBottom = view.scrollHeight - view.scrollTop - view.clientHeight < 40;
    const readAt = view.scrollTop;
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
    if (shownIsGone()) view.append(goneNotice());
    view.scrollTop = atBottom || state.toLatest || state.toEnd ? view.scrollHeight : readAt;
    state.toEnd = false;
  }

  // The conversation reads by keyboard: it takes the focus (Tab) and then
  // scrolls with the arrows, Page Up, Page Down, Home and End.
  const LINE = 40;
  view.addEventListener('keydown', function (ev) {
    if (ev.altKey || ev.ctrlKey || ev.metaKey || ev.shiftKey) return;
    const page = Math.max(LINE, view.clientHeight - LINE);
    const to = {
      ArrowUp: view.scrollTop - LINE,
      ArrowDown: view.scrollTop + LINE,
      PageUp: view.scrollTop - page,
      PageDown: view.scrollTop + page,
      Home: 0,
      End: view.scrollHeight,
    }[ev.key];
    if (to === undefined) return;
    ev.preventDefault();
    view.scrollTop = to;
  });

  function loadMessages(sessionId) {
    return ipc.invoke('cowork_list_messages', { sessionId: sessionId }).then(function (rows) {
      const cache = new Map();
      (Array.isArray(rows) ? rows : []).forEach(function (row) {
        const m = normalise(row);
        cache.set(m.id, m);
      });
      state.messages.set(sessionId, cache);
      if (state.current === sessionId) {
        renderMessages();
        state.toLatest = false;
      }
    }, function (err) { rejected('The messages could not be read.', err); });
  }

  // --- sessions -------------------------------------------------------------

  function currentSession() {
    return state.sessions.find(function (s) { return s.id === state.current; }) || null;
  }

  function renderTitle() {
    const s = currentSession();
    if (state.current === null) {
      title.textContent = 'New session';
    } else if (s) {
      title.textContent = s.title;
    } else {
      title.textContent = !shownIsGone() ? 'Session'
        : state.neverMade.has(state.current) ? 'No such chat' : 'This chat was deleted';
    }
    agentPick.hidden = state.current !== null;
    const agentId = state.current === null ? '' : agentOf(state.current);
    // Until the agents are read, nothing is said about the session's one.
    agentLine.hidden = agentId === '' || !state.agentsRead;
    agentLine.textContent = '';
    if (agentLine.hidden) return;
    if (agentNamed(agentId)) {
      agentLine.append('With the agent ', el('bdi', { dir: 'auto' }, [agentName(agentId)]));
    } else {
      agentLine.textContent = 'The agent of this chat was deleted; messages go without its prompt and skills';
    }
  }

  function startRename(s) {
    state.renaming = s.id;
    state.renameText = s.title;
    state.renameError = '';
    state.renameRaw = '';
    state.renameFresh = true;
    renderSessions();
  }

  // Leaves the title as it was; the focus goes back to the Rename button
  // the edit came from.
  function endRename(sessionId) {
    state.renaming = null;
    renderSessions();
    focusRename(sessionId);
  }

  function focusRename(sessionId) {
    const item = list.querySelector('li[data-session-id="' + CSS.escape(sessionId) + '"]');
    const button = item && item.querySelector('button.rename');
    if (button) button.focus();
  }

  function sessionItem(s) {
    const item = el('li', {
      className: 'session' + (s.id === state.current ? ' selected' : '') + (s.pinned ? ' pinned' : ''),
      dataset: { sessionId: s.id },
    });
    if (state.renaming === s.id) {
      // The list may be drawn again while the title is edited: the text
      // typed so far and the focus stay.
      const input = el('input', {
        value: state.renameText, ariaLabel: 'New title', dataset: { renaming: s.id }, dir: 'auto',
        oninput: function () { state.renameText = input.value; },
      });
      const problem = el('p', { className: 'status error rename-error', id: 'rename-error-' + s.id });
      if (state.renameRaw !== '') ui.rejected(problem, state.renameError, state.renameRaw);
      else ui.status(problem, state.renameError, true);
      if (state.renameError) {
        input.setAttribute('aria-invalid', 'true');
        input.setAttribute('aria-describedby', problem.id);
      }
      const save = function () {
        ipc.invoke('cowork_rename_session', { sessionId: s.id, title: input.value }).then(function (r) {
          state.renameRaw = '';
          if (r && r.success === false) {
            state.renameError = r.error || 'The title was not taken.';
            renderSessions();
            return;
          }
          state.renaming = null;
          state.renameError = '';
          clearStatus();
          loadSessions().then(function () {
            // Unless the person has moved on meanwhile.
            if (document.activeElement === document.body) focusRename(s.id);
          });
        }, function (err) {
          state.renameError = 'The title was not saved.';
          state.renameRaw = ui.reason(err);
          renderSessions();
        });
      };
      input.addEventListener('keydown', function (ev) {
        if (ev.key === 'Enter') { ev.preventDefault(); save(); }
        if (ev.key === 'Escape') endRename(s.id);
      });
      item.append(input, problem, el('div', { className: 'actions' }, [
        el('button', { type: 'button', textContent: 'Save', onclick: save }),
        el('button', {
          type: 'button', className: 'plain', textContent: 'Cancel',
          onclick: function () { endRename(s.id); },
        }),
      ]));
      const fresh = state.renameFresh;
      state.renameFresh = false;
      if (fresh || state.renameFocused) {
        setTimeout(function () {
          // The list may have been drawn again before this runs (a reply
          // came meanwhile): the field shown now takes the focus.
          const shown = list.querySelector('input[data-renaming="' + CSS.escape(s.id) + '"]');
          if (!shown) return;
          shown.focus();
          if (fresh) shown.select();
        }, 0);
      }
      return item;
    }
    const open = el('button', {
      type: 'button',
      className: 'open',
      onclick: function (ev) { select(s.id, ev.currentTarget); },
    }, [
      el('span', { className: 'title', dir: 'auto' }, [(s.pinned ? '★ ' : '') + s.title]),
      el('span', { className: 'meta' }, [
        agentOf(s.id) !== '' ? agentName(agentOf(s.id)) + ' · ' : '',
        // A turn that brought no answer of the model ended "failed".
        s.status === 'failed'
          ? el('span', { className: 'session-failed' }, [ui.sessionStatus(s.status)])
          : ui.sessionStatus(s.status),
        ' · ' + ui.time(s.updatedAt),
      ]),
    ]);
    const actions = el('div', { className: 'actions' }, [
      el('button', {
        type: 'button', className: 'plain', textContent: s.pinned ? 'Unpin' : 'Pin',
        onclick: function () {
          ipc.invoke('cowork_set_session_pinned', { sessionId: s.id, pinned: !s.pinned })
            .then(function (r) {
              if (r && r.success === false) return fail(r.error);
              loadSessions();
            }, function (err) {
              rejected(s.pinned ? 'The session could not be unpinned.' : 'The session could not be pinned.', err);
            });
        },
      }),
      el('button', {
        type: 'button', className: 'plain rename', textContent: 'Rename',
        onclick: function () { startRename(s); },
      }),
      ui.confirmButton('Delete', function () {
        ipc.invoke('cowork_delete_session', { sessionId: s.id }).then(function () {
          state.messages.delete(s.id);
          forgetAgent(s.id);
          ui.rememberDeletedSession(s.id);
          if (state.current === s.id) select(null);
          loadSessions();
        }, function (err) { rejected('The session could not be deleted.', err); });
      }, 'session:' + s.id),
    ]);
    item.append(open, actions);
    return item;
  }

  function renderSessions() {
    const scheduled = state.sessions.filter(function (s) { return state.scheduled.has(s.id); });
    scheduledCount.textContent = scheduled.length > 0 ? '(' + scheduled.length + ')' : '';
    document.querySelectorAll('#session-filter [data-filter]').forEach(function (b) {
      b.setAttribute('aria-pressed', String(b.dataset.filter === state.filter));
    });
    const shown = state.sessions.filter(function (s) {
      return state.scheduled.has(s.id) === (state.filter === 'scheduled');
    });
    const sorted = shown.sort(function (a, b) {
      if (a.pinned !== b.pinned) return a.pinned ? -1 : 1;
      return b.updatedAt - a.updatedAt;
    });
    const active = document.activeElement;
    state.renameFocused = !!(active && active.dataset && active.dataset.renaming);
    list.textContent = '';
    sorted.forEach(function (s) { list.append(sessionItem(s)); });
    listEmpty.hidden = sorted.length > 0;
    listEmpty.textContent = state.filter === 'scheduled' ? 'No runs of scheduled tasks.' : 'No sessions yet.';
    renderTitle();
  }

  // Tells the sessions of scheduled runs from chats, for the sessions whose
  // kind is not known for good yet.
  function classify() {
    const open = state.sessions.filter(function (s) { return !state.settled.has(s.id); });
    if (open.length === 0) return Promise.resolve();
    return ui.scheduledSessions(state.sessions).then(function (found) {
      open.forEach(function (s) {
        if (found.ids.has(s.id)) state.scheduled.add(s.id);
        else state.scheduled.delete(s.id);
        // A session a finished run names is a run's for good; one that no
        // run under way may have made is a chat for good.
        if (found.settled.has(s.id) || !found.ids.has(s.id)) state.settled.add(s.id);
      });
    }, function () {});
  }

  // The stored status tells whether a session is working. A list that was
  // asked for before a command of this page began may be older than that
  // command, and a session with a command under way is left as the page
  // set it; the list read after the command settles them. Reads run side by
  // side and may be answered out of order: only the newest is shown, and an
  // older one settles when the newest does.
  function loadSessions() {
    const epoch = state.epoch;
    const seq = sessionReads.next();
    const stale = function () { return !sessionReads.newest(seq); };
    const reading = ipc.invoke('cowork_list_sessions', {}).then(function (r) {
      if (stale()) return state.listing;
      state.sessions = r && Array.isArray(r.sessions) ? r.sessions : [];
      return classify().then(function () {
        if (stale()) return state.listing;
        state.loaded = true;
        // A session opened by its address shows in the list of its kind.
        if (state.followKind && state.current !== null && state.settled.has(state.current)) {
          state.filter = state.scheduled.has(state.current) ? 'scheduled' : 'chats';
          state.followKind = false;
        }
        if (epoch === state.epoch) {
          state.sessions.forEach(function (s) {
            if (state.acting.has(s.id)) return;
            if (s.status === 'running') state.running.add(s.id);
            else state.running.delete(s.id);
          });
        }
        state.sessions.forEach(function (s) {
          state.gone.delete(s.id);
          state.neverMade.delete(s.id);
          state.seen.add(s.id);
        });
        renderSessions();
        renderMessages();
        // The shown session is not listed: it may have been deleted (in
        // another window, or before its address was opened).
        if (state.current !== null && !state.gone.has(state.current) && !currentSession()) {
          checkGone(state.current);
        }
      });
    }).then(null, function (err) {
      if (stale()) return state.listing;
      rejected('The sessions could not be read.', err);
    });
    state.listing = reading;
    return reading;
  }

  // Resolves true when the session does not exist (any more); the page then
  // shows it as deleted.
  function checkGone(sessionId) {
    return ipc.invoke('cowork_get_session', { sessionId: sessionId }).then(function (r) {
      if (!r || r.success !== false || r.error !== 'Session not found') return false;
      state.gone.add(sessionId);
      // Neither listed here nor deleted from a page: no session ever had it.
      if (!state.seen.has(sessionId) && !ui.sessionWasDeleted(sessionId)) state.neverMade.add(sessionId);
      state.running.delete(sessionId);
      if (state.current === sessionId) {
        renderTitle();
        renderMessages();
      }
      return true;
    }, function () { return false; });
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

  // Puts the keys in the message box of a chat just opened (or once a
  // message is sent), unless the person has put the focus somewhere else
  // meanwhile: anywhere but the page's body, a control no longer shown, the
  // control that opened the chat (`from`) or the co-worker's tabs.
  function focusPrompt(from) {
    const active = document.activeElement;
    const elsewhere = !!active && active !== document.body && active !== prompt && active !== from &&
      !active.closest('.tabs') && active.isConnected && active.getClientRects().length > 0;
    if (!elsewhere && !prompt.disabled) prompt.focus();
  }

  function select(sessionId, from) {
    state.current = sessionId;
    state.toLatest = sessionId !== null;
    state.renaming = null;
    clearStatus();
    renderSessions();
    renderMessages();
    if (sessionId !== null) {
      loadMessages(sessionId);
      loadSessions();
    }
    followAddress(false);
    focusPrompt(from);
  }

  // --- sending --------------------------------------------------------------

  // What goes with a message besides its text. A new session takes the
  // configured working folder. The system prompt is the agent's, or, when
  // that is empty or there is no agent, the configured one; while any skill
  // is on, the routing prompt that lists the enabled skills follows it (or
  // stands alone). The agent's skills go as the active skills.
  function messageSettings(agentId) {
    const config = ipc.invoke('cowork_get_config', {}).then(function (r) {
      return r && r.config && typeof r.config === 'object' ? r.config : {};
    }, function () { return {}; });
    const agent = agentId === ''
      ? Promise.resolve(null)
      : ipc.invoke('agents_get', { id: agentId }).then(function (a) {
        return a && typeof a === 'object' && a.id === agentId ? a : null;
      }, function () { return null; });
    const routing = ipc.invoke('skills_auto_routing_prompt', {}).then(function (r) {
      return r && r.success === true && typeof r.prompt === 'string' &&
        /\n- /.test(r.prompt) ? r.prompt : '';
    }, function () { return ''; });
    return Promise.all([config, agent, routing]).then(function (got) {
      const conf = got[0];
      const ag = got[1];
      const out = {};
      if (typeof conf.workingDirectory === 'string') out.cwd = conf.workingDirectory;
      let system = '';
      if (ag && !blank(ag.systemPrompt)) system = ag.systemPrompt;
      else if (!blank(conf.systemPrompt)) system = conf.systemPrompt;
      if (got[2] !== '') system = system === '' ? got[2] : system + '\n\n' + got[2];
      if (system !== '') out.systemPrompt = system;
      if (agentId !== '') {
        out.agentId = agentId;
        out.activeSkillIds = ag && Array.isArray(ag.skillIds) ? ag.skillIds : [];
      }
      return out;
    });
  }

  function titleFrom(text) {
    const line = text.trim().split('\n')[0];
    return line.length > 48 ? line.slice(0, 47) + '…' : line;
  }

  // Resolves true when the session was started; its turn may have ended
  // already, which the list read afterwards shows.
  function start(text) {
    begin(null);
    const agentId = state.agentChoice;
    return messageSettings(agentId).then(function (settings) {
      const args = Object.assign({ prompt: text, title: titleFrom(text) }, settings);
      return ipc.invoke('cowork_start_session', args);
    }).then(function (r) {
      if (!r || r.success === false || !r.session) {
        fail((r && r.error) || 'The session could not be started.');
        settle(null);
        return false;
      }
      rememberAgent(r.session.id, agentId);
      state.settled.add(r.session.id);
      state.running.add(r.session.id);
      state.sessions = state.sessions.filter(function (s) { return s.id !== r.session.id; });
      state.sessions.push(r.session);
      if (state.current === null) {
        state.current = r.session.id;
        // The new session is where the page now is: a reload opens it.
        followAddress(true);
      }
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
    return messageSettings(agentOf(sessionId)).then(function (settings) {
      const args = { sessionId: sessionId, prompt: text };
      ['systemPrompt', 'agentId', 'activeSkillIds'].forEach(function (key) {
        if (settings[key] !== undefined) args[key] = settings[key];
      });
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
    state.toEnd = true;
    renderControls();
    const sessionId = state.current;
    const sending = sessionId === null ? start(text) : proceed(sessionId, text);
    sending.then(function (taken) {
      if (taken) prompt.value = '';
    }, function (err) {
      if (sessionId === null) return rejected('The session could not be started.', err);
      // A message to a session that is gone is refused with the database's
      // text: the page says what happened, and the text stays typed.
      return checkGone(sessionId).then(function (gone) {
        rejected(!gone ? 'The message was not sent.'
          : state.neverMade.has(sessionId) ? 'The message was not sent: no chat has this address.'
            : 'The message was not sent: this chat was deleted.', err);
      });
    }).then(function () {
      state.sending = false;
      renderMessages();
      focusPrompt(send);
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
      rejected('The session could not be stopped.', err);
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

  document.getElementById('new-session').addEventListener('click', function (ev) {
    select(null, ev.currentTarget);
  });

  agentChoice.addEventListener('change', nameChoice);
  agentChoice.addEventListener('change', function () {
    state.agentChoice = agentChoice.value;
  });

  document.querySelectorAll('#session-filter [data-filter]').forEach(function (b) {
    b.addEventListener('click', function () {
      state.filter = b.dataset.filter;
      renderSessions();
    });
  });

  // --- addresses ------------------------------------------------------------

  // The address names the tab shown and, on the chat tab, the session
  // shown ("#new" for a new one), so that a reload lands on the same place.
  // A person's step (a tab, a session) is a step of the history; a new
  // session that a message made replaces the "#new" it came from.
  function addressOf() {
    if (state.tab !== 'chat') return '#' + state.tab;
    return state.current === null ? '#new' : '#session=' + encodeURIComponent(state.current);
  }

  function followAddress(replace) {
    if (state.routing) return;
    const want = addressOf();
    if (window.location.hash === want) return;
    if (replace) window.history.replaceState(window.history.state, '', want);
    else window.history.pushState(null, '', want);
  }

  function route() {
    state.routing = true;
    try {
      follow(window.location.hash.replace(/^#/, ''));
    } finally {
      state.routing = false;
    }
  }

  function follow(hash) {
    if (hash === 'settings' || hash === 'memory' || hash === 'config') {
      ui.showTab(hash);
      return;
    }
    ui.showTab('chat');
    if (hash.indexOf('session=') === 0) {
      let id = hash.slice('session='.length);
      try {
        id = decodeURIComponent(id);
      } catch (e) {
        // an id as it stands
      }
      state.followKind = true;
      select(id);
    } else if (hash === 'new') {
      select(null);
    }
  }

  (function () {
    const agent = new URLSearchParams(window.location.search).get('agent');
    if (agent) state.agentChoice = agent;
  })();

  // --- events ---------------------------------------------------------------

  ipc.listen('cowork_stream_message', function (e) {
    const p = e.payload || {};
    if (typeof p.sessionId !== 'string' || !p.message) return;
    // A person's message starts a turn: a new session, or one that now
    // runs, perhaps from another window.
    if (p.message.type === 'user' || !state.sessions.some(function (s) { return s.id === p.sessionId; })) {
      loadSessions();
    }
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
      if (p.failure && typeof p.failure === 'object') m.metadata.failure = p.failure;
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

  // Sessions changed (renamed, pinned, deleted, a turn ended), here or in
  // another window; the list is read again also when the window regains
  // the focus.
  ipc.listen('cowork_sessions_changed', function () { loadSessions(); });
  window.formChecks.watch('sessions', function () { if (state.loaded) loadSessions(); });
  // A run makes a session and names it in its record when it ends.
  ipc.listen('scheduled_tasks_run_update', function () { loadSessions(); });

  document.addEventListener('cowork-tab', function (ev) {
    state.tab = ev.detail;
    followAddress(false);
    if (ev.detail !== 'chat') return;
    loadSessions();
    focusPrompt(null);
  });

  if (!ipc.available()) {
    fail('No connection to the application.');
    return;
  }
  renderMessages();
  renderAgentChoice();
  renderTitle();
  loadAgents();
  // The other tabs' scripts come after this one: the address is followed
  // once all of them listen.
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', route);
  } else {
    route();
  }
  window.addEventListener('hashchange', route);
})();
