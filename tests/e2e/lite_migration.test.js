'use strict';
// The lite program started on a data home where the free program has been used: it moves the free
// channel's stores, files and records archive into its own folders, and its own commands read them back;
// the free channel is left as it was; a second start moves nothing again; a start killed at any moment
// ends, after the next start, in the same moved state; and a move it must park is shown in the page.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { startBridge, launchBrowser, outputPath, stopCleanly, tempDir } = require('./support/harness');

const LITE = process.env.TOLVA_LITE_APP;
const ID_A = 'recc1-' + 'a'.repeat(64);

// One home shared by both programs (startBridge's own temporary home is then unused).
function sharedHome() {
  const home = tempDir('tolva-move-');
  const env = {
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_STATE_HOME: path.join(home, 'state'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
  };
  const data = path.join(home, 'data');
  return {
    home, env,
    free: path.join(data, 'home.brask.tolva.free'),
    lite: path.join(data, 'home.brask.tolva.lite'),
    freeState: path.join(home, 'state', 'brask-tolva', 'free'),
    receipt() { return JSON.parse(fs.readFileSync(path.join(data, 'home.brask.tolva.lite', 'migrated-from-free.json'), 'utf8')); },
    cleanup() { fs.rmSync(home, { recursive: true, force: true }); },
  };
}

async function ok(bridge, command, args) {
  const answer = await bridge.call(command, args);
  assert.equal(answer.outcome, 'resolve', command + ': ' + JSON.stringify(answer.value));
  return answer.value;
}

// The free program used by its owner: a family job queued, onboarding saved, a records archive and a
// plain owner file of its own.
async function useFree(shared) {
  const free = await startBridge({ env: shared.env });
  try {
    await ok(free, 'tolva_family', { request: {
      op: 'queue', expected_generation: 0, action: 'CALENDAR_EVENT',
      payload: { title: 'Dentist, Ada', start: '2025-03-01T09:30:00Z', end: '2025-03-01T10:00:00Z', notes: 'card' },
    } });
    const onboarding = await ok(free, 'tolva_onboarding', { request: { op: 'get' } });
    await ok(free, 'tolva_onboarding', { request: {
      op: 'save', expected_generation: onboarding.data.generation, phase: 'welcome', sub: 'review', preferences: {},
    } });
  } finally {
    await stopCleanly(free);
  }
  const archive = path.join(shared.free, 'local-records-v1');
  fs.mkdirSync(archive, { mode: 0o700 });
  const built = spawnSync('/usr/bin/python3', ['-I', '-B', path.join(__dirname, '..', 'records', 'make_archive.py'),
    path.join(archive, 'records.sqlite3')], { encoding: 'utf8' });
  assert.equal(built.status, 0, built.stderr);
  fs.writeFileSync(path.join(shared.free, 'route_forever.json'), '{}', { mode: 0o600 });
}

// Every file below a folder with its bytes.
function snapshot(root) {
  const files = {};
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.isFile()) files[path.relative(root, full)] = fs.readFileSync(full).toString('base64');
    }
  };
  walk(root);
  return files;
}

// What the lite program's own commands answer about the moved data.
async function readBack(shared) {
  const lite = await startBridge({ app: LITE, env: shared.env });
  try {
    const records = await ok(lite, 'tolva_local_records_list', { limit: 100 });
    const family = await ok(lite, 'tolva_family', { request: { op: 'get' } });
    const onboarding = await ok(lite, 'tolva_onboarding', { request: { op: 'get' } });
    return {
      records: records.conversations.map((r) => r.conversation_id),
      queue: family.data.queue.map((j) => j.payload.title),
      onboarding: [onboarding.data.phase, onboarding.data.sub],
    };
  } finally {
    await stopCleanly(lite);
  }
}

const MOVED = { records: [ID_A, 'recc1-' + 'b'.repeat(64), 'recc1-' + 'c'.repeat(64)], queue: ['Dentist, Ada'],
  onboarding: ['welcome', 'review'] };

