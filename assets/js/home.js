// The start page: where to begin (the model settings while none are saved,
// else a new chat), the recent sessions and the next scheduled run.
(function () {
  'use strict';
  const ipc = window.quorrin;
  const ui = window.coworkUi;
  const el = ui.el;

  const RECENT = 5;

  function blank(s) {
    return typeof s !== 'string' || s.trim() === '';
  }

  ipc.invoke('get_api_config', {}).then(function (c) {
    const saved = c && !blank(c.apiKey) && !blank(c.baseUrl) && !blank(c.model);
    document.getElementById('start-setup').hidden = saved;
    document.getElementById('start-chat').hidden = !saved;
  }).catch(function () {
    document.getElementById('start-setup').hidden = false;
  });

  // The recent chats; sessions that scheduled runs made are left to the
  // chat page's list of runs.
  ipc.invoke('cowork_list_sessions', {}).then(function (r) {
    const sessions = r && r.success === true && Array.isArray(r.sessions) ? r.sessions : [];
    return ui.scheduledSessions(sessions).then(function (found) {
      return sessions.filter(function (s) { return !found.ids.has(s.id); });
    }, function () { return sessions; });
  }).then(function (sessions) {
    // The agent a session was started with, by name.
    return ipc.invoke('agents_list', {}).then(function (agents) {
      const names = {};
      (Array.isArray(agents) ? agents : []).forEach(function (a) { names[a.id] = a.name; });
      return { sessions: sessions, names: names };
    }, function () { return { sessions: sessions, names: {} }; });
  }).then(function (got) {
    const sessions = got.sessions;
    const list = document.getElementById('recent');
    sessions.slice().sort(function (a, b) { return (b.updatedAt || 0) - (a.updatedAt || 0); })
      .slice(0, RECENT).forEach(function (s) {
        list.append(el('li', { className: 'card session-link' }, [
          el('a', { href: '/cowork.html#session=' + encodeURIComponent(s.id), textContent: s.title || 'Untitled', dir: 'auto' }),
          el('span', {
            className: 'meta',
            textContent: (got.names[ui.sessionAgent(s.id)] ? ' · ' + got.names[ui.sessionAgent(s.id)] : '') +
              ' · ' + ui.sessionStatus(s.status) + ' · ' + ui.time(s.updatedAt),
          }),
        ]));
      });
    document.getElementById('recent-empty').hidden = sessions.length > 0;
  }).catch(function () {
    document.getElementById('recent-empty').hidden = false;
  });

  ipc.invoke('scheduled_tasks_list', {}).then(function (r) {
    const tasks = r && r.success === true && Array.isArray(r.tasks) ? r.tasks : [];
    let next = null;
    tasks.forEach(function (t) {
      const at = t.enabled && t.state ? t.state.nextRunAtMs : null;
      if (typeof at === 'number' && (!next || at < next.at)) next = { at: at, task: t };
    });
    if (!next) return;
    const box = document.getElementById('next-run');
    box.textContent = '';
    box.append(el('p', {}, [el('strong', { textContent: next.task.name, dir: 'auto' }), ' · ' + ui.time(next.at)]));
  }).catch(function () {});
})();
