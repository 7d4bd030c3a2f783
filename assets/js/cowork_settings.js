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

  // At most the last four characters of a long key; nothing of a short one.
  function masked(apiKey) {
    if (typeof apiKey !== 'string' || apiKey.trim() === '') return 'No key is stored.';
    return 'Stored key: ' + ui.maskSecret(apiKey);
  }

  function load() {
    const fill = ui.fillLater([key, baseUrl, model]);
    return ipc.invoke('get_api_config', {}).then(function (config) {
      config = config || {};
      keyStored.textContent = masked(config.apiKey);
      key.placeholder = config.apiKey ? 'Leave empty to keep the stored key' : 'Your API key';
      fill(['',
        typeof config.baseUrl === 'string' ? config.baseUrl : '',
        typeof config.model === 'string' ? config.model : '']);
    }, function (err) { ui.rejected(statusNode, 'The model settings could not be read.', err); });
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
    }, function (err) { ui.rejected(statusNode, 'The model settings could not be checked.', err); });
  }

  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    const config = { apiKey: key.value, baseUrl: baseUrl.value, model: model.value };
    ipc.invoke('save_api_config', { config: config }).then(function () {
      key.value = '';
      ui.status(statusNode, 'Saved.', false);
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
