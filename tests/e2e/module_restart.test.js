'use strict';
// A module the owner started keeps running when the program is started again: with a desktop paired to
// the fake House and both built-in modules started (the weather module with its real service program in
// its test build), the program is stopped and started again over the same data; before the page asks, the
// module host has started both again, and the page shows the weather card and the world clocks. Then the
// weather service program is changed on disk while the program is not running: at the next start the
// weather module is not started, its card in Life says why, and the world clocks still show.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startBridge, launchBrowser, stopCleanly, outputPath } = require('./support/harness');
const { openPage, startFakeHouse, pairDesktop, holdOnboarding } = require('./support/page');
const { makeModuleInstall, startForecast, completeCoreSetup } = require('./support/module_install');

const STATUS = { desktop_decision_context: 'right-pane.v1', mirell_detail: { open_proposals: 0 }, ok: true };
const IDS = ['tolva.clocks', 'tolva.weather'];

let house;
let forecast;
let install;
let bridge;
let browser;

test.before(async () => {
  house = await startFakeHouse();
  await house.reply('GET', '/house/status', 200, STATUS);
  await house.reply('GET', '/tolva/thread', 200, { head: 0, events: [] });
  forecast = await startForecast();
  install = makeModuleInstall({ forecastPort: forecast.port });
  browser = await launchBrowser();
});

test.after(async () => {
  if (browser) await browser.close();
  await stopCleanly(bridge);
  if (install) install.cleanup();
  if (forecast) await forecast.stop();
  if (house) await house.stop();
});

const start = () => startBridge({ app: install.app, env: { ...install.env, HOSTNAME: 'module-restart-desktop' } });

async function rows() {
  const answer = await bridge.call('tolva_modules_list', {});
  assert.equal(answer.outcome, 'resolve', JSON.stringify(answer.value));
  return Object.fromEntries(answer.value.modules.map((m) => [m.module_id, m]));
}

// The page past first contact, on the Home page.
async function openHome() {
  const opened = await openPage(browser, bridge, { before: holdOnboarding });
  const { page } = opened;
  await page.waitForSelector('#view-first-contact:not([hidden]) #first-contact-continue', { timeout: 20000 });
  await page.fill('#first-contact-owner', 'Ada');
  await page.click('#first-contact-continue');
  await page.waitForSelector('#view-realm:not([hidden])');
  await page.click('#context-home');
  return opened;
}

const mounted = (page, id) => page.evaluate((m) => window.TolvaModuleLifecycle.mounted(m), id);

test('both built-in modules run again after a restart; one whose service program changed says why', async () => {
  bridge = await start();
  await completeCoreSetup(bridge);
  await pairDesktop(bridge, house);
  for (const id of IDS) {
    const moved = await bridge.call('tolva_module_transition', { moduleId: id, state: 'READY' });
    assert.equal(moved.outcome, 'resolve', id + ': ' + JSON.stringify(moved.value));
  }
  await stopCleanly(bridge);

  // Started again: both run before the page asks.
  bridge = await start();
  const again = await rows();
  for (const id of IDS) {
    assert.equal(again[id].state, 'READY', id);
    assert.equal(again[id].health, 'RUNNING', id);
    assert.equal(again[id].event, 'RECOVER', id);
    assert.equal('start_error' in again[id], false, id);
  }
  assert.ok(Number.isInteger(again['tolva.weather'].service_pid));
  {
    const { page, errors } = await openHome();
    await page.locator('[data-tl-weather-slot="home"] .tl-weather-card').waitFor();
    await page.locator('[data-tolva-module-slot="tolva.clocks"]').waitFor();
    for (const id of IDS) await page.waitForFunction((m) => window.TolvaModuleLifecycle.mounted(m), id);
    await page.screenshot({ path: outputPath('module-restart-home.png') });
    assert.deepEqual(errors.filter((e) => /Module asset/.test(e)), []);
    await page.close();
  }
  await stopCleanly(bridge);

  // The weather service program changes while the program is not running.
  const service = path.join(install.root, 'resources', 'modules', 'tolva.weather', 'service', 'tolva-weather-service');
  fs.appendFileSync(service, Buffer.from([0]));

  bridge = await start();
  const changed = await rows();
  assert.equal(changed['tolva.clocks'].health, 'RUNNING');
  const weather = changed['tolva.weather'];
  assert.equal(weather.health, 'RECOVERY_REQUIRED');
  assert.equal(weather.service_pid, null);
  assert.equal(weather.start_error, 'MODULE_FILE_HASH_MISMATCH');
  const { page } = await openHome();
  await page.waitForFunction(() => window.TolvaModuleLifecycle.mounted('tolva.clocks'));
  assert.equal(await mounted(page, 'tolva.weather'), false);
  await page.click('#context-life');
  const card = page.locator('#module-registry li[data-module-id="tolva.weather"]');
  await card.locator('.module-row-note').waitFor();
  assert.equal(await card.locator('.module-row-note').textContent(),
    'This module’s files changed since you reviewed them, so Tolva did not start it again. MODULE_FILE_HASH_MISMATCH');
  // The list may draw itself again at any moment; the page's picture does not depend on one row staying.
  await page.screenshot({ path: outputPath('module-restart-changed.png') });
  await page.close();
});
