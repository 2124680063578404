'use strict';
// First-run core setup through the browser bridge against the real built-in modules: the page walks
// WELCOME to COMPLETE with tolva_core_request, hears "tolva-modules-changed" after every answer, and the
// setup-complete gate opens for the commands that wait for it.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startBridge, launchBrowser, stopCleanly, endEach } = require('./support/harness');

// An address the pairing commands refuse without contacting anything, once the gate lets them look.
const NOT_THE_LOCAL_HOUSE = 'http://127.0.0.1:1';

let bridge;
let browser;
let page;

test.before(async () => {
  bridge = await startBridge({ windows: ['other'] });
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.goto(bridge.url);
  await page.waitForFunction(() => window.__TOLVA__ && window.__TOLVA__.available);
  // Count the event from the page's own bridge, as the page's scripts hear it.
  await page.evaluate(() => {
    window.__modulesChanged = [];
    return window.__TOLVA__.event.listen('tolva-modules-changed', (e) => window.__modulesChanged.push(e.payload));
  });
});

test.after(() => endEach(
  () => browser && browser.close(),
  () => stopCleanly(bridge),
));

// One core request from the page; answers the request's answer once one more event than before has
// arrived (the page's own scripts may ask too, so at least one).
async function coreStep(request) {
  const before = await page.evaluate(() => window.__modulesChanged.length);
  const answer = await page.evaluate((r) => window.__TOLVA__.core.invoke('tolva_core_request', { request: r }), request);
  await page.waitForFunction((n) => window.__modulesChanged.length > n, before);
  const payloads = await page.evaluate((n) => window.__modulesChanged.slice(n), before);
  assert.ok(payloads.every((p) => p === null), 'the event carries no payload: ' + JSON.stringify(payloads));
  return answer;
}

// The machine check names the system as os-release's PRETTY_NAME does, and a page opened now shows it.
async function machineShown(machine) {
  const release = fs.readFileSync(fs.existsSync('/etc/os-release') ? '/etc/os-release' : '/usr/lib/os-release', 'utf8');
  const pretty = /^PRETTY_NAME=(?:"((?:[^"\\]|\\.)*)"|'([^']*)'|(.*))$/m.exec(release);
  const want = pretty[1] !== undefined ? pretty[1].replace(/\\(.)/g, '$1') : (pretty[2] ?? pretty[3]).trim();
  assert.equal(machine.os, 'linux');
  assert.equal(machine.os_version, want);
  const other = await browser.context.newPage();
  await other.goto(bridge.url);
  const shown = other.locator('.core-machine dt:text-is("Operating system") + dd');
  await shown.waitFor();
  assert.equal(await shown.textContent(), want);
  await other.close();
}

function holds(listing) {
  return Object.fromEntries(listing.modules.map((m) => [m.module_id, m.state === 'HOLD' ? m.hold_reason : null]));
}

test('the whole first run opens the setup-complete gate', async () => {
  const listed = await bridge.call('tolva_modules_list', {});
  assert.equal(listed.outcome, 'resolve', JSON.stringify(listed.value));
  assert.deepEqual(holds(listed.value), { 'tolva.clocks': 'CORE_SETUP_INCOMPLETE', 'tolva.weather': 'CORE_SETUP_INCOMPLETE' });

  const askBefore = await bridge.call('ask_house', { url: NOT_THE_LOCAL_HOUSE });
  assert.equal(askBefore.outcome, 'resolve');
  assert.deepEqual(askBefore.value, { error: 'CORE_SETUP_INCOMPLETE', ok: false });

  const steps = [
    { request: { action: 'status' }, phase: 'WELCOME' },
    { request: { action: 'check_machine' }, phase: 'DEVICE_CHECKED' },
    { request: { action: 'configure_array', mode: 'LOCAL_ONLY', devices: [],
                 selection: { product: 'APP', segment: 'PERSONAL', tier: 'starter' } }, phase: 'ARRAY_REVIEWED' },
    { request: { action: 'prepare_bundled' }, phase: 'ARRAY_REVIEWED' },
    { request: { action: 'accept_disclosures', acknowledged: true }, phase: 'DISCLOSURES_ACCEPTED' },
    { request: { action: 'complete' }, phase: 'COMPLETE' },
  ];
  for (const step of steps) {
    const answer = await coreStep(step.request);
    assert.equal(answer.ok, true, step.request.action + ': ' + JSON.stringify(answer));
    assert.equal(answer.core.phase, step.phase, step.request.action);
    assert.equal(answer.core.complete, step.phase === 'COMPLETE', step.request.action);
    if (step.phase === 'DEVICE_CHECKED') await machineShown(answer.core.machine);
  }

  // prepare_bundled reviewed exactly the two built-in modules.
  const status = await coreStep({ action: 'status' });
  assert.deepEqual(status.core.bundled.map((m) => m.module_id).sort(), ['tolva.clocks', 'tolva.weather']);

  const after = await bridge.call('tolva_modules_list', {});
  assert.equal(after.outcome, 'resolve', JSON.stringify(after.value));
  assert.deepEqual(holds(after.value), { 'tolva.clocks': null, 'tolva.weather': null });

  const askAfter = await bridge.call('ask_house', { url: NOT_THE_LOCAL_HOUSE });
  assert.deepEqual(askAfter.value, { error: 'TWIN_LOCAL_HOUSE_REQUIRED', ok: false });
});

test('a refused step is answered, and still announced', async () => {
  const answer = await coreStep({ action: 'no_such_action' });
  assert.deepEqual(answer, { error: 'CORE_REQUEST_INVALID', ok: false });
});

test('another window gets the resolved refusal', async () => {
  const answer = await bridge.call('tolva_core_request', { request: { action: 'status' } }, bridge.keys.other);
  assert.deepEqual(answer, { status: 200, outcome: 'resolve', value: { error: 'CORE_OWNER_WINDOW_REQUIRED', ok: false } });
});
