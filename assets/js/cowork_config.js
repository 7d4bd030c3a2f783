// The co-worker's own settings: the system prompt and working folder of its
// configuration document, and the bootstrap files of the working folder.
(function () {
  'use strict';
  const ipc = window.quorrin;
  const ui = window.coworkUi;
  const el = ui.el;

  const BOOTSTRAP_FILES = [
    'USER.md', 'IDENTITY.md', 'SOUL.md', 'SYSTEM.md',
    'USER.txt', 'IDENTITY.txt', 'SOUL.txt', 'SYSTEM.txt',
  ];

  const form = document.getElementById('config-form');
  const systemPrompt = document.getElementById('config-system-prompt');
  const workingDirectory = document.getElementById('config-working-directory');
  const configStatus = document.getElementById('config-status');
  const fileForm = document.getElementById('bootstrap-form');
  const fileName = document.getElementById('bootstrap-name');
  const fileContent = document.getElementById('bootstrap-content');
  const fileStatus = document.getElementById('bootstrap-status');

  // The document as last read: keys this screen does not show are written
  // back as they were.
  let documentRead = {};

  BOOTSTRAP_FILES.forEach(function (name) {
    fileName.append(el('option', { value: name, textContent: name }));
  });

  function loadConfig() {
    const fill = ui.fillLater([systemPrompt, workingDirectory]);
    return ipc.invoke('cowork_get_config', {}).then(function (r) {
      const config = r && r.config && typeof r.config === 'object' && !Array.isArray(r.config)
        ? r.config : {};
      documentRead = config;
      fill([typeof config.systemPrompt === 'string' ? config.systemPrompt : '',
        typeof config.workingDirectory === 'string' ? config.workingDirectory : '']);
    }, function (err) { ui.rejected(configStatus, 'The co-worker settings could not be read.', err); });
  }

  function loadFile() {
    const name = fileName.value;
    fileContent.disabled = true;
    return ipc.invoke('cowork_read_bootstrap_file', { filename: name }).then(function (r) {
      if (fileName.value !== name) return;
      if (!r || r.success !== true) {
        ui.status(fileStatus, (r && r.error) || 'The file could not be read.', true);
        return;
      }
      fileContent.value = typeof r.content === 'string' ? r.content : '';
      fileContent.disabled = false;
    }, function (err) { ui.rejected(fileStatus, 'The file could not be read.', err); });
  }

  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    const config = Object.assign({}, documentRead, {
      systemPrompt: systemPrompt.value,
      workingDirectory: workingDirectory.value,
    });
    ipc.invoke('cowork_set_config', { config: config }).then(function (r) {
      if (r && r.success === false) throw r.error || 'The settings were not saved.';
      ui.status(configStatus, 'Saved.');
      return loadConfig();
    }).catch(function (err) { ui.rejected(configStatus, 'The settings were not saved.', err); });
  });

  fileName.addEventListener('change', function () {
    ui.status(fileStatus, '');
    loadFile();
  });

  fileForm.addEventListener('submit', function (ev) {
    ev.preventDefault();
    const name = fileName.value;
    ipc.invoke('cowork_write_bootstrap_file', {
      filename: name, content: fileContent.value,
    }).then(function (r) {
      if (!r || r.success !== true) throw (r && r.error) || 'The file was not saved.';
      ui.status(fileStatus, 'Saved ' + name + '.');
    }).catch(function (err) { ui.rejected(fileStatus, 'The file was not saved.', err); });
  });

  document.addEventListener('cowork-tab', function (ev) {
    if (ev.detail !== 'config') return;
    ui.status(configStatus, '');
    ui.status(fileStatus, '');
    loadConfig();
    loadFile();
  });
})();
