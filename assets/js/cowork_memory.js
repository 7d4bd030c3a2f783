// The memory entries: counts, search, add, edit and delete. The list and
// its counts follow changes made in other windows (the native side says
// so, and the list is read again when the window regains the focus); an
// entry being edited keeps what was typed through it.
(function () {
  'use strict';
  const ipc = window.quorrin;
  const ui = window.coworkUi;
  const el = ui.el;

  const PAGE = 50;
  // editing: the entry being edited, with the text typed so far (editText)
  // and what its save was answered (editError); loaded: the list was read
  // once.
  const state = {
    query: '', shown: 0, editing: null, editEntry: null, editText: '', editError: '', loaded: false,
  };

  const stats = document.getElementById('memory-stats');
  const listNode = document.getElementById('memory-list');
  const empty = document.getElementById('memory-empty');
  const more = document.getElementById('memory-more');
  const statusNode = document.getElementById('memory-status');
  const addForm = document.getElementById('memory-add');
  const addText = document.getElementById('memory-text');
  const searchForm = document.getElementById('memory-search');
  const queryInput = document.getElementById('memory-query');

  // A refusal or a rejection: the words, with its raw text under Details.
  function fail(words, err) { ui.rejected(statusNode, words, err); }

  // Answers of these commands carry success; a rejection is shown as well.
  function call(cmd, args) {
    return ipc.invoke(cmd, args).then(function (r) {
      if (!r || r.success !== true) {
        throw (r && r.error) || cmd + ' failed';
      }
      return r;
    });
  }

  // An entry holds some text: a blank one is refused beside its field.
  function needsText(field) {
    window.formChecks.rule(field, function () {
      return field.value.trim() === '' ? 'Write the text of the entry.' : '';
    });
  }

  // Enter sends the entry's form, Shift+Enter starts a new line.
  function enterSends(field) {
    field.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
        ev.preventDefault();
        field.form.requestSubmit();
      }
    });
  }

  function entryCount(n) {
    return n + (n === 1 ? ' entry' : ' entries');
  }

  function loadStats() {
    return call('cowork_get_memory_stats', {}).then(function (r) {
      const s = r.stats || {};
      stats.textContent = entryCount(s.total) + ' (' + s.explicit + ' explicit, ' +
        s.implicit + ' implicit)';
    }, function (err) { fail('The memory counts could not be read.', err); });
  }

  function startEdit(entry) {
    state.editing = entry.id;
    state.editEntry = entry;
    state.editText = entry.text;
    state.editError = '';
    state.editFresh = true;
    reload();
  }

  function stopEdit() {
    state.editing = null;
    state.editEntry = null;
    state.editError = '';
  }

  // The entry being edited: the text typed so far stays through every
  // redrawing, and so does the focus.
  function editItem(entry) {
    const item = el('li', { className: 'entry editing', dataset: { entryId: entry.id } });
    const text = el('textarea', {
      rows: 3, value: state.editText, dir: 'auto', ariaLabel: 'Text of the entry',
      oninput: function () { state.editText = text.value; },
    });
    text.dataset.editing = entry.id;
    const problem = el('p', { className: 'status error edit-error', id: 'memory-edit-error-' + entry.id });
    ui.status(problem, state.editError, true);
    const save = function (ev) {
      ev.preventDefault();
      if (!window.formChecks.valid(ev.target)) return;
      call('cowork_update_memory_entry', { id: entry.id, text: text.value }).then(function () {
        stopEdit();
        ui.status(statusNode, '');
        reload();
      }, function (err) {
        // An entry deleted elsewhere is said in words; any other failure
        // shows its raw text under Details.
        const gone = err === 'Entry not found';
        state.editError = gone ? 'This entry was deleted in another window, so your change was not saved.'
          : 'The entry was not saved.';
        // The list may have been drawn again meanwhile (its event): the
        // words go to the form shown now.
        const shown = document.getElementById(problem.id) || problem;
        if (gone) ui.status(shown, state.editError, true); else ui.rejected(shown, state.editError, err);
        shown.scrollIntoView({ block: 'nearest' });
      });
    };
    item.append(el('form', { onsubmit: save }, [text, problem, el('div', { className: 'actions' }, [
      el('button', { type: 'submit', textContent: 'Save' }),
      el('button', {
        type: 'button', className: 'plain', textContent: 'Cancel',
        onclick: function () { stopEdit(); reload(); },
      }),
    ])]));
    needsText(text);
    enterSends(text);
    const fresh = state.editFresh;
    state.editFresh = false;
    if (fresh || state.editFocused) setTimeout(function () { text.focus(); }, 0);
    return item;
  }

  function entryItem(entry) {
    if (state.editing === entry.id) return editItem(entry);
    const item = el('li', { className: 'entry', dataset: { entryId: entry.id } });
    item.append(
      el('div', { className: 'text', dir: 'auto' }, [entry.text]),
      el('div', { className: 'meta' }, [entry.kind + ' · ' + ui.time(entry.updatedAt)]),
      el('div', { className: 'actions' }, [
        el('button', {
          type: 'button', className: 'plain', textContent: 'Edit',
          onclick: function () { startEdit(entry); },
        }),
        ui.confirmButton('Delete', function () {
          call('cowork_delete_memory_entry', { id: entry.id }).then(reload, function (err) {
            fail('The entry was not deleted.', err);
          });
        }, 'memory:' + entry.id),
      ]));
    return item;
  }

  function show(found, append) {
    const active = document.activeElement;
    state.editFocused = !!(active && active.dataset && active.dataset.editing);
    if (!append) {
      listNode.textContent = '';
      // The entry being edited stays while it is edited, even when the
      // list read no longer holds it (deleted or changed elsewhere).
      if (state.editing && !found.some(function (e) { return e.id === state.editing; })) {
        listNode.append(editItem(state.editEntry));
      }
    }
    found.forEach(function (entry) {
      // A later page may hold the entry that is already shown as edited.
      if (append && entry.id === state.editing && listNode.querySelector('li.editing')) return;
      listNode.append(entryItem(entry));
    });
    empty.hidden = listNode.children.length > 0;
    // Under a search, nothing found says so, not that there are no entries.
    empty.textContent = state.query.trim() === ''
      ? 'No entries.' : 'No entries match “' + state.query + '”.';
  }

  // The next page below the entries shown.
  function loadMore() {
    const args = { query: state.query, limit: PAGE, offset: state.shown };
    return call('cowork_list_memory_entries', args).then(function (r) {
      const entries = Array.isArray(r.entries) ? r.entries : [];
      show(entries, true);
      state.shown += entries.length;
      more.hidden = entries.length < PAGE;
    }, function (err) { fail('More entries could not be read.', err); });
  }

  // Every entry shown so far (at least one page), read again.
  // Reads run side by side and may be answered out of order: only the
  // newest is shown.
  const entryReads = ui.reads();
  function reload() {
    const limit = Math.max(PAGE, state.shown);
    const seq = entryReads.next();
    state.loaded = true;
    loadStats();
    return call('cowork_list_memory_entries', {
      query: state.query, limit: limit, offset: 0,
    }).then(function (r) {
      if (!entryReads.newest(seq)) return;
      const entries = Array.isArray(r.entries) ? r.entries : [];
      show(entries, false);
      state.shown = entries.length;
      more.hidden = entries.length < limit;
    }, function (err) { fail('The entries could not be read.', err); });
  }

  needsText(addText);
  enterSends(addText);
  addForm.addEventListener('submit', function (ev) {
    ev.preventDefault();
    if (!window.formChecks.valid(addForm)) return;
    call('cowork_create_memory_entry', { text: addText.value }).then(function () {
      addText.value = '';
      ui.status(statusNode, '');
      reload();
    }, function (err) { fail('The entry was not added.', err); });
  });

  searchForm.addEventListener('submit', function (ev) {
    ev.preventDefault();
    state.query = queryInput.value;
    state.shown = 0;
    stopEdit();
    ui.status(statusNode, '');
    reload();
  });

  more.addEventListener('click', loadMore);

  document.addEventListener('cowork-tab', function (ev) {
    if (ev.detail === 'memory') reload();
  });

  // Changed in another window, or the window comes back to the front.
  function follow() {
    if (state.loaded) reload();
  }
  ipc.listen('cowork_memory_changed', follow);
  window.formChecks.watch('memory', follow);
})();
