// The MCP servers screen: the stored server definitions with their switch,
// the form that creates and edits one (its configuration checked as JSON
// before it is sent), and the local bridge's addresses.
(function () {
  'use strict';
  const ipc = window.quorrin;
  const ui = window.coworkUi;
  const secrets = window.secrets;
  const el = ui.el;

  // edit: what the open form was filled with (formChecks.edit).
  const state = { servers: [], editing: null, edit: null };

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
    checkEditing();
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

  // The open server's configuration as stored now (from the newest list
  // read; a save reads the list afresh first), or undefined.
  function currentConfig() {
    const editing = state.editing;
    const now = editing && state.servers.find(function (s) { return s.id === editing.id; });
    return now ? now.configJson : undefined;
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
    // Each masked secret goes back to the secret it stands for as stored
    // now; one that cannot be tied to exactly one is refused.
    const restored = state.editing
      ? secrets.unmaskCurrent(value, state.editing.configJson, currentConfig())
      : secrets.unmaskSecrets(value, undefined);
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
    fields.name.focus();
  }

  function closeEditor() {
    state.editing = null;
    state.edit = null;
    editor.hidden = true;
  }

  // The open form's server as stored now: a change made in another window
  // is said, and a reload takes it in while what was typed here stays.
  function checkEditing() {
    const editing = state.editing;
    const edit = state.edit;
    if (!editing || !edit || editor.hidden) return;
    const fresh = state.servers.find(function (s) { return s.id === editing.id; });
    if (!fresh) {
      window.formChecks.stale(form, 'This server was deleted in another window.');
      return;
    }
    if (!edit.differs(fresh)) return;
    window.formChecks.stale(form, 'This server was changed in another window.', function () {
      if (state.edit !== edit) return;
      edit.reload(fresh, fill);
      checkConfig();
    });
  }

  window.formChecks.rule(fields.name, function (field) {
    return field.value.trim() ? '' : 'Give the server a name.';
  });

  // A save refused in words beside its field.
  const REFUSED_BESIDE = {};

  form.addEventListener('submit', function (e) {
    e.preventDefault();
    const config = checkConfig();
    if (config.error) {
      ui.status(editorStatus, '');
      fields.config.focus();
      return;
    }
    if (!window.formChecks.valid(form)) return;
    // An edit sends only the fields the person changed; the configuration
    // is one value and goes whole when it changed.
    const editing = state.editing;
    const edit = state.edit;
    let name = editing ? editing.name : fields.name.value;
    // Masks are tied to the server as stored just before the save.
    const call = editing
      ? ipc.invoke('mcp_list', {}).then(listed).then(function () {
        if (checkConfig().error) {
          fields.config.focus();
          throw REFUSED_BESIDE;
        }
        const data = edit.changes();
        if ('name' in data) name = data.name;
        return ipc.invoke('mcp_update', { id: editing.id, data: data });
      })
      : ipc.invoke('mcp_create', { data: formData() });
    call.then(changed).then(function () {
      closeEditor();
      ui.saved(listStatus, 'Saved "' + name + '".');
    }).catch(function (err) {
      if (err === REFUSED_BESIDE) return;
      let text = ui.reason(err);
      if (/UNIQUE/.test(text)) text = 'A server named "' + name + '" exists already.';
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
