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

  // A button that asks for a second click before it acts.
  function confirmButton(label, confirmLabel, action) {
    let armed = null;
    const button = el('button', { type: 'button', className: 'deny', textContent: label });
    button.addEventListener('click', function () {
      if (armed) {
        clearTimeout(armed);
        armed = null;
        button.textContent = label;
        action();
        return;
      }
      button.textContent = confirmLabel;
      armed = setTimeout(function () {
        armed = null;
        button.textContent = label;
      }, 4000);
    });
    return button;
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
    markdown: markdown,
    showTab: showTab,
  };
})();
