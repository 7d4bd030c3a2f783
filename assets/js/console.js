// Invokes any command with JSON arguments and shows its reply or rejection,
// and every event as it arrives.
(function () {
  'use strict';
  const ipc = window.quorrin;

  function entry(list, title, value, rejected) {
    const item = document.createElement('li');
    if (rejected) item.className = 'rejected';
    const meta = document.createElement('div');
    meta.className = 'meta';
    meta.textContent = new Date().toLocaleTimeString() + ' ' + title;
    const body = document.createElement('pre');
    body.textContent = typeof value === 'string' ? value : JSON.stringify(value, null, 2);
    item.append(meta, body);
    list.prepend(item);
  }

  const replies = document.getElementById('replies');
  const events = document.getElementById('events');

  document.getElementById('invoke-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    const command = document.getElementById('command').value.trim();
    let args;
    try {
      args = JSON.parse(document.getElementById('args').value || '{}');
    } catch (err) {
      entry(replies, command + ': arguments are not JSON', String(err), true);
      return;
    }
    ipc.invoke(command, args).then(
      function (reply) { entry(replies, command + ' resolved', reply === undefined ? null : reply, false); },
      function (reason) { entry(replies, command + ' rejected', reason, true); });
  });

  document.getElementById('clear-events').addEventListener('click', function () {
    events.textContent = '';
  });

  ipc.listen('*', function (e) {
    entry(events, e.event, e.payload === undefined ? null : e.payload, false);
  });
})();
