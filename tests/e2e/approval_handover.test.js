'use strict';
// The hand-over to the House approval program through the browser bridge. The app runs from a link in a
// temporary folder so that each case can put its own "house-approval" beside it; the desktop is paired
// with the fake House and waits for approval, so only the program's behaviour decides the answer.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startBridge, outputPath, stopCleanly, endEach } = require('./support/harness');
const { startFakeHouse, dataHomeWithCompleteCore } = require('./support/page');

const LOCAL = 'http://127.0.0.1:7433';
const CODE = '482913';
const OK = { ok: true };
const DID_NOT_OPEN = {
  error: 'ULMAR approval did not open. Check that the House approval app is available on this desktop.', ok: false,
};
const DID_NOT_ACCEPT = { error: 'ULMAR approval did not accept the pending code.', ok: false };
const NOT_INSTALLED = { error: "ULMAR's local approval app is not installed on this device.", ok: false };

let fake;
let app;
let dataHome;
let folder;

// The app's own file under another name: a hard link keeps /proc/self/exe in this folder.
function linkApp(into) {
  const target = path.join(into, 'brask-tolva-free');
  try {
    fs.linkSync(process.env.TOLVA_APP, target);
  } catch (error) {
    if (error.code !== 'EXDEV') throw error;
    fs.copyFileSync(process.env.TOLVA_APP, target);
    fs.chmodSync(target, 0o755);
  }
  fs.symlinkSync(path.join(path.dirname(process.env.TOLVA_APP), 'resources'), path.join(into, 'resources'));
  return target;
}

const program = () => path.join(folder, 'house-approval');
const heard = () => path.join(folder, 'heard');

function install(body) {
  fs.rmSync(program(), { recursive: true, force: true });
  fs.rmSync(heard(), { force: true });
  fs.writeFileSync(program(), '#!/bin/sh\n' + body + '\n', { mode: 0o755 });
}

test.before(async () => {
  fake = await startFakeHouse();
  const identity = await fake.identity();
  dataHome = dataHomeWithCompleteCore();
  folder = fs.mkdtempSync(outputPath('handover-'));
  app = await startBridge({ app: linkApp(folder), env: { XDG_DATA_HOME: dataHome } });
  const paired = await app.call('pair', { url: LOCAL, fingerprint: identity.fingerprint });
  assert.equal(paired.value.status, 'PENDING', JSON.stringify(paired.value));
});

test.after(() => endEach(
  () => stopCleanly(app),
  () => fake && fake.stop(),
  () => { for (const dir of [dataHome, folder]) if (dir) fs.rmSync(dir, { recursive: true, force: true }); },
));

test('only an exact ready line hands the pending code over', async () => {
  // Each program records the line it was given, then answers as its case says.
  const listen = 'cat > "$(dirname "$0")/heard"';
  const cases = [
    { name: 'READY', body: listen + "\nprintf 'READY\\n'\nexec sleep 5", want: [OK] },
    { name: 'lower case', body: listen + "\nprintf 'ready\\n'\nexec sleep 5", want: [DID_NOT_OPEN] },
    { name: 'carriage return', body: listen + "\nprintf 'READY\\r\\n'\nexec sleep 5", want: [DID_NOT_OPEN] },
    { name: 'silence', body: listen + '\nexec sleep 10', want: [DID_NOT_OPEN] },
    { name: 'exits before reading', body: 'exit 3', want: [DID_NOT_OPEN, DID_NOT_ACCEPT], silent: true },
    { name: 'exits without a word', body: listen + '\nexit 0', want: [DID_NOT_OPEN] },
    { name: 'endless first line', body: listen + "\nexec tr -d '\\n' < /dev/zero", want: [DID_NOT_OPEN] },
  ];
  for (const c of cases) {
    install(c.body);
    const answer = await app.call('open_ulmar_approval', {});
    assert.equal(answer.outcome, 'resolve', c.name);
    assert.ok(c.want.some((w) => JSON.stringify(w) === JSON.stringify(answer.value)),
      c.name + ': ' + JSON.stringify(answer.value));
    if (!c.silent) assert.equal(fs.readFileSync(heard(), 'utf8'), JSON.stringify({ code: CODE }) + '\n', c.name);
  }
});

test('a folder named house-approval is not an approval program', async () => {
  fs.rmSync(program(), { recursive: true, force: true });
  fs.mkdirSync(program());
  assert.deepEqual((await app.call('open_ulmar_approval', {})).value, NOT_INSTALLED);
  fs.rmSync(program(), { recursive: true, force: true });
  assert.deepEqual((await app.call('open_ulmar_approval', {})).value, NOT_INSTALLED);
});
