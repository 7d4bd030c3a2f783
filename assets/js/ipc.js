// The page's link to the native side. The shell puts a bridge into every
// page of the application as window.__QUORRIN__:
//   invoke(cmd, args) -> Promise  resolves with the reply, rejects with the
//                                 rejection (usually a text);
//   listen(name, cb)              calls cb({event, payload}) for each event
//                                 of that name; the name "*" hears every
//                                 event. May return an unlisten function or a
//                                 Promise of one.
(function () {
  'use strict';

  function bridge() {
    return window.__QUORRIN__;
  }

  function invoke(cmd, args) {
    const b = bridge();
    if (!b || typeof b.invoke !== 'function') {
      return Promise.reject('IPC bridge not available');
    }
    try {
      return Promise.resolve(b.invoke(cmd, args || {}));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  function listen(name, cb) {
    const b = bridge();
    if (!b || typeof b.listen !== 'function') {
      return Promise.resolve(function () {});
    }
    return Promise.resolve(b.listen(name, cb));
  }

  window.quorrin = {
    invoke: invoke,
    listen: listen,
    available: function () { return !!bridge(); },
  };
})();
