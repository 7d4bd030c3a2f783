// Why a form refused its input, in words beside the field. The browser's own
// checks (a required field left empty, a URL that is not one, a number
// below its minimum) stop a submit with an "invalid" event on each field at
// fault; the field's validation message is shown right after it and named
// as its description, and goes away as soon as the field is right again.
// A refused submit also hides the form's status lines, so no earlier
// message stays beside the new one.
//
// Checks of the page's own (a blank name, a base URL that is not http or
// https) are rules, judged as the field's custom validity when the form is
// sent, so their words show the same way. An edit form remembers the
// values it was filled with and gives back only what the person changed;
// when its record changes in another window it says so, and a reload takes
// in the stored values while what the person typed stays.
(function () {
  'use strict';

  let next = 0;

  function messageNode(field) {
    const id = field.dataset.fieldError;
    let node = id ? document.getElementById(id) : null;
    if (!node) {
      node = document.createElement('span');
      node.id = 'field-error-' + (++next);
      node.className = 'field-error';
      node.setAttribute('role', 'alert');
      field.dataset.fieldError = node.id;
      field.insertAdjacentElement('afterend', node);
      const described = (field.getAttribute('aria-describedby') || '').split(/\s+/)
        .filter(Boolean).concat([node.id]);
      field.setAttribute('aria-describedby', described.join(' '));
    }
    return node;
  }

  function clear(field) {
    const id = field.dataset.fieldError;
    const node = id ? document.getElementById(id) : null;
    if (node) {
      node.textContent = '';
      node.hidden = true;
    }
    field.removeAttribute('aria-invalid');
  }

  // The status lines that belong to a form: inside it, or right after it.
  function statusLines(form) {
    const out = Array.from(form.querySelectorAll('.status'));
    const after = form.nextElementSibling;
    if (after && after.classList.contains('status')) out.push(after);
    return out;
  }

  document.addEventListener('invalid', function (e) {
    const field = e.target;
    if (!(field instanceof HTMLElement) || !field.form) return;
    // The browser's own bubble is not shown; the words are on the page.
    e.preventDefault();
    const node = messageNode(field);
    node.textContent = wordsOf(field);
    node.hidden = false;
    field.setAttribute('aria-invalid', 'true');
    // The first field at fault takes the focus, and it and its words are
    // brought into view wherever the page was scrolled.
    if (field.form.querySelector('input:invalid, textarea:invalid, select:invalid') === field) {
      field.focus();
      const box = field.getBoundingClientRect();
      if (box.top < 0 || node.getBoundingClientRect().bottom > window.innerHeight) {
        field.scrollIntoView({ block: 'center' });
      }
    }
    statusLines(field.form).forEach(function (line) {
      line.textContent = '';
      line.hidden = true;
    });
  }, true);

  // Rules: field -> function (field) giving the words of a refusal, or ''.
  // A rule's words are the field's custom validity only while the form is
  // judged (when it is sent, and at each change once a field was refused),
  // so a value set by script is never refused by words that no longer hold.
  const rules = new WeakMap();

  function controls(form) {
    return Array.from(form.querySelectorAll('input, textarea, select'));
  }

  // Runs `fn` with the rules of `fields` as their custom validity. A
  // refusal the field held already (a masked secret that stands for
  // nothing) stays when its rule finds nothing wrong, and is put back after.
  function judged(fields, fn) {
    const ruled = fields.filter(function (field) { return rules.has(field); });
    const before = ruled.map(function (field) {
      return field.validity.customError ? field.validationMessage : '';
    });
    ruled.forEach(function (field, i) {
      field.setCustomValidity(rules.get(field)(field) || before[i]);
    });
    try {
      return fn();
    } finally {
      ruled.forEach(function (field, i) { field.setCustomValidity(before[i]); });
    }
  }

  // A rule's own words (some kinds of field give no validation message for
  // them), else the browser's.
  function wordsOf(field) {
    const rule = rules.get(field);
    return (rule && rule(field)) || field.validationMessage;
  }

  // A rule may look at other fields of the form (the schedule's kind), so
  // every shown message of the form follows.
  function recheck(e) {
    const target = e.target;
    const form = target instanceof HTMLElement && target.form;
    const fields = (form ? controls(form) : [target]).filter(function (field) {
      return field instanceof HTMLElement && field.dataset && field.dataset.fieldError;
    });
    judged(fields, function () {
      fields.forEach(function (field) {
        if (field.validity && field.validity.valid) {
          clear(field);
        } else {
          const node = document.getElementById(field.dataset.fieldError);
          if (node && !node.hidden) node.textContent = wordsOf(field);
        }
      });
    });
  }
  // After the page's own handlers, which may have changed the field's
  // custom message.
  document.addEventListener('input', recheck);
  document.addEventListener('change', recheck);

  // A form filled anew (an editor opened on another item) starts clean.
  document.addEventListener('reset', function (e) {
    e.target.querySelectorAll('[data-field-error]').forEach(clear);
  }, true);

  // --- warnings: said beside the field, the save stands --------------------

  function warn(field, text) {
    const anchor = field.closest('label') || field;
    let node = field.dataset.fieldWarning ? document.getElementById(field.dataset.fieldWarning) : null;
    if (!node) {
      node = document.createElement('p');
      node.id = 'field-warning-' + (++next);
      node.className = 'field-warning';
      node.setAttribute('role', 'status');
      field.dataset.fieldWarning = node.id;
      anchor.insertAdjacentElement('afterend', node);
      const described = (field.getAttribute('aria-describedby') || '').split(/\s+/)
        .filter(Boolean).concat([node.id]);
      field.setAttribute('aria-describedby', described.join(' '));
    }
    node.textContent = text || '';
    node.hidden = !text;
  }

  // --- edits: only what the person changed ----------------------------------

  function same(a, b) {
    return JSON.stringify(a) === JSON.stringify(b);
  }

  function copy(value) {
    return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
  }

  // What a control holds, and a name for it that outlives its redrawing.
  function controlKey(c) {
    if (c.id) return '#' + c.id;
    if (c.type === 'checkbox' || c.type === 'radio') return (c.name || '') + '=' + c.value;
    return null;
  }

  function controlState(c) {
    return c.type === 'checkbox' || c.type === 'radio' ? c.checked : c.value;
  }

  function snapshot(form) {
    const out = {};
    controls(form).forEach(function (c) {
      const key = controlKey(c);
      if (key) out[key] = controlState(c);
    });
    return out;
  }

  // The edit each form has open: a notice of an older edit does nothing.
  const openEdits = new WeakMap();

  // An edit of one record in `form`. `read()` gives the values the form
  // would send, `view(record)` the record's fields that the form shows; the
  // form has just been filled from `record`.
  function edit(form, read, view, record) {
    let base = copy(read());
    let seen = copy(view(record));
    let filled = snapshot(form);
    let current = record;
    const self = {
      // The record as the form last took it in.
      record: function () { return current; },
      // Whether the record was found deleted since.
      gone: false,
      // A value filled in later (a list drawn once its choices are known).
      fill: function (key, value) { base[key] = copy(value); },
      // The values that differ from those the form was filled with.
      changes: function () {
        const now = read();
        const out = {};
        Object.keys(now).forEach(function (key) {
          if (!same(now[key], base[key])) out[key] = now[key];
        });
        return out;
      },
      // Whether a record read since differs from the one the form shows.
      differs: function (fresh) {
        return !same(view(fresh), seen);
      },
      // Fills the form from `fresh` with `refill(fresh)`, then puts back
      // what the person had changed (but in controls marked data-merged).
      reload: function (fresh, refill) {
        const typed = {};
        const now = snapshot(form);
        Object.keys(now).forEach(function (key) {
          if (now[key] !== filled[key]) typed[key] = now[key];
        });
        refill(fresh);
        current = fresh;
        base = copy(read());
        seen = copy(view(fresh));
        filled = snapshot(form);
        controls(form).forEach(function (c) {
          const key = controlKey(c);
          // A control marked data-merged is laid over the fresh record by
          // `refill` itself.
          if (!key || !(key in typed) || c.hasAttribute('data-merged')) return;
          if (c.type === 'checkbox' || c.type === 'radio') c.checked = typed[key]; else c.value = typed[key];
        });
      },
    };
    openEdits.set(form, self);
    return self;
  }

  // The notice at the top of an edit form whose record changed elsewhere.
  function stale(form, text, reload) {
    let node = form.querySelector(':scope > .stale-notice');
    if (!node) {
      node = document.createElement('div');
      node.className = 'stale-notice';
      node.setAttribute('role', 'alert');
      form.prepend(node);
    }
    node.textContent = '';
    const words = document.createElement('span');
    words.textContent = text;
    node.append(words);
    if (reload) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'secondary small reload';
      button.textContent = 'Reload';
      button.title = 'Take in the stored values; what you typed here stays';
      button.addEventListener('click', function () {
        node.hidden = true;
        reload();
      });
      node.append(' ', button);
    }
    node.hidden = false;
  }

  function unstale(form) {
    const node = form.querySelector(':scope > .stale-notice');
    if (node) node.hidden = true;
  }

  // The words that refuse the save of a record deleted elsewhere.
  function goneWords(noun) {
    return 'This ' + noun + ' was deleted in another window; it was not saved.';
  }

  // An edit form that follows its record as stored. The answer is called
  // with the open edit (or null) each time the page has read its records:
  // `find(record)` gives the record as stored now (nothing when it was
  // deleted), `noun` names it in the words, `refill(fresh)` fills the form
  // from it. A deletion elsewhere is said and marks the edit gone (its save
  // is refused); a change elsewhere is said, and Reload takes it in while
  // what was typed here stays. A notice still shown about the same stored
  // record is left as it is: it may say why a save was refused, and its
  // Reload may have the keyboard.
  function follow(form, how) {
    const said = new WeakMap(); // edit -> the stored record its notice is about
    function saidAlready(edit, key) {
      const node = form.querySelector(':scope > .stale-notice');
      // A notice shown before this follower said anything is a refusal's,
      // made just after the records were read.
      const same = !!node && !node.hidden && (!said.has(edit) || said.get(edit) === key);
      said.set(edit, key);
      return same;
    }
    return function (edit) {
      if (!edit || openEdits.get(form) !== edit || form.closest('[hidden]')) return;
      const fresh = how.find(edit.record());
      if (!fresh) {
        edit.gone = true;
        if (saidAlready(edit, '')) return;
        stale(form, 'This ' + how.noun + ' was deleted in another window.');
        return;
      }
      if (!edit.differs(fresh)) return;
      if (saidAlready(edit, JSON.stringify(fresh))) return;
      stale(form, 'This ' + how.noun + ' was changed in another window.', function () {
        if (openEdits.get(form) === edit) edit.reload(fresh, how.refill);
      });
    };
  }

  // --- records changed elsewhere --------------------------------------------

  // Other windows of the application say so when they change a record; a
  // page that regains the focus or comes into view reads its records again
  // too, for changes made any other way.
  const channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel('quorrin-records') : null;
  const watchers = [];
  function changedElsewhere(kind) {
    watchers.forEach(function (w) {
      if (!kind || w.kind === kind) w.fn();
    });
  }
  if (channel) {
    channel.onmessage = function (e) { changedElsewhere(e.data && e.data.kind); };
  }
  window.addEventListener('focus', function () { changedElsewhere(null); });
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'visible') changedElsewhere(null);
  });

  window.formChecks = {
    // Clears every message of `form`, for a form that is filled by script.
    clear: function (form) {
      form.querySelectorAll('[data-field-error]').forEach(clear);
      form.querySelectorAll('[data-field-warning]').forEach(function (f) { warn(f, ''); });
      unstale(form);
    },
    // A check of the page's own: `check(field)` gives the words of a
    // refusal, or ''.
    rule: function (field, check) {
      rules.set(field, check);
    },
    // Judges `form` with its rules and says why it is refused; true when
    // it may be sent.
    valid: function (form) {
      return judged(controls(form), function () { return form.reportValidity(); });
    },
    // The words a field is refused with now ('' when it is right).
    words: function (field) {
      return judged([field], function () { return field.validity.valid ? '' : wordsOf(field); });
    },
    warn: warn,
    // The words that refuse `text` as the address `what` names (''
    // when it is an http or https URL).
    webAddress: function (text, what) {
      let url = null;
      try {
        url = new URL(text.trim());
      } catch (e) {
        url = null;
      }
      if (!url || !url.host) return what + ' is not a URL; write it as https://host/path.';
      if (url.protocol !== 'http:' && url.protocol !== 'https:') {
        return what + ' must start with http:// or https://.';
      }
      return '';
    },
    edit: edit,
    stale: stale,
    unstale: unstale,
    follow: follow,
    goneWords: goneWords,
    // Calls `fn` when records of `kind` may have changed in another window.
    watch: function (kind, fn) { watchers.push({ kind: kind, fn: fn }); },
    // Tells the other windows that this one changed records of `kind`.
    changed: function (kind) {
      if (channel) channel.postMessage({ kind: kind });
    },
  };
})();
