'use strict';
// A House that accepts connections and never answers holds each House call for its whole timeout. Calls
// waiting on it must not hold up the commands that do not need the House: with more of them waiting
// than the app has command workers, the records list, the module list and the owner name still answer
// at once.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const { startBridge, stopCleanly } = require('./support/harness');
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

test.after(async () => {
  await stopCleanly(app);
  for (const socket of held) socket.destroy();
  if (silent) await new Promise((resolve) => silent.close(resolve));
  if (dataHome) fs.rmSync(dataHome, { recursive: true, force: true });
});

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
