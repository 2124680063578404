// The page's one way to build elements. el(tag, props, children) makes an element, applies `props` in
// the order written and appends `children` (elements or strings; null and false are left out):
//   text    the element's text (never markup)
//   attrs   attributes, set in the order written
//   skip    true marks the element's text as data the language layer leaves as it is (data-i18n-skip)
//   written true marks text someone wrote (the owner, the House, a mail): left as it is, and read in its
//           own direction (dir="auto"), so an English draft reads left to right in the Arabic page
//   on      event listeners by event name
//   other   element properties (className, id, type, hidden, disabled, value, rows, maxLength, ...)
// A view drawn again (above all on a timer) goes through keepText and sync, which change only what
// differs: nodes that read the same stay, and so does the focus inside them.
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

  // The line an element shows as the scripts wrote it: a lone text node's source as the language layer
  // keeps it (the screen may show its translation), else the element's text.
  function shownSource(e) {
    var only = e.firstChild;
    if (only && only === e.lastChild && only.nodeType === 3) {
      var source = root.TolvaI18n.sourceOf(only);
      return source === null ? only.data : source;
    }
    return e.textContent;
  }

  // Sets an element's text unless it already shows that line, in whatever language: a redraw that finds
  // the same text leaves the node, its layout and its translation as they are.
  function keepText(e, text) {
    var line = text === null || text === undefined ? '' : String(text);
    if (shownSource(e) !== line) e.textContent = line;
    return e;
  }

  // Two nodes the page counts as the same place in a view: texts, or elements of one tag and one key (the
  // data-key attribute; a field also of one type).
  function alike(a, b) {
    if (a.nodeType !== b.nodeType) return false;
    if (a.nodeType !== 1) return true;
    return a.namespaceURI === b.namespaceURI && a.tagName === b.tagName &&
      a.getAttribute('data-key') === b.getAttribute('data-key') && (a.tagName !== 'INPUT' || a.type === b.type);
  }

  // Sets an attribute unless it already holds that value, as written by the scripts (the language layer
  // may show a label translated); null takes it away.
  function keepAttribute(e, name, value) {
    if (value === null || value === undefined) {
      if (e.hasAttribute(name)) e.removeAttribute(name);
      return e;
    }
    var source = root.TolvaI18n.attributeSourceOf(e, name);
    if ((source === null ? e.getAttribute(name) : source) !== String(value)) e.setAttribute(name, value);
    return e;
  }

  // A control whose request is on its way says so (aria-disabled) and stays in the keyboard's reach: a
  // disabled one would drop the focus to the page body. Its own guard refuses the press meanwhile.
  function busy(e, on) {
    return keepAttribute(e, 'aria-disabled', on ? 'true' : null);
  }

  function syncAttributes(old, fresh) {
    Array.prototype.forEach.call(fresh.attributes, function (a) { keepAttribute(old, a.name, a.value); });
    Array.prototype.slice.call(old.attributes).forEach(function (a) {
      if (!fresh.hasAttribute(a.name)) old.removeAttribute(a.name);
    });
  }

  function syncNode(old, fresh) {
    if (old.nodeType === 3 || old.nodeType === 8) {
      var source = old.nodeType === 3 ? root.TolvaI18n.sourceOf(old) : null;
      if ((source === null ? old.data : source) === fresh.data) return;
      // A new line that reads as the old line's translation is put in as new text, so that the language
      // layer takes it as a source.
      if (old.data !== fresh.data) old.data = fresh.data;
      else old.parentNode.replaceChild(fresh, old);
      return;
    }
    syncAttributes(old, fresh);
    // A box's ticks follow the view; what the owner typed into a field stays.
    if (old.tagName === 'INPUT' && old.checked !== fresh.checked) old.checked = fresh.checked;
    if (old.tagName !== 'TEXTAREA') sync(old, fresh);
  }

  // An element another part of the page adds to a view it does not draw (a conversation's day lines and
  // times) carries data-keep: drawing the view again leaves it where it stands.
  function kept(node) {
    return node.nodeType === 1 && node.hasAttribute('data-keep');
  }

  // Brings what `target` holds to what `fresh` holds (the same view built again, outside the page),
  // touching only what differs: a text or attribute that reads the same stays as it is (also where the
  // language layer shows it translated); an element alike in place (or, with a key, further on) is kept,
  // with its listeners and any focus inside it, and brought up to date in turn; the rest is put in or
  // taken out. A kept element keeps the listeners it was built with, so an element whose listener depends
  // on what it stands for carries that in its key.
  function sync(target, fresh) {
    var olds = Array.prototype.filter.call(target.childNodes, function (n) { return !kept(n); });
    var at = 0;
    var incoming = fresh.firstChild;
    while (incoming) {
      var next = incoming.nextSibling;
      var found = matchFor(olds, at, incoming);
      if (found < 0) {
        target.insertBefore(incoming, olds[at] || null);
      } else {
        for (; at < found; at++) target.removeChild(olds[at]);
        syncNode(olds[at], incoming);
        at++;
      }
      incoming = next;
    }
    for (; at < olds.length; at++) target.removeChild(olds[at]);
    return target;
  }

  // Where in `olds`, from `at` on, the node alike `incoming` stands: only in place, unless it has a key.
  function matchFor(olds, at, incoming) {
    if (at < olds.length && alike(olds[at], incoming)) return at;
    if (incoming.nodeType !== 1 || !incoming.hasAttribute('data-key')) return -1;
    for (var i = at + 1; i < olds.length; i++) if (alike(olds[i], incoming)) return i;
    return -1;
  }

  root.TolvaDom = Object.freeze({ el: el, list: list, byId: byId, setText: setText, showText: showText, keepText: keepText,
    keepAttribute: keepAttribute, busy: busy, sync: sync });
})(typeof window !== 'undefined' ? window : globalThis);
