'use strict';
// Tolva starts no module on its own: with a desktop paired to the fake House and both built-in modules
// started (the weather module with its real service program in its test build), the program is stopped
// and started again over the same data. Until the owner acts no receipt is written and no module service
// runs; the listing says each module needs recovery, and each module's card in Life says it stopped when
// Tolva closed and names the button that starts it again. One press of that button brings each back.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startBridge, stopCleanly, outputPath } = require('./support/harness');
const { useModuleWorld } = require('./support/module_world');
const { openPage, pairDesktop, holdOnboarding } = require('./support/page');
const { completeCoreSetup } = require('./support/module_install');

const IDS = ['tolva.clocks', 'tolva.weather'];

const world = useModuleWorld(test, {
  bridge: false, thread: (house) => house.reply('GET', '/tolva/thread', 200, { head: 0, events: [] }),
});

const start = () => startBridge({ app: world.install.app, env: { ...world.install.env, HOSTNAME: 'module-restart-desktop' } });

async function rows() {
  const answer = await world.bridge.call('tolva_modules_list', {});
  assert.equal(answer.outcome, 'resolve', JSON.stringify(answer.value));
  return Object.fromEntries(answer.value.modules.map((m) => [m.module_id, m]));
}

// The page past first contact, on the Home page.
async function openHome() {
  const opened = await openPage(world.browser, world.bridge, { before: holdOnboarding });
  const { page } = opened;
  await page.waitForSelector('#view-first-contact:not([hidden]) #first-contact-continue');
  await page.fill('#first-contact-owner', 'Ada');
  await page.click('#first-contact-continue');
  await page.waitForSelector('#view-realm:not([hidden])');
  await page.click('#context-home');
  return opened;
}

const mounted = (page, id) => page.evaluate((m) => window.TolvaModuleLifecycle.mounted(m), id);

// Processes running a program from the copy's own module folder: the module services it started.
function serviceProcesses() {
  const modules = path.join(world.install.root, 'resources', 'modules') + path.sep;
  return fs.readdirSync('/proc').filter((pid) => /^\d+$/.test(pid)).filter((pid) => {
    try { return fs.readlinkSync(path.join('/proc', pid, 'exe')).startsWith(modules); } catch { return false; }
  });
}

test('after a restart the modules wait for the owner, and one step brings each back', async () => {
  world.bridge = await start();
  await completeCoreSetup(world.bridge);
  await pairDesktop(world.bridge, world.house);
  for (const id of IDS) {
    const moved = await world.bridge.call('tolva_module_transition', { moduleId: id, state: 'READY' });
    assert.equal(moved.outcome, 'resolve', id + ': ' + JSON.stringify(moved.value));
  }
  const ran = await world.bridge.call('tolva_modules_list', {});
  const head = ran.value.receipt_head;
  assert.equal(serviceProcesses().length, 1);
  await stopCleanly(world.bridge);
  assert.deepEqual(serviceProcesses(), []);

  // Started again: nothing runs and nothing is written until the owner acts.
  world.bridge = await start();
  const listed = await world.bridge.call('tolva_modules_list', {});
  const again = await rows();
  for (const id of IDS) {
    assert.equal(again[id].state, 'READY', id);
    assert.equal(again[id].health, 'RECOVERY_REQUIRED', id);
    assert.equal(again[id].service_pid, null, id);
    assert.equal('start_error' in again[id], false, id);
  }
  assert.equal(listed.value.receipt_head, head, 'no receipt was appended at start-up');
  assert.deepEqual(serviceProcesses(), [], 'no module service was started at start-up');

  const { page, errors } = await openHome();
  await page.locator('[data-tl-weather-slot="home"]').waitFor({ state: 'attached' });
  await page.click('#context-life');
  const card = (id) => page.locator('#module-registry li[data-module-id="' + id + '"]');
  for (const id of IDS) {
    await card(id).locator('.module-state').waitFor();
    assert.equal(await card(id).locator('.module-state').textContent(), 'Stopped when Tolva closed', id);
    assert.equal(await card(id).locator('.module-why').textContent(), 'Choose Restart to run it again.', id);
    assert.deepEqual(await card(id).locator('button').allTextContents(), ['Restart'], id);
    assert.equal(await mounted(page, id), false, id);
  }
  await page.screenshot({ path: outputPath('module-restart-waiting.png') });
  // The page's own reads write nothing and start nothing either.
  assert.equal((await world.bridge.call('tolva_modules_list', {})).value.receipt_head, head);
  assert.deepEqual(serviceProcesses(), []);

  // One press of the button each.
  for (const id of IDS) {
    await card(id).locator('button', { hasText: 'Restart' }).click();
    await page.waitForFunction((m) => {
      const li = document.querySelector('#module-registry li[data-module-id="' + m + '"] .module-state');
      return li && li.textContent === 'Running';
    }, id);
  }
  const back = await rows();
  for (const id of IDS) {
    assert.equal(back[id].health, 'RUNNING', id);
    assert.equal(back[id].event, 'RECOVER', id);
  }
  assert.ok(Number.isInteger(back['tolva.weather'].service_pid));
  assert.equal(serviceProcesses().length, 1);
  await page.click('#context-home');
  for (const id of IDS) await page.waitForFunction((m) => window.TolvaModuleLifecycle.mounted(m), id);
  await page.screenshot({ path: outputPath('module-restart-home.png') });
  assert.deepEqual(errors.filter((e) => /Module asset/.test(e)), []);
  await page.close();
});
