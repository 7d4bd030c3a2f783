// The agents screen: the user's agents with their switch, the form that
// creates and edits one, and the built-in presets.
(function () {
  'use strict';
  const ipc = window.quorrin;
  const ui = window.coworkUi;
  const el = ui.el;

  // skillsRead: whether the installed skills are known (a failed listing
  // marks no skill as missing). edit: what the open form was filled with
  // (formChecks.edit); skillsShown: the skill choices are drawn, so the
  // form's skill list can be read.
  const state = {
    agents: [], skills: [], skillsRead: false, editing: null, edit: null, skillsShown: false,
  };

  const listNode = document.getElementById('agent-list');
  const listEmpty = document.getElementById('agents-empty');
  const listStatus = document.getElementById('agents-status');
  const editor = document.getElementById('editor');
  const editorTitle = document.getElementById('editor-title');
  const editorStatus = document.getElementById('editor-status');
  const form = document.getElementById('agent-form');
  const skillsBox = document.getElementById('agent-skills');
  const skillsEmpty = document.getElementById('agent-skills-empty');
  const presetList = document.getElementById('preset-list');
  const presetStatus = document.getElementById('presets-status');
  const fields = {
    name: document.getElementById('agent-name'),
    description: document.getElementById('agent-description'),
    icon: document.getElementById('agent-icon'),
    model: document.getElementById('agent-model'),
    identity: document.getElementById('agent-identity'),
    systemPrompt: document.getElementById('agent-system-prompt'),
  };

  // Before the first install there is no skills folder: no skill is
  // installed.
  function loadSkills() {
    return ipc.invoke('skills_list', {}).then(function (r) {
      const none = r && r.success !== true && r.error === 'SKILLs root not found';
      state.skillsRead = none || (!!r && r.success === true);
      state.skills = r && r.success === true && Array.isArray(r.skills) ? r.skills : [];
    }, function () {
      state.skillsRead = false;
      state.skills = [];
    });
  }

  // An agent's skills on its card, each one that no installed skill carries
  // marked as such: the agent's chats cannot offer it.
  function skillsLine(agent) {
    const skills = Array.isArray(agent.skillIds) ? agent.skillIds : [];
    const line = el('p', { className: 'meta skills' });
    if (agent.model) line.append('Model noted (not used): ' + agent.model + ' · ');
    if (!skills.length) {
      line.append('No skills');
      return line;
    }
    line.append('Skills: ');
    skills.forEach(function (id, i) {
      if (i) line.append(', ');
      const missing = state.skillsRead && !state.skills.some(function (s) { return s.id === id; });
      line.append(el('span', { className: 'skill' + (missing ? ' missing' : ''), dataset: { skill: id } }, [
        id,
        missing ? ' ' : null,
        missing ? el('span', {
          className: 'badge warn', textContent: 'not installed',
          title: 'No installed skill has this id, so the agent\'s chats cannot offer it.',
        }) : null,
      ]));
    });
    return line;
  }

  // The skill checkboxes: every installed skill, plus the ids an agent names
  // that no installed skill carries (kept, marked as missing).
  function renderSkillChoices(chosen) {
    skillsBox.textContent = '';
    const ids = state.skills.map(function (s) { return s.id; });
    chosen.forEach(function (id) {
      if (ids.indexOf(id) < 0) ids.push(id);
    });
    ids.forEach(function (id) {
      const skill = state.skills.find(function (s) { return s.id === id; });
      const box = el('input', { type: 'checkbox', value: id, checked: chosen.indexOf(id) >= 0 });
      box.dataset.skill = id;
      skillsBox.append(el('label', { className: 'choice' }, [
        box, ' ', skill ? (skill.name || id) : id,
        skill ? null : el('span', { className: 'meta', textContent: ' (not installed)' }),
      ]));
    });
    skillsEmpty.hidden = ids.length > 0;
  }

  function chosenSkills() {
    return Array.from(skillsBox.querySelectorAll('input[type=checkbox]'))
      .filter(function (box) { return box.checked; })
      .map(function (box) { return box.value; });
  }

  // The fields of an agent that the form shows.
  function agentView(agent) {
    return {
      name: agent.name,
      description: agent.description,
      icon: agent.icon,
      model: agent.model,
      identity: agent.identity,
      systemPrompt: agent.systemPrompt,
      skillIds: Array.isArray(agent.skillIds) ? agent.skillIds : [],
    };
  }

  function fill(agent) {
    state.editing = agent;
    fields.name.value = agent ? agent.name : '';
    fields.description.value = agent ? agent.description : '';
    fields.icon.value = agent ? agent.icon : '';
    fields.model.value = agent ? agent.model : '';
    fields.identity.value = agent ? agent.identity : '';
    fields.systemPrompt.value = agent ? agent.systemPrompt : '';
  }

  function openEditor(agent) {
    editorTitle.textContent = agent ? 'Edit agent' : 'New agent';
    fill(agent);
    state.skillsShown = false;
    skillsBox.textContent = '';
    state.edit = agent ? window.formChecks.edit(form, formValues, agentView, agent) : null;
    ui.status(editorStatus, '');
    window.formChecks.clear(form);
    editor.hidden = false;
    loadSkills().then(function () {
      if (state.editing !== agent) return;
      renderSkillChoices(agent ? agentView(agent).skillIds : []);
      state.skillsShown = true;
      if (state.edit) state.edit.fill('skillIds', chosenSkills());
    });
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

  // Until the skill choices are drawn, the skill list is the one filled in.
  function formValues() {
    const values = {
      name: fields.name.value,
      description: fields.description.value,
      icon: fields.icon.value,
      model: fields.model.value,
      identity: fields.identity.value,
      systemPrompt: fields.systemPrompt.value,
    };
    values.skillIds = state.skillsShown ? chosenSkills()
      : state.editing ? agentView(state.editing).skillIds : [];
    return values;
  }

  // The open form's agent as stored now: a change made in another window
  // is said, and a reload takes it in while what was typed here stays.
  const followEdit = window.formChecks.follow(form, {
    noun: 'agent',
    find: function (agent) {
      return state.agents.find(function (a) { return a.id === agent.id; });
    },
    refill: function (agent) {
      fill(agent);
      renderSkillChoices(agentView(agent).skillIds);
    },
  });

  window.formChecks.rule(fields.name, function (field) {
    return field.value.trim() ? window.secrets.noSecretHere(field.value, 'the name') : 'Give the agent a name.';
  });
  // No field of an agent keeps a secret, so none may hold a masked one.
  [['description', 'the description'], ['icon', 'the icon'], ['model', 'the model'],
    ['identity', 'the identity'], ['systemPrompt', 'the system prompt']].forEach(function (f) {
    window.formChecks.rule(fields[f[0]], function (field) { return window.secrets.noSecretHere(field.value, f[1]); });
  });

  // The words of a refused save, under the form and brought into view.
  function refuse(text) {
    ui.status(editorStatus, text, true);
    editorStatus.scrollIntoView({ block: 'nearest' });
  }

  // An edit sends only the fields the person changed, so what another
  // window saved meanwhile in the other fields stays.
  form.addEventListener('submit', function (e) {
    e.preventDefault();
    if (!window.formChecks.valid(form)) return;
    const editing = state.editing;
    if (editing && state.edit.gone) {
      refuse(window.formChecks.goneWords('agent'));
      return;
    }
    const call = editing
      ? ipc.invoke('agents_update', { id: editing.id, updates: state.edit.changes() })
      : ipc.invoke('agents_create', { request: formValues() });
    call.then(function (agent) {
      if (!agent || !agent.id) throw editing ? window.formChecks.goneWords('agent') : 'The agent was not saved.';
      window.formChecks.changed('agents');
      closeEditor();
      ui.saved(listStatus, 'Saved "' + agent.name + '".');
      return refresh();
    }).catch(function (err) {
      refuse(ui.reason(err));
    });
  });
  document.getElementById('agent-cancel').addEventListener('click', closeEditor);
  document.getElementById('agent-new').addEventListener('click', function () { openEditor(null); });

  function setEnabled(agent, on, box) {
    box.disabled = true;
    ipc.invoke('agents_update', { id: agent.id, updates: { enabled: on } }).then(function (updated) {
      if (!updated) throw 'The agent no longer exists.';
      window.formChecks.changed('agents');
      agent.enabled = updated.enabled;
      box.checked = updated.enabled;
    }).catch(function (err) {
      box.checked = !on;
      ui.status(listStatus, ui.reason(err), true);
    }).then(function () {
      box.disabled = false;
    });
  }

  function renderAgents() {
    listNode.textContent = '';
    listEmpty.hidden = state.agents.length > 0;
    state.agents.forEach(function (agent) {
      const toggle = el('input', {
        type: 'checkbox', className: 'switch', checked: agent.enabled,
        title: 'Enabled',
      });
      toggle.addEventListener('change', function () { setEnabled(agent, toggle.checked, toggle); });
      listNode.append(el('li', { className: 'card agent', dataset: { id: agent.id } }, [
        el('div', { className: 'card-head' }, [
          el('span', { className: 'icon', textContent: agent.icon || '🤖' }),
          el('strong', { className: 'name', textContent: agent.name || '(no name)', dir: 'auto' }),
          agent.source === 'preset' ? el('span', { className: 'badge', textContent: 'preset' }) : null,
          el('label', { className: 'switch-label' }, [toggle, ' Enabled']),
        ]),
        agent.description ? el('p', { className: 'desc', textContent: agent.description, dir: 'auto' }) : null,
        skillsLine(agent),
        el('div', { className: 'actions' }, [
          el('button', { type: 'button', className: 'edit', textContent: 'Edit',
            onclick: function () { openEditor(agent); } }),
          el('a', { className: 'button-link', href: '/cowork.html?agent=' + encodeURIComponent(agent.id),
            textContent: 'Chat' }),
          ui.confirmButton('Delete', function () { remove(agent); }),
        ]),
      ]));
    });
  }

  function remove(agent) {
    ipc.invoke('agents_delete', { id: agent.id }).then(function () {
      window.formChecks.changed('agents');
      if (state.editing && state.editing.id === agent.id) closeEditor();
      ui.status(listStatus, 'Deleted "' + agent.name + '".');
      return refresh();
    }).catch(function (err) {
      ui.status(listStatus, ui.reason(err), true);
    });
  }

  function renderPresets(presets) {
    presetList.textContent = '';
    presets.forEach(function (preset) {
      const install = el('button', {
        type: 'button', textContent: preset.installed ? 'Installed' : 'Install',
        disabled: !!preset.installed,
      });
      install.addEventListener('click', function () {
        install.disabled = true;
        ipc.invoke('agents_add_preset', { presetId: preset.id }).then(function (agent) {
          if (!agent) throw 'No such preset.';
          window.formChecks.changed('agents');
          ui.status(presetStatus, 'Installed "' + agent.name + '".');
          return refresh();
        }).catch(function (err) {
          install.disabled = false;
          ui.status(presetStatus, ui.reason(err), true);
        });
      });
      presetList.append(el('li', { className: 'card preset', dataset: { id: preset.id } }, [
        el('div', { className: 'card-head' }, [
          el('span', { className: 'icon', textContent: preset.icon }),
          // The name the installed agent gets, and what it means.
          el('strong', { className: 'name', textContent: preset.name, dir: 'auto' }),
          preset.nameEn ? el('span', { className: 'meta', textContent: '“' + preset.nameEn + '” in English' }) : null,
          preset.installed ? el('span', { className: 'badge good', textContent: 'installed' }) : null,
        ]),
        el('p', { className: 'desc', textContent: preset.descriptionEn || preset.description }),
        el('p', {
          className: 'meta installs',
          textContent: 'Installs as "' + preset.name + '" with its description and system prompt in ' +
            'Chinese; edit the agent to change them.',
        }),
        el('div', { className: 'actions' }, [install]),
      ]));
    });
  }

  const agentReads = ui.reads();
  function refresh() {
    const skills = loadSkills();
    const seq = agentReads.next();
    const agents = ipc.invoke('agents_list', {}).then(function (list) {
      if (!agentReads.newest(seq)) return;
      state.agents = Array.isArray(list) ? list : [];
      return skills.then(function () {
        renderAgents();
        followEdit(state.edit);
      });
    }).catch(function (err) {
      ui.status(listStatus, ui.reason(err), true);
    });
    const presets = ipc.invoke('agents_presets', {}).then(function (list) {
      renderPresets(Array.isArray(list) ? list : []);
    }).catch(function (err) {
      ui.status(presetStatus, ui.reason(err), true);
    });
    return Promise.all([agents, presets]);
  }

  // A skill installed or removed elsewhere changes what the cards mark.
  ipc.listen('skills_changed', function () { loadSkills().then(renderAgents); });
  window.formChecks.watch('agents', refresh);
  refresh();
})();
