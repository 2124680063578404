// The language layer: swaps the page's own on-screen texts for the chosen language. Texts are looked up
// by their English source wording (white space collapsed); owner and House content is never touched.
// A text that scripts assemble from pieces is written with fill('Step {n} of {total}', values): the packs
// hold that line with its placeholders, and the layer finds the pieces again in the shown text, showing
// numbers in the language's digits and grouping and other pieces through their own lines (isolated as
// their own direction inside a right-to-left line). Dates and times go through dateTime(), which formats
// with the language's locale and clock. Global: TolvaI18n. Locale packs call
// TolvaI18n.register(code, {lines, rules}), or pass the same pack as JSON text, as they load.
(function (root) {
  'use strict';

  // hourCycle: the clock each language writes; Chinese and Spanish write the 24-hour clock.
  var LANGUAGES = [
    { code: 'en', tag: 'en-US', dir: 'ltr', hourCycle: 'h12', flag: '\uD83C\uDDFA\uD83C\uDDF8', name: 'English' },
    { code: 'zh', tag: 'zh-Hans', dir: 'ltr', hourCycle: 'h23', flag: '\uD83C\uDDE8\uD83C\uDDF3', name: '\u4E2D\u6587' },
    { code: 'hi', tag: 'hi', dir: 'ltr', hourCycle: 'h12', flag: '\uD83C\uDDEE\uD83C\uDDF3', name: '\u0939\u093F\u0928\u094D\u0926\u0940' },
    { code: 'es', tag: 'es-MX', dir: 'ltr', hourCycle: 'h23', flag: '\uD83C\uDDF2\uD83C\uDDFD', name: 'Espa\u00F1ol' },
    { code: 'ar', tag: 'ar', dir: 'rtl', hourCycle: 'h12', flag: '\uD83C\uDDF8\uD83C\uDDE6', name: '\u0627\u0644\u0639\u0631\u0628\u064A\u0629' }
  ];
  var STORAGE_KEY = 'tolva.language.v1';
  var ATTRIBUTES = ['placeholder', 'aria-label', 'title', 'alt'];
  // Owner and House content, and code-like text, stay as written.
  // A select's options are labels (their values stay in the value attribute), so they are translated.
  var SKIP = '[data-i18n-skip],textarea,input,script,style,code,pre,[contenteditable],' +
    '.msg-body,.record-text,.gmail-preview,.wordmark,.draft-text,.mail-draft-text';
  var LATIN = /[A-Za-z]/;
  var PLACEHOLDER = /\{([a-z][a-zA-Z0-9]*)\}/g;
  var NUMBER = /^-?\d+(?:\.\d+)?$/;
  var IDENTIFIER = /^(?:id|[a-z][a-zA-Z0-9]*Id)$/;
  // How a language adds one more item to a list shown in one line; the text between the two placeholders
  // is the language's separator.
  var LIST_LINE = '{list}, {item}';
  // First-strong isolation around a piece set inside a line, so a name in another direction keeps its place.
  var FSI = '\u2068';
  var PDI = '\u2069';

  // Packs as registered; each is indexed on its language's first lookup, so the packs of the languages not
  // shown cost nothing at start beyond their loading. A pack registered as JSON text (as the joined page
  // scripts carry them) is read only then too: the four packs of the languages not shown stay one string
  // each instead of thousands of objects the engine parses at start and then marks in every collection.
  var registered = Object.create(null);
  var packs = Object.create(null);

  function collapse(text) {
    return String(text).replace(/\s+/g, ' ').trim();
  }

  function language(code) {
    for (var i = 0; i < LANGUAGES.length; i++) if (LANGUAGES[i].code === code) return LANGUAGES[i];
    return null;
  }

  function escapeRegExp(text) { return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'); }

  // A line with placeholders as a matcher of shown texts: its literal parts in order, a piece between.
  // A line with plural forms (an object of forms by plural category) matches only a number as its count.
  function template(source, shown) {
    var names = [];
    var pattern = '';
    var last = 0;
    var counted = typeof shown === 'object';
    source.replace(PLACEHOLDER, function (whole, name, at) {
      pattern += escapeRegExp(source.slice(last, at)) + (counted && name === 'count' ? '(-?\\d+(?:\\.\\d+)?)' : '(.+?)');
      names.push(name);
      last = at + whole.length;
      return whole;
    });
    pattern += escapeRegExp(source.slice(last));
    return { from: new RegExp('^' + pattern + '$'), names: names, to: shown, weight: source.replace(PLACEHOLDER, '').length };
  }

  function register(code, pack) {
    if (!language(code) || !pack || (typeof pack !== 'object' && typeof pack !== 'string')) return false;
    registered[code] = pack;
    delete packs[code];
    return true;
  }

  // A pack given as text that is not a JSON object counts as no pack: its language shows the English texts.
  function unpacked(pack) {
    if (typeof pack !== 'string') return pack;
    try {
      var read = JSON.parse(pack);
      return read && typeof read === 'object' && !Array.isArray(read) ? read : null;
    } catch (e) {
      return null;
    }
  }

  function packOf(code) {
    if (!packs[code] && registered[code]) {
      var pack = unpacked(registered[code]);
      delete registered[code];
      if (pack) packs[code] = indexed(pack);
    }
    return packs[code];
  }

  function indexed(pack) {
    var lines = Object.create(null);
    var templates = [];
    var source = pack.lines || {};
    Object.keys(source).forEach(function (k) {
      var key = collapse(k);
      lines[key] = forms(source[k]) || String(source[k]);
      PLACEHOLDER.lastIndex = 0;
      // Only a line with words of its own finds its pieces in shown texts: one of placeholders and
      // punctuation alone (the list line) would take any text with a comma apart.
      if (PLACEHOLDER.test(key) && LATIN.test(key.replace(PLACEHOLDER, ''))) templates.push(template(key, lines[key]));
    });
    // The line with the most words of its own is tried first, so a general line never hides a closer one.
    templates.sort(function (a, b) { return b.weight - a.weight; });
    var rules = [];
    (pack.rules || []).forEach(function (r) {
      try {
        rules.push({ from: r.from instanceof RegExp ? r.from : new RegExp(r.from), to: String(r.to) });
      } catch (e) { /* a broken rule is dropped, the others still apply */ }
    });
    return { lines: lines, templates: templates, rules: rules };
  }

  // Plural forms of a pack line: {one: ..., few: ..., other: ...} with the categories of the language's
  // plural rules; "other" is required. Anything else is a plain line.
  var CATEGORIES = ['zero', 'one', 'two', 'few', 'many', 'other'];
  function forms(value) {
    if (!value || typeof value !== 'object' || typeof value.other !== 'string') return null;
    var out = {};
    CATEGORIES.forEach(function (c) { if (typeof value[c] === 'string') out[c] = value[c]; });
    return out;
  }

  // The form of `table` for `count` in a language: its category's form, else "other".
  function formFor(table, count, code) {
    var lang = language(code) || LANGUAGES[0];
    var category = 'other';
    if (typeof Intl !== 'undefined' && Intl.PluralRules) category = new Intl.PluralRules(lang.tag).select(Number(count));
    return Object.prototype.hasOwnProperty.call(table, category) ? table[category] : table.other;
  }

  // The English source of a count of things: `one` or `other` as English takes them, with {count} filled.
  // The packs carry both English lines, each with the forms of their own language.
  function plural(count, one, other) {
    return fill(formFor({ one: one, other: other }, count, 'en'), { count: count });
  }

  // The English text of a line with placeholders: each {name} replaced by its value.
  function fill(source, values) {
    return String(source).replace(PLACEHOLDER, function (whole, name) {
      return values && Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole;
    });
  }

  function numberText(text, code) {
    var lang = language(code);
    if (!lang || typeof Intl === 'undefined') return text;
    var decimals = (text.split('.')[1] || '').length;
    var value = Number(text);
    // Four-digit numbers (years, most counts) stay ungrouped, as every pack's language writes them.
    return new Intl.NumberFormat(lang.tag, { minimumFractionDigits: decimals, maximumFractionDigits: decimals,
      useGrouping: Math.abs(value) >= 10000 }).format(value);
  }

  // A piece found in a shown text, as the language shows it: a number in its digits, a text with a line
  // of its own in its words, anything else (a name, an address, a code) as written. A placeholder named
  // id, or ending in Id, holds an identifier (a process id, an entry's number): it is no quantity, so its
  // digits stay as written, never grouped.
  function piece(text, code, name) {
    if (NUMBER.test(text) && !IDENTIFIER.test(name || '')) return numberText(text, code);
    var out = translate(text, code);
    var shown = out === null ? text : out;
    var lang = language(code);
    return lang && lang.dir === 'rtl' && out === null ? FSI + shown + PDI : shown;
  }

  function fromTemplates(source, pack, code) {
    for (var i = 0; i < pack.templates.length; i++) {
      var t = pack.templates[i];
      var m = t.from.exec(source);
      if (!m) continue;
      var values = {};
      var count = null;
      t.names.forEach(function (name, k) {
        if (name === 'count') count = m[k + 1];
        values[name] = piece(m[k + 1], code, name);
      });
      return fill(typeof t.to === 'object' ? formFor(t.to, count, code) : t.to, values);
    }
    return null;
  }

  function own(table, key) {
    return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
  }

  // The displayed line for a source text in a language, or null when the source stays.
  function translate(text, code) {
    var source = collapse(text);
    if (!source || !LATIN.test(source)) return null;
    var pack = packOf(code);
    if (pack) {
      var direct = own(pack.lines, source);
      if (typeof direct === 'string') return direct;
    }
    var english = code !== 'en' ? packOf('en') : null;
    if (english) {
      var rewrite = own(english.lines, source);
      if (rewrite !== undefined) {
        var again = pack ? own(pack.lines, collapse(rewrite)) : undefined;
        return typeof again === 'string' ? again : rewrite;
      }
    }
    if (pack) {
      var filled = fromTemplates(source, pack, code);
      if (filled !== null) return filled;
      for (var i = 0; i < pack.rules.length; i++) {
        var rule = pack.rules[i];
        rule.from.lastIndex = 0;
        if (rule.from.test(source)) {
          rule.from.lastIndex = 0;
          return source.replace(rule.from, rule.to);
        }
      }
    }
    return null;
  }

  // The separator of a list shown in one line, in a language: the text between the placeholders of its
  // pack's list line, else of the English one.
  function listSeparator(code) {
    var pack = packOf(code);
    var line = pack ? own(pack.lines, LIST_LINE) : undefined;
    var at = typeof line === 'string' ? [line.indexOf('{list}'), line.indexOf('{item}')] : [-1, -1];
    if (at[0] < 0 || at[1] < at[0]) { line = LIST_LINE; at = [0, LIST_LINE.indexOf('{item}')]; }
    return line.slice(at[0] + '{list}'.length, at[1]);
  }

  function initialLanguage(stored, browserLanguage) {
    if (stored && language(stored)) return stored;
    var first = String(browserLanguage || '').split(/[-_]/)[0].toLowerCase();
    return language(first) ? first : 'en';
  }

  // A date or time formatter for the current language (or the one named): its locale, and its clock when
  // hours are shown.
  function dateTime(options, code) {
    var lang = language(code || state.lang) || LANGUAGES[0];
    var o = Object.assign({}, options || {});
    if (o.hour !== undefined && o.hourCycle === undefined && o.hour12 === undefined) o.hourCycle = lang.hourCycle;
    return new Intl.DateTimeFormat(lang.tag, o);
  }

  var api = {
    LANGUAGES: LANGUAGES.map(function (l) { return Object.freeze(Object.assign({}, l)); }),
    register: register,
    translate: translate,
    LIST_LINE: LIST_LINE,
    listSeparator: listSeparator,
    fill: fill,
    plural: plural,
    dateTime: dateTime,
    number: function (n) { return numberText(String(n), state.lang); },
    locale: function () { return (language(state.lang) || LANGUAGES[0]).tag; },
    collapse: collapse,
    initialLanguage: initialLanguage,
    has: function (code) { return !!(packs[code] || (registered[code] && packOf(code))); },
    current: function () { return state.lang; },
    setLanguage: function () { return false; },
    t: function (text) { var out = translate(text, state.lang); return out === null ? String(text) : out; },
    refresh: function () {}
  };
  var state = { lang: 'en' };

  if (typeof document === 'undefined') {
    root.TolvaI18n = api;
    return;
  }

  // ---- the document side ----
  var textRecords = new WeakMap();   // text node -> {source, shown}
  var attrRecords = new WeakMap();   // element -> {attr: {source, shown}}
  var observer = null;

  function skipped(node) {
    var el = node.nodeType === 1 ? node : node.parentElement;
    if (!el) return true;
    return !!(el.closest && el.closest(SKIP));
  }

  // A list shown in one line (class tolva-list) holds its items as elements and the separators between
  // them as its own text: each separator is the language's, written in the line so that it follows the
  // line's direction.
  function listJoin(node) {
    var parent = node.parentElement;
    return !!(parent && parent.classList && parent.classList.contains('tolva-list'));
  }

  function translateTextNode(node) {
    if (skipped(node)) return;
    var data = node.data;
    var rec = textRecords.get(node);
    if (!rec || data !== rec.shown) {
      // New text from a script (or first sight): it is the source from now on.
      rec = { source: data, shown: data };
      textRecords.set(node, rec);
    }
    var out = translate(rec.source, state.lang);
    var want;
    if (listJoin(node)) {
      want = listSeparator(state.lang);
    } else if (out === null) {
      want = rec.source;
    } else {
      var lead = /^\s*/.exec(rec.source)[0];
      var tail = /\s*$/.exec(rec.source)[0];
      want = lead + out + tail;
    }
    rec.shown = want;
    if (node.data !== want) node.data = want;
  }

  function translateAttributes(el) {
    if (skipped(el) && !(el.matches && el.matches('input,textarea') && !el.closest('[data-i18n-skip]'))) return;
    var recs = attrRecords.get(el);
    ATTRIBUTES.forEach(function (name) {
      if (!el.hasAttribute(name)) return;
      var value = el.getAttribute(name);
      if (!recs) { recs = {}; attrRecords.set(el, recs); }
      var rec = recs[name];
      if (!rec || value !== rec.shown) rec = recs[name] = { source: value, shown: value };
      var out = translate(rec.source, state.lang);
      var want = out === null ? rec.source : out;
      rec.shown = want;
      if (value !== want) el.setAttribute(name, want);
    });
  }

  function walk(rootNode) {
    if (!rootNode) return;
    if (rootNode.nodeType === 3) { translateTextNode(rootNode); return; }
    if (rootNode.nodeType !== 1 && rootNode.nodeType !== 9 && rootNode.nodeType !== 11) return;
    if (rootNode.nodeType === 1) {
      if (rootNode.closest('[data-i18n-skip]')) return;
      translateAttributes(rootNode);
    }
    var walker = document.createTreeWalker(rootNode, 5 /* elements and text */, null);
    var node;
    while ((node = walker.nextNode())) {
      if (node.nodeType === 3) translateTextNode(node);
      else translateAttributes(node);
    }
  }

  var titleSource = null;
  function translateTitle() {
    if (titleSource === null) titleSource = document.title;
    var out = translate(titleSource, state.lang);
    var want = out === null ? titleSource : out;
    if (document.title !== want) document.title = want;
  }

  function onMutations(list) {
    list.forEach(function (m) {
      if (m.type === 'characterData') {
        var rec = textRecords.get(m.target);
        if (rec && m.target.data === rec.shown) return; // our own write
        translateTextNode(m.target);
      } else if (m.type === 'attributes') {
        var recs = attrRecords.get(m.target);
        var r = recs && recs[m.attributeName];
        if (r && m.target.getAttribute(m.attributeName) === r.shown) return;
        translateAttributes(m.target);
      } else {
        m.addedNodes.forEach(function (n) { walk(n); });
      }
    });
  }

  function applyDocumentLanguage() {
    var lang = language(state.lang);
    var html = document.documentElement;
    html.setAttribute('lang', lang.tag);
    html.setAttribute('dir', lang.dir);
    html.setAttribute('data-tolva-lang', lang.code);
    html.setAttribute('data-tolva-dir', lang.dir);
  }

  function readStored() {
    try { return root.localStorage.getItem(STORAGE_KEY); } catch (e) { return null; }
  }

  function setLanguage(code) {
    if (!language(code)) return false;
    state.lang = code;
    try { root.localStorage.setItem(STORAGE_KEY, code); } catch (e) { /* storage may be off */ }
    applyDocumentLanguage();
    walk(document.body);
    translateTitle();
    renderPicker();
    root.TolvaBus.emit('tolva:language', { lang: code });
    return true;
  }

  // The picker: one toggle showing the current language, opening a list with one button per language
  // (flag and native name). It is a disclosure, not a menu: the languages are plain buttons on Tab's way,
  // and the list closes once the focus leaves the picker, by Escape, or by a click elsewhere.
  function renderPicker() {
    var picker = document.getElementById('tolva-language-picker');
    if (!picker) return;
    var toggle = picker.querySelector('.language-current');
    var list = picker.querySelector('.language-list');
    if (!toggle) {
      // The page's element builder loads after this script; the picker is drawn once the page is there.
      var el = root.TolvaBus.need('TolvaDom').el;
      toggle = el('button', { type: 'button', className: 'language-current',
        attrs: { 'aria-expanded': 'false', 'aria-controls': 'tolva-language-list' } });
      list = el('div', { id: 'tolva-language-list', className: 'language-list', hidden: true }, LANGUAGES.map(function (l) {
        return el('button', {
          type: 'button', className: 'language-choice', attrs: { 'data-lang': l.code, lang: l.tag }, title: l.name,
          on: { click: function () { open(false); setLanguage(l.code); } }
        }, [el('span', { className: 'flag', text: l.flag }), el('span', { className: 'native-name', text: l.name })]);
      }));
      // The list closed (by Escape or by a choice) with a language in focus would drop the focus with it:
      // it goes back to the button that opened the list.
      var open = function (on) {
        var within = !on && list.contains(document.activeElement);
        list.hidden = !on;
        toggle.setAttribute('aria-expanded', on ? 'true' : 'false');
        if (within) toggle.focus();
      };
      toggle.addEventListener('click', function () { open(list.hidden); });
      // An Escape that ends an input method's composition is the input method's.
      document.addEventListener('keydown', function (e) {
        if (e.key === 'Escape' && !root.TolvaBus.need('TolvaModal').composing(e)) open(false);
      });
      // Tab or Shift+Tab past the list's ends, or anything else that moves the focus out of the picker.
      picker.addEventListener('focusout', function (e) {
        if (e.relatedTarget && !picker.contains(e.relatedTarget)) open(false);
      });
      document.addEventListener('click', function (e) { if (!picker.contains(e.target)) open(false); });
      // The languages' own names stay as written; the picker's label follows the page's language.
      toggle.setAttribute('data-i18n-skip', '');
      list.setAttribute('data-i18n-skip', '');
      picker.appendChild(toggle);
      picker.appendChild(list);
    }
    var cur = language(state.lang);
    // The name may give way to the flag alone in a narrow top bar; the title keeps it.
    toggle.textContent = '';
    toggle.append(cur.flag + ' ', root.TolvaBus.need('TolvaDom').el('span', { className: 'native-name', text: cur.name }));
    toggle.title = cur.name;
    toggle.setAttribute('lang', cur.tag);
    Array.prototype.forEach.call(list.children, function (b) {
      b.setAttribute('aria-pressed', b.getAttribute('data-lang') === state.lang ? 'true' : 'false');
    });
  }

  function mount() {
    state.lang = initialLanguage(readStored(), root.navigator && root.navigator.language);
    applyDocumentLanguage();
    renderPicker();
    walk(document.body);
    translateTitle();
    observer = new MutationObserver(onMutations);
    observer.observe(document.body, {
      childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ATTRIBUTES
    });
  }

  api.setLanguage = setLanguage;
  api.refresh = function (node) { walk(node || document.body); };
  // The source line a text node or attribute shows, or null when the layer has not taken it in (new text
  // a script wrote, which is its own source, counts as not yet taken in).
  api.sourceOf = function (node) {
    var rec = node && node.nodeType === 3 ? textRecords.get(node) : null;
    return rec && node.data === rec.shown ? rec.source : null;
  };
  api.attributeSourceOf = function (el, name) {
    var recs = el ? attrRecords.get(el) : null;
    var rec = recs && recs[name];
    return rec && el.getAttribute(name) === rec.shown ? rec.source : null;
  };
  root.TolvaI18n = api;

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', mount);
  else mount();
})(typeof window !== 'undefined' ? window : globalThis);
