// The model settings: API key, base URL and model. The stored key is never
// put into the page; only a masked form of it is shown.
(function () {
  'use strict';
  const ipc = window.quorrin;
  const ui = window.coworkUi;

  const form = document.getElementById('settings-form');
  const key = document.getElementById('api-key');
  const keyStored = document.getElementById('api-key-stored');
  const baseUrl = document.getElementById('api-base-url');
  const model = document.getElementById('api-model');
  const statusNode = document.getElementById('settings-status');
  // The settings as last read: a masked value typed or left in a field
  // stands for the stored one.
  let stored = { apiKey: '', baseUrl: '' };

  const WORDS = { apiKey: 'the API key', baseUrl: 'the base URL' };
  function words(name) {
    return WORDS[name] || name;
  }

  // The field's text with its masked secrets put back to the stored ones,
  // or why that cannot be done.
  function restore(name, text) {
    const r = ui.unmaskSecrets({ [name]: text }, { [name]: stored[name] }, words);
    return r.error ? r : { value: r.value[name] };
  }
  ui.guardSecrets(key, function () { return restore('apiKey', key.value).error || ''; });
  ui.guardSecrets(baseUrl, function () { return restore('baseUrl', baseUrl.value).error || ''; });

  // At most the last four characters of a long key; nothing of a short one.
  function masked(apiKey) {
    if (typeof apiKey !== 'string' || apiKey.trim() === '') return 'No key is stored.';
    return 'Stored key: ' + ui.maskSecret(apiKey);
  }

  function load() {
    const fill = ui.fillLater([key, baseUrl, model]);
    return ipc.invoke('get_api_config', {}).then(function (config) {
      config = config || {};
      stored = {
        apiKey: typeof config.apiKey === 'string' ? config.apiKey : '',
        baseUrl: typeof config.baseUrl === 'string' ? config.baseUrl : '',
      };
      keyStored.textContent = masked(config.apiKey);
      key.placeholder = config.apiKey ? 'Leave empty to keep the stored key' : 'Your API key';
      fill(['',
        ui.maskText(stored.baseUrl),
        typeof config.model === 'string' ? config.model : '']);
    }, function (err) { ui.status(statusNode, ui.reason(err), true); });
  }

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
    }, function (err) { ui.status(statusNode, ui.reason(err), true); });
  }

  // The settings as typed, each masked value put back to the stored one;
  // null, and the field refused in words, when one cannot be.
  function typedConfig() {
    const apiKey = restore('apiKey', key.value);
    const url = restore('baseUrl', baseUrl.value);
    const wrong = apiKey.error ? [key, apiKey.error] : url.error ? [baseUrl, url.error] : null;
    if (wrong) {
      ui.refuseField(wrong[0], wrong[1]);
      return null;
    }
    return { apiKey: apiKey.value, baseUrl: url.value, model: model.value };
  }

  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    const config = typedConfig();
    if (!config) return;
    ipc.invoke('save_api_config', { config: config }).then(function () {
      key.value = '';
      ui.status(statusNode, 'Saved.', false);
      return load();
    }, function (err) { ui.status(statusNode, ui.reason(err), true); });
  });

  document.getElementById('settings-check').addEventListener('click', check);

  // Nothing is judged before the person acts.
  document.addEventListener('cowork-tab', function (ev) {
    if (ev.detail !== 'settings') return;
    ui.status(statusNode, '');
    load();
  });
})();
