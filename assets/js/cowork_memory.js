// The memory entries: counts, search, add, edit and delete.
(function () {
  'use strict';
  const ipc = window.quorrin;
  const ui = window.coworkUi;
  const el = ui.el;

  const PAGE = 50;
  const state = { query: '', shown: 0, editing: null };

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

  function entryItem(entry) {
    const item = el('li', { className: 'entry', dataset: { entryId: entry.id } });
    if (state.editing === entry.id) {
      const text = el('textarea', { rows: 3, value: entry.text, dir: 'auto', ariaLabel: 'Text of the entry' });
      const save = function (ev) {
        ev.preventDefault();
        if (!window.formChecks.valid(ev.target)) return;
        call('cowork_update_memory_entry', { id: entry.id, text: text.value }).then(function () {
          state.editing = null;
          ui.status(statusNode, '');
          reload();
        }, function (err) { fail('The entry was not saved.', err); });
      };
      item.append(el('form', { onsubmit: save }, [text, el('div', { className: 'actions' }, [
        el('button', { type: 'submit', textContent: 'Save' }),
        el('button', {
          type: 'button', className: 'plain', textContent: 'Cancel',
          onclick: function () { state.editing = null; reload(); },
        }),
      ])]));
      needsText(text);
      enterSends(text);
      setTimeout(function () { text.focus(); }, 0);
      return item;
    }
    item.append(
      el('div', { className: 'text', dir: 'auto' }, [entry.text]),
      el('div', { className: 'meta' }, [entry.kind + ' · ' + ui.time(entry.updatedAt)]),
      el('div', { className: 'actions' }, [
        el('button', {
          type: 'button', className: 'plain', textContent: 'Edit',
          onclick: function () { state.editing = entry.id; reload(); },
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
    if (!append) listNode.textContent = '';
    found.forEach(function (entry) { listNode.append(entryItem(entry)); });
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
  function reload() {
    const limit = Math.max(PAGE, state.shown);
    loadStats();
    return call('cowork_list_memory_entries', {
      query: state.query, limit: limit, offset: 0,
    }).then(function (r) {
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
    state.editing = null;
    ui.status(statusNode, '');
    reload();
  });

  more.addEventListener('click', loadMore);

  document.addEventListener('cowork-tab', function (ev) {
    if (ev.detail === 'memory') reload();
  });
})();
