'use strict';
// The mail commands through the browser bridge against the built program: core setup and the main
// window's visibility open and close the owner gate for the Gmail panel, and the Transmit actions whose
// dispatchers this build does not have answer their unavailable forms.

const test = require('node:test');
const assert = require('node:assert/strict');
const { startBridge, stopCleanly } = require('./support/harness');

let bridge;

test.before(async () => { bridge = await startBridge({ windows: ['other'] }); });
test.after(async () => { await stopCleanly(bridge); });

async function windowEvent(what, key = bridge.keys.main) {
  const res = await fetch(bridge.origin + '/window/' + what, { method: 'POST', headers: { 'X-Tolva-Key': key } });
  assert.equal(res.status, 200, what);
}

function rejected(value) { return { status: 200, outcome: 'reject', value }; }

async function completeCoreSetup() {
  const steps = [
    { action: 'check_machine' },
    { action: 'configure_array', mode: 'LOCAL_ONLY', devices: [],
      selection: { product: 'APP', segment: 'PERSONAL', tier: 'starter' } },
    { action: 'prepare_bundled' },
    { action: 'accept_disclosures', acknowledged: true },
    { action: 'complete' },
  ];
  for (const request of steps) {
    const answer = await bridge.call('tolva_core_request', { request });
    assert.equal(answer.value.ok, true, JSON.stringify(answer.value));
  }
}

test('the owner gate follows core setup and the main window', async () => {
  const state = { request: { action: 'state' } };
  const inbox = { request: { action: 'inbox' } };

  assert.deepEqual(await bridge.call('tolva_gmail', state, bridge.keys.other),
    rejected('Gmail setup is available only in the main Tolva window.'));
  assert.deepEqual(await bridge.call('tolva_transmit', inbox, bridge.keys.other), rejected('TRANSMIT_MAIN_WINDOW_REQUIRED'));

  // Before core setup is complete the gate refuses Gmail, and reads are refused before anything runs.
  assert.deepEqual(await bridge.call('tolva_gmail', state), rejected('TRANSMIT_OWNER_WINDOW_CHANGED'));
  assert.deepEqual(await bridge.call('tolva_transmit', inbox), rejected('TRANSMIT_SETUP_REQUIRED'));

  await completeCoreSetup();
  const ready = await bridge.call('tolva_gmail', state);
  assert.equal(ready.outcome, 'resolve', JSON.stringify(ready.value));
  assert.equal(ready.value.schema, 'TOLVA_GMAIL_LOCAL_V1');
  assert.equal(ready.value.state, 'NOT_CONFIGURED');

  await windowEvent('hidden');
  assert.deepEqual(await bridge.call('tolva_gmail', state), rejected('TRANSMIT_WINDOW_HIDDEN'));
  await windowEvent('hidden', bridge.keys.other);
  await windowEvent('shown');
  assert.equal((await bridge.call('tolva_gmail', state)).outcome, 'resolve');

  assert.deepEqual(await bridge.call('tolva_gmail', { request: { action: 'cancel', flow_id: 'f' } }),
    rejected('That account setup is no longer waiting.'));
  assert.deepEqual(await bridge.call('tolva_gmail', { request: { action: 'nothing' } }),
    rejected('Gmail request not understood.'));
});

test('Transmit reads reach their dispatcher; outgoing actions pass their request check first', async () => {
  assert.deepEqual(await bridge.call('tolva_transmit', { request: { action: 'outgoing_send' } }),
    rejected('TRANSMIT_OUTGOING_REQUEST_HELD'));
  // No app registration was ever installed: not configured, which is not a change.
  assert.deepEqual(await bridge.call('tolva_transmit', { request: { action: 'inbox' } }),
    rejected('Gmail app registration is not configured yet.'));
  assert.deepEqual(await bridge.call('tolva_transmit', { request: { action: 'inbox', stray: true } }),
    rejected('TRANSMIT_REQUEST_HELD'));
});
