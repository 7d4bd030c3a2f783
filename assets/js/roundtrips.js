// The UI side of the questions the native side asks:
//   "missivo-query"            answered through missivo_query_response;
//   "missivo:query"            answered through resolve_missivo_query;
//   "cowork:stream:permission" shown with allow and deny buttons, answered
//                              through resolve_ask_user;
//   "scheduled_task_due"       the task is run through
//                              scheduled_tasks_run_manually.
// Every open page hears these events, but a query must be answered (a tool
// run) and a due task started once: only the runner page does either.
(function () {
  'use strict';
  const ipc = window.quorrin;

  // The runner is one page of the application at a time. With Web Locks it
  // is the page that holds the lock (kept while the page lives; the next
  // waiting page gets it when that page goes). Without them it is the page
  // whose mark stands in the shared local storage: the mark is renewed
  // every few seconds, taken over once its holder stopped renewing it, and
  // removed when its page goes.
  const runner = (function () {
    const LOCK = 'quorrin-scheduled-runner';
    const MARK = 'quorrin-runner-mark';
    const RENEW_MS = 2000;
    const STALE_MS = 7000;
    const SETTLE_MS = 100;
    let held = false;

    if (navigator.locks && typeof navigator.locks.request === 'function') {
      navigator.locks.request(LOCK, function () {
        held = true;
        return new Promise(function () {});
      }).catch(function () {});
      return { held: function () { return held; } };
    }

    let store = null;
    try {
      store = window.localStorage;
      store.getItem(MARK);
    } catch (e) {
      store = null;
    }
    if (!store) {
      // Nothing is shared between pages here: each page is on its own.
      return { held: function () { return true; } };
    }

    const me = Date.now().toString(36) + Math.random().toString(36).slice(2);
    function read() {
      try {
        const mark = JSON.parse(store.getItem(MARK));
        return mark && typeof mark.id === 'string' && typeof mark.at === 'number' ? mark : null;
      } catch (e) {
        return null;
      }
    }
    function claim() {
      const mark = read();
      if (mark && mark.id !== me && Date.now() - mark.at < STALE_MS) {
        held = false;
        return;
      }
      try {
        store.setItem(MARK, JSON.stringify({ id: me, at: Date.now() }));
      } catch (e) {
        return;
      }
      // Two pages may claim a free mark at the same moment; the one whose
      // mark stands a moment later has it.
      setTimeout(function () {
        const now = read();
        held = !!now && now.id === me;
      }, SETTLE_MS);
    }
    claim();
    setInterval(claim, RENEW_MS);
    window.addEventListener('storage', function (e) {
      if (e.key === MARK && e.newValue === null) claim();
    });
    window.addEventListener('pagehide', function () {
      const mark = read();
      if (mark && mark.id === me) store.removeItem(MARK);
      held = false;
    });
    return { held: function () { return held; } };
  })();

  // The tools that co-worker turns may call.
  const TOOLS = [
    {
      name: 'current_time',
      description: 'The current date and time of this computer as ISO 8601 text.',
      input_schema: { type: 'object', properties: {} },
    },
    {
      name: 'echo',
      description: 'Returns the text it is given.',
      input_schema: {
        type: 'object',
        properties: { text: { type: 'string' } },
        required: ['text'],
      },
    },
  ];

  function activity(text) {
    const list = document.getElementById('activity');
    if (!list) return;
    const item = document.createElement('li');
    const meta = document.createElement('span');
    meta.className = 'meta';
    meta.textContent = new Date().toLocaleTimeString() + ' ';
    item.append(meta, document.createTextNode(text));
    list.prepend(item);
  }

  function executeTool(name, input) {
    switch (name) {
      case 'current_time':
        return { success: true, result: new Date().toISOString() };
      case 'echo':
        return { success: true, result: String(input && input.text !== undefined ? input.text : '') };
      default:
        return { success: false, error: 'Unknown tool: ' + name };
    }
  }

  function answerQuery(type, params) {
    params = params || {};
    switch (type) {
      case 'getToolDefinitions':
        // Both kinds of turn read the list under "data".
        return { data: TOOLS };
      case 'executeTool':
        return executeTool(params.toolName, params.toolInput);
      case 'sendScheduledTaskResult':
        activity('Result of "' + params.taskName + '" for chat ' + params.chatId +
                 ': ' + params.result);
        return { success: true };
      default:
        return { success: false, error: 'Unknown query type: ' + type };
    }
  }

  // What this page did for a request of the co-worker, in a person's words.
  function answeredWords(type, params, result) {
    const failed = !result || result.success === false;
    switch (type) {
      case 'getToolDefinitions':
        return 'Told the co-worker which tools this page offers';
      case 'executeTool': {
        const tool = '"' + String(params && params.toolName) + '"';
        return failed ? 'Could not run the tool ' + tool + ' for the co-worker: ' + (result && result.error)
          : 'Ran the tool ' + tool + ' for the co-worker';
      }
      case 'sendScheduledTaskResult':
        return 'Passed on the result of a scheduled task';
      default:
        return 'Turned down a request of the co-worker that this page does not know';
    }
  }

  ipc.listen('missivo-query', function (e) {
    if (!runner.held()) return;
    const p = e.payload || {};
    let result;
    try {
      result = answerQuery(p.queryType, p.params);
    } catch (err) {
      result = { success: false, error: String(err) };
    }
    activity(answeredWords(p.queryType, p.params, result));
    ipc.invoke('missivo_query_response', { queryId: p.queryId, result: result })
      .catch(function (err) { activity('The answer could not be given to the co-worker: ' + err); });
  });

  ipc.listen('missivo:query', function (e) {
    if (!runner.held()) return;
    const p = e.payload || {};
    activity('Turned down a request for a messenger: this version has none');
    ipc.invoke('resolve_missivo_query', {
      requestId: p.request_id,
      response: { success: false, error: 'Unsupported selector: ' + p.selector },
    }).catch(function (err) { activity('The messenger request could not be turned down: ' + err); });
  });

  // Questions of the ask-user tool. Every page shows the questions that
  // wait: those that come while it is open, and those the native side
  // announces again once it has loaded. A page without a place for them gets
  // one at the top of its content.
  function promptBox(create) {
    let box = document.getElementById('prompts');
    if (box || !create) return box;
    const section = document.createElement('section');
    section.className = 'questions';
    const heading = document.createElement('h2');
    heading.textContent = 'Questions from agents';
    box = document.createElement('div');
    box.id = 'prompts';
    box.className = 'prompts';
    box.setAttribute('role', 'region');
    box.setAttribute('aria-label', 'Questions from agents');
    box.tabIndex = 0;
    section.append(heading, box);
    (document.querySelector('main') || document.body).prepend(section);
    return box;
  }

  function refreshEmpty() {
    const box = promptBox(false);
    if (!box) return;
    const waiting = box.querySelector('.prompt') !== null;
    const empty = box.querySelector('.empty');
    if (empty) empty.hidden = waiting;
    // The place this script made goes when nothing waits.
    const made = box.closest('section.questions');
    if (made) made.hidden = !waiting;
  }

  function shownPrompt(box, id) {
    return Array.prototype.find.call(box.querySelectorAll('.prompt'), function (form) {
      return form.dataset.requestId === id;
    });
  }

  function questionText(q) {
    if (typeof q === 'string') return q;
    if (q && typeof q.question === 'string') return q.question;
    return JSON.stringify(q);
  }

  function text(tag, className, content) {
    const node = document.createElement(tag);
    node.className = className;
    node.textContent = content;
    return node;
  }

  // One option: its control on the line of its label, its description
  // beneath the label.
  function optionRow(q, i, opt) {
    const value = typeof opt === 'string' ? opt : String(opt && opt.label);
    const row = document.createElement('label');
    row.className = 'option';
    const control = document.createElement('input');
    control.type = q && q.multiSelect === true ? 'checkbox' : 'radio';
    control.name = 'q' + i;
    control.value = value;
    const words = document.createElement('span');
    words.className = 'option-text';
    words.dir = 'auto';
    words.append(text('span', 'option-label', value));
    if (opt && typeof opt.description === 'string' && opt.description.trim() !== '') {
      words.append(text('span', 'option-description', opt.description));
    }
    row.append(control, words);
    return row;
  }

  // A question without options is answered in words.
  function textAnswer(i, q) {
    const field = document.createElement('input');
    field.type = 'text';
    field.name = 'q' + i;
    field.className = 'answer-text';
    field.dir = 'auto';
    field.autocomplete = 'off';
    field.setAttribute('aria-label', 'Answer to: ' + questionText(q));
    return field;
  }

  // The answer chosen or typed for one question; '' while there is none.
  function answerOf(set) {
    const typed = set.querySelector('input.answer-text');
    if (typed) return typed.value.trim();
    return Array.prototype.map.call(set.querySelectorAll('input:checked'),
      function (c) { return c.value; }).join(', ');
  }

  // How a question is named in the words beside Allow.
  function shortName(q) {
    if (q && typeof q.header === 'string' && q.header.trim() !== '') return q.header.trim();
    return questionText(q);
  }

  function showPrompt(payload) {
    const request = (payload && payload.request) || {};
    const id = request.request_id;
    if (typeof id !== 'string') return;
    const box = promptBox(true);
    // Announced again when this page loaded: it is shown once.
    if (shownPrompt(box, id)) return;
    const input = request.tool_input || {};
    const questions = Array.isArray(input.questions) ? input.questions : [input.questions];

    const form = document.createElement('form');
    form.className = 'prompt';
    form.dataset.requestId = id;
    questions.forEach(function (q, i) {
      const set = document.createElement('fieldset');
      // A question runs in the direction of its own text, its options too.
      set.dir = 'auto';
      const legend = document.createElement('legend');
      if (q && typeof q.header === 'string' && q.header.trim() !== '') {
        legend.append(text('span', 'question-header', q.header));
      }
      legend.append(text('span', 'question-text', questionText(q)));
      set.append(legend);
      const options = q && Array.isArray(q.options) ? q.options : [];
      options.forEach(function (opt) { set.append(optionRow(q, i, opt)); });
      if (options.length === 0) set.append(textAnswer(i, q));
      set.dataset.question = questionText(q);
      set.dataset.name = shortName(q);
      form.append(set);
    });

    const actions = document.createElement('div');
    actions.className = 'actions';
    const allow = document.createElement('button');
    allow.type = 'button';
    allow.textContent = 'Allow';
    const deny = document.createElement('button');
    deny.type = 'button';
    deny.className = 'deny';
    deny.textContent = 'Deny';
    // Which questions still wait for an answer, beside Allow.
    const needs = text('span', 'needs', '');
    needs.id = 'needs-' + id;
    needs.setAttribute('aria-live', 'polite');
    allow.setAttribute('aria-describedby', needs.id);
    actions.append(allow, deny, needs);
    form.append(actions);

    // The questions that have no answer yet.
    function unanswered() {
      return Array.prototype.filter.call(form.querySelectorAll('fieldset'), function (set) {
        return answerOf(set) === '';
      });
    }
    // Allow is on only while every question has its answer.
    function refreshAllow() {
      const open = unanswered();
      allow.disabled = open.length > 0;
      needs.hidden = open.length === 0;
      needs.textContent = open.length === 0 ? '' : 'Still to answer: ' +
        open.map(function (set) { return '"' + set.dataset.name + '"'; }).join(', ');
      form.querySelectorAll('fieldset').forEach(function (set) {
        set.classList.toggle('unanswered', open.indexOf(set) >= 0);
      });
    }
    form.addEventListener('change', refreshAllow);
    form.addEventListener('input', refreshAllow);
    // Enter in a typed answer does not send the form anywhere.
    form.addEventListener('submit', function (ev) { ev.preventDefault(); });

    function answer(response) {
      form.remove();
      refreshEmpty();
      // The other pages take the question away at once: it was answered.
      if (answeredChannel) answeredChannel.postMessage({ answered: id });
      ipc.invoke('resolve_ask_user', { requestId: id, response: response })
        .catch(function (err) { activity('The answer to a question could not be given: ' + err); });
      activity(response.behavior === 'allow' ? 'Answered a question of an agent' : 'Declined a question of an agent');
    }
    allow.addEventListener('click', function () {
      refreshAllow();
      if (allow.disabled) return;
      const answers = {};
      form.querySelectorAll('fieldset').forEach(function (set) {
        answers[set.dataset.question] = answerOf(set);
      });
      answer({ behavior: 'allow', answers: answers });
    });
    deny.addEventListener('click', function () {
      answer({ behavior: 'deny' });
    });

    refreshAllow();
    box.append(form);
    refreshEmpty();
  }

  // Answered on some page: gone from every page.
  function removePrompt(id) {
    const box = promptBox(false);
    if (!box) return;
    box.querySelectorAll('.prompt').forEach(function (form) {
      if (form.dataset.requestId === id) form.remove();
    });
    refreshEmpty();
  }

  // No longer waited for, and answered on no page: the agent got "deny"
  // when its time ran out. The card stays where it stood, saying so, with
  // what was chosen or typed (which can still be read and copied), until
  // the person dismisses it.
  const EXPIRED_WORDS = 'No answer in 2 minutes: the agent was told it was declined.';
  function expirePrompt(id) {
    const box = promptBox(false);
    const form = box && shownPrompt(box, id);
    if (!form || form.classList.contains('expired')) return;
    form.classList.add('expired');
    form.querySelectorAll('input').forEach(function (c) {
      if (c.type === 'text') c.readOnly = true; else c.disabled = true;
    });
    form.querySelectorAll('fieldset').forEach(function (set) { set.classList.remove('unanswered'); });
    const actions = form.querySelector('.actions');
    const note = text('p', 'expired-note', EXPIRED_WORDS);
    note.setAttribute('role', 'status');
    const dismiss = document.createElement('button');
    dismiss.type = 'button';
    dismiss.className = 'plain dismiss';
    dismiss.textContent = 'Dismiss';
    dismiss.addEventListener('click', function () {
      form.remove();
      refreshEmpty();
    });
    actions.replaceChildren(note, dismiss);
  }

  // The pages of the application tell each other which questions they
  // answered.
  const answeredChannel = typeof BroadcastChannel === 'function'
    ? new BroadcastChannel('quorrin-questions') : null;
  const answeredElsewhere = new Set();
  if (answeredChannel) {
    answeredChannel.onmessage = function (e) {
      const id = e.data && e.data.answered;
      if (typeof id !== 'string') return;
      answeredElsewhere.add(id);
      removePrompt(id);
    };
  }

  ipc.listen('cowork:stream:permission', function (e) { showPrompt(e.payload); });
  ipc.listen('cowork:stream:permissionDismiss', function (e) {
    const id = e.payload && e.payload.requestId;
    if (answeredElsewhere.has(id)) removePrompt(id); else expirePrompt(id);
  });

  // Due tasks whose run call has not been answered yet: a due event that
  // repeats meanwhile does not start the task again.
  const starting = new Set();
  ipc.listen('scheduled_task_due', function (e) {
    const p = e.payload || {};
    if (!runner.held() || typeof p.taskId !== 'string' || starting.has(p.taskId)) return;
    starting.add(p.taskId);
    activity('Running scheduled task "' + p.taskName + '"');
    ipc.invoke('scheduled_tasks_run_manually', { taskId: p.taskId })
      .catch(function (err) { activity('The scheduled task "' + p.taskName + '" could not be started: ' + err); })
      .then(function () { starting.delete(p.taskId); });
  });

  if (!ipc.available()) activity('No connection to the application.');
})();
