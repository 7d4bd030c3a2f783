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
    lastRuns: {},    // task id -> its newest run (or null)
    runFailures: {}, // failed run id -> the words of its failure (model_failures.js)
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

  // --- when a schedule comes due ------------------------------------------------

  // Cron expressions as the scheduler reads them: six fields, seconds first,
  // and an optional year (1970-2100), or one of five aliases; the weekday
  // counts 1 = Sunday to 7 = Saturday. Gives the sets of values of the seven
  // fields, or null when the expression does not read.
  const CRON_FIELDS = [
    { min: 0, max: 59 }, { min: 0, max: 59 }, { min: 0, max: 23 },
    { min: 1, max: 31, any: true }, { min: 1, max: 12, names: 'month' },
    { min: 1, max: 7, any: true, names: 'day' }, { min: 1970, max: 2100 },
  ];
  const CRON_NAMES = {
    month: {
      jan: 1, january: 1, feb: 2, february: 2, mar: 3, march: 3, apr: 4, april: 4, may: 5,
      jun: 6, june: 6, jul: 7, july: 7, aug: 8, august: 8, sep: 9, september: 9,
      oct: 10, october: 10, nov: 11, november: 11, dec: 12, december: 12,
    },
    day: {
      sun: 1, sunday: 1, mon: 2, monday: 2, tue: 3, tues: 3, tuesday: 3, wed: 4, wednesday: 4,
      thu: 5, thurs: 5, thursday: 5, fri: 6, friday: 6, sat: 7, saturday: 7,
    },
  };
  const CRON_ALIASES = {
    '@yearly': '0 0 0 1 1 *', '@monthly': '0 0 0 1 * *', '@weekly': '0 0 0 * * 1',
    '@daily': '0 0 0 * * *', '@hourly': '0 0 * * * *',
  };

  function parseCron(expr) {
    let t = String(expr).replace(/^[ \t\r\n]+|[ \t\r\n]+$/g, '');
    if (t.charAt(0) === '@') {
      if (!Object.prototype.hasOwnProperty.call(CRON_ALIASES, t)) return null;
      t = CRON_ALIASES[t];
    }
    let pos = 0;
    const ws = function (c) { return c === ' ' || c === '\t' || c === '\r' || c === '\n'; };
    const digit = function (c) { return c >= '0' && c <= '9'; };
    const alpha = function (c) { return /^[A-Za-z]$/.test(c); };
    const cur = function () { return t.charAt(pos); };
    // White space may stand before a number or a name, and between a word
    // and the punctuation after it.
    function skipBeforeWord() {
      let p = pos;
      while (p < t.length && ws(t.charAt(p))) p++;
      if (p < t.length && (digit(t.charAt(p)) || alpha(t.charAt(p)))) pos = p;
    }
    function take(punct, afterWord) {
      let p = pos;
      if (afterWord) while (p < t.length && ws(t.charAt(p))) p++;
      if (t.charAt(p) !== punct) return false;
      pos = p + 1;
      return true;
    }
    function number() {
      skipBeforeWord();
      if (!digit(cur())) return null;
      let v = 0;
      while (digit(cur())) {
        v = v * 10 + Number(cur());
        if (v > 4294967295) return null;
        pos++;
      }
      return v;
    }
    function name(def) {
      skipBeforeWord();
      if (!alpha(cur()) || !def.names) return null;
      let word = '';
      while (alpha(cur())) { word += cur().toLowerCase(); pos++; }
      const table = CRON_NAMES[def.names];
      return Object.prototype.hasOwnProperty.call(table, word) ? table[word] : null;
    }
    function step(def) {
      const n = number();
      return n === null || n < 1 || n > def.max ? null : n;
    }
    function add(set, lo, hi, every) {
      for (let v = lo, i = 0; v <= hi; v++, i++) if (i % every === 0) set.add(v);
    }
    let lastWord = false;
    function item(def, set) {
      const c = cur();
      if (c === '*' || c === '?') {
        if (c === '?' && !def.any) return false;
        pos++;
        let every = 1;
        lastWord = take('/', false);
        if (lastWord) {
          every = step(def);
          if (every === null) return false;
        }
        add(set, def.min, def.max, every);
        return true;
      }
      const numeric = digit(c);
      if (!numeric && !alpha(c)) return false;
      const lo = numeric ? number() : name(def);
      if (lo === null || lo < def.min || lo > def.max) return false;
      let hi = lo;
      let ranged = false;
      if (take('-', true)) {
        const h = numeric ? number() : name(def);
        if (h === null || h < def.min || h > def.max || h < lo) return false;
        hi = h;
        ranged = true;
      }
      let every = 1;
      if (take('/', true)) {
        if (!numeric && !ranged) return false;
        every = step(def);
        if (every === null) return false;
        if (!ranged) hi = def.max;
      }
      lastWord = true;
      add(set, lo, hi, every);
      return true;
    }
    function field(def) {
      const set = new Set();
      for (;;) {
        if (!item(def, set)) return null;
        if (!take(',', lastWord)) return set;
        skipBeforeWord();
      }
    }
    function separator() {
      if (pos >= t.length || !ws(cur())) return false;
      while (pos < t.length && ws(cur())) pos++;
      return pos < t.length;
    }
    const sets = [];
    for (let i = 0; i < 6; i++) {
      if (i > 0 && !separator()) return null;
      const set = field(CRON_FIELDS[i]);
      if (set === null) return null;
      sets.push(set);
    }
    if (pos === t.length) {
      const years = new Set();
      add(years, 1970, 2100, 1);
      sets.push(years);
    } else {
      if (!separator()) return null;
      const years = field(CRON_FIELDS[6]);
      if (years === null || pos !== t.length) return null;
      sets.push(years);
    }
    return sets;
  }

  // Whether a parsed cron expression matches some second after `afterMs`
  // (UTC) up to the end of 2100.
  function cronComesDue(sets, afterMs) {
    const start = new Date(Math.floor(afterMs / 1000) * 1000 + 1000);
    const startDay = Date.UTC(start.getUTCFullYear(), start.getUTCMonth(), start.getUTCDate());
    const lastDay = Date.UTC(2100, 11, 31);
    const sinceMidnight = (start.getTime() - startDay) / 1000;
    function someSecondFrom(first) {
      for (let h = Math.floor(first / 3600); h < 24; h++) {
        if (!sets[2].has(h)) continue;
        for (let m = 0; m < 60; m++) {
          if (!sets[1].has(m)) continue;
          for (let sec = 0; sec < 60; sec++) {
            if (sets[0].has(sec) && h * 3600 + m * 60 + sec >= first) return true;
          }
        }
      }
      return false;
    }
    for (let day = startDay; day <= lastDay; day += 86400000) {
      const d = new Date(day);
      if (!sets[6].has(d.getUTCFullYear()) || !sets[4].has(d.getUTCMonth() + 1) ||
          !sets[3].has(d.getUTCDate()) || !sets[5].has(d.getUTCDay() + 1)) continue;
      if (someSecondFrom(day === startDay ? sinceMidnight : 0)) return true;
    }
    return false;
  }

  // Why a task's schedule never comes due again, or '' when it may.
  function neverDue(schedule) {
    const s = schedule || {};
    if (s.kind === 'at') {
      const ms = Date.parse(s.at);
      if (isNaN(ms)) return 'its time "' + s.at + '" does not read';
      if (ms <= Date.now()) return 'its time, ' + new Date(ms).toLocaleString() + ', has passed';
      return '';
    }
    if (s.kind === 'cron') {
      const sets = parseCron(s.expr || '');
      if (sets === null) return 'its cron expression "' + s.expr + '" does not read';
      if (!cronComesDue(sets, Date.now())) return 'its cron expression matches no time before 2101';
    }
    return '';
  }

  // --- where a task stands ----------------------------------------------------------

  // The words of a run's outcome: "completed", or "failed" with what failed.
  function runWords(run) {
    if (!run) return '';
    let text = 'last run ' + run.status + ', ' + textTime(run.startedAt);
    if (run.status === 'failed') {
      const words = state.runFailures[run.id];
      const why = words ? words.summary : run.error;
      if (why) text += ': ' + why;
    }
    return text;
  }

  function outcomeKind(status) {
    return status === 'completed' || status === 'success' ? 'good'
      : status === 'failed' || status === 'error' ? 'bad' : 'running';
  }

  // Where a task stands: {text, kind}; kind "stopped" offers Start again.
  // A task with no next run and no run under way is stopped (Stop cleared its
  // state, before or after its runs), unless its schedule never comes due
  // again, which the row says with why. Stop clears the last run from the
  // task's state, and Start again or an edit gives it a next run without
  // one: the last run is then its newest run in the history.
  function standing(task) {
    const s = task.state || {};
    if (typeof s.runningAtMs === 'number') return { text: 'running', kind: 'running' };
    const run = state.lastRuns[task.id];
    const noNext = typeof s.nextRunAtMs !== 'number';
    const never = noNext ? neverDue(task.schedule) : '';
    let out;
    if (s.lastStatus) {
      const newest = run && run.status !== 'running' ? run : null;
      if (newest) {
        out = { text: runWords(newest), kind: outcomeKind(newest.status) };
      } else {
        let text = 'last run ' + (s.lastStatus === 'success' ? 'completed' : 'failed');
        if (typeof s.lastRunAtMs === 'number') text += ', ' + ui.time(s.lastRunAtMs);
        if (s.lastError) text += ': ' + s.lastError;
        out = { text: text, kind: outcomeKind(s.lastStatus) };
      }
      if (never && task.enabled) out.text += '. Never runs again: ' + never + '.';
      return out;
    }
    if (run === undefined) return { text: '', kind: 'none' };
    if (never) {
      return {
        text: 'never runs: ' + never + '.' + (run ? ' ' + capital(runWords(run)) + '.' : ''),
        kind: 'never',
      };
    }
    if (noNext) {
      return { text: 'stopped' + (run ? '; ' + runWords(run) : '; not run yet'), kind: 'stopped' };
    }
    if (run) return { text: runWords(run), kind: outcomeKind(run.status) };
    return { text: 'not run yet', kind: 'none' };
  }

  function capital(text) {
    return text.charAt(0).toUpperCase() + text.slice(1);
  }

  // --- the list ----------------------------------------------------------------

  function taskRow(task) {
    const row = el('tr', {
      className: 'task' + (task.id === state.selected ? ' selected' : ''),
      dataset: { taskId: task.id },
    });
    const last = standing(task);
    // A task shows one state: a stopped one is not also "Enabled". Switching
    // it on starts it again, as Start again does.
    const on = !!task.enabled && last.kind !== 'stopped';
    const toggle = el('input', {
      type: 'checkbox', className: 'switch', checked: on,
      title: on ? 'Switch off' : 'Switch on',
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
    // A stopped task comes due again once switched on anew.
    const restart = last.kind === 'stopped'
      ? el('button', { type: 'button', className: 'start', textContent: 'Start again',
        title: 'Schedule the next run from now', onclick: function () { startAgain(task); } })
      : null;
    const actions = el('div', { className: 'actions' }, [
      restart,
      el('button', { type: 'button', className: 'run', textContent: 'Run now',
        onclick: function () { runNow(task); } }),
      // Stop is offered only while there is a next run to call off: a
      // stopped, switched-off or never-due task has nothing to stop.
      next === '—' ? null : el('button', { type: 'button', className: 'plain stop', textContent: 'Stop',
        title: 'No further runs until it is started again',
        onclick: function () { stop(task); } }),
      el('button', { type: 'button', className: 'plain edit', textContent: 'Edit',
        onclick: function () { openEditor(task); } }),
      ui.confirmButton('Delete', function () { remove(task); }),
    ]);
    const name = el('button', {
      type: 'button', className: 'name', textContent: task.name, dir: 'auto',
      title: 'Show the runs of this task',
      onclick: function () { selectTask(task.id); },
    });
    row.append(
      el('td', {}, [name, task.description ? el('span', { className: 'meta desc', textContent: task.description, dir: 'auto' }) : null]),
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

  // The newest run of each task, with the words of its failure.
  function loadLastRuns() {
    return Promise.all(state.tasks.map(function (task) {
      return call('scheduled_tasks_list_runs', { taskId: task.id, limit: 1, offset: 0 }).then(function (r) {
        const run = Array.isArray(r.runs) && r.runs.length ? r.runs[0] : null;
        state.lastRuns[task.id] = run;
        return run ? failureOfRun(run) : null;
      }, function () {
        state.lastRuns[task.id] = null;
      });
    })).then(renderTasks);
  }

  // A failed run's reply, worded as the chat words it (with the HTTP status
  // it came with); kept per run, which does not change once it has ended.
  // Nothing is kept for a run without its session: its error says it.
  function failureOfRun(run) {
    if (run.status !== 'failed' || !run.sessionId || state.runFailures[run.id]) {
      return Promise.resolve();
    }
    return ipc.invoke('cowork_list_messages', { sessionId: run.sessionId }).then(function (rows) {
      const replies = (Array.isArray(rows) ? rows : []).filter(function (m) {
        return m && m.type === 'assistant' && typeof m.content === 'string' && m.content !== '';
      });
      const reply = replies[replies.length - 1];
      if (!reply) return;
      const message = {
        content: reply.content,
        metadata: reply.metadata && typeof reply.metadata === 'object' ? reply.metadata : {},
      };
      const words = window.modelFailures.of(message.content, window.modelFailures.marked(message));
      if (words) state.runFailures[run.id] = words;
    }, function () {});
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
        ui.status(listStatus, '"' + task.name + '" never runs: ' +
          (neverDue(r.task.schedule) || 'it has no next run time') + '.', true);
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
    // An editor not wholly in view (below the list in a narrow window) is
    // brought into view from its top; its first field takes the keyboard.
    const box = editor.getBoundingClientRect();
    if (box.top < 0 || box.bottom > window.innerHeight) editor.scrollIntoView({ block: 'start' });
    fields.name.focus({ preventScroll: true });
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
  window.formChecks.rule(fields.message, function (field) {
    return field.value.trim() ? '' : 'Write the prompt: what the co-worker is to do at each run.';
  });

  // The fields of the schedule kinds not chosen: judged by nothing, so a
  // value left there (an interval of 0 under a cron expression) never
  // stops the form.
  function unusedScheduleFields() {
    const kind = chosenKind();
    return [['at', fields.at], ['every', fields.every], ['cron', fields.cron]]
      .filter(function (pair) { return pair[0] !== kind; })
      .map(function (pair) { return pair[1]; });
  }

  function formValid() {
    const unused = unusedScheduleFields().filter(function (f) { return !f.disabled; });
    unused.forEach(function (f) { f.disabled = true; });
    try {
      return window.formChecks.valid(form);
    } finally {
      unused.forEach(function (f) { f.disabled = false; });
    }
  }

  function formPayload() {
    const old = state.editing ? state.editing.payload : { kind: 'agentTurn' };
    const p = Object.assign({}, old);
    if (p.kind === 'systemEvent') p.text = fields.message.value; else p.message = fields.message.value;
    return p;
  }

  // The words of a refused save, under the form and brought into view.
  function refuse(text) {
    ui.status(editorStatus, text, true);
    editorStatus.scrollIntoView({ block: 'nearest' });
  }

  // An edit sends only the fields the person changed, so what another
  // window saved meanwhile in the other fields stays.
  form.addEventListener('submit', function (e) {
    e.preventDefault();
    if (!formValid()) return;
    const editing = state.editing;
    if (editing && state.edit.gone) {
      refuse(window.formChecks.goneWords('task'));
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
      ui.saved(listStatus, (editing ? 'Saved "' : 'Created "') + r.task.name + '".');
      // A new schedule that never comes due is said at once, on creation
      // as on an edit.
      const newSchedule = !editing || (!!input.schedule &&
        JSON.stringify(editing.schedule) !== JSON.stringify(input.schedule));
      const st = r.task.state || {};
      if (newSchedule && st.nextRunAtMs == null && typeof st.runningAtMs !== 'number' &&
          (!editing || r.task.enabled)) {
        ui.status(listStatus, (editing ? 'Saved "' : 'Created "') + r.task.name +
          '", but it never runs: ' + (neverDue(r.task.schedule) || 'it has no next run time') + '.', true);
      }
      loadTasks();
    }, function (err) {
      saveButton.disabled = false;
      const gone = editing && /^Task not found/.test(ui.reason(err));
      refuse(gone ? window.formChecks.goneWords('task') : ui.reason(err));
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
      el('td', { className: 'error-cell' }, errorWords(run)),
      el('td', {}, [session]),
    ]);
  }

  // A failed run says what failed as the chat's error card does: the words
  // first (with the HTTP status), a likely cause, the raw reply under
  // Details.
  function errorWords(run) {
    const words = state.runFailures[run.id];
    if (!words) return [run.error || ''];
    const raw = words.details !== null ? words.details : null;
    return [
      el('span', { className: 'failure' }, [words.summary]),
      words.cause !== null ? el('span', { className: 'failure-cause meta' }, [words.cause]) : null,
      raw !== null ? el('details', { className: 'details' }, [
        el('summary', {}, ['Details']), el('pre', {}, [raw]),
      ]) : null,
    ];
  }

  // Words for the failed runs shown, then the runs again.
  function wordRuns(runs) {
    return Promise.all(runs.map(failureOfRun)).then(renderRuns);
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
      wordRuns(state.runs);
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
        const more = Array.isArray(r.runs) ? r.runs : [];
        state.runs = state.runs.concat(more);
        renderRuns();
        wordRuns(more);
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
