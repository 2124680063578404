'use strict';
// The sentences a module's card in Life carries beyond its state: why a module that ran when Tolva last
// closed did not start again (with the host's code as a small detail), and that module services do not
// run while Tolva runs as root.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

function registry() {
  const window = { TolvaBus: { need: () => ({}) }, TolvaModuleLifecycle: {} };
  const document = { readyState: 'complete', getElementById: () => null };
  loadPage(['tolva-module-registry.js'], { window, document });
  return window.TolvaModuleRegistry;
}

const ROOT = 'Module services do not run for the root user, so Tolva cannot start this module. Start Tolva as your own user.';
const CHANGED = 'This module’s files changed since you reviewed them, so Tolva did not start it again.';
const AGAIN = 'This module was running when Tolva last closed but did not start again. Restart tries again.';
const WEATHER = { module_id: 'tolva.weather', entrypoints: { service: 'service/tolva-weather-service', ui: [] } };
const CLOCKS = { module_id: 'tolva.clocks', entrypoints: { service: '', ui: [] } };

test('a card says why its module did not start, and that services do not run as root', () => {
  const R = registry();
  const cases = [
    { name: 'nothing to say', row: WEATHER, root: false, notes: [] },
    { name: 'as root, a module with a service', row: WEATHER, root: true, notes: [[ROOT, '']] },
    { name: 'as root, a module without a service', row: CLOCKS, root: true, notes: [] },
    { name: 'its files changed', row: { ...WEATHER, start_error: 'MODULE_FILE_HASH_MISMATCH' }, root: false,
      notes: [[CHANGED, 'MODULE_FILE_HASH_MISMATCH']] },
    { name: 'its review no longer matches', row: { ...CLOCKS, start_error: 'CORE_BUNDLED_REVIEW_CHANGED' }, root: false,
      notes: [[CHANGED, 'CORE_BUNDLED_REVIEW_CHANGED']] },
    { name: 'its service did not start', row: { ...WEATHER, start_error: 'MODULE_SERVICE_SPAWN_FAILED' }, root: false,
      notes: [[AGAIN, 'MODULE_SERVICE_SPAWN_FAILED']] },
    { name: 'its service did not start as root: the root sentence alone',
      row: { ...WEATHER, start_error: 'MODULE_SERVICE_SPAWN_FAILED' }, root: true, notes: [[ROOT, '']] },
  ];
  for (const c of cases) assert.deepEqual(JSON.parse(JSON.stringify(R.notesFor(c.row, c.root))), c.notes, c.name);
});
