// Why a form refused its input, in words beside the field. The browser's own
// checks (a required field left empty, a URL that is not one, a number
// below its minimum) stop a submit with an "invalid" event on each field at
// fault; the field's validation message is shown right after it and named
// as its description, and goes away as soon as the field is right again.
// A refused submit also hides the form's status lines, so no earlier
// message stays beside the new one.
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
    node.textContent = field.validationMessage;
    node.hidden = false;
    field.setAttribute('aria-invalid', 'true');
    statusLines(field.form).forEach(function (line) {
      line.textContent = '';
      line.hidden = true;
    });
  }, true);

  function recheck(e) {
    const field = e.target;
    if (!(field instanceof HTMLElement) || !field.dataset || !field.dataset.fieldError) return;
    if (field.validity && field.validity.valid) clear(field);
  }
  // After the page's own handlers, which may have changed the field's
  // custom message.
  document.addEventListener('input', recheck);
  document.addEventListener('change', recheck);

  // A form filled anew (an editor opened on another item) starts clean.
  document.addEventListener('reset', function (e) {
    e.target.querySelectorAll('[data-field-error]').forEach(clear);
  }, true);

  window.formChecks = {
    // Clears every message of `form`, for a form that is filled by script.
    clear: function (form) {
      form.querySelectorAll('[data-field-error]').forEach(clear);
    },
  };
})();
