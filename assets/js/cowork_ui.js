// Small helpers shared by the co-worker screens, and the tab bar.
(function () {
  'use strict';

  // el('li', {className: 'x', onclick: fn}, [child, 'text'])
  function el(tag, props, children) {
    const node = document.createElement(tag);
    Object.keys(props || {}).forEach(function (key) {
      const value = props[key];
      if (key.indexOf('on') === 0 && typeof value === 'function') {
        node.addEventListener(key.slice(2), value);
      } else if (key === 'dataset') {
        Object.assign(node.dataset, value);
      } else {
        node[key] = value;
      }
    });
    (children || []).forEach(function (child) {
      if (child === null || child === undefined) return;
      node.append(typeof child === 'string' ? document.createTextNode(child) : child);
    });
    return node;
  }

  // Shows a text in a status line; an empty text hides it.
  function status(node, text, isError) {
    if (!node) return;
    node.textContent = text || '';
    node.hidden = !text;
    node.classList.toggle('error', !!isError);
  }

  // A rejection (usually a text) as something to show.
  function reason(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    try {
      return JSON.stringify(err);
    } catch (e) {
      return String(err);
    }
  }

  function time(ms) {
    return typeof ms === 'number' ? new Date(ms).toLocaleString() : '';
  }

  // The delete button of every screen: the first click arms it ("Click again
  // to delete"), the second acts. An armed button stays armed while the
  // pointer is on it and for at least CONFIRM_HOLD_MS; the pointer leaving
  // it disarms it at once. data-confirm tells its state: "armed", then
  // "held" once the hold time has passed with the pointer still on it.
  const CONFIRM_TEXT = 'Click again to delete';
  const CONFIRM_HOLD_MS = 8000;

  function confirmButton(label, action) {
    let timer = null;
    let pointerOn = false;
    const button = el('button', { type: 'button', className: 'deny', textContent: label });

    function disarm() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      delete button.dataset.confirm;
      button.textContent = label;
    }

    // A touch leaves the button as soon as it ends: only a mouse or a pen
    // counts as being on it.
    button.addEventListener('pointerenter', function (e) {
      if (e.pointerType !== 'touch') pointerOn = true;
    });
    button.addEventListener('pointerleave', function (e) {
      if (e.pointerType === 'touch') return;
      pointerOn = false;
      if (button.dataset.confirm) disarm();
    });
    button.addEventListener('click', function () {
      if (button.dataset.confirm) {
        disarm();
        action();
        return;
      }
      button.dataset.confirm = 'armed';
      button.textContent = CONFIRM_TEXT;
      timer = setTimeout(function () {
        timer = null;
        if (pointerOn) button.dataset.confirm = 'held'; else disarm();
      }, CONFIRM_HOLD_MS);
    });
    return button;
  }

  // A secret as a screen may show it: at most its last four characters, and
  // nothing of a secret of eight characters or fewer. Empty for no secret.
  function maskSecret(secret) {
    const text = typeof secret === 'string' ? secret : '';
    if (!text) return '';
    return text.length > 8 ? '••••' + text.slice(-4) : '••••••••';
  }

  // Markdown text as an element. Raw HTML in the text is shown as text, and
  // what the parser makes is sanitised before it reaches the page.
  const markdownOptions = (function () {
    if (!window.marked || !window.DOMPurify) return null;
    const renderer = new window.marked.Renderer();
    renderer.html = function (html) {
      return String(html).replace(/[&<>"']/g, function (c) {
        return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
      });
    };
    return { renderer: renderer, gfm: true, headerIds: false, mangle: false };
  })();

  function markdown(text) {
    const box = el('div', { className: 'markdown' });
    if (!markdownOptions || !window.DOMPurify.isSupported) {
      box.classList.add('plain');
      box.textContent = text;
      return box;
    }
    try {
      box.innerHTML = window.DOMPurify.sanitize(window.marked.parse(text, markdownOptions));
    } catch (e) {
      box.classList.add('plain');
      box.textContent = text;
    }
    return box;
  }

  function showTab(name) {
    document.querySelectorAll('.tabs [data-tab]').forEach(function (tab) {
      tab.setAttribute('aria-selected', String(tab.dataset.tab === name));
    });
    document.querySelectorAll('main.tab').forEach(function (main) {
      main.hidden = main.id !== 'tab-' + name;
    });
    document.dispatchEvent(new CustomEvent('cowork-tab', { detail: name }));
  }

  document.querySelectorAll('.tabs [data-tab]').forEach(function (tab) {
    tab.addEventListener('click', function () { showTab(tab.dataset.tab); });
  });

  window.coworkUi = {
    el: el,
    status: status,
    reason: reason,
    time: time,
    confirmButton: confirmButton,
    maskSecret: maskSecret,
    markdown: markdown,
    showTab: showTab,
  };
})();
