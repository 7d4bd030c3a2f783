// The model settings: API key, base URL and model. The stored key is never
// put into the page; only a masked form of it is shown.
(function () {
  'use strict';
  const ipc = window.quorrin;
  const ui = window.coworkUi;
  const secrets = window.secrets;

  const form = document.getElementById('settings-form');
  const key = document.getElementById('api-key');
  const keyStored = document.getElementById('api-key-stored');
  const baseUrl = document.getElementById('api-base-url');
  const model = document.getElementById('api-model');
  const statusNode = document.getElementById('settings-status');

  // The settings as last read: a field left empty keeps the stored value,
  // so only a setting that is stored nowhere is missing; a masked value
  // typed or left in a field stands for the stored one.
  let stored = { apiKey: '', baseUrl: '', model: '' };

  function text(value) {
    return typeof value === 'string' ? value : '';
  }

  const WORDS = { apiKey: 'the API key', baseUrl: 'the base URL' };
  function words(name) {
    return WORDS[name] || name;
  }

  // The field's text with its masked secrets put back to the ones stored
  // in `now` (the settings as stored now; as last read when not given), or
  // why that cannot be done.
  function restore(name, value, now) {
    const r = secrets.unmaskSecrets({ [name]: value }, { [name]: (now || stored)[name] }, words);
    return r.error ? r : { value: r.value[name] };
  }
  ui.guardSecrets(key, function () { return restore('apiKey', key.value).error || ''; });
  ui.guardSecrets(baseUrl, function () { return restore('baseUrl', baseUrl.value).error || ''; });

  // At most the last four characters of a long key; nothing of a short one.
  function masked(apiKey) {
    if (typeof apiKey !== 'string' || apiKey.trim() === '') return 'No key is stored.';
    return 'Stored key: ' + secrets.maskSecret(apiKey);
  }

  function formValues() {
    return { apiKey: key.value, baseUrl: baseUrl.value, model: model.value };
  }

  // The stored settings as the form shows them: the key only masked, and
  // the secret parts of the base URL masked.
  function view(config) {
    return { apiKey: masked(config.apiKey), baseUrl: secrets.maskText(text(config.baseUrl)), model: config.model };
  }

  let edit = null;

  function show(config) {
    stored = { apiKey: text(config.apiKey), baseUrl: text(config.baseUrl), model: text(config.model) };
    keyStored.textContent = masked(config.apiKey);
    key.placeholder = config.apiKey ? 'Leave empty to keep the stored key' : 'Your API key';
  }

  function load() {
    const fill = ui.fillLater([key, baseUrl, model]);
    return ipc.invoke('get_api_config', {}).then(function (config) {
      config = config || {};
      show(config);
      fill(['', secrets.maskText(stored.baseUrl), stored.model]);
      edit = window.formChecks.edit(form, formValues, view, stored);
    }, function (err) { ui.rejected(statusNode, 'The model settings could not be read.', err); });
  }

  // Saved in another window: the form follows when nothing is typed in it,
  // and says so otherwise, with a reload that keeps what was typed.
  window.formChecks.watch('model-settings', function () {
    if (!edit || form.offsetParent === null) return;
    const shown = edit;
    ipc.invoke('get_api_config', {}).then(function (config) {
      config = config || {};
      if (edit !== shown || !shown.differs(config)) return;
      const refill = function (c) {
        show(c);
        key.value = '';
        baseUrl.value = secrets.maskText(stored.baseUrl);
        model.value = stored.model;
      };
      if (!Object.keys(shown.changes()).length) {
        shown.reload(config, refill);
        return;
      }
      window.formChecks.stale(form, 'The model settings were changed in another window.', function () {
        if (edit === shown) shown.reload(config, refill);
      });
    });
  });

  // Which of the three settings the checked configuration lacks, in words.
  function missingWords(config) {
    const c = config && typeof config === 'object' ? config : {};
    const missing = [['apiKey', 'the API key'], ['baseUrl', 'the base URL'], ['model', 'the model']]
      .filter(function (p) { return typeof c[p[0]] !== 'string' || c[p[0]].trim() === ''; })
      .map(function (p) { return p[1]; });
    if (!missing.length) return '';
    return missing.length === 1 ? missing[0]
      : missing.slice(0, -1).join(', ') + ' and ' + missing[missing.length - 1];
  }

  // Looks only at whether the three settings are filled in; the model API
  // is not contacted.
  function check() {
    return ipc.invoke('check_api_config', { options: {} }).then(function (r) {
      if (r && r.hasConfig) {
        ui.status(statusNode, 'Complete: an API key, a base URL and a model are stored. ' +
          'This checks only that they are filled in; the model API is not contacted.', false);
      } else {
        const missing = missingWords(r && r.config);
        ui.status(statusNode, 'Incomplete: ' +
          (missing ? missing + (missing.indexOf(' and ') >= 0 ? ' are' : ' is') + ' missing'
            : (r && r.error) || 'a setting is missing') +
          '. This checks only that the settings are filled in.', true);
      }
    }, function (err) { ui.rejected(statusNode, 'The model settings could not be checked.', err); });
  }

  // A Save that would leave a setting missing names it beside its field; a
  // base URL is an http or https address.
  window.formChecks.rule(key, function () {
    return key.value.trim() === '' && stored.apiKey.trim() === '' ? 'Enter the API key: none is stored.' : '';
  });
  window.formChecks.rule(baseUrl, function () {
    if (baseUrl.value.trim() === '') {
      return stored.baseUrl.trim() === '' ? 'Enter the base URL of the model API: none is stored.' : '';
    }
    return window.formChecks.webAddress(baseUrl.value, 'The base URL');
  });
  window.formChecks.rule(model, function () {
    return model.value.trim() === '' && stored.model.trim() === '' ? 'Enter the model: none is stored.' : '';
  });

  // The settings as typed, each masked value put back to the one stored in
  // `now`; null, and the field refused in words, when one cannot be. A base
  // URL left as shown is the one stored now.
  function typedConfig(now) {
    const apiKey = restore('apiKey', key.value, now);
    const url = now && baseUrl.value === secrets.maskText(stored.baseUrl) ? { value: now.baseUrl }
      : restore('baseUrl', baseUrl.value, now);
    const wrong = apiKey.error ? [key, apiKey.error] : url.error ? [baseUrl, url.error] : null;
    if (wrong) {
      ui.refuseField(wrong[0], wrong[1]);
      return null;
    }
    return { apiKey: apiKey.value, baseUrl: url.value, model: model.value };
  }

  // Only what the person changed is sent: a key typed anew, a base URL or a
  // model other than the stored one.
  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    if (!window.formChecks.valid(form)) return;
    if (!typedConfig()) return;
    // Masks are tied to the settings as stored just before the save.
    ipc.invoke('get_api_config', {}).then(function (fresh) {
      const now = { apiKey: text(fresh && fresh.apiKey), baseUrl: text(fresh && fresh.baseUrl) };
      const typed = typedConfig(now);
      if (!typed) return null;
      const config = {};
      if (typed.apiKey.trim() !== '' && typed.apiKey !== now.apiKey) config.apiKey = typed.apiKey;
      if (typed.baseUrl.trim() !== '' && typed.baseUrl !== now.baseUrl) config.baseUrl = typed.baseUrl;
      if (typed.model.trim() !== '' && typed.model !== stored.model) config.model = typed.model;
      if (!Object.keys(config).length) {
        ui.status(statusNode, 'Nothing changed; the stored settings stay.', false);
        return null;
      }
      return ipc.invoke('save_api_config', { config: config }).then(function () { return config; });
    }, function (err) {
      ui.rejected(statusNode, 'The model settings could not be read.', err);
      return null;
    }).then(function (sent) {
      if (!sent) return null;
      window.formChecks.changed('model-settings');
      window.formChecks.unstale(form);
      key.value = '';
      ui.saved(statusNode, 'Saved.');
      return load();
    }, function (err) { ui.rejected(statusNode, 'The model settings were not saved.', err); });
  });

  document.getElementById('settings-check').addEventListener('click', check);

  // Nothing is judged before the person acts.
  document.addEventListener('cowork-tab', function (ev) {
    if (ev.detail !== 'settings') return;
    ui.status(statusNode, '');
    load();
  });
})();
