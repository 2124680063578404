'use strict';
// The built app over data folders it did not make itself: a drafts.json it cannot use, and a home whose
// folders carry the set-group-id bit. In both the app must start, answer, and end cleanly.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startBridge, tempDir, stopCleanly } = require('./support/harness');

const BUNDLE = 'home.brask.tolva.free';

// Every folder the app derives from the environment, inside `home`.
function homeEnv(home) {
  return {
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_STATE_HOME: path.join(home, 'state'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
  };
}

test('an unusable drafts.json does not stop the app and stays as it was', async () => {
  const cases = [
    { name: 'empty object', bytes: '{}', drafts: [] },
    { name: 'object', bytes: '{"text":"x"}', drafts: [] },
    { name: 'truncated', bytes: '[{"client_msg_id":"0011223344556677","text":"cut of', drafts: [] },
    { name: 'not JSON', bytes: 'drafts', drafts: [] },
    { name: 'element not an object', bytes: '[1]', drafts: [1] },
    { name: 'element without text', bytes: '[{"client_msg_id":null}]', drafts: [{ client_msg_id: null }] },
    { name: 'legacy draft beside an element without text', bytes: '[{"text":"old"},{"note":1}]',
      drafts: [{ text: 'old' }, { note: 1 }] },
  ];
  for (const c of cases) {
    const home = tempDir('tolva-drafts-');
    let bridge;
    try {
      // A first start makes the device identity; the drafts file is put beside it afterwards.
      bridge = await startBridge({ env: homeEnv(home) });
      await stopCleanly(bridge);
      bridge = null;
      const file = path.join(home, 'data', BUNDLE, 'drafts.json');
      fs.writeFileSync(file, c.bytes, { mode: 0o600 });

      bridge = await startBridge({ env: homeEnv(home) });
      const state = await bridge.call('app_state', {});
      assert.equal(state.outcome, 'resolve', c.name);
      assert.deepEqual(state.value.drafts, c.drafts, c.name);
      assert.equal(fs.readFileSync(file, 'latin1'), c.bytes, c.name + ': the file must stay as it was');
    } finally {
      await stopCleanly(bridge);
      fs.rmSync(home, { recursive: true, force: true });
    }
  }
});

// Linux hands a folder's set-group-id bit to every new subfolder; the folders the app makes must still be
// private, and the core setup must answer rather than report a custody fault.
test('the app starts and answers in a home whose folders carry the set-group-id bit', async () => {
  const home = tempDir('tolva-setgid-');
  let bridge;
  try {
    fs.chmodSync(home, 0o2755);
    bridge = await startBridge({ env: homeEnv(home) });
    const state = await bridge.call('app_state', {});
    assert.equal(state.outcome, 'resolve');
    assert.deepEqual(state.value.drafts, []);
    for (const action of ['status', 'check_machine']) {
      const answer = await bridge.call('tolva_core_request', { request: { action } });
      assert.equal(answer.outcome, 'resolve', action);
      assert.equal(answer.value.ok, true, action + ': ' + JSON.stringify(answer.value));
    }
    const root = path.join(home, 'data', BUNDLE);
    for (const folder of [root, path.join(root, 'core')]) {
      assert.equal(fs.statSync(folder).mode & 0o7777, 0o700, folder);
    }
  } finally {
    await stopCleanly(bridge);
    fs.rmSync(home, { recursive: true, force: true });
  }
});
