'use strict';
// The module observation view sweeps every second only while it is on screen: a hidden view (its panel not
// shown) keeps no timer, and shown again it is swept at once. A module Tolva closed with reads as the
// module list reads it, never as running, and a service's process id reads as an id, not a count.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

// A node of the small stand-in document: text and children only.
function node(tag) {
  return {
    tag, textContent: '', children: [],
    append(...nodes) { this.children.push(...nodes); },
    appendChild(n) { this.children.push(n); },
  };
}

function mounted() {
  const timers = new Map();
  let next = 1;
  const observers = [];
  const window = {
    TolvaI18n: loadPage(['tolva-i18n.js']).TolvaI18n,
    TolvaOwnerWords: loadPage(['owner-words.js']).TolvaOwnerWords,
    TolvaBus: { need: () => ({
      el: (tag, options, children) => {
        const made = Object.assign(node(tag), options && options.text ? { textContent: options.text } : {});
        for (const child of children || []) if (child !== null && child !== undefined) made.children.push(child);
        return made;
      },
      keepText: (e, text) => { e.textContent = text; },
      sync: (target, fresh) => { target.children = fresh.children; },
    }) },
    IntersectionObserver: function (callback) {
      observers.push(callback);
      this.observe = () => {};
    },
  };
  const g = loadPage(['tolva-module-constellation.js'], {
    window,
    document: { readyState: 'complete', getElementById: () => null },
    setInterval: (f, ms) => { timers.set(next, { f, ms }); return next++; },
    clearInterval: (id) => { timers.delete(id); },
  });
  const C = window.TolvaModuleConstellation;
  const el = node('div');
  const answered = [];
  C.mount(el, () => new Promise((resolve) => answered.push(resolve)), () => new Promise(() => {}));
  const line = () => el.children[1].textContent;
  const show = (on) => observers.forEach((callback) => callback([{ isIntersecting: on }]));
  return { C, timers, line, show, answered, g, el };
}

test('the observation view sweeps each second only while it is on screen', async () => {
  const { C, timers, line, show, answered } = mounted();
  assert.equal(timers.size, 1, 'counted as shown until the observer says otherwise');
  show(false);
  assert.equal(timers.size, 0, 'a hidden view keeps no timer');

  answered[0]({ modules: [{ module_id: 'tolva.clocks', state: 'ACTIVE' }] });
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(line(), 'Observed 0 s ago', 'an answer is still shown while hidden');

  show(true);
  assert.deepEqual([...timers.values()].map((t) => t.ms), [C.SWEEP_MS]);
  show(true);
  assert.equal(timers.size, 1, 'shown twice, one timer');
  show(false);
  assert.equal(timers.size, 0);
});

// The words of a stand-in node and its children, in order.
const words = (n) => (typeof n === 'string' ? n : n.textContent + n.children.map(words).join(''));

test('a started module whose service did not come back after Tolva closed is not shown as running', async () => {
  const { answered, el } = mounted();
  answered[0]({ modules: [
    { module_id: 'tolva.clocks', state: 'READY', health: 'RECOVERY_REQUIRED', service_pid: null },
    { module_id: 'tolva.weather', state: 'QUIET', health: 'RECOVERY_REQUIRED', service_pid: null },
    { module_id: 'tolva.notes', state: 'ACTIVE', health: 'RUNNING', service_pid: 42 },
  ] });
  await new Promise((resolve) => setImmediate(resolve));
  const list = el.children[2];
  assert.deepEqual(list.children.map(words), [
    'World clocks \u00b7 Stopped when Tolva closed', 'Weather \u00b7 Stopped when Tolva closed',
    'tolva.notes \u00b7 Running and in use \u00b7 service process 42',
  ]);
});

test('a service process id is shown with its digits as written in every language, never grouped as a count', async () => {
  const { answered, el } = mounted();
  answered[0]({ modules: [{ module_id: 'tolva.weather', state: 'ACTIVE', health: 'RUNNING', service_pid: 11601 }] });
  await new Promise((resolve) => setImmediate(resolve));
  const row = el.children[2].children[0];
  const line = row.children[row.children.length - 1].textContent;
  assert.equal(line, 'service process 11601');
  const I = loadPage(['tolva-i18n.js', ...['en', 'zh', 'hi', 'es', 'ar'].map((c) => `locales/tolva-locale-${c}.js`)]).TolvaI18n;
  for (const lang of ['zh', 'hi', 'es', 'ar']) {
    const shown = I.translate(line, lang);
    assert.ok(shown && shown !== line, lang + ': the line is translated');
    assert.match(shown, /(^|[^\d,.])11601($|[^\d,.])/, lang + ': ' + shown);
  }
});