test('a lite start moves the free channel, reads it back, leaves the free channel as it was and moves nothing twice', async () => {
  const shared = sharedHome();
  try {
    await useFree(shared);
    const freeBefore = snapshot(shared.free);

    assert.deepEqual(await readBack(shared), MOVED);
    const receipt = shared.receipt();
    assert.equal(receipt.status, 'IN_PROGRESS', 'the mail phase is still to come');
    assert.deepEqual(receipt.phases, ['bound', 'records', 'state', 'archive']);
    assert.deepEqual(receipt.rebind, { family: 'imported', onboarding: 'imported', profile: 'absent' });
    assert.equal(receipt.typed_records.state, 'IMPORTED');
    assert.equal(receipt.typed_records.imported, 3);
    assert.equal(fs.readFileSync(path.join(shared.lite, 'route_forever.json'), 'utf8'), '{}');
    assert.deepEqual(snapshot(shared.free), freeBefore);

    // A second start: the same answers, and every moved file as it was.
    const moved = snapshot(shared.lite);
    delete moved['migrated-from-free.json'];
    assert.deepEqual(await readBack(shared), MOVED);
    const again = snapshot(shared.lite);
    delete again['migrated-from-free.json'];
    for (const name of ['family.json', 'onboarding-v1/preferences.json', 'route_forever.json']) {
      assert.equal(again[name], moved[name], name);
    }
    assert.equal(shared.receipt().typed_records.imported + shared.receipt().typed_records.existing, 3);
  } finally {
    shared.cleanup();
  }
});

test('lite starts killed at a series of moments end, after a plain start, in the same moved state', async () => {
  const shared = sharedHome();
  try {
    await useFree(shared);
    const freeBefore = snapshot(shared.free);
    for (const delay of [150, 400, 700, 1000, 1500, 2200, 3000]) {
      const child = spawn(LITE, ['--bridge', '0'], { env: { ...process.env, ...shared.env }, stdio: 'ignore' });
      const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
      const timer = setTimeout(() => child.kill('SIGKILL'), delay);
      const end = await ended;
      clearTimeout(timer);
      assert.equal(end.signal, 'SIGKILL', `the start at ${delay} ms must still be running (it ended ${JSON.stringify(end)})`);
    }
    assert.deepEqual(await readBack(shared), MOVED);
    const receipt = shared.receipt();
    assert.deepEqual(receipt.phases, ['bound', 'records', 'state', 'archive']);
    assert.equal(receipt.typed_records.state, 'IMPORTED');
    assert.equal(receipt.typed_records.imported + receipt.typed_records.existing, 3);
    assert.deepEqual(snapshot(shared.free), freeBefore);
  } finally {
    shared.cleanup();
  }
});

test('a parked move is shown in the page with its reason', async () => {
  const shared = sharedHome();
  let lite;
  let browser;
  try {
    await useFree(shared);
    // A routing receipt the move cannot carry.
    fs.mkdirSync(path.join(shared.freeState, 'route-receipts'), { recursive: true });
    fs.writeFileSync(path.join(shared.freeState, 'route-receipts', 'turn.json'), '{}', { mode: 0o600 });

    lite = await startBridge({ app: LITE, env: shared.env });
    const receipt = shared.receipt();
    assert.equal(receipt.status, 'RECOVERY_REQUIRED');
    assert.equal(receipt.recovery_reason, 'TYPED_STORE_IMPORT_REQUIRED');
    assert.equal(fs.existsSync(path.join(shared.lite, 'family.json')), false, 'nothing is carried');

    browser = await launchBrowser();
    const page = await browser.context.newPage();
    await page.goto(lite.url);
    const notice = page.locator('#migration-notice');
    await notice.waitFor({ state: 'visible' });
    const text = await notice.textContent();
    assert.match(text, /parked/);
    assert.match(text, /TYPED_STORE_IMPORT_REQUIRED/);
    assert.equal(await notice.getAttribute('role'), 'alert');
    await page.screenshot({ path: outputPath('lite-migration-parked.png') });
    await page.close();
  } finally {
    if (browser) await browser.close();
    await stopCleanly(lite);
    shared.cleanup();
  }
});

test('a lite start with nothing to move shows no notice', async () => {
  const lite = await startBridge({ app: LITE });
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.goto(lite.url);
    await page.waitForFunction(() => window.TolvaMigrationNotice !== undefined);
    assert.equal(await page.evaluate(() => window.__tolvaMigrationNotice), undefined);
    assert.equal(await page.locator('#migration-notice').isHidden(), true);
    await page.close();
  } finally {
    await browser.close();
    await stopCleanly(lite);
  }
});
