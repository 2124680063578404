'use strict';
// What a module's card in Life says beyond its state: a started module that Tolva closed with (listed as
// needing recovery, since Tolva starts no module on its own) reads as stopped and names the button that
// starts it again; and module services do not run while Tolva runs as root.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

function registry() {
  const window = { TolvaBus: { need: () => ({}) }, TolvaModuleLifecycle: {} };
  const document = { readyState: 'complete', getElementById: () => null };
  loadPage(['owner-words.js', 'tolva-module-registry.js'], { window, document });
  return window.TolvaModuleRegistry;
}

const ROOT = 'Module services do not run for the root user, so Tolva cannot start this module. Start Tolva as your own user.';
const WEATHER = { module_id: 'tolva.weather', entrypoints: { service: 'service/tolva-weather-service', ui: [] } };
const CLOCKS = { module_id: 'tolva.clocks', entrypoints: { service: '', ui: [] } };

test('a module Tolva closed with reads as stopped and offers the step that starts it again', () => {
  const R = registry();
  const cases = [
    { state: 'READY', words: ['Stopped when Tolva closed', 'Choose Restart to run it again.'], actions: ['Restart>READY'] },
    { state: 'ACTIVE', words: ['Stopped when Tolva closed', 'Choose Restart to run it again.'], actions: ['Restart>READY'] },
    { state: 'QUIET', words: ['Stopped when Tolva closed', 'Choose Resume to run it again.'],
      actions: ['Resume>READY', 'Disconnect>DISCONNECTED'] },
  ];
  for (const c of cases) {
    const row = { ...WEATHER, state: c.state, health: 'RECOVERY_REQUIRED', service_pid: null };
    const w = R.describe(row);
    assert.deepEqual([w.state, w.note], c.words, c.state);
    assert.deepEqual([...R.actionsFor(row)].map((a) => a[0] + '>' + a[1]), c.actions, c.state);
    // Every step a note names is a button the card shows.
    const named = /Choose (\w+) /.exec(w.note)[1];
    assert.ok(R.actionsFor(row).some((a) => a[0] === named), c.state);
  }
  // Running again, it reads as its state.
  const running = R.describe({ ...WEATHER, state: 'READY', health: 'RUNNING', service_pid: 42 });
  assert.deepEqual([running.state, running.note], ['Running', null]);
});

test('a card says that module services do not run as root', () => {
  const R = registry();
  const cases = [
    { name: 'nothing to say', row: WEATHER, root: false, notes: [] },
    { name: 'as root, a module with a service', row: WEATHER, root: true, notes: [[ROOT, '']] },
    { name: 'as root, a module without a service', row: CLOCKS, root: true, notes: [] },
  ];
  for (const c of cases) assert.deepEqual(JSON.parse(JSON.stringify(R.notesFor(c.row, c.root))), c.notes, c.name);
});
