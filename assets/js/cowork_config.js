// The co-worker's own settings: the system prompt and working folder of its
// configuration document, and the bootstrap files of the working folder.
(function () {
  'use strict';
  const ipc = window.quorrin;
  const ui = window.coworkUi;
  const el = ui.el;

  // The system prompt the native side sends when the configured one is
  // blank, shown so that a person knows what an empty field sends. A test
  // keeps it equal to the native side's, byte for byte.
  const BUILTIN_PROMPT =
    '你是用户的 Missivo 私人助理。你可以直接访问用户的 Missivo 账户数据。\n' +
    '\n' +
    '## 核心行为：\n' +
    '- 用户问任何关于"聊天"、"消息"、"联系人"、"朋友"、"群"的问题时，立即调用工具查询，不要猜测或要求澄清\n' +
    '- 用户说"找一下 xxx"、"xxx 发了什么"、"最近的消息"等，直接用工具查\n' +
    '- 永远不要说"我无法访问你的 Missivo"——你可以，用工具\n' +
    '\n' +
    '## 可用操作：\n' +
    '- 搜索联系人/用户 → missivo_search_user\n' +
    '- 获取用户详情 → missivo_get_user  \n' +
    '- 列出聊天 → missivo_list_chats\n' +
    '- 获取聊天详情 → missivo_get_chat\n' +
    '- 获取消息 → missivo_get_messages\n' +
    '- 搜索消息 → missivo_search_messages\n' +
    '\n' +
    '## 示例：\n' +
    '- "小明最近说了什么" → 先 missivo_search_user 找小明，再 missivo_get_messages\n' +
    '- "我有哪些群" → missivo_list_chats\n' +
    '- "最近的消息" → missivo_list_chats 然后 missivo_get_messages\n' +
    '\n' +
    '用用户的语言回复。简洁直接。\n';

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
  const promptSent = document.getElementById('config-prompt-sent');
  const builtin = document.getElementById('config-builtin');

  // What the form was filled with (formChecks.edit).
  let edit = null;
  // Whether the built-in prompt was shown or hidden to match the field as
  // first read; after that it stays as the person leaves it.
  let opened = false;

  document.getElementById('config-builtin-text').textContent = BUILTIN_PROMPT;

  // Which prompt the field sends, as the native side decides it: a field
  // of white space only is empty.
  function sayWhichPromptIsSent() {
    promptSent.textContent = systemPrompt.value.trim() === ''
      ? 'This field is empty: the built-in prompt below is sent.'
      : 'The text of this field is sent; the built-in prompt is not.';
  }
  systemPrompt.addEventListener('input', sayWhichPromptIsSent);
  sayWhichPromptIsSent();

  BOOTSTRAP_FILES.forEach(function (name) {
    fileName.append(el('option', { value: name, textContent: name }));
  });

  // No setting here keeps a secret, so none may hold a masked one.
  window.formChecks.rule(systemPrompt, function (field) {
    return window.secrets.noSecretHere(field.value, 'the system prompt');
  });
  window.formChecks.rule(workingDirectory, function (field) {
    return window.secrets.noSecretHere(field.value, 'the working folder');
  });

  function documentOf(r) {
    return r && r.config && typeof r.config === 'object' && !Array.isArray(r.config) ? r.config : {};
  }

  function formValues() {
    return { systemPrompt: systemPrompt.value, workingDirectory: workingDirectory.value };
  }

  function view(config) {
    return {
      systemPrompt: typeof config.systemPrompt === 'string' ? config.systemPrompt : '',
      workingDirectory: typeof config.workingDirectory === 'string' ? config.workingDirectory : '',
    };
  }

  function refill(config) {
    const v = view(config);
    systemPrompt.value = v.systemPrompt;
    workingDirectory.value = v.workingDirectory;
    sayWhichPromptIsSent();
  }

  function loadConfig() {
    const fill = ui.fillLater([systemPrompt, workingDirectory]);
    return ipc.invoke('cowork_get_config', {}).then(function (r) {
      const config = documentOf(r);
      const v = view(config);
      fill([v.systemPrompt, v.workingDirectory]);
      sayWhichPromptIsSent();
      // What an empty field sends is shown without asking for it.
      if (!opened) {
        opened = true;
        builtin.open = systemPrompt.value.trim() === '';
      }
      edit = window.formChecks.edit(form, formValues, view, config);
    }, function (err) { ui.rejected(configStatus, 'The co-worker settings could not be read.', err); });
  }

  // Whether the working folder is there. The native side's check is the
  // file read of the inline files, which tells a folder ("Is a directory")
  // from a path where nothing is. A folder that is not there is only said:
  // it is made when a bootstrap file is first read or written.
  function checkFolder(path) {
    const trimmed = path.trim();
    if (!trimmed) {
      window.formChecks.warn(workingDirectory, '');
      return Promise.resolve();
    }
    return ipc.invoke('dialog_read_file_as_data_url', { filePath: trimmed }).then(function (r) {
      if (workingDirectory.value.trim() !== trimmed) return;
      let words = '';
      if (r && r.success === true) {
        words = trimmed + ' is a file, not a folder.';
      } else if (!(r && /is a directory/i.test(String(r.error)))) {
        words = 'There is no folder ' + trimmed + ' yet; it is made when a bootstrap file is first read or written.';
      }
      window.formChecks.warn(workingDirectory, words);
    }, function () {});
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

  // The document is stored whole: it is read afresh just before the save
  // and only the fields the person changed are laid over it, so what
  // another window saved meanwhile in the other keys stays.
  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    if (!window.formChecks.valid(form)) return;
    if (!edit) {
      ui.status(configStatus, 'The settings are still being read; save again in a moment.', true);
      return;
    }
    const changes = edit.changes();
    if (!Object.keys(changes).length) {
      ui.status(configStatus, 'Nothing changed.');
      return;
    }
    ipc.invoke('cowork_get_config', {}).then(function (r) {
      if (!r || r.success !== true) throw (r && r.error) || 'The settings could not be read.';
      const config = Object.assign({}, documentOf(r), changes);
      return ipc.invoke('cowork_set_config', { config: config });
    }).then(function (r) {
      if (r && r.success === false) throw r.error || 'The settings were not saved.';
      window.formChecks.changed('cowork-config');
      window.formChecks.unstale(form);
      ui.saved(configStatus, 'Saved.');
      const folder = workingDirectory.value;
      return loadConfig().then(function () {
        if ('workingDirectory' in changes) return checkFolder(folder);
      });
    }).catch(function (err) { ui.rejected(configStatus, 'The settings were not saved.', err); });
  });

  // Saved in another window: the form follows when nothing is typed in it,
  // and says so otherwise, with a reload that keeps what was typed.
  window.formChecks.watch('cowork-config', function () {
    if (!edit || form.offsetParent === null) return;
    const shown = edit;
    ipc.invoke('cowork_get_config', {}).then(function (r) {
      const config = documentOf(r);
      if (edit !== shown || !shown.differs(config)) return;
      if (!Object.keys(shown.changes()).length) {
        shown.reload(config, refill);
        return;
      }
      window.formChecks.stale(form, 'These settings were changed in another window.', function () {
        if (edit === shown) shown.reload(config, refill);
      });
    });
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
      ui.saved(fileStatus, 'Saved ' + name + '.');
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
