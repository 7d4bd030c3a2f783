// The UI side of the questions the native side asks:
//   "missivo-query"            answered through missivo_query_response;
//   "missivo:query"            answered through resolve_missivo_query;
//   "cowork:stream:permission" shown with allow and deny buttons, answered
//                              through resolve_ask_user;
//   "scheduled_task_due"       the task is run through
//                              scheduled_tasks_run_manually, by one page
//                              of the application only.
(function () {
  'use strict';
  const ipc = window.quorrin;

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
        return TOOLS;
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

  ipc.listen('missivo-query', function (e) {
    const p = e.payload || {};
    let result;
    try {
      result = answerQuery(p.queryType, p.params);
    } catch (err) {
      result = { success: false, error: String(err) };
    }
    activity('Answered ' + p.queryType + ' #' + p.queryId);
    ipc.invoke('missivo_query_response', { queryId: p.queryId, result: result })
      .catch(function (err) { activity('missivo_query_response failed: ' + err); });
  });

  ipc.listen('missivo:query', function (e) {
    const p = e.payload || {};
    activity('Messenger query ' + p.selector + ' (not available here)');
    ipc.invoke('resolve_missivo_query', {
      requestId: p.request_id,
      response: { success: false, error: 'Unsupported selector: ' + p.selector },
    }).catch(function (err) { activity('resolve_missivo_query failed: ' + err); });
  });

  // Questions of the ask-user tool.
  function promptBox() {
    return document.getElementById('prompts');
  }

  function refreshEmpty() {
    const box = promptBox();
    if (!box) return;
    const empty = box.querySelector('.empty');
    if (empty) empty.hidden = box.querySelector('.prompt') !== null;
  }

  function questionText(q) {
    if (typeof q === 'string') return q;
    if (q && typeof q.question === 'string') return q.question;
    return JSON.stringify(q);
  }

  function showPrompt(payload) {
    const box = promptBox();
    const request = (payload && payload.request) || {};
    const id = request.request_id;
    if (!box || typeof id !== 'string') return;
    const input = request.tool_input || {};
    const questions = Array.isArray(input.questions) ? input.questions : [input.questions];

    const form = document.createElement('form');
    form.className = 'prompt';
    form.dataset.requestId = id;
    questions.forEach(function (q, i) {
      const set = document.createElement('fieldset');
      const legend = document.createElement('legend');
      legend.textContent = questionText(q);
      set.append(legend);
      const options = q && Array.isArray(q.options) ? q.options : [];
      options.forEach(function (opt) {
        const label = document.createElement('label');
        const radio = document.createElement('input');
        radio.type = 'radio';
        radio.name = 'q' + i;
        radio.value = typeof opt === 'string' ? opt : String(opt && opt.label);
        label.append(radio, document.createTextNode(' ' + radio.value));
        set.append(label);
      });
      set.dataset.question = questionText(q);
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
    actions.append(allow, deny);
    form.append(actions);

    function answer(response) {
      form.remove();
      refreshEmpty();
      ipc.invoke('resolve_ask_user', { requestId: id, response: response })
        .catch(function (err) { activity('resolve_ask_user failed: ' + err); });
      activity('Answered question ' + id + ': ' + response.behavior);
    }
    allow.addEventListener('click', function () {
      const answers = {};
      form.querySelectorAll('fieldset').forEach(function (set) {
        const chosen = set.querySelector('input:checked');
        if (chosen) answers[set.dataset.question] = chosen.value;
      });
      answer({ behavior: 'allow', answers: answers });
    });
    deny.addEventListener('click', function () {
      answer({ behavior: 'deny' });
    });

    box.append(form);
    refreshEmpty();
  }

  function removePrompt(id) {
    const box = promptBox();
    if (!box) return;
    box.querySelectorAll('.prompt').forEach(function (form) {
      if (form.dataset.requestId === id) form.remove();
    });
    refreshEmpty();
  }

  ipc.listen('cowork:stream:permission', function (e) { showPrompt(e.payload); });
  ipc.listen('cowork:stream:permissionDismiss', function (e) {
    removePrompt(e.payload && e.payload.requestId);
  });

  // Every open page hears a due task, but a run must start once: the page
  // that holds the runner lock (kept while the page lives) starts it.
  let runner = false;
  if (navigator.locks && navigator.locks.request) {
    navigator.locks.request('quorrin-scheduled-runner', function () {
      runner = true;
      return new Promise(function () {});
    });
  } else {
    runner = true;
  }
  ipc.listen('scheduled_task_due', function (e) {
    const p = e.payload || {};
    if (!runner || typeof p.taskId !== 'string') return;
    activity('Running scheduled task "' + p.taskName + '"');
    ipc.invoke('scheduled_tasks_run_manually', { taskId: p.taskId })
      .catch(function (err) { activity('scheduled_tasks_run_manually failed: ' + err); });
  });

  if (!ipc.available()) activity('No connection to the application.');
})();
