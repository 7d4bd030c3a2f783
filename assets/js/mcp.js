// The MCP servers screen: the stored server definitions with their switch,
// the form that creates and edits one (its configuration checked as JSON
// before it is sent), and the local bridge's addresses.
(function () {
  'use strict';
  const ipc = window.quorrin;
  const ui = window.coworkUi;
  const el = ui.el;

  const state = { servers: [], editing: null };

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
    return r;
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
    const restored = ui.unmaskSecrets(value, state.editing ? state.editing.configJson : undefined);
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

  function openEditor(server) {
    state.editing = server;
    editorTitle.textContent = server ? 'Edit server' : 'New server';
    fields.name.value = server ? server.name : '';
    fields.description.value = server ? server.description : '';
    fields.transport.value = server ? server.transportType : 'stdio';
    // Secrets are shown masked here too; one left as shown stays as stored.
    fields.config.value = server ? JSON.stringify(ui.maskSecrets(server.configJson), null, 2) : '{}';
    ui.status(editorStatus, '');
    window.formChecks.clear(form);
    checkConfig();
    editor.hidden = false;
    fields.name.focus();
  }

  function closeEditor() {
    state.editing = null;
    editor.hidden = true;
  }

  form.addEventListener('submit', function (e) {
    e.preventDefault();
    const config = checkConfig();
    if (config.error) {
      ui.status(editorStatus, '');
      fields.config.focus();
      return;
    }
    if (!fields.name.value.trim()) {
      ui.status(editorStatus, 'Give the server a name.', true);
      return;
    }
    const data = {
      name: fields.name.value,
      description: fields.description.value,
      transportType: fields.transport.value.trim() || 'stdio',
      configJson: config.value,
    };
    const editing = state.editing;
    const call = editing
      ? ipc.invoke('mcp_update', { id: editing.id, data: data })
      : ipc.invoke('mcp_create', { data: data });
    call.then(listed).then(function () {
      closeEditor();
      ui.status(listStatus, 'Saved "' + data.name + '".');
    }).catch(function (err) {
      let text = ui.reason(err);
      if (/UNIQUE/.test(text)) text = 'A server named "' + data.name + '" exists already.';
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
          .then(listed)
          .catch(function (err) {
            toggle.checked = !toggle.checked;
            toggle.disabled = false;
            ui.status(listStatus, ui.reason(err), true);
          });
      });
      listNode.append(el('li', { className: 'card server', dataset: { id: server.id } }, [
        el('div', { className: 'card-head' }, [
          el('strong', { className: 'name', textContent: server.name }),
          el('span', { className: 'badge', textContent: server.transportType }),
          el('label', { className: 'switch-label' }, [toggle, ' Enabled']),
        ]),
        server.description ? el('p', { className: 'desc', textContent: server.description }) : null,
        el('pre', { className: 'config', textContent: JSON.stringify(ui.maskSecrets(server.configJson)) }),
        el('div', { className: 'actions' }, [
          el('button', { type: 'button', className: 'edit', textContent: 'Edit',
            onclick: function () { openEditor(server); } }),
          ui.confirmButton('Delete', function () {
            ipc.invoke('mcp_delete', { id: server.id }).then(listed).then(function () {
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
        el('dd', {}, [el('code', { className: 'secret', textContent: ui.maskSecret(c.secret) })]));
    }).catch(function (err) {
      ui.status(bridgeStatus, ui.reason(err), true);
    });
  }

  ipc.invoke('mcp_list', {}).then(listed).catch(function (err) {
    ui.status(listStatus, ui.reason(err), true);
  });
  loadBridge();
})();
