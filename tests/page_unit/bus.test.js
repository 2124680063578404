'use strict';
// The page's event bus on a real EventTarget: names keep one style, events reach every listener in
// order, one part answers a question, and a missing part or script is an error, not a silent nothing.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

function freshBus() {
  const target = new EventTarget();
  const g = loadPage(['page-bus.js'], {
    CustomEvent,
    addEventListener: target.addEventListener.bind(target),
    removeEventListener: target.removeEventListener.bind(target),
    dispatchEvent: target.dispatchEvent.bind(target),
  });
  return { bus: g.TolvaBus, g };
}

test('event names keep the one style', () => {
  const { bus } = freshBus();
  const cases = [
    ['tolva:activity', true],
    ['tolva:journal-batch', true],
    ['tolva:show-view', true],
    ['tolva-language', false],
    ['tolva:Activity', false],
    ['tolva:journal_batch', false],
    ['tolva:', false],
    ['tolva:a--b', false],
    ['activity', false],
    [undefined, false],
  ];
  for (const [name, ok] of cases) {
    const run = () => bus.on(name, () => {});
    if (ok) assert.doesNotThrow(run, String(name));
    else assert.throws(run, /Not a page event name/, String(name));
    if (!ok) assert.throws(() => bus.emit(name, {}), /Not a page event name/, String(name));
  }
});

test('an event reaches its listeners in order with its detail, until a listener stops', () => {
  const { bus } = freshBus();
  const heard = [];
  bus.on('tolva:journal-batch', (d) => heard.push(['first', d.n]));
  const off = bus.on('tolva:journal-batch', (d) => heard.push(['second', d.n]));
  bus.on('tolva:other', () => heard.push(['other']));
  bus.emit('tolva:journal-batch', { n: 1 });
  off();
  bus.emit('tolva:journal-batch', { n: 2 });
  assert.deepEqual(heard, [['first', 1], ['second', 1], ['first', 2]]);
});

test('one part answers a question; none or two is an error', () => {
  const { bus } = freshBus();
  assert.throws(() => bus.ask('tolva:exchange-active'), /No page part answers tolva:exchange-active/);
  assert.equal(bus.answered('tolva:exchange-active'), false);
  bus.answer('tolva:exchange-active', (d) => d === 'now');
  assert.equal(bus.ask('tolva:exchange-active', 'now'), true);
  assert.equal(bus.ask('tolva:exchange-active', 'later'), false);
  assert.throws(() => bus.answer('tolva:exchange-active', () => true), /Two page parts answer/);
});

test('a script that did not load is named, never skipped', () => {
  const { bus, g } = freshBus();
  g.TolvaPresent = { here: true };
  assert.equal(bus.need('TolvaPresent').here, true);
  assert.throws(() => bus.need('TolvaAbsent'), /TolvaAbsent did not load/);
  bus.mounted('trace-dock');
  assert.deepEqual([...bus.missing(['trace-dock', 'tolva-presence', 'morning-wake'])], ['tolva-presence', 'morning-wake']);
});
