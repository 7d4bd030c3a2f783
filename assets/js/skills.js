// The skills screen: the listing with each skill's switch, a skill's
// settings as a form over its configuration document, delete and upgrade,
// installing from a folder, a ZIP URL or a code-host address, and the
// routing prompt.
(function () {
  'use strict';
  const ipc = window.quorrin;
  const ui = window.coworkUi;
  const secrets = window.secrets;
  const el = ui.el;

  const NO_ROOT = 'SKILLs root not found';
  // config: the configuration document the form shows, as stored; gone:
  // the open skill was found deleted elsewhere (its form stays, with what
  // was typed, and cannot be saved).
  const state = { skills: [], selected: null, busy: false, config: null, gone: false };

  const listNode = document.getElementById('skill-list');
  const listEmpty = document.getElementById('skills-empty');
  const listStatus = document.getElementById('skills-status');
  const rootNode = document.getElementById('skills-root');
  const routingNode = document.getElementById('routing-prompt');
  const detail = document.getElementById('detail');
  const detailTitle = document.getElementById('detail-title');
  const detailDesc = document.getElementById('detail-desc');
  const configForm = document.getElementById('config-form');
  const configFields = document.getElementById('config-fields');
  const configEmpty = document.getElementById('config-empty');
  const configStatus = document.getElementById('config-status');
  const newKey = document.getElementById('config-new-key');
  const newValue = document.getElementById('config-new-value');
  const upgradeBox = document.getElementById('upgrade-box');
  const upgradeForm = document.getElementById('upgrade-form');
  const upgradeUrl = document.getElementById('upgrade-url');
  const upgradeStatus = document.getElementById('upgrade-status');
  const installForm = document.getElementById('install-form');
  const installSource = document.getElementById('install-source');
  const installStatus = document.getElementById('install-status');

  // Listing replies carry the whole list, or {success: false, error}.
  // Before the first install there is no skills folder: an empty listing.
  function listed(r) {
    if (r && r.success !== true && r.error === NO_ROOT) {
      r = { skills: [], success: true };
    }
    if (!r || r.success !== true) throw (r && r.error) || 'The skills could not be listed.';
    state.skills = Array.isArray(r.skills) ? r.skills : [];
    ui.status(listStatus, '');
    render();
    return r;
  }

  // The folder a skill lives in: the last folder of its SKILL.md path. An
  // upgrade names the skill by it.
  function folderName(skill) {
    const parts = String(skill.skillPath || '').split('/');
    return parts.length >= 2 ? parts[parts.length - 2] : '';
  }

  function render() {
    listNode.textContent = '';
    listEmpty.hidden = state.skills.length > 0;
    state.skills.forEach(function (skill) {
      const toggle = el('input', { type: 'checkbox', className: 'switch', checked: skill.enabled, title: 'Enabled' });
      toggle.addEventListener('change', function () { setEnabled(skill, toggle); });
      const selected = state.selected && state.selected.skillPath === skill.skillPath;
      listNode.append(el('li', {
        className: 'card skill' + (selected ? ' selected' : ''),
        dataset: { id: skill.id },
      }, [
        el('div', { className: 'card-head' }, [
          el('strong', { className: 'name', textContent: skill.name || skill.id || '(no name)' }),
          skill.version ? el('span', { className: 'meta', textContent: 'v' + skill.version }) : null,
          el('span', { className: 'badge' + (skill.isBuiltIn ? '' : ' good'),
            textContent: skill.isBuiltIn ? 'built-in' : 'installed' }),
          el('label', { className: 'switch-label' }, [toggle, ' Enabled']),
        ]),
        skill.description ? el('p', { className: 'desc', textContent: skill.description }) : null,
        el('div', { className: 'actions' }, [
          el('button', { type: 'button', className: 'edit', textContent: 'Settings',
            onclick: function () { select(skill); } }),
        ].concat(skill.isBuiltIn
          ? [el('span', { className: 'meta', textContent: 'Built-in skills cannot be deleted.' })]
          : deleteControls(skill))),
      ]));
    });
    if (state.selected) {
      const again = stored(state.selected);
      if (!again) {
        // Deleted elsewhere: the form stays with what was typed, and says so.
        if (!state.gone) {
          state.gone = true;
          window.formChecks.stale(configForm, 'This skill was deleted in another window. ' +
            'What you typed stays here, but it cannot be saved.');
        }
      } else {
        if (state.gone) {
          state.gone = false;
          window.formChecks.unstale(configForm);
        }
        // An upgrade may have changed its name and description.
        state.selected = again;
        detailTitle.textContent = again.name || again.id;
        detailDesc.textContent = again.description || '';
      }
    }
    loadRouting();
  }

  // The skill as listed now (the same folder under the same id), or
  // nothing when it was deleted.
  function stored(skill) {
    return state.skills.find(function (s) { return s.skillPath === skill.skillPath && s.id === skill.id; });
  }

  function setEnabled(skill, box) {
    box.disabled = true;
    ipc.invoke('skills_set_enabled', { options: { id: skill.id, enabled: box.checked } })
      .then(function (r) {
        window.formChecks.changed('skills');
        return listed(r);
      })
      .catch(function (err) {
        box.checked = !box.checked;
        box.disabled = false;
        ui.status(listStatus, ui.reason(err), true);
      });
  }

  // The names of the agents whose skills include `skill`.
  function usersOf(skill) {
    return ipc.invoke('agents_list', {}).then(function (agents) {
      return (Array.isArray(agents) ? agents : []).filter(function (agent) {
        return Array.isArray(agent.skillIds) && agent.skillIds.indexOf(skill.id) >= 0;
      }).map(function (agent) { return agent.name || '(no name)'; });
    });
  }

  // Delete asks again; while it asks, it names the agents that use the
  // skill, which keep it in their list, marked as not installed.
  let noteCount = 0;
  function deleteControls(skill) {
    const button = ui.confirmButton('Delete', function () { remove(skill); });
    const note = el('span', { className: 'meta delete-note', hidden: true });
    note.id = 'skill-delete-note-' + (++noteCount);
    note.setAttribute('role', 'status');
    button.setAttribute('aria-describedby', note.id);
    let asking = false;
    new MutationObserver(function () {
      if (!button.dataset.confirm) {
        asking = false;
        note.textContent = '';
        note.hidden = true;
        return;
      }
      if (asking) return;
      asking = true;
      usersOf(skill).then(function (names) {
        if (!asking || !names.length) return;
        const one = names.length === 1;
        note.textContent = 'Used by ' + (one ? 'the agent ' : names.length + ' agents: ') +
          names.map(function (n) { return '"' + n + '"'; }).join(', ') + '. ' +
          (one ? 'It keeps it among its skills' : 'They keep it among their skills') +
          ', marked "not installed".';
        note.hidden = false;
      }, function () {});
    }).observe(button, { attributes: true, attributeFilter: ['data-confirm'] });
    return [button, note];
  }

  function remove(skill) {
    ipc.invoke('skills_delete', { id: skill.id }).then(function (r) {
      // The skill whose settings are open here goes with its pane.
      if (state.selected && state.selected.skillPath === skill.skillPath) closeDetail();
      window.formChecks.changed('skills');
      return listed(r);
    }).then(function () {
      ui.status(listStatus, 'Deleted "' + (skill.name || skill.id) + '".');
    }).catch(function (err) {
      ui.status(listStatus, ui.reason(err), true);
    });
  }

  // --- settings form -------------------------------------------------------

  // A stored secret is not put into the page: its field shows the masked
  // form, and left empty it keeps the stored value.
  function fieldRow(key, value, stored) {
    let input;
    let kind = typeof value === 'object' ? 'json' : typeof value;
    if (typeof value === 'boolean') {
      input = el('input', { type: 'checkbox', checked: value });
    } else if (typeof value === 'number' && !(stored && secrets.secretName(key))) {
      // A number under a secret's name is shown masked, as JSON below.
      input = el('input', { type: 'number', step: 'any', value: String(value) });
    } else if (typeof value === 'string' && secrets.secretName(key) && stored) {
      kind = 'secret';
      input = el('input', {
        type: 'password', autocomplete: 'new-password',
        placeholder: value ? 'saved: ' + secrets.maskSecret(value) + ' (type to replace)' : 'not set',
      });
    } else if (typeof value === 'string') {
      // A stored text shows the secret parts of an address in it masked.
      input = el('input', {
        type: secrets.secretName(key) ? 'password' : 'text', value: stored ? secrets.maskText(value) : value,
        autocomplete: 'off',
      });
    } else {
      kind = 'json';
      const shown = stored ? (key ? secrets.maskSecrets({ [key]: value })[key] : secrets.maskSecrets(value)) : value;
      input = el('textarea', { rows: 3, className: 'json', value: JSON.stringify(shown, null, 2) });
    }
    input.dataset.kind = kind;
    const row = el('div', { className: 'field-row', dataset: { key: key } }, [
      el('label', {}, [el('span', { className: 'key', textContent: key }), input]),
      el('button', { type: 'button', className: 'secondary small', textContent: 'Remove',
        onclick: function () { row.remove(); configEmpty.hidden = configFields.children.length > 0; } }),
    ]);
    return row;
  }

  function showConfig(config) {
    state.config = config;
    configFields.textContent = '';
    if (config && typeof config === 'object' && !Array.isArray(config)) {
      Object.keys(config).forEach(function (key) { configFields.append(fieldRow(key, config[key], true)); });
    } else if (config !== null && config !== undefined) {
      // A document that is not an object is edited whole, as JSON.
      configFields.append(fieldRow('', config, true));
    }
    configEmpty.hidden = configFields.children.length > 0;
  }

  function isObject(v) {
    return !!v && typeof v === 'object' && !Array.isArray(v);
  }

  // The edited document laid over the stored one: of an object, the
  // settings that differ from those shown are set and those removed from
  // the form are removed; any other document is taken whole.
  function laidOver(stored, shown, edited) {
    if (!isObject(stored) || !isObject(shown) || !isObject(edited)) return edited;
    const out = Object.assign({}, stored);
    Object.keys(edited).forEach(function (key) {
      if (JSON.stringify(edited[key]) !== JSON.stringify(shown[key])) out[key] = edited[key];
    });
    Object.keys(shown).forEach(function (key) {
      if (!(key in edited)) delete out[key];
    });
    return out;
  }

  // The document the form shows, with every masked secret put back to the
  // one it stands for in `current` (the document as stored now; the one
  // shown when not given). One that cannot be tied to exactly one stored
  // secret is refused beside its field ({error, beside}).
  function formConfig(current) {
    const r = editedConfig();
    if (r.error) return r;
    const restored = secrets.unmaskCurrent(r.value, state.config, current);
    if (!restored.error) return restored;
    const top = restored.path.length ? restored.path[0] : '';
    const row = Array.from(configFields.querySelectorAll('.field-row')).find(function (node) {
      return node.dataset.key === top;
    }) || configFields.querySelector('.field-row');
    const field = row ? row.querySelector('input, textarea') : null;
    if (!field) return { error: restored.error };
    ui.status(configStatus, '');
    ui.refuseField(field, restored.error);
    return { error: restored.error, beside: true };
  }

  // The document as the form holds it, or an error text.
  function editedConfig() {
    const rows = Array.from(configFields.querySelectorAll('.field-row'));
    if (rows.length === 1 && rows[0].dataset.key === '') {
      try {
        return { value: JSON.parse(rows[0].querySelector('textarea').value) };
      } catch (e) {
        return { error: 'The configuration is not valid JSON: ' + e.message };
      }
    }
    const out = {};
    for (const row of rows) {
      const input = row.querySelector('input, textarea');
      const key = row.dataset.key;
      switch (input.dataset.kind) {
        case 'boolean': out[key] = input.checked; break;
        case 'number': {
          const n = Number(input.value);
          if (input.value.trim() === '' || !isFinite(n)) return { error: '"' + key + '" must be a number.' };
          out[key] = n;
          break;
        }
        case 'string': out[key] = input.value; break;
        case 'secret': {
          const kept = state.config && typeof state.config === 'object' ? state.config[key] : undefined;
          out[key] = input.value === '' && typeof kept === 'string' ? kept : input.value;
          break;
        }
        default:
          try {
            out[key] = JSON.parse(input.value);
          } catch (e) {
            return { error: '"' + key + '" is not valid JSON: ' + e.message };
          }
      }
    }
    return { value: out };
  }

  document.getElementById('config-add').addEventListener('click', function () {
    const key = newKey.value.trim();
    if (!key) {
      ui.status(configStatus, 'Name the setting first.', true);
      return;
    }
    if (configFields.querySelector('.field-row[data-key=""]')) {
      ui.status(configStatus, 'This configuration is not an object; edit it as JSON.', true);
      return;
    }
    let value = newValue.value;
    try {
      value = JSON.parse(value);
    } catch (e) {
      // Plain text stays text.
    }
    const existing = Array.from(configFields.children).find(function (row) { return row.dataset.key === key; });
    const row = fieldRow(key, value);
    if (existing) existing.replaceWith(row); else configFields.append(row);
    configEmpty.hidden = true;
    newKey.value = '';
    newValue.value = '';
    ui.status(configStatus, '');
  });

  // A save refused in words beside its field.
  const REFUSED_BESIDE = {};

  // The words of a refused save, brought into view.
  function refuseSave(text) {
    ui.status(configStatus, text, true);
    configStatus.scrollIntoView({ block: 'nearest' });
  }

  configForm.addEventListener('submit', function (e) {
    e.preventDefault();
    const skill = state.selected;
    if (!skill || configForm.dataset.skill !== skill.id) return;
    const result = formConfig();
    if (result.error) {
      if (!result.beside) ui.status(configStatus, result.error, true);
      return;
    }
    // The skill's commands send no event: the list is read first, and the
    // settings of a skill deleted elsewhere are not stored (a skill
    // installed later under its name would take them in).
    // The document is stored whole: it is read afresh just before the save
    // and only the settings the person changed, added or removed are laid
    // over it, so what another window saved meanwhile in the others stays.
    const shown = state.config;
    let saved = result.value;
    ipc.invoke('skills_list', {}).then(function (r) {
      if (r && r.success !== true && r.error === NO_ROOT) r = { skills: [], success: true };
      if (!r || r.success !== true) throw (r && r.error) || 'The skills could not be listed.';
      listed(r);
      if (!stored(skill)) {
        if (state.selected && state.selected.skillPath === skill.skillPath) {
          refuseSave(window.formChecks.goneWords('skill'));
        }
        throw REFUSED_BESIDE;
      }
      return ipc.invoke('skills_get_config', { skillId: skill.id });
    }).then(function (r) {
      if (!r || r.success !== true) throw (r && r.error) || 'The settings could not be read.';
      const now = formConfig(r.config);
      if (now.error) throw now.beside ? REFUSED_BESIDE : now.error;
      saved = laidOver(r.config, shown, now.value);
      return ipc.invoke('skills_set_config', { skillId: skill.id, config: saved });
    }).then(function (r) {
      if (!r || r.success !== true) throw (r && r.error) || 'Not saved.';
      window.formChecks.changed('skills');
      window.formChecks.unstale(configForm);
      showConfig(saved);
      ui.saved(configStatus, 'Saved.');
    }).catch(function (err) {
      if (err !== REFUSED_BESIDE) refuseSave(ui.reason(err));
    });
  });

  function closeDetail() {
    state.selected = null;
    state.gone = false;
    window.formChecks.unstale(configForm);
    detail.hidden = true;
  }

  function select(skill) {
    state.selected = skill;
    state.gone = false;
    detailTitle.textContent = skill.name || skill.id;
    detailDesc.textContent = skill.description || '';
    ui.status(configStatus, '');
    ui.status(upgradeStatus, '');
    window.formChecks.unstale(configForm);
    upgradeBox.hidden = !!skill.isBuiltIn;
    detail.hidden = false;
    delete configForm.dataset.skill;
    configFields.textContent = '';
    render();
    ipc.invoke('skills_get_config', { skillId: skill.id }).then(function (r) {
      if (!r || r.success !== true) throw (r && r.error) || 'The settings could not be read.';
      if (!state.selected || state.selected.skillPath !== skill.skillPath) return;
      showConfig(r.config);
      configForm.dataset.skill = skill.id;
    }).catch(function (err) {
      showConfig({});
      ui.status(configStatus, ui.reason(err), true);
    });
  }

  // --- install and upgrade ---------------------------------------------------

  // The command's refusal, and for a source that looks like a path of this
  // computer, that no folder is there.
  function refusal(err, source) {
    const text = ui.reason(err);
    const from = source.trim();
    if (/^Invalid skill source/.test(text) && /^(\/|~|\.\.?\/)/.test(from)) {
      return text + ' No folder was found at ' + from + '.';
    }
    return text;
  }

  // Installs and upgrades can take a while (downloads); one at a time.
  function busy(on, statusNode, text) {
    state.busy = on;
    document.querySelectorAll('#install-form button, #upgrade-form button').forEach(function (b) {
      b.disabled = on;
    });
    if (on) {
      ui.status(statusNode, text);
      statusNode.classList.add('running');
    } else {
      statusNode.classList.remove('running');
    }
  }

  function install(source) {
    if (state.busy) return;
    if (!source.trim()) {
      ui.status(installStatus, 'Type a source, or choose a folder.', true);
      return;
    }
    busy(true, installStatus, 'Installing from ' + source.trim() + '…');
    ipc.invoke('skills_download', { source: source }).then(listed).then(function () {
      busy(false, installStatus);
      ui.status(installStatus, 'Installed from ' + source.trim() + '.');
      installSource.value = '';
    }).catch(function (err) {
      busy(false, installStatus);
      ui.status(installStatus, 'Not installed: ' + refusal(err, source), true);
    });
  }

  installForm.addEventListener('submit', function (e) {
    e.preventDefault();
    install(installSource.value);
  });

  document.getElementById('install-browse').addEventListener('click', function () {
    ipc.invoke('dialog_select_directory', {}).then(function (r) {
      if (!r || r.success !== true) throw (r && r.error) || 'No folder chosen.';
      if (r.canceled || !r.path) return;
      installSource.value = r.path;
      install(r.path);
    }).catch(function (err) {
      ui.status(installStatus, ui.reason(err), true);
    });
  });

  // An upgrade takes its new version from the same kinds of source as an
  // install: an address, or a local folder (typed or chosen).
  function upgrade(source) {
    const skill = state.selected;
    if (!skill || state.busy) return;
    const from = source.trim();
    if (!from) {
      ui.status(upgradeStatus, 'Give the address or the folder of the new version.', true);
      return;
    }
    busy(true, upgradeStatus, 'Upgrading ' + (skill.name || skill.id) + '…');
    ipc.invoke('skills_upgrade', { skillId: folderName(skill), downloadUrl: from }).then(listed).then(function () {
      busy(false, upgradeStatus);
      ui.status(upgradeStatus, 'Upgraded.');
      upgradeUrl.value = '';
    }).catch(function (err) {
      busy(false, upgradeStatus);
      ui.status(upgradeStatus, 'Not upgraded: ' + refusal(err, from), true);
    });
  }

  upgradeForm.addEventListener('submit', function (e) {
    e.preventDefault();
    upgrade(upgradeUrl.value);
  });

  document.getElementById('upgrade-browse').addEventListener('click', function () {
    if (!state.selected || state.busy) return;
    ipc.invoke('dialog_select_directory', {}).then(function (r) {
      if (!r || r.success !== true) throw (r && r.error) || 'No folder chosen.';
      if (r.canceled || !r.path) return;
      upgradeUrl.value = r.path;
      upgrade(r.path);
    }).catch(function (err) {
      ui.status(upgradeStatus, ui.reason(err), true);
    });
  });

  // --- listing -------------------------------------------------------------

  // Before the first install there is no skills folder: nothing is enabled,
  // and the model is told of no skill.
  function loadRouting() {
    ipc.invoke('skills_auto_routing_prompt', {}).then(function (r) {
      if (r && r.success === true) {
        routingNode.textContent = r.prompt;
      } else if (r && r.error === NO_ROOT) {
        routingNode.textContent = '(none: no skill is installed yet)';
      } else {
        routingNode.textContent = (r && r.error) || '';
      }
    }).catch(function (err) {
      routingNode.textContent = ui.reason(err);
    });
  }

  function refresh() {
    ipc.invoke('skills_get_root', {}).then(function (r) {
      rootNode.textContent = r && r.success === true ? 'in ' + r.path : '';
    }).catch(function () {});
    return ipc.invoke('skills_list', {}).then(listed).catch(function (err) {
      state.skills = [];
      render();
      ui.status(listStatus, ui.reason(err), true);
    });
  }

  ipc.listen('skills_changed', function () { refresh(); });

  // Changed in another window: the list is read again, and the open
  // settings follow when nothing is changed in them, or say so otherwise.
  window.formChecks.watch('skills', function () {
    refresh().then(function () {
      const skill = state.selected;
      // A skill deleted elsewhere keeps the form as it was typed.
      if (!skill || state.gone || configForm.dataset.skill !== skill.id) return;
      followConfig(skill);
    });
  });

  function followConfig(skill) {
    const shown = state.config;
    ipc.invoke('skills_get_config', { skillId: skill.id }).then(function (r) {
      if (!r || r.success !== true || state.selected !== skill || state.gone || state.config !== shown) return;
      if (JSON.stringify(r.config) === JSON.stringify(shown)) return;
      const edited = formConfig();
      if (!edited.error && JSON.stringify(laidOver(shown, shown, edited.value)) === JSON.stringify(shown)) {
        showConfig(r.config);
        return;
      }
      window.formChecks.stale(configForm, 'These settings were changed in another window. ' +
        'Saving here changes only the settings you changed.');
    });
  }
  refresh();
})();
