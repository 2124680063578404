'use strict';
// A House that accepts connections and never answers holds each House call for its whole timeout. Calls
// waiting on it must not hold up the commands that do not need the House: with more of them waiting
// than the app has command workers, the records list, the module list and the owner name still answer
// at once. Nor do they hold up the program's stop.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { startBridge, stopCleanly, endEach } = require('./support/harness');
const { eventually } = require('./support/poll');
const { dataHomeWithCompleteCore } = require('./support/page');

const LOCAL = 'http://127.0.0.1:7433';
// An answer that was not held up comes in milliseconds; this leaves room for a loaded machine and the
// sanitizers, well below the House call's 10 s timeout that a held-up command would wait for.
const PROMPTLY_MS = 5000;

let silent;
let gone = false;
const held = [];
let app;
let dataHome;

test.before(async () => {
  silent = net.createServer((socket) => {
    socket.on('error', () => {});
    if (gone) socket.destroy(); else held.push(socket);
  });
  await new Promise((resolve, reject) => {
    silent.once('error', reject);
    silent.listen(7433, '127.0.0.1', resolve);
  });
  dataHome = dataHomeWithCompleteCore();
  app = await startBridge({ env: { XDG_DATA_HOME: dataHome } });
});

test.after(() => endEach(
  () => stopCleanly(app),
  () => { for (const socket of held) socket.destroy(); },
  () => silent && new Promise((resolve) => silent.close(resolve)),
  () => dataHome && fs.rmSync(dataHome, { recursive: true, force: true }),
));

test('calls waiting on a silent House do not hold up the other commands', async () => {
  // Six House calls, more than the four command workers; none of them is answered yet.
  const waiting = [];
  for (let i = 0; i < 6; i++) waiting.push(app.call('ask_house', { url: LOCAL }));
  const deadline = Date.now() + 10000;
  while (held.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  assert.ok(held.length > 0, 'the House was asked');

  const cases = [
    ['tolva_local_records_list', { limit: 10 }],
    ['tolva_modules_list', {}],
    ['tolva_owner_display_name', {}],
    ['brask_kill_ready', {}],
  ];
  for (const [command, args] of cases) {
    const started = Date.now();
    const answer = await app.call(command, args);
    const took = Date.now() - started;
    assert.equal(answer.status, 200, command);
    assert.ok(took < PROMPTLY_MS, `${command} took ${took} ms`);
  }

  // The House goes away: the call it holds and those queued behind it for the House lock end with a
  // failure answer each.
  gone = true;
  await new Promise((resolve) => { silent.close(resolve); for (const socket of held) socket.destroy(); });
  silent = null;
  for (const answer of await Promise.all(waiting)) {
    assert.equal(answer.status, 200);
    assert.equal(answer.outcome, 'resolve');
    assert.equal(answer.value.ok, false, JSON.stringify(answer.value));
  }
});

// The program is stopped while House calls hang: SIGTERM ends it without waiting for them. ask_house
// writes nothing, so each call in flight is answered 503 at once, and what the program keeps on disk is
// whole.
test('SIGTERM ends the program while House calls hang, and its stores stay whole', async () => {
  const stalled = [];
  const house = net.createServer((socket) => { socket.on('error', () => {}); stalled.push(socket); });
  await new Promise((resolve, reject) => { house.once('error', reject); house.listen(7433, '127.0.0.1', resolve); });
  const home = dataHomeWithCompleteCore();
  try {
    const bridge = await startBridge({ env: { XDG_DATA_HOME: home } });
    const saved = await bridge.call('save_draft', { text: 'kept across the stop' });
    assert.equal(saved.value.ok, true, JSON.stringify(saved.value));
    // Four House calls: one waits on the House, the others queue behind it for the House lock. Each
    // waits up to 10 s for the House's hello, so waiting for them would take far longer than the
    // bounded poll below allows.
    const inFlight = [];
    for (let i = 0; i < 4; i++) {
      inFlight.push(bridge.call('ask_house', { url: LOCAL }).catch((e) => ({ unanswered: String(e) })));
    }
    await eventually(() => stalled.length > 0, 'the House was asked');
    let exit = null;
    bridge.exited.then((e) => { exit = e; });
    process.kill(bridge.pid, 'SIGTERM');
    await eventually(() => exit !== null, 'the program ends while the House calls hang');
    assert.deepEqual(exit, { code: 0, signal: null }, bridge.stderr());
    for (const answer of await Promise.all(inFlight)) {
      assert.equal(answer.status, 503, JSON.stringify(answer));
    }
    await bridge.stop();

    // Nothing half-written is left, and started again on the same folders the program reads its stores.
    const temporaries = [];
    const visit = (dir) => {
      for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        if (entry.isDirectory()) visit(path.join(dir, entry.name));
        else if (/tmp|\.mig-|\.transmit-/.test(entry.name)) temporaries.push(path.join(dir, entry.name));
      }
    };
    visit(home);
    assert.deepEqual(temporaries, []);
    const again = await startBridge({ env: { XDG_DATA_HOME: home } });
    try {
      const next = await again.call('save_draft', { text: 'after the stop' });
      assert.equal(next.value.ok, true, JSON.stringify(next.value));
      assert.deepEqual(next.value.drafts.map((d) => d.text), ['kept across the stop', 'after the stop']);
    } finally {
      await stopCleanly(again);
    }
  } finally {
    for (const socket of stalled) socket.destroy();
    await new Promise((resolve) => house.close(resolve));
    fs.rmSync(home, { recursive: true, force: true });
  }
});
