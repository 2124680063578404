'use strict';
// The lite program, built from the same sources as the free one: its own name and version line, its own
// data folder, and the channel word "lite" in the page and in app_state. The free program's folders stay
// untouched by a lite start.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, useBridgeAndBrowser } = require('./support/harness');
const { homeIn } = require('./support/session');

const LITE = process.env.TOLVA_LITE_APP;

const projectVersion = (() => {
  const cmake = fs.readFileSync(path.join(__dirname, '..', '..', 'CMakeLists.txt'), 'utf8');
  return /^project\(tolva VERSION (\d+\.\d+\.\d+)\b/m.exec(cmake)[1];
})();

test('--version names the lite program and touches no folder', () => {
  const home = tempDir('tolva-lite-version-');
  try {
    const result = spawnSync(LITE, ['--version'], {
      env: { ...process.env, ...homeIn(home) }, encoding: 'utf8', timeout: 60000,
    });
    assert.equal(result.status, 0, result.stderr);
    assert.equal(result.stdout, `Brask.Tolva Lite ${projectVersion}\n`);
    assert.deepEqual(fs.readdirSync(home), []);
    const usage = 'usage: brask-tolva-lite [--help] [--version] [--bridge [PORT]] [--bridge-window LABEL]...\n';
    const refused = spawnSync(LITE, ['--helpme'], { env: { ...process.env, ...homeIn(home) }, encoding: 'utf8', timeout: 60000 });
    assert.equal(refused.status, 2);
    assert.equal(refused.stderr, usage);
    const help = spawnSync(LITE, ['--help'], { env: { ...process.env, ...homeIn(home) }, encoding: 'utf8', timeout: 60000 });
    assert.equal(help.status, 0, help.stderr);
    assert.ok(help.stdout.startsWith(usage + '\nBrask.Tolva Lite '), help.stdout);
    assert.deepEqual(fs.readdirSync(home), []);
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});

const app = useBridgeAndBrowser(test, { app: LITE });

test('a lite start makes its own private data folder and leaves the free one alone', async () => {
  const data = path.join(app.bridge.home, 'data');
  const lite = path.join(data, 'home.brask.tolva.lite');
  assert.equal(fs.statSync(lite).mode & 0o7777, 0o700);
  assert.ok(fs.existsSync(path.join(lite, 'device.json')), 'the lite House client keeps its device record there');
  assert.equal(fs.existsSync(path.join(data, 'home.brask.tolva.free')), false);
  assert.equal(fs.statSync(path.join(app.bridge.home, 'state', 'brask-tolva', 'lite')).mode & 0o7777, 0o700);
  assert.equal(fs.existsSync(path.join(app.bridge.home, 'state', 'brask-tolva', 'free')), false);
});

test('app_state describes the lite channel', async () => {
  const state = await app.bridge.call('app_state', {});
  assert.equal(state.outcome, 'resolve');
  assert.deepEqual(state.value.client, {
    app_id: 'home.brask.tolva.lite', authority_writer: 'EXISTING_LOCAL_HOUSE', channel: 'lite',
    jev_cloud_enabled: false, jev_default_mode: 'SHADOW', starts_authority_service: false,
  });
});

test('the page sees the channel word "lite"', async () => {
  const page = await app.browser.context.newPage();
  await page.goto(app.bridge.url);
  assert.equal(await page.evaluate(() => window.__tolvaNativeChannel), 'lite');
  await page.close();
});
