// The audit of a page's readability, run in the real web view.
#pragma once

#include <string>

namespace gtk_testing {

// Colour arithmetic shared by the audits: parse a computed colour, lay one
// colour over another, relative luminance and the WCAG contrast ratio; the
// canvas of the theme, and the chain of an element's ancestors.
inline const char *const kColourMath = R"JS(
  const parse = c => {
    const m = /rgba?\(([^)]*)\)/.exec(c);
    if (!m) return null;
    const p = m[1].split(/[\s,\/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (top, bottom) => {
    const a = top[3] + bottom[3] * (1 - top[3]);
    if (a === 0) return [0, 0, 0, 0];
    return [0, 1, 2].map(i => (top[i] * top[3] + bottom[i] * bottom[3] * (1 - top[3])) / a).concat([a]);
  };
  const lum = c => {
    const f = v => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
  };
  const ratio = (a, b) => {
    const x = lum(a), y = lum(b);
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  };
  const dark = matchMedia('(prefers-color-scheme: dark)').matches;
  const canvas = dark ? [0, 0, 0, 1] : [255, 255, 255, 1];
  const chain = e => { const out = []; for (let n = e; n; n = n.parentElement) out.unshift(n); return out; };
)JS";

// What a person who reads with low contrast or with a screen reader meets
// on a page, computed in the real web view: every piece of text whose
// colour, against the background it is drawn on, falls short of 4.5:1
// (3:1 for large text); every form field without an accessible name; and
// every element of the body that lies outside the landmarks; and every
// region that scrolls but that the keyboard cannot reach.
inline const std::string kPageAudit =
    std::string("(() => {") + kColourMath + R"JS(
  const low = [];
  const unknown = [];
  const texts = [...document.body.querySelectorAll('*')].filter(e => {
    if (!e.getClientRects().length || getComputedStyle(e).visibility !== 'visible') return false;
    if (e.closest(':disabled')) return false;
    if (e.matches('input:not([type=checkbox]):not([type=radio]):not([type=hidden]), textarea, select')) {
      return e.value !== '';
    }
    return [...e.childNodes].some(n => n.nodeType === 3 && n.textContent.trim() !== '');
  });
  for (const e of texts) {
    let bg = canvas;
    let alpha = 1;
    let image = false;
    for (const n of chain(e)) {
      const s = getComputedStyle(n);
      alpha *= Number(s.opacity);
      if (s.backgroundImage !== 'none') image = true;
      const c = parse(s.backgroundColor);
      if (c) bg = over(c, bg);
    }
    const s = getComputedStyle(e);
    const fg = parse(s.color);
    const what = e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
      (e.className && typeof e.className === 'string' ? '.' + e.className.trim().replace(/\s+/g, '.') : '') +
      ' "' + (e.value || e.textContent).trim().slice(0, 30) + '"';
    if (!fg || image) { unknown.push(what); continue; }
    fg[3] *= alpha;
    const shown = over(fg, bg);
    const size = parseFloat(s.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(s.fontWeight) >= 700);
    const r = ratio(shown, bg);
    if (r < (large ? 3 : 4.5)) {
      low.push(what + ' ' + s.color + ' on ' + 'rgb(' + bg.slice(0, 3).map(Math.round).join(',') + ') ' + r.toFixed(2));
    }
  }
  const nameOf = e => {
    const by = (e.getAttribute('aria-labelledby') || '').split(/\s+/).filter(Boolean)
      .map(id => document.getElementById(id)).filter(Boolean).map(n => n.textContent).join(' ').trim();
    if (by) return by;
    const aria = (e.getAttribute('aria-label') || '').trim();
    if (aria) return aria;
    for (const l of e.labels || []) {
      const c = l.cloneNode(true);
      c.querySelectorAll('input, select, textarea, .field-error').forEach(n => n.remove());
      if (c.textContent.trim()) return c.textContent.trim();
    }
    return (e.getAttribute('title') || '').trim();
  };
  const unnamed = [...document.querySelectorAll('input:not([type=hidden]), select, textarea')]
    .filter(e => nameOf(e) === '')
    .map(e => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + '[' + (e.type || '') + '] ' +
      (e.placeholder || ''));
  // A region that scrolls is reached by keyboard: it takes the focus
  // itself or holds something that does (scrollable-region-focusable).
  const focusable = e => e.tabIndex >= 0 && !e.closest(':disabled') &&
    e.matches('a[href], button, input:not([type=hidden]), select, textarea, summary, [tabindex]');
  const unreachable = [...document.body.querySelectorAll('*')].filter(e => {
    if (!e.getClientRects().length) return false;
    const s = getComputedStyle(e);
    const scrolls = (/(auto|scroll)/.test(s.overflowY) && e.scrollHeight > e.clientHeight + 1) ||
      (/(auto|scroll)/.test(s.overflowX) && e.scrollWidth > e.clientWidth + 1);
    return scrolls && !focusable(e) && ![...e.querySelectorAll('*')].some(focusable);
  }).map(e => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
    (e.className && typeof e.className === 'string' ? '.' + e.className.trim().replace(/\s+/g, '.') : ''));
  const outside = [...document.body.children]
    .filter(e => !e.matches('header, nav, main, footer, aside, script, [role]'))
    .map(e => e.tagName.toLowerCase() + (e.id ? '#' + e.id : ''));
  return { dark: dark, texts: texts.length, low: low, unknown: unknown, unnamed: unnamed, outside: outside,
           unreachable: unreachable };
})())JS";

// Where the keyboard is, on every control a person can reach with Tab: each
// one, focused in turn, shows a ring (an outline at least 2 px wide) whose
// colour has at least 3:1 against the background it is drawn on, which is
// that of the control's parent (the ring stands apart from the control).
inline const std::string kFocusAudit =
    std::string("(() => {") + kColourMath + R"JS(
  const before = document.activeElement;
  const weak = [];
  let rings = 0;
  const controls = [...document.querySelectorAll(
    'a[href], button, input:not([type=hidden]), select, textarea, summary, [tabindex]')]
    .filter(e => e.getClientRects().length && getComputedStyle(e).visibility === 'visible' &&
      !e.closest(':disabled') && e.tabIndex >= 0);
  for (const e of controls) {
    e.focus({ preventScroll: true });
    if (document.activeElement !== e) continue;
    rings += 1;
    const s = getComputedStyle(e);
    let bg = canvas;
    for (const n of chain(e.parentElement)) {
      const c = parse(getComputedStyle(n).backgroundColor);
      if (c) bg = over(c, bg);
    }
    const what = e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
      (e.className && typeof e.className === 'string' ? '.' + e.className.trim().replace(/\s+/g, '.') : '') +
      ' "' + (e.value || e.textContent || '').trim().slice(0, 30) + '"';
    const ring = parse(s.outlineColor);
    if (s.outlineStyle === 'none' || parseFloat(s.outlineWidth) < 2 || !ring) {
      weak.push(what + ' has no ring (' + s.outlineStyle + ' ' + s.outlineWidth + ')');
      continue;
    }
    const r = ratio(over(ring, bg), bg);
    if (r < 3) {
      weak.push(what + ' ' + s.outlineColor + ' on rgb(' + bg.slice(0, 3).map(Math.round).join(',') + ') ' + r.toFixed(2));
    }
  }
  if (before && before.focus) before.focus({ preventScroll: true });
  return { rings: rings, weak: weak };
})())JS";

} // namespace gtk_testing
