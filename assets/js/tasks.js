// The scheduled-tasks screen: the list of tasks, the form that creates and
// edits one, and the runs of the selected task.
(function () {
  'use strict';
  const ipc = window.quorrin;
  const ui = window.coworkUi;
  const el = ui.el;

  const RUN_PAGE = 20;
  const state = {
    tasks: [],
    editing: null,   // the task being edited; null with the form open: a new one
    edit: null,      // what the form was filled with (formChecks.edit)
    selected: null,  // the id of the task whose runs are shown
    runs: [],
    runTotal: 0,
    lastRuns: {},    // task id -> its newest run (or null), for tasks whose
                     // state holds no last run (Stop clears it)
  };

  const taskReads = ui.reads();
  const runReads = ui.reads();
  const listNode = document.getElementById('task-list');
  const table = document.getElementById('task-table');
  const listEmpty = document.getElementById('tasks-empty');
  const listStatus = document.getElementById('tasks-status');
  const editor = document.getElementById('editor');
  const editorTitle = document.getElementById('editor-title');
  const editorStatus = document.getElementById('editor-status');
  const form = document.getElementById('task-form');
  const saveButton = document.getElementById('task-save');
  const fields = {
    name: document.getElementById('task-name'),
    description: document.getElementById('task-description'),
    at: document.getElementById('task-at'),
    every: document.getElementById('task-every'),
    cron: document.getElementById('task-cron'),
    message: document.getElementById('task-message'),
    enabled: document.getElementById('task-enabled'),
  };
  const runsBox = document.getElementById('runs');
  const runsTitle = document.getElementById('runs-title');
  const runsCount = document.getElementById('runs-count');
  const runList = document.getElementById('run-list');
  const runsEmpty = document.getElementById('runs-empty');
  const runsStatus = document.getElementById('runs-status');
  const runsMore = document.getElementById('runs-more');

  // Replies without success:true count as failures, with their error text.
  function call(cmd, args) {
    return ipc.invoke(cmd, args).then(function (r) {
      if (!r || r.success !== true) {
        throw (r && r.error) || cmd + ' failed';
      }
      return r;
    });
  }

  // --- words for values --------------------------------------------------------

  function plural(n, one, many) {
    return n + ' ' + (n === 1 ? one : many);
  }

  function scheduleWords(s) {
    if (!s) return '';
    switch (s.kind) {
      case 'at': {
        const ms = Date.parse(s.at);
        return 'Once at ' + (isNaN(ms) ? s.at : new Date(ms).toLocaleString());
      }
      case 'every': {
        const ms = s.everyMs;
        if (ms % 3600000 === 0) return 'Every ' + plural(ms / 3600000, 'hour', 'hours');
        if (ms % 60000 === 0) return 'Every ' + plural(ms / 60000, 'minute', 'minutes');
        if (ms % 1000 === 0) return 'Every ' + plural(ms / 1000, 'second', 'seconds');
        return 'Every ' + ms + ' ms';
      }
      case 'cron':
        return 'Cron "' + s.expr + '" (UTC)';
      default:
        return String(s.kind);
    }
  }

  function durationWords(ms) {
    if (typeof ms !== 'number') return '';
    if (ms < 1000) return ms + ' ms';
    if (ms < 60000) return (ms / 1000).toFixed(1) + ' s';
    return Math.floor(ms / 60000) + ' min ' + Math.round((ms % 60000) / 1000) + ' s';
  }

  function textTime(text) {
    const ms = Date.parse(text);
    return isNaN(ms) ? (text || '') : new Date(ms).toLocaleString();
  }

  // A task whose run state is empty: Stop cleared it (or it never had a due
  // time). Its history still tells whether and when it ran.
  function clearedState(task) {
    const s = task.state || {};
    return !s.lastStatus && typeof s.runningAtMs !== 'number' && typeof s.nextRunAtMs !== 'number';
  }

  // Stop clears the last run from the task's state, and Start again or an
  // edit gives it a next run without one: the last run is then its newest
  // run in the history.
  function lastStatus(task) {
    const s = task.state || {};
    if (typeof s.runningAtMs === 'number') return { text: 'running', kind: 'running' };
    if (!s.lastStatus) {
      const run = state.lastRuns[task.id];
      if (run === undefined) return { text: '', kind: 'none' };
      if (run && clearedState(task)) {
        return {
          text: 'stopped; last run ' + run.status + ', ' + textTime(run.startedAt), kind: 'stopped',
        };
      }
      if (run) {
        return {
          text: 'last run ' + run.status + ', ' + textTime(run.startedAt),
          kind: run.status === 'completed' ? 'good' : run.status === 'failed' ? 'bad' : 'running',
        };
      }
    }
    if (!s.lastStatus) return { text: 'never run', kind: 'none' };
    let text = s.lastStatus;
    if (typeof s.lastRunAtMs === 'number') text += ', ' + ui.time(s.lastRunAtMs);
    if (s.lastError) text += ': ' + s.lastError;
    return { text: text, kind: s.lastStatus === 'success' ? 'good' : 'bad' };
  }

  // --- the list ----------------------------------------------------------------

  function taskRow(task) {
    const row = el('tr', {
      className: 'task' + (task.id === state.selected ? ' selected' : ''),
      dataset: { taskId: task.id },
    });
    const toggle = el('input', {
      type: 'checkbox', className: 'switch', checked: !!task.enabled,
      title: task.enabled ? 'Switch off' : 'Switch on',
    });
    toggle.setAttribute('role', 'switch');
    toggle.setAttribute('aria-label', 'Enabled');
    toggle.addEventListener('change', function () {
      const wanted = toggle.checked;
      toggle.disabled = true;
      call('scheduled_tasks_toggle', { taskId: task.id, enabled: wanted }).then(function (r) {
        window.formChecks.changed('tasks');
        followOwnChange(r.task);
        replaceTask(r.task);
        ui.status(listStatus, '');
      }, function (err) {
        toggle.checked = !wanted;
        toggle.disabled = false;
        ui.status(listStatus, ui.reason(err), true);
      });
    });
    // A switched-off task is not announced, whatever its stored due time.
    const next = task.enabled && task.state && typeof task.state.nextRunAtMs === 'number'
      ? ui.time(task.state.nextRunAtMs) : '—';
    const last = lastStatus(task);
    // A stopped task that is on comes due again once switched on anew.
    const restart = task.enabled && last.kind === 'stopped'
      ? el('button', { type: 'button', className: 'start', textContent: 'Start again',
        title: 'Schedule the next run from now', onclick: function () { startAgain(task); } })
      : null;
    const actions = el('div', { className: 'actions' }, [
      restart,
      el('button', { type: 'button', className: 'run', textContent: 'Run now',
        onclick: function () { runNow(task); } }),
      el('button', { type: 'button', className: 'plain stop', textContent: 'Stop',
        title: 'No further runs until it is started again',
        onclick: function () { stop(task); } }),
      el('button', { type: 'button', className: 'plain edit', textContent: 'Edit',
        onclick: function () { openEditor(task); } }),
      ui.confirmButton('Delete', function () { remove(task); }),
    ]);
    const name = el('button', {
      type: 'button', className: 'name', textContent: task.name,
      title: 'Show the runs of this task',
      onclick: function () { selectTask(task.id); },
    });
    row.append(
      el('td', {}, [name, task.description ? el('span', { className: 'meta desc', textContent: task.description }) : null]),
      el('td', { className: 'schedule', textContent: scheduleWords(task.schedule) }),
      el('td', {}, [toggle]),
      el('td', { className: 'next', textContent: next }),
      el('td', { className: 'last ' + last.kind, textContent: last.text }),
      el('td', {}, [actions]));
    return row;
  }

  function renderTasks() {
    listNode.replaceChildren.apply(listNode, state.tasks.map(taskRow));
    listEmpty.hidden = state.tasks.length > 0;
    table.hidden = state.tasks.length === 0;
  }

  function replaceTask(task) {
    if (!task) return;
    const i = state.tasks.findIndex(function (t) { return t.id === task.id; });
    if (i >= 0) state.tasks[i] = task; else state.tasks.unshift(task);
    renderTasks();
  }

  // The newest run of each task whose run state names no last run.
  function loadLastRuns() {
    const wanted = state.tasks.filter(function (task) {
      const s = task.state || {};
      return !s.lastStatus && typeof s.runningAtMs !== 'number';
    });
    return Promise.all(wanted.map(function (task) {
      return call('scheduled_tasks_list_runs', { taskId: task.id, limit: 1, offset: 0 }).then(function (r) {
        state.lastRuns[task.id] = Array.isArray(r.runs) && r.runs.length ? r.runs[0] : null;
      }, function () {
        state.lastRuns[task.id] = null;
      });
    })).then(renderTasks);
  }

  function loadTasks() {
    const seq = taskReads.next();
    return call('scheduled_tasks_list', {}).then(function (r) {
      if (!taskReads.newest(seq)) return;
      state.tasks = Array.isArray(r.tasks) ? r.tasks : [];
      renderTasks();
      loadLastRuns();
      followEdit(state.edit);
      if (state.selected && !state.tasks.some(function (t) { return t.id === state.selected; })) {
        selectTask(null);
      }
    }, function (err) {
      if (taskReads.newest(seq)) ui.status(listStatus, ui.reason(err), true);
    });
  }

  function runNow(task) {
    call('scheduled_tasks_run_manually', { taskId: task.id }).then(function () {
      window.formChecks.changed('tasks');
      ui.status(listStatus, 'Started "' + task.name + '".');
      selectTask(task.id);
      loadTasks();
    }, function (err) { ui.status(listStatus, ui.reason(err), true); });
  }

  function startAgain(task) {
    call('scheduled_tasks_toggle', { taskId: task.id, enabled: true }).then(function (r) {
      window.formChecks.changed('tasks');
      followOwnChange(r.task);
      replaceTask(r.task);
      const next = r.task.state && r.task.state.nextRunAtMs;
      if (typeof next === 'number') {
        ui.status(listStatus, 'Started "' + task.name + '" again: next run ' + ui.time(next) + '.');
      } else {
        ui.status(listStatus, '"' + task.name + '" has no next run time ' +
          '(a time in the past, or an expression that does not read).', true);
      }
    }, function (err) { ui.status(listStatus, ui.reason(err), true); });
  }

  function stop(task) {
    call('scheduled_tasks_stop', { taskId: task.id }).then(function () {
      window.formChecks.changed('tasks');
      ui.status(listStatus, 'Stopped "' + task.name + '".');
      loadTasks();
    }, function (err) { ui.status(listStatus, ui.reason(err), true); });
  }

  function remove(task) {
    call('scheduled_tasks_delete', { taskId: task.id }).then(function () {
      window.formChecks.changed('tasks');
      ui.status(listStatus, 'Deleted "' + task.name + '".');
      if (state.editing && state.editing.id === task.id) closeEditor();
      if (state.selected === task.id) selectTask(null);
      loadTasks();
    }, function (err) { ui.status(listStatus, ui.reason(err), true); });
  }

  // --- the form ------------------------------------------------------------------

  function pad(n) { return String(n).padStart(2, '0'); }

  // A time as the value of a datetime-local input (local time, seconds).
  function localInputValue(ms) {
    const d = new Date(ms);
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + 'T' +
      pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  }

  function setKind(kind) {
    form.querySelectorAll('input[name="kind"]').forEach(function (r) { r.checked = r.value === kind; });
  }

  function chosenKind() {
    const r = form.querySelector('input[name="kind"]:checked');
    return r ? r.value : 'every';
  }

  function openEditor(task) {
    ui.status(editorStatus, '');
    window.formChecks.clear(form);
    editorTitle.textContent = task ? 'Edit "' + task.name + '"' : 'New task';
    saveButton.textContent = task ? 'Save' : 'Create';
    fill(task);
    state.edit = task ? window.formChecks.edit(form, formInput, taskView, task) : null;
    editor.hidden = false;
    fields.name.focus();
  }

  // The fields of a task that the form shows.
  function taskView(task) {
    return {
      name: task.name, description: task.description, enabled: !!task.enabled,
      schedule: task.schedule, payload: task.payload,
    };
  }

  function fill(task) {
    state.editing = task || null;
    const s = task ? task.schedule : { kind: 'every', everyMs: 3600000 };
    const p = task ? task.payload : { kind: 'agentTurn', message: '' };
    fields.name.value = task ? task.name : '';
    fields.description.value = task ? task.description : '';
    fields.enabled.checked = task ? !!task.enabled : true;
    fields.message.value = p.kind === 'systemEvent' ? p.text : p.message;
    setKind(s.kind);
    const atMs = s.kind === 'at' ? Date.parse(s.at) : NaN;
    fields.at.value = localInputValue(isNaN(atMs) ? Date.now() + 3600000 : atMs);
    fields.every.value = s.kind === 'every' ? Math.max(1, Math.round(s.everyMs / 60000)) : 60;
    fields.cron.value = s.kind === 'cron' ? s.expr : '';
  }

  function closeEditor() {
    state.editing = null;
    state.edit = null;
    editor.hidden = true;
  }

  // The open form's task as stored now: a change made in another window
  // is said, and a reload takes it in while what was typed here stays.
  const followEdit = window.formChecks.follow(form, {
    noun: 'task',
    find: function (task) {
      return state.tasks.find(function (t) { return t.id === task.id; });
    },
    refill: fill,
  });

  // A change this window made to the task of the open form (its switch)
  // is taken into the form at once, keeping what was typed.
  function followOwnChange(task) {
    if (state.edit && state.editing && task && state.editing.id === task.id) {
      state.edit.reload(task, fill);
    }
  }

  // The schedule of the form; the fields of a stored schedule of the same
  // kind that the form does not show (anchor, time zone, stagger) are kept.
  function formSchedule() {
    const kind = chosenKind();
    const old = state.editing && state.editing.schedule.kind === kind ? state.editing.schedule : {};
    const s = Object.assign({}, old, { kind: kind });
    if (kind === 'at') {
      const ms = Date.parse(fields.at.value);
      if (isNaN(ms)) throw 'Choose the date and time of the run.';
      s.at = new Date(ms).toISOString();
    } else if (kind === 'every') {
      const minutes = Number(fields.every.value);
      if (!Number.isInteger(minutes) || minutes < 1) throw 'The interval is a whole number of minutes, at least 1.';
      // An interval that is no whole number of minutes stays as stored
      // while its rounded value is left alone.
      if (!(old.everyMs && Math.max(1, Math.round(old.everyMs / 60000)) === minutes)) {
        s.everyMs = minutes * 60000;
      }
    } else {
      if (!fields.cron.value.trim()) throw 'Write the cron expression.';
      s.expr = fields.cron.value.trim();
    }
    return s;
  }

  // What the form would send: the changed fields of an edit are taken from
  // it. A schedule the fields do not give is null (the form refuses it).
  function formInput() {
    let schedule = null;
    try {
      schedule = formSchedule();
    } catch (err) {
      schedule = null;
    }
    return {
      name: fields.name.value,
      description: fields.description.value,
      enabled: fields.enabled.checked,
      schedule: schedule,
      payload: formPayload(),
    };
  }

  // Refusals said beside the field at fault.
  window.formChecks.rule(fields.name, function (field) {
    return field.value.trim() ? '' : 'Give the task a name.';
  });
  window.formChecks.rule(fields.at, function (field) {
    return chosenKind() === 'at' && isNaN(Date.parse(field.value)) ? 'Choose the date and time of the run.' : '';
  });
  window.formChecks.rule(fields.every, function (field) {
    const minutes = Number(field.value);
    return chosenKind() === 'every' && (field.value.trim() === '' || !Number.isInteger(minutes) || minutes < 1)
      ? 'The interval is a whole number of minutes, at least 1.' : '';
  });
  window.formChecks.rule(fields.cron, function (field) {
    return chosenKind() === 'cron' && !field.value.trim() ? 'Write the cron expression.' : '';
  });

  function formPayload() {
    const old = state.editing ? state.editing.payload : { kind: 'agentTurn' };
    const p = Object.assign({}, old);
    if (p.kind === 'systemEvent') p.text = fields.message.value; else p.message = fields.message.value;
    return p;
  }

  // An edit sends only the fields the person changed, so what another
  // window saved meanwhile in the other fields stays.
  form.addEventListener('submit', function (e) {
    e.preventDefault();
    if (!window.formChecks.valid(form)) return;
    const editing = state.editing;
    if (editing && state.edit.gone) {
      ui.status(editorStatus, window.formChecks.goneWords('task'), true);
      return;
    }
    const input = editing ? state.edit.changes() : formInput();
    const request = editing
      ? call('scheduled_tasks_update', { taskId: editing.id, input: input })
      : call('scheduled_tasks_create', { input: input });
    saveButton.disabled = true;
    request.then(function (r) {
      window.formChecks.changed('tasks');
      saveButton.disabled = false;
      closeEditor();
      replaceTask(r.task);
      ui.status(listStatus, (editing ? 'Saved "' : 'Created "') + r.task.name + '".');
      // A new schedule that never comes due is said at once, on creation
      // as on an edit.
      const newSchedule = !editing || (!!input.schedule &&
        JSON.stringify(editing.schedule) !== JSON.stringify(input.schedule));
      const st = r.task.state || {};
      if (newSchedule && st.nextRunAtMs == null && typeof st.runningAtMs !== 'number' &&
          (!editing || r.task.enabled)) {
        ui.status(listStatus, (editing ? 'Saved "' : 'Created "') + r.task.name +
          '", but it has no next run time (a time in the past, or an expression that does not read).', true);
      }
      loadTasks();
    }, function (err) {
      saveButton.disabled = false;
      const gone = editing && /^Task not found/.test(ui.reason(err));
      ui.status(editorStatus, gone ? window.formChecks.goneWords('task') : ui.reason(err), true);
    });
  });

  document.getElementById('task-new').addEventListener('click', function () { openEditor(null); });
  document.getElementById('task-cancel').addEventListener('click', closeEditor);
  // Typing into a schedule field chooses its kind.
  [['at', fields.at], ['every', fields.every], ['cron', fields.cron]].forEach(function (pair) {
    pair[1].addEventListener('focus', function () { setKind(pair[0]); });
  });

  // --- runs ------------------------------------------------------------------------

  function runRow(run) {
    // The run's co-worker session opens in the chat page.
    const session = run.sessionId
      ? el('a', {
        className: 'session-link', href: '/cowork.html#session=' + encodeURIComponent(run.sessionId),
        textContent: 'Open session', title: 'Co-worker session ' + run.sessionId,
      })
      : null;
    return el('tr', { className: 'run ' + run.status, dataset: { runId: run.id } }, [
      el('td', { className: 'status-cell', textContent: run.status }),
      el('td', { textContent: textTime(run.startedAt) }),
      el('td', { textContent: durationWords(run.durationMs) }),
      el('td', { className: 'error-cell', textContent: run.error || '' }),
      el('td', {}, [session]),
    ]);
  }

  function renderRuns() {
    runList.replaceChildren.apply(runList, state.runs.map(runRow));
    runsEmpty.hidden = state.runs.length > 0;
    runsMore.hidden = state.runs.length >= state.runTotal;
    runsCount.textContent = state.runTotal
      ? 'Showing ' + state.runs.length + ' of ' + plural(state.runTotal, 'run', 'runs') + '.'
      : '';
  }

  // Loads the first `count` runs of the selected task again.
  function loadRuns(count) {
    const id = state.selected;
    if (!id) return Promise.resolve();
    const seq = runReads.next();
    return Promise.all([
      call('scheduled_tasks_list_runs', { taskId: id, limit: count, offset: 0 }),
      call('scheduled_tasks_count_runs', { taskId: id }),
    ]).then(function (replies) {
      if (state.selected !== id || !runReads.newest(seq)) return;
      state.runs = Array.isArray(replies[0].runs) ? replies[0].runs : [];
      state.runTotal = replies[1].total;
      ui.status(runsStatus, '');
      renderRuns();
    }, function (err) {
      if (runReads.newest(seq)) ui.status(runsStatus, ui.reason(err), true);
    });
  }

  function selectTask(id) {
    state.selected = id;
    state.runs = [];
    state.runTotal = 0;
    runsBox.hidden = !id;
    const task = state.tasks.find(function (t) { return t.id === id; });
    runsTitle.textContent = task ? 'Runs of "' + task.name + '"' : 'Runs';
    listNode.querySelectorAll('tr.task').forEach(function (row) {
      row.classList.toggle('selected', row.dataset.taskId === id);
    });
    renderRuns();
    if (id) loadRuns(RUN_PAGE);
  }

  runsMore.addEventListener('click', function () {
    const id = state.selected;
    call('scheduled_tasks_list_runs', { taskId: id, limit: RUN_PAGE, offset: state.runs.length })
      .then(function (r) {
        if (state.selected !== id) return;
        state.runs = state.runs.concat(Array.isArray(r.runs) ? r.runs : []);
        renderRuns();
      }, function (err) { ui.status(runsStatus, ui.reason(err), true); });
  });

  // --- events ----------------------------------------------------------------------

  ipc.listen('scheduled_tasks_status_update', function (e) {
    const p = e.payload || {};
    const task = state.tasks.find(function (t) { return t.id === p.taskId; });
    if (task && p.state) {
      task.state = p.state;
      renderTasks();
    } else {
      loadTasks();
    }
  });

  ipc.listen('scheduled_tasks_run_update', function (e) {
    const run = (e.payload || {}).run || {};
    loadTasks();
    if (run.taskId && run.taskId === state.selected) {
      loadRuns(Math.max(RUN_PAGE, state.runs.length + 1));
    }
  });

  window.formChecks.watch('tasks', loadTasks);
  loadTasks();
})();
