// The IM channels screen: one section per platform of the settings document
// as a form, the instances of the multi-instance platforms, the gateway
// switch, its status and the test report.
(function () {
  'use strict';
  const ipc = window.quorrin;
  const ui = window.coworkUi;
  const secrets = window.secrets;
  const el = ui.el;

  const NAMES = {
    dingtalk: 'DingTalk', discord: 'Discord', dovaro: 'Dovaro', feishu: 'Feishu',
    kestrin: 'Kestrin', missivo: 'Missivo', 'pavreth-bee': 'Pavreth Bee', qq: 'QQ',
    settings: 'General', wecom: 'WeCom', weixin: 'Weixin',
  };
  // The platforms whose settings are a list of instances, and their commands.
  const INSTANCE_KINDS = { dingtalk: 'dingtalk', feishu: 'feishu', qq: 'qq' };
  // Credentials (named a key, token, secret or password): never put into
  // the page; the field shows the last four characters, and a value typed
  // there replaces the stored one.
  const LONG_TEXT = /prompt$/i;
  // Settings that hold a port, and those that hold a web address.
  const PORT = /port$/i;
  const WEB_ADDRESS = /url$/i;
  const PROXY = /^proxy$/i;
  const PROXY_SCHEMES = ['http:', 'https:', 'socks4:', 'socks5:', 'socks5h:'];

  // The words that refuse `text` as a proxy's address ('' when it is one).
  function proxyAddress(text, what) {
    let url = null;
    try {
      url = new URL(text.trim());
    } catch (e) {
      url = null;
    }
    if (!url || !url.host) return what + ' is not a URL; write it as http://host:port.';
    if (PROXY_SCHEMES.indexOf(url.protocol) < 0) {
      return what + ' must start with http://, https://, socks4://, socks5:// or socks5h://.';
    }
    return '';
  }

  // open: the instances whose form is open; said: the confirmation or error
  // to show beside the button that caused it once the section is drawn
  // again ({where: 'section' or an instance id, text, error}).
  // forms: the objectForms drawn for the shown section.
  const state = { config: null, status: null, current: null, open: new Set(), said: null, forms: [] };
  const platformsNav = document.getElementById('platforms');
  const panel = document.getElementById('platform');
  const pageStatus = document.getElementById('im-status');

  function reply(r, what) {
    if (!r || r.success !== true) throw (r && r.error) || what + ' failed';
    return r;
  }

  // The words a field is shown with. A number kept in one unit and shown in
  // another names the unit and how to convert: the stored value stays in
  // the unit of the settings document.
  const LABELS = {
    account: { text: 'Account' },
    accountId: { text: 'Account ID' },
    aesKey: { text: 'AES key' },
    allowFrom: { text: 'Allowed senders (IDs)' },
    appId: { text: 'App ID' },
    appKey: { text: 'App key' },
    appSecret: { text: 'App secret' },
    blockStreaming: { text: 'Send the reply in blocks' },
    botId: { text: 'Bot ID' },
    botToken: { text: 'Bot token' },
    clientId: { text: 'Client ID' },
    clientSecret: { text: 'Client secret' },
    connectionMode: { text: 'Connection mode' },
    debug: { text: 'Debug logging' },
    dmPolicy: { text: 'DM policy' },
    domain: { text: 'Domain' },
    enabled: { text: 'Enabled' },
    footer: { text: 'Reply footer' },
    gatewayBaseUrl: { text: 'Gateway base URL' },
    groupAllowFrom: { text: 'Allowed groups (IDs)' },
    groupPolicy: { text: 'Group policy' },
    groupSessionScope: { text: 'Group session scope' },
    groups: { text: 'Group settings' },
    guilds: { text: 'Server (guild) settings' },
    historyLimit: { text: 'History limit (messages)' },
    imageServerBaseUrl: { text: 'Image server base URL' },
    instanceName: { text: 'Instance name' },
    linkPreview: { text: 'Link previews' },
    markdownSupport: { text: 'Markdown support' },
    mediaMaxMb: { text: 'Largest media file (MB)' },
    proxy: { text: 'Proxy URL' },
    replyMode: { text: 'Reply mode' },
    replyToMode: { text: 'Reply-to mode' },
    richTextChunkLimit: { text: 'Rich text chunk limit (characters)' },
    secret: { text: 'Secret' },
    sendThinkingMessage: { text: 'Send a "thinking" message' },
    separateSessionByConversation: { text: 'A separate session per conversation' },
    sessionTimeout: { text: 'Session timeout (minutes)', scale: 60000 },
    sharedMemoryAcrossConversations: { text: 'Memory shared across conversations' },
    skillsEnabled: { text: 'Use skills' },
    streaming: { text: 'Streaming' },
    systemPrompt: { text: 'System prompt' },
    textChunkLimit: { text: 'Text chunk limit (characters)' },
    token: { text: 'Token' },
    webhookBaseUrl: { text: 'Webhook base URL' },
    webhookPath: { text: 'Webhook path' },
    webhookPort: { text: 'Webhook port' },
    webhookSecret: { text: 'Webhook secret' },
    webhookUrl: { text: 'Webhook URL' },
  };

  // Settings that take one of a fixed set of values, chosen from a list.
  // `streaming` is a choice where it holds text (a Feishu instance's is a
  // switch).
  const CHOICES = {
    connectionMode: ['websocket', 'webhook'],
    dmPolicy: ['open', 'pairing', 'allowlist', 'disabled'],
    domain: ['feishu', 'lark'],
    groupPolicy: ['open', 'allowlist', 'disabled'],
    replyToMode: ['off', 'first', 'all'],
    streaming: ['off', 'partial', 'block'],
  };

  // A list of the choices of `key` with `value` chosen; a stored value that
  // is none of them is shown as it is and stays chosen until another is.
  function choiceField(key, value) {
    const options = CHOICES[key].map(function (v) {
      return el('option', { value: v, textContent: v, selected: v === value });
    });
    if (CHOICES[key].indexOf(value) < 0) {
      options.unshift(el('option', {
        value: value, selected: true,
        textContent: (value === '' ? '(empty)' : value) + ' (as stored; not one of the choices)',
      }));
    }
    const select = el('select', {}, options);
    select.value = value;
    return select;
  }

  // A key without words of its own is shown as it is stored.
  function label(key) {
    return LABELS[key] ? LABELS[key].text : key;
  }

  // How many stored units one shown unit holds (1 when shown as stored).
  function scale(key) {
    return LABELS[key] && LABELS[key].scale ? LABELS[key].scale : 1;
  }

  function own(obj, key) {
    return Object.prototype.hasOwnProperty.call(obj, key);
  }

  // The order of the fields: the instance's name first, then by key.
  function fieldOrder(obj) {
    return Object.keys(obj).sort(function (a, b) {
      return (b === 'instanceName') - (a === 'instanceName') || (a < b ? -1 : a > b ? 1 : 0);
    });
  }

  // A form over one JSON object: a field per key by the value's type.
  // changes() answers {value: {changed keys}} or {error}. Numbers are never
  // negative: a counted or measured setting (a limit, a size, a port, a
  // time) below 0 is refused beside its field.
  function objectForm(obj, skip) {
    const node = el('div', { className: 'object-form' });
    const readers = [];
    // A field's value with its masked secrets put back to the ones stored
    // in `now` (the object as stored now; the one shown when not given).
    function restore(key, value, now) {
      const current = now && typeof now === 'object' && !Array.isArray(now) ? { [key]: now[key] } : undefined;
      const r = secrets.unmaskCurrent({ [key]: value }, { [key]: obj[key] }, current, label);
      return r.error ? r : { value: r.value[key] };
    }
    fieldOrder(obj).forEach(function (key) {
      if (skip && skip.indexOf(key) >= 0) return;
      const value = obj[key];
      let input;
      let read;
      if (typeof value === 'boolean') {
        input = el('input', { type: 'checkbox', checked: value });
        read = function () { return { value: input.checked }; };
        node.append(el('label', { className: 'choice', dataset: { key: key } }, [input, ' ' + label(key)]));
        readers.push([key, read, input]);
        return;
      }
      // A number or a list under a secret's name is shown masked, as JSON.
      const hidden = secrets.secretName(key);
      if (typeof value === 'number' && !hidden) {
        const factor = scale(key);
        input = PORT.test(key)
          ? el('input', { type: 'number', step: '1', min: '1', max: '65535', value: String(value / factor) })
          : el('input', { type: 'number', step: 'any', min: '0', value: String(value / factor) });
        read = function () {
          const n = Number(input.value);
          if (input.value.trim() === '' || !isFinite(n)) return { error: label(key) + ' must be a number.' };
          if (n < 0) return { error: label(key) + ' cannot be negative.' };
          // Untouched, the stored value stays as it is, whatever its unit.
          if (input.value === String(value / factor)) return { value: value };
          return { value: factor === 1 ? n : Math.round(n * factor) };
        };
      } else if (typeof value === 'string' && own(CHOICES, key) && !hidden) {
        input = choiceField(key, value);
        read = function () { return { value: input.value }; };
      } else if (typeof value === 'string' && secrets.secretName(key)) {
        input = el('input', {
          type: 'password', autocomplete: 'new-password',
          placeholder: value ? 'saved: ' + secrets.maskSecret(value) + ' (type to replace)' : 'not set',
        });
        read = function () { return input.value === '' ? { same: true } : { value: input.value }; };
      } else if (typeof value === 'string') {
        // The secret parts of an address (a password, a token parameter)
        // are shown masked.
        input = LONG_TEXT.test(key)
          ? el('textarea', { rows: 4, value: secrets.maskText(value) })
          : el('input', { type: 'text', value: secrets.maskText(value), autocomplete: 'off' });
        read = function () { return { value: input.value }; };
        // An address is http or https, a proxy's may be socks too; left
        // empty, none is set.
        if (WEB_ADDRESS.test(key) || PROXY.test(key)) {
          const field = input;
          const check = PROXY.test(key) ? proxyAddress : window.formChecks.webAddress;
          window.formChecks.rule(field, function () {
            return field.value.trim() === '' ? '' : check(field.value, label(key));
          });
        }
      } else if (Array.isArray(value) && !hidden && value.every(function (v) { return typeof v === 'string'; })) {
        input = el('textarea', { rows: 2, value: value.join('\n'), placeholder: 'one per line' });
        read = function () {
          return { value: input.value.split('\n').map(function (s) { return s.trim(); }).filter(Boolean) };
        };
      } else {
        const shown = secrets.maskSecrets({ [key]: value })[key];
        input = el('textarea', { rows: 3, className: 'json', value: JSON.stringify(shown, null, 2) });
        read = function () {
          try {
            return { value: JSON.parse(input.value) };
          } catch (e) {
            return { error: label(key) + ' is not valid JSON: ' + e.message };
          }
        };
      }
      node.append(el('label', { dataset: { key: key } }, [label(key), input]));
      // A masked value that stands for no stored secret is refused here.
      ui.guardSecrets(input, function () {
        const r = read();
        return r.value === undefined ? '' : restore(key, r.value).error || '';
      });
      readers.push([key, read, input]);
    });
    return {
      node: node,
      // `now`: the object as stored now, read just before a save; a field
      // left as shown is no change, whatever is stored now.
      changes: function (now) {
        const out = {};
        for (const [key, read, input] of readers) {
          const r = read();
          if (r.error) return { error: r.error, field: input };
          if (r.same || (own(obj, key) && secrets.asShown(key, r.value, obj[key]))) continue;
          const restored = restore(key, r.value, now);
          if (restored.error) return { error: restored.error, field: input };
          if (JSON.stringify(restored.value) !== JSON.stringify(obj[key])) out[key] = restored.value;
        }
        return { value: out };
      },
    };
  }

  function renderNav() {
    platformsNav.textContent = '';
    Object.keys(state.config).forEach(function (key) {
      const section = state.config[key];
      const on = section && section.enabled === true;
      platformsNav.append(el('button', {
        type: 'button', className: 'platform-tab' + (key === state.current ? ' current' : ''),
        dataset: { platform: key },
        onclick: function () { show(key); },
      }, [NAMES[key] || key, on ? el('span', { className: 'dot', title: 'switched on' }) : null]));
    });
  }

  // A status line that sits beside the button it reports on.
  function statusBeside() {
    const node = el('span', { className: 'status', hidden: true });
    node.setAttribute('role', 'status');
    return node;
  }

  // Shows a text in a status line and brings it into view.
  function say(node, text, isError) {
    ui.status(node, text, isError);
    if (text && node.scrollIntoView) node.scrollIntoView({ block: 'nearest' });
  }

  // What was done, beside its button, until the next action.
  function sayDone(node, text) {
    say(node, text);
    ui.saved(node, text);
  }

  // Draws the section again with `text` beside the button of `where`.
  function showSaid(key, where, text) {
    state.said = { where: where, text: text };
    show(key);
  }

  // A save refused in words beside its field.
  const REFUSED_BESIDE = {};
  // A save of an instance deleted elsewhere (storing it would do nothing).
  const INSTANCE_GONE = {};

  // An instance form whose instance was deleted elsewhere: it stays, with
  // what was typed, and says so.
  function instanceGone(body) {
    window.formChecks.stale(body, 'This instance was deleted in another window. ' +
      'What you typed stays here, but it cannot be saved.');
  }

  // The changes of a form, masks tied to the object as stored now (read
  // afresh by `read`); a masked value that cannot be tied is refused beside
  // its field, and nothing is sent.
  function currentChanges(form, read) {
    return ipc.invoke('im_get_config', {}).then(function (r) {
      const c = form.changes(read(reply(r, 'Reading').config) || {});
      if (!c.error) return c.value;
      if (!c.field) throw c.error;
      ui.refuseField(c.field, c.error);
      throw REFUSED_BESIDE;
    });
  }

  function saveSection(key, form, statusNode) {
    const c = form.changes();
    if (c.error) {
      say(statusNode, c.error, true);
      return;
    }
    if (!Object.keys(c.value).length) {
      say(statusNode, 'Nothing changed.');
      return;
    }
    const patch = {};
    currentChanges(form, function (config) { return config && config[key]; }).then(function (value) {
      patch[key] = value;
      return ipc.invoke('im_set_config', { config: patch, options: {} });
    }).then(function (r) {
      state.config = reply(r, 'Saving').config;
      window.formChecks.changed('im');
      showSaid(key, 'section', 'Saved.');
    }).catch(function (err) {
      if (err !== REFUSED_BESIDE) say(statusNode, ui.reason(err), true);
    });
  }

  // The test report in words: no gateway runs in this version, so nothing
  // can be connected to. A check without words of its own shows its message.
  const CHECK_WORDS = {
    ombrel_gateway_not_running: 'No IM gateway runs in this version: it connects to no chat ' +
      'platform, so no connection was tried. The settings are kept for a version that has one.',
  };

  function testReport(report, result) {
    report.textContent = '';
    const checks = Array.isArray(result.checks) ? result.checks : [];
    const verdict = result.verdict === 'pass' ? 'Passed' : result.verdict === 'fail' ? 'Not connected' : String(result.verdict);
    report.append(el('p', {}, [el('strong', { textContent: verdict }), ' · tested ' + ui.time(result.testedAt)]));
    report.append(el('ul', {}, checks.map(function (check) {
      const words = CHECK_WORDS[check.code];
      return el('li', { className: 'check ' + check.level, dataset: { code: check.code || '' } }, [
        words || check.message || '']);
    })));
    report.hidden = false;
  }

  function gatewayBox(key) {
    const section = state.config[key] || {};
    const box = el('div', { className: 'gateway' });
    const toggle = el('input', { type: 'checkbox', className: 'switch', checked: section.enabled === true });
    const gwStatus = el('p', { className: 'status', hidden: true });
    toggle.addEventListener('change', function () {
      toggle.disabled = true;
      const cmd = toggle.checked ? 'im_start_gateway' : 'im_stop_gateway';
      ipc.invoke(cmd, { platform: key }).then(function (r) {
        reply(r, 'Switching');
        return load(key);
      }).catch(function (err) {
        toggle.checked = !toggle.checked;
        toggle.disabled = false;
        ui.status(gwStatus, ui.reason(err), true);
      });
    });
    const status = state.status && state.status[key];
    let statusText = '';
    if (status) {
      if (Array.isArray(status.instances)) {
        const n = status.instances.length;
        statusText = n ? n + (n === 1 ? ' instance connected' : ' instances connected') : 'No instance connected';
      } else {
        statusText = status.connected ? 'Connected' : 'Not connected';
        if (status.lastError) statusText += ' · last error: ' + status.lastError;
      }
    }
    const report = el('div', { className: 'test-report', hidden: true });
    report.setAttribute('role', 'status');
    const test = el('button', { type: 'button', className: 'secondary', textContent: 'Test connection' });
    test.addEventListener('click', function () {
      test.disabled = true;
      ui.status(gwStatus, '');
      ipc.invoke('im_test_gateway', { platform: key, configOverride: null }).then(function (r) {
        testReport(report, reply(r, 'The test').result || {});
      }).catch(function (err) {
        ui.status(gwStatus, ui.reason(err), true);
      }).then(function () {
        test.disabled = false;
      });
    });
    box.append(
      el('label', { className: 'switch-label' }, [toggle, ' Gateway on']),
      el('span', { className: 'meta gw-state', textContent: statusText }),
      test, gwStatus, report);
    return box;
  }

  function instanceCard(key, inst) {
    const kind = INSTANCE_KINDS[key];
    const id = inst.instanceId;
    const form = objectForm(inst, ['instanceId']);
    state.forms.push(form);
    const statusNode = statusBeside();
    const body = el('form', { className: 'instance-body', hidden: !state.open.has(id),
      onsubmit: function (e) {
        e.preventDefault();
        if (!window.formChecks.valid(e.target)) return;
        const c = form.changes();
        if (c.error) {
          say(statusNode, c.error, true);
          return;
        }
        currentChanges(form, function (config) {
          const list = config && config[key] && Array.isArray(config[key].instances) ? config[key].instances : [];
          const now = list.find(function (i) { return i && i.instanceId === id; });
          if (!now) throw INSTANCE_GONE;
          return now;
        }).then(function (value) {
          c.value = value;
          return ipc.invoke('im_set_' + kind + '_instance_config', { instanceId: id, config: value, options: {} });
        }).then(function (r) {
          state.config = reply(r, 'Saving').config;
          window.formChecks.changed('im');
          showSaid(key, id, 'Saved "' + (c.value.instanceName || inst.instanceName) + '".');
        }).catch(function (err) {
          if (err === INSTANCE_GONE) {
            instanceGone(body);
            say(statusNode, window.formChecks.goneWords('instance'), true);
          } else if (err !== REFUSED_BESIDE) {
            say(statusNode, ui.reason(err), true);
          }
        });
      } }, [form.node,
      el('div', { className: 'actions' }, [
        el('button', { type: 'submit', className: 'save', textContent: 'Save instance' }),
        ui.confirmButton('Delete', function () {
          ipc.invoke('im_delete_' + kind + '_instance', { instanceId: id }).then(function (r) {
            state.config = reply(r, 'Deleting').config;
            window.formChecks.changed('im');
            state.open.delete(id);
            showSaid(key, 'instances', 'Deleted "' + (inst.instanceName || '(no name)') + '".');
          }).catch(function (err) {
            say(statusNode, ui.reason(err), true);
          });
        }),
        statusNode,
      ])]);
    const head = el('button', {
      type: 'button', className: 'instance-head',
      onclick: function () {
        body.hidden = !body.hidden;
        head.setAttribute('aria-expanded', String(!body.hidden));
        if (body.hidden) state.open.delete(id); else state.open.add(id);
      },
    }, [el('strong', { textContent: inst.instanceName || '(no name)' }),
      el('span', { className: 'meta', textContent: inst.enabled ? ' · on' : ' · off' })]);
    head.setAttribute('aria-expanded', String(!body.hidden));
    return el('li', { className: 'card instance', dataset: { id: id } }, [head, body]);
  }

  function show(key) {
    if (key !== state.current) state.open.clear();
    state.current = key;
    state.forms = [];
    renderNav();
    panel.textContent = '';
    const section = state.config[key];
    panel.append(el('h2', { textContent: NAMES[key] || key }));
    if (!section || typeof section !== 'object' || Array.isArray(section)) {
      panel.append(el('p', { className: 'empty', textContent: 'This section holds no settings.' }));
      state.said = null;
      return;
    }
    if (key !== 'settings') panel.append(gatewayBox(key));

    if (INSTANCE_KINDS[key]) {
      const list = Array.isArray(section.instances) ? section.instances : [];
      const nameInput = el('input', { type: 'text', placeholder: 'name of the new instance', autocomplete: 'off' });
      nameInput.setAttribute('aria-label', 'Name of the new instance');
      const addStatus = statusBeside();
      const add = el('button', { type: 'submit', textContent: 'Add instance' });
      const addForm = el('form', { className: 'inline-form add-instance', onsubmit: function (e) {
        e.preventDefault();
        const name = nameInput.value.trim();
        ipc.invoke('im_add_' + INSTANCE_KINDS[key] + '_instance', { name: name || null }).then(function (r) {
          state.config = reply(r, 'Adding').config;
          window.formChecks.changed('im');
          state.open.add(r.instanceId);
          showSaid(key, r.instanceId, 'Added; fill in its settings and save.');
        }).catch(function (err) {
          say(addStatus, ui.reason(err), true);
        });
      } }, [nameInput, add, addStatus]);
      panel.append(el('h3', { textContent: 'Instances' }), addForm,
        el('ul', { className: 'cards instances' }, list.filter(function (inst) {
          return inst && typeof inst === 'object' && typeof inst.instanceId === 'string';
        }).map(function (inst) { return instanceCard(key, inst); })));
      if (!list.length) panel.append(el('p', { className: 'empty', textContent: 'No instances yet.' }));
      if (state.said) {
        const beside = state.said.where === 'instances' ? addStatus
          : panel.querySelector('li.instance[data-id="' + CSS.escape(state.said.where) + '"] .actions .status');
        if (beside) sayDone(beside, state.said.text);
      }
      state.said = null;
      return;
    }

    const form = objectForm(section, ['enabled']);
    state.forms.push(form);
    const statusNode = statusBeside();
    panel.append(el('form', { className: 'section-form', onsubmit: function (e) {
      e.preventDefault();
      if (!window.formChecks.valid(e.target)) return;
      saveSection(key, form, statusNode);
    } }, [form.node, el('div', { className: 'actions' }, [
      el('button', { type: 'submit', textContent: 'Save' }), statusNode])]));
    if (state.said && state.said.where === 'section') sayDone(statusNode, state.said.text);
    state.said = null;
  }

  function load(key) {
    const status = ipc.invoke('im_get_status', {}).then(function (r) {
      state.status = r && r.success === true ? r.status : null;
    }).catch(function () {
      state.status = null;
    });
    return Promise.all([ipc.invoke('im_get_config', {}), status]).then(function (rs) {
      state.config = reply(rs[0], 'Loading').config || {};
      show(key && state.config[key] !== undefined ? key : Object.keys(state.config)[0]);
    }).catch(function (err) {
      ui.status(pageStatus, ui.reason(err), true);
    });
  }

  // Saved in another window: the section is drawn again from the stored
  // document when nothing is changed in its forms, and says so otherwise;
  // a save here sends only the fields changed here.
  window.formChecks.watch('im', function () {
    if (!state.config) return;
    const shown = state.config;
    ipc.invoke('im_get_config', {}).then(function (r) {
      if (!r || r.success !== true || state.config !== shown) return;
      if (JSON.stringify(r.config) === JSON.stringify(shown)) return;
      const typed = state.forms.some(function (f) {
        const c = f.changes();
        return !!c.error || Object.keys(c.value).length > 0;
      });
      if (!typed) {
        state.config = r.config || {};
        show(state.config[state.current] !== undefined ? state.current : Object.keys(state.config)[0]);
        return;
      }
      // An open instance deleted there keeps what was typed and says so.
      const instances = r.config && r.config[state.current] && Array.isArray(r.config[state.current].instances)
        ? r.config[state.current].instances : null;
      let gone = false;
      if (instances) {
        panel.querySelectorAll('li.instance').forEach(function (li) {
          if (instances.some(function (i) { return i && i.instanceId === li.dataset.id; })) return;
          const body = li.querySelector('form.instance-body');
          if (body && !body.hidden) {
            instanceGone(body);
            gone = true;
          } else {
            li.remove();
          }
        });
      }
      const first = gone ? null : panel.querySelector('form.section-form, li.instance form:not([hidden])');
      if (first) {
        window.formChecks.stale(first, 'These settings were changed in another window. ' +
          'Saving here changes only the fields you changed.');
      }
    });
  });

  load(null);
})();
