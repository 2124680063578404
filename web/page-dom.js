// The page's one way to build elements. el(tag, props, children) makes an element, applies `props` in
// the order written and appends `children` (elements or strings; null and false are left out):
//   text    the element's text (never markup)
//   attrs   attributes, set in the order written
//   skip    true marks the element's text as data the language layer leaves as it is (data-i18n-skip)
//   written true marks text someone wrote (the owner, the House, a mail): left as it is, and read in its
//           own direction (dir="auto"), so an English draft reads left to right in the Arabic page
//   on      event listeners by event name
//   other   element properties (className, id, type, hidden, disabled, value, rows, maxLength, ...)
// Global: TolvaDom.
(function (root) {
  'use strict';

  function el(tag, props, children) {
    var e = document.createElement(tag);
    var p = props || {};
    Object.keys(p).forEach(function (key) {
      var value = p[key];
      if (key === 'text') e.textContent = value;
      else if (key === 'skip') { if (value) e.setAttribute('data-i18n-skip', ''); }
      else if (key === 'written') { if (value) { e.setAttribute('data-i18n-skip', ''); e.setAttribute('dir', 'auto'); } }
      else if (key === 'attrs') Object.keys(value).forEach(function (a) { e.setAttribute(a, value[a]); });
      else if (key === 'on') Object.keys(value).forEach(function (n) { e.addEventListener(n, value[n]); });
      else e[key] = value;
    });
    (children || []).forEach(function (c) { if (c !== null && c !== undefined && c !== false) e.append(c); });
    return e;
  }

  // A list shown in one line: an element of class tolva-list with `items` (elements) joined by ", " in
  // its own text. The separators are text of the line, so they follow its direction, and the language
  // layer shows them as the language writes them.
  function list(tag, props, items) {
    var joined = [];
    items.forEach(function (item, i) { if (i) joined.push(', '); joined.push(item); });
    var e = el(tag, props, joined);
    e.classList.add('tolva-list');
    return e;
  }

  function byId(id) { return document.getElementById(id); }

  // Sets the text of the element with this id, when the page has it.
  function setText(id, text) {
    var e = byId(id);
    if (e) e.textContent = text;
    return e;
  }

  // Sets the text of the element with this id and shows the element only while it has text.
  function showText(id, text) {
    var e = byId(id);
    if (!e) return null;
    e.textContent = text || '';
    e.hidden = !text;
    return e;
  }

  root.TolvaDom = Object.freeze({ el: el, list: list, byId: byId, setText: setText, showText: showText });
})(typeof window !== 'undefined' ? window : globalThis);
