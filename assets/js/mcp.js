// The MCP servers screen: the stored server definitions with their switch,
// the form that creates and edits one (its configuration checked as JSON
// before it is sent), and the local bridge's addresses.
(function () {
  'use strict';
  const ipc = window.quorrin;
  const ui = window.coworkUi;
  const secrets = window.secrets;
  const el = ui.el;

  // edit: what the open form was filled with (formChecks.edit); basis: the
  // stored configuration that what the person typed is measured against;
  // shown: the configuration the text's masks stand for (the basis, with
  // what the person typed laid over it after a reload).
  const state = { servers: [], editing: null, edit: null, basis: undefined, shown: undefined };

  const listNode = document.getElementById('server-list');
  const listEmpty = document.getElementById('servers-empty');
  const listStatus = document.getElementById('servers-status');
  const editor = document.getElementById('editor');
  const editorTitle = document.getElementById('editor-title');
  const editorStatus = document.getElementById('editor-status');
  const form = document.getElementById('server-form');
  const configCheck = document.getElementById('config-check');
  const bridgeNode = document.getElementById('bridge');
  const bridgeStatus = document.getElementById('bridge-status');
  const fields = {
    name: document.getElementById('server-name'),
    description: document.getElementById('server-description'),
    transport: document.getElementById('server-transport'),
    config: document.getElementById('server-config'),
  };

  function listed(r) {
    if (!r || r.success !== true) throw (r && r.error) || 'The servers could not be listed.';
    state.servers = Array.isArray(r.servers) ? r.servers : [];
    render();
    followEdit(state.edit);
    return r;
  }

  // A reply that changed the list: the other windows are told.
  function changed(r) {
    window.formChecks.changed('mcp');
    return listed(r);
  }

  // What a JSON value is, in words, for a configuration that is not an object.
  function kindWords(value) {
    if (Array.isArray(value)) return 'an array';
    if (value === null) return 'null';
    if (typeof value === 'string') return 'a string';
    if (typeof value === 'number') return 'a number';
    if (typeof value === 'boolean') return 'true or false';
    return typeof value;
  }

  // The open server's configuration as stored now, from the newest list
  // read, or undefined.
  function currentConfig() {
    const editing = state.editing;
    const now = editing && state.servers.find(function (s) { return s.id === editing.id; });
    return now ? now.configJson : undefined;
  }

  // The masks of `value` tied to what they stand for now. A member the text
  // shows as stored when the form took its record in takes the stored
  // value as it is now; a mask anywhere else stands only for a secret
  // stored now or one the person typed here (a reload shows it masked).
  function unmaskNow(value) {
    const current = currentConfig();
    const shown = state.shown;
    const basis = state.basis;
    if (current === undefined || !isObject(value) || !isObject(shown) ||
        !isObject(basis) || !isObject(current)) {
      return secrets.unmaskCurrent(value, shown, current);
    }
    const asStored = {};
    const typed = {};
    Object.keys(shown).forEach(function (key) {
      if (Object.prototype.hasOwnProperty.call(basis, key) && same(shown[key], basis[key])) {
        asStored[key] = shown[key];
      } else {
        typed[key] = shown[key];
      }
    });
    return secrets.unmaskCurrent(value, asStored, Object.assign({}, current, typed));
  }

  // The configuration text as an object, or the reason it is not one.
  function parseConfig() {
    const text = fields.config.value.trim();
    if (!text) return { value: {} };
    let value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      return { error: 'The configuration is not valid JSON: ' + e.message };
    }
    if (value === null || typeof value !== 'object' || Array.isArray(value)) {
      return { error: 'The configuration must be a JSON object ({ ... }), not ' + kindWords(value) + '.' };
    }
    // Each masked secret goes back to the stored one it stands for; one that
    // cannot be tied to a stored secret is refused.
    // A mask moved or changed here stands only for a secret stored now (the
    // newest list read; a save reads the list afresh first).
    const restored = state.editing ? unmaskNow(value) : secrets.unmaskSecrets(value, undefined);
    return restored.error ? { error: restored.error } : { value: restored.value };
  }

  // The check is shown under the field, and only there.
  function checkConfig() {
    const r = parseConfig();
    configCheck.textContent = r.error || 'Valid JSON object.';
    configCheck.className = r.error ? 'status error' : 'meta';
    return r;
  }
  fields.config.addEventListener('input', checkConfig);

  function fill(server) {
    state.editing = server;
    state.basis = server ? server.configJson : undefined;
    state.shown = state.basis;
    fields.name.value = server ? server.name : '';
    fields.description.value = server ? server.description : '';
    fields.transport.value = server ? server.transportType : 'stdio';
    // Secrets are shown masked here too; one left as shown stays as stored.
    fields.config.value = server ? JSON.stringify(secrets.maskSecrets(server.configJson), null, 2) : '{}';
  }

  // The fields of a server that the form shows.
  function serverView(server) {
    return {
      name: server.name, description: server.description,
      transportType: server.transportType, configJson: server.configJson,
    };
  }

  // What the form would send; a configuration that does not read is sent
  // as nothing (the form refuses it before).
  function formData() {
    const config = parseConfig();
    return {
      name: fields.name.value,
      description: fields.description.value,
      transportType: fields.transport.value.trim() || 'stdio',
      configJson: config.error ? null : config.value,
    };
  }

  function openEditor(server) {
    editorTitle.textContent = server ? 'Edit server' : 'New server';
    fill(server);
    state.edit = server ? window.formChecks.edit(form, formData, serverView, server) : null;
    ui.status(editorStatus, '');
    window.formChecks.clear(form);
    checkConfig();
    editor.hidden = false;
    // An editor not wholly in view (below the list in a narrow window) is
    // brought into view from its top; its first field takes the keyboard.
    const box = editor.getBoundingClientRect();
    if (box.top < 0 || box.bottom > window.innerHeight) editor.scrollIntoView({ block: 'start' });
    fields.name.focus({ preventScroll: true });
  }

  function closeEditor() {
    state.editing = null;
    state.edit = null;
    editor.hidden = true;
  }

  function same(a, b) {
    return JSON.stringify(a) === JSON.stringify(b);
  }

  function isObject(v) {
    return !!v && typeof v === 'object' && !Array.isArray(v);
  }

  // The configuration `edited` (typed over `basis`) laid over `fresh`, the
  // one stored now, key by key down through objects: what the person
  // changed, added or removed is taken, every other value stays as stored.
  // The paths of the values changed here and, differently, elsewhere are
  // pushed to `clashes`.
  function laidOver(fresh, basis, edited, clashes, path) {
    path = path || [];
    if (!isObject(fresh) || !isObject(basis) || !isObject(edited)) {
      if (same(edited, basis)) return fresh;
      if (!same(fresh, basis) && !same(fresh, edited)) clashes.push(path.join('.') || 'the configuration');
      return edited;
    }
    const out = Object.assign({}, fresh);
    const keys = Object.keys(basis).concat(Object.keys(edited).filter(function (key) {
      return !Object.prototype.hasOwnProperty.call(basis, key);
    }));
    keys.forEach(function (key) {
      const here = Object.prototype.hasOwnProperty.call(edited, key) ? edited[key] : undefined;
      const was = Object.prototype.hasOwnProperty.call(basis, key) ? basis[key] : undefined;
      const there = Object.prototype.hasOwnProperty.call(fresh, key) ? fresh[key] : undefined;
      if (same(here, was)) return;
      let value = here;
      if (isObject(here) && isObject(was) && isObject(there)) {
        value = laidOver(there, was, here, clashes, path.concat([key]));
      } else if (!same(there, was) && !same(there, here)) {
        clashes.push(path.concat([key]).join('.'));
      }
      if (value === undefined) delete out[key]; else out[key] = value;
    });
    return out;
  }

  // Fills the form from `fresh` for a reload. The configuration the person
  // typed is laid over the fresh one (their value wins where both changed);
  // a text that does not read stays as typed, measured against the old
  // basis.
  function refill(fresh) {
    const text = fields.config.value;
    const typed = parseConfig();
    const basis = state.basis;
    const shown = state.shown;
    fill(fresh);
    if (!typed.error) {
      state.shown = laidOver(fresh.configJson, basis, typed.value, []);
      fields.config.value = JSON.stringify(secrets.maskSecrets(state.shown), null, 2);
    } else {
      state.basis = basis;
      state.shown = shown;
      fields.config.value = text;
    }
  }
  // Reload keeps the configuration text as refill lays it.
  fields.config.setAttribute('data-merged', '');

  // The open form's server as stored now: a change made in another window
  // is said, and a reload takes it in while what was typed here stays.
  const followEdit = window.formChecks.follow(form, {
    noun: 'server',
    find: function (server) {
      return state.servers.find(function (s) { return s.id === server.id; });
    },
    refill: function (fresh) {
      refill(fresh);
      checkConfig();
    },
  });

  window.formChecks.rule(fields.name, function (field) {
    return field.value.trim() ? '' : 'Give the server a name.';
  });

  // The fields of a server that changed here and, differently, in `fresh`
  // since the form took its record in.
  function clashes(fresh, changes, config) {
    const basis = state.edit.record();
    const out = [];
    ['name', 'description', 'transportType'].forEach(function (key) {
      if (key in changes && fresh[key] !== basis[key] && fresh[key] !== changes[key]) out.push(key);
    });
    laidOver(fresh.configJson, state.basis, config, out);
    return out;
  }

  // Refuses the save of the open edit: the words under the form, and the
  // notice at its top (with Reload when there is something to take in),
  // which says why too and is brought into view.
  function refuse(edit, text, fresh, noticeText) {
    ui.status(editorStatus, text, true);
    if (!fresh) {
      edit.gone = true;
      window.formChecks.stale(form, 'This server was deleted in another window; it was not saved.');
      editorStatus.scrollIntoView({ block: 'nearest' });
      return;
    }
    window.formChecks.stale(form, noticeText || 'This server was changed in another window; it was not saved.', function () {
      if (state.edit !== edit) return;
      edit.reload(fresh, refill);
      checkConfig();
      ui.status(editorStatus, '');
    });
    const notice = form.querySelector(':scope > .stale-notice');
    notice.scrollIntoView({ block: 'nearest' });
    // The save waits for Reload: the keyboard goes there.
    const reload = notice.querySelector('button.reload');
    if (reload) reload.focus({ preventScroll: true });
  }

  // An edit is laid over the server as stored now: only the fields and the
  // configuration values the person changed are sent, so what another
  // window saved meanwhile stays. A value changed here and elsewhere waits
  // for Reload; a server deleted elsewhere is not saved.
  function saveEdit(edit, config) {
    const editing = state.editing;
    const changes = edit.changes();
    delete changes.configJson;
    if (edit.gone) {
      refuse(edit, window.formChecks.goneWords('server'), null);
      return Promise.resolve();
    }
    return ipc.invoke('mcp_list', {}).then(function (r) {
      listed(r);
      if (state.edit !== edit) return null;
      const fresh = state.servers.find(function (s) { return s.id === editing.id; });
      if (!fresh) {
        refuse(edit, window.formChecks.goneWords('server'), null);
        return null;
      }
      // Its masks are tied to the server as stored now.
      const checked = checkConfig();
      if (checked.error) {
        fields.config.focus();
        return null;
      }
      config = checked.value;
      const both = clashes(fresh, changes, config);
      if (both.length) {
        refuse(edit, 'Changed here and in another window: ' + both.join(', ') +
          '. Reload to take in the other window\'s values; what you typed stays.', fresh,
        'Not saved: ' + both.join(', ') + ' changed here and in another window. ' +
          'Reload to take in the other window\'s values; what you typed stays.');
        return null;
      }
      const merged = laidOver(fresh.configJson, state.basis, config, []);
      const data = Object.assign({}, changes);
      if (!same(merged, fresh.configJson)) data.configJson = merged;
      return ipc.invoke('mcp_update', { id: editing.id, data: data }).then(function (reply) {
        changed(reply);
        // An unknown id changes nothing and answers the list: the server
        // was deleted meanwhile.
        if (!state.servers.some(function (s) { return s.id === editing.id; })) {
          if (state.edit === edit) refuse(edit, window.formChecks.goneWords('server'), null);
          return null;
        }
        return 'name' in data ? data.name : fresh.name;
      });
    });
  }

  form.addEventListener('submit', function (e) {
    e.preventDefault();
    const config = checkConfig();
    if (config.error) {
      ui.status(editorStatus, '');
      fields.config.focus();
      return;
    }
    if (!window.formChecks.valid(form)) return;
    const edit = state.edit;
    const typedName = fields.name.value;
    const call = edit ? saveEdit(edit, config.value)
      : ipc.invoke('mcp_create', { data: formData() }).then(function (r) {
        changed(r);
        return typedName;
      });
    call.then(function (name) {
      if (typeof name !== 'string') return;
      if (state.edit === edit) closeEditor();
      ui.saved(listStatus, 'Saved "' + name + '".');
    }).catch(function (err) {
      let text = ui.reason(err);
      if (/UNIQUE/.test(text)) text = 'A server named "' + typedName + '" exists already.';
      ui.status(editorStatus, text, true);
    });
  });
  document.getElementById('server-cancel').addEventListener('click', closeEditor);
  document.getElementById('server-new').addEventListener('click', function () { openEditor(null); });

  function render() {
    listNode.textContent = '';
    listEmpty.hidden = state.servers.length > 0;
    state.servers.forEach(function (server) {
      const toggle = el('input', { type: 'checkbox', className: 'switch', checked: server.enabled, title: 'Enabled' });
      toggle.addEventListener('change', function () {
        toggle.disabled = true;
        ipc.invoke('mcp_set_enabled', { options: { id: server.id, enabled: toggle.checked } })
          .then(changed)
          .catch(function (err) {
            toggle.checked = !toggle.checked;
            toggle.disabled = false;
            ui.status(listStatus, ui.reason(err), true);
          });
      });
      listNode.append(el('li', { className: 'card server', dataset: { id: server.id } }, [
        el('div', { className: 'card-head' }, [
          el('strong', { className: 'name', textContent: server.name, dir: 'auto' }),
          el('span', { className: 'badge', textContent: server.transportType }),
          el('label', { className: 'switch-label' }, [toggle, ' Enabled']),
        ]),
        server.description ? el('p', { className: 'desc', textContent: server.description, dir: 'auto' }) : null,
        el('pre', { className: 'config', textContent: JSON.stringify(secrets.maskSecrets(server.configJson)) }),
        el('div', { className: 'actions' }, [
          el('button', { type: 'button', className: 'edit', textContent: 'Edit',
            onclick: function () { openEditor(server); } }),
          ui.confirmButton('Delete', function () {
            ipc.invoke('mcp_delete', { id: server.id }).then(changed).then(function () {
              if (state.editing && state.editing.id === server.id) closeEditor();
              ui.status(listStatus, 'Deleted "' + server.name + '".');
            }).catch(function (err) {
              ui.status(listStatus, ui.reason(err), true);
            });
          }),
        ]),
      ]));
    });
  }

  // "Copied." is said for a moment, then goes.
  let copiedTimer = null;
  function copied() {
    ui.status(bridgeStatus, 'Copied.');
    clearTimeout(copiedTimer);
    copiedTimer = setTimeout(function () { ui.status(bridgeStatus, ''); }, 3000);
  }

  function copyButton(input, name) {
    return el('button', {
      type: 'button', className: 'secondary small', textContent: 'Copy',
      title: 'Copy the address for ' + name.toLowerCase(),
      onclick: function () {
        const text = input.value;
        const done = copied;
        if (navigator.clipboard && navigator.clipboard.writeText) {
          navigator.clipboard.writeText(text).then(done, function () {
            input.select();
            if (document.execCommand('copy')) done();
          });
        } else {
          input.select();
          if (document.execCommand('copy')) done();
        }
      },
    });
  }

  function loadBridge() {
    ipc.invoke('mcp_refresh_bridge', {}).then(function (r) {
      if (!r || r.success !== true || !r.config) throw (r && r.error) || 'The bridge did not answer.';
      const c = r.config;
      bridgeNode.textContent = '';
      [
        ['Tool calls', c.callbackUrl],
        ['Ask the user', c.askUserCallbackUrl],
        ['Messenger queries', c.missivoQueryUrl],
      ].forEach(function (row) {
        const input = el('input', { type: 'text', readOnly: true, value: row[1] || '', className: 'url' });
        input.setAttribute('aria-label', row[0] + ' address');
        bridgeNode.append(el('dt', { textContent: row[0] }),
          el('dd', {}, [input, copyButton(input, row[0])]));
      });
      bridgeNode.append(el('dt', { textContent: 'Secret' }),
        el('dd', {}, [el('code', { className: 'secret', textContent: secrets.maskSecret(c.secret) })]));
    }).catch(function (err) {
      ui.status(bridgeStatus, ui.reason(err), true);
    });
  }

  const serverReads = ui.reads();
  function refresh() {
    const seq = serverReads.next();
    ipc.invoke('mcp_list', {}).then(function (r) {
      if (serverReads.newest(seq)) listed(r);
    }).catch(function (err) {
      ui.status(listStatus, ui.reason(err), true);
    });
  }
  window.formChecks.watch('mcp', refresh);
  refresh();
  loadBridge();
})();
