'use strict';
// An installed copy: `cmake --install` of the build under test into a fresh prefix lays out
// bin/brask-tolva-free and share/brask-tolva-free (modules/ with the weather service program,
// local-records/), and the installed program, which has no resources/ beside it, verifies both built-in
// modules from the share folder.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// The build folder is the one holding the program under test (a single-configuration build).
const buildDir = path.dirname(process.env.TOLVA_APP || '');
const prefix = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'tolva-install-'));
const installed = path.join(prefix, 'bin', 'brask-tolva-free');
const share = path.join(prefix, 'share', 'brask-tolva-free');

const install = spawnSync('cmake', ['--install', buildDir, '--prefix', prefix], { encoding: 'utf8', timeout: 120000 });

// The bridge harness starts whatever TOLVA_APP names, read when it is loaded: here, the installed copy.
process.env.TOLVA_APP = installed;
const { startBridge } = require('./support/harness');

test.after(() => fs.rmSync(prefix, { recursive: true, force: true }));

test('the install lays out the program and its resource folder', () => {
  assert.equal(install.status, 0, `cmake --install ${buildDir}:\n${install.stdout}${install.stderr}`);
  const executable = (file) => (fs.statSync(file).mode & 0o111) !== 0;
  assert.ok(executable(installed), installed);
  assert.ok(fs.statSync(path.join(share, 'modules', 'registry.json')).isFile());
  assert.ok(executable(path.join(share, 'modules', 'tolva.weather', 'service', 'tolva-weather-service')));
  assert.ok(fs.statSync(path.join(share, 'local-records', 'records_store.py')).isFile());
  assert.ok(executable(path.join(share, 'local-records', 'vendor', 'python-runtime', 'bin', 'python3.12')));
  // Nothing beside the program: whatever it finds, it finds through the share folder.
  assert.deepEqual(fs.readdirSync(path.join(prefix, 'bin')), ['brask-tolva-free']);
});

test('the installed program verifies the built-in modules from the share folder', async () => {
  assert.equal(install.status, 0, 'the install failed');
  const bridge = await startBridge();
  try {
    const listed = await bridge.call('tolva_modules_list', {});
    assert.equal(listed.outcome, 'resolve', JSON.stringify(listed.value));
    const rows = Object.fromEntries(listed.value.modules.map((m) => [m.module_id, [m.manifest_status, m.hash_verified]]));
    assert.deepEqual(rows, { 'tolva.clocks': ['VERIFIED', true], 'tolva.weather': ['VERIFIED', true] });

    // Core setup reviews the bundled modules through the same registry.
    const steps = [
      { action: 'status' },
      { action: 'check_machine' },
      { action: 'configure_array', mode: 'LOCAL_ONLY', devices: [],
        selection: { product: 'APP', segment: 'PERSONAL', tier: 'starter' } },
      { action: 'prepare_bundled' },
    ];
    let answer;
    for (const request of steps) {
      answer = await bridge.call('tolva_core_request', { request });
      assert.equal(answer.outcome, 'resolve', request.action);
      assert.equal(answer.value.ok, true, request.action + ': ' + JSON.stringify(answer.value));
    }
    const bundled = answer.value.core.bundled.map((m) => [m.module_id, m.verified]).sort();
    assert.deepEqual(bundled, [['tolva.clocks', true], ['tolva.weather', true]]);
  } finally {
    const exit = await bridge.stop();
    assert.deepEqual(exit, { code: 0, signal: null }, 'the app must end cleanly; stderr:\n' + bridge.stderr());
  }
});
