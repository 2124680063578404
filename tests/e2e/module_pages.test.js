'use strict';
// The module pages through the browser bridge, against the real module host and the weather service
// program (its test build, fed by a loopback forecast server), with a desktop paired to the fake House so
// the Home page shows: the module list shows both built-in modules; the owner starts the weather module
// (READY; Start pressed twice takes one step and keeps the focus), finds a place with the place search
// and saves it (ACTIVE), and the card shows the forecast, both crediting their data in every language;
// the world clocks show; the list reloads on "tolva-modules-changed"; the observation view sweeps every
// second. Screenshots of the weather card and the clocks are kept in the test output. A second copy
// whose weather card differs by one byte from the page's own copy shows that the page refuses it. A third
// starts the clocks while the page's event stream is down: the page reads the list again once its stream
// is open again, and mounts them.

const test = require('node:test');
const assert = require('node:assert/strict');
const { startBridge, stopCleanly, outputPath } = require('./support/harness');
const { useModuleWorld } = require('./support/module_world');
const { openPage, holdOnboarding } = require('./support/page');
const { makeModuleInstall, completeCoreSetup } = require('./support/module_install');
const { eventually } = require('./support/poll');
const { expectFocus } = require('./support/keyboard');
const { LANGUAGES } = require('./support/languages');

const world = useModuleWorld(test, {
  hostname: 'module-pages-desktop', paired: true,
  thread: (house) => house.reply('GET', '/tolva/thread', 200, { head: 0, events: [] }),
});

const CREDIT = 'Places: GeoNames (CC BY 4.0) \u00b7 Weather data by Open-Meteo.com (CC BY 4.0)';

// The credit line under `scope`, read in every language: each its pack's line, naming both sources.
async function creditsInEveryLanguage(page, scope) {
  const shown = {};
  for (const lang of LANGUAGES) {
    await page.evaluate((l) => window.TolvaI18n.setLanguage(l), lang);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    const want = lang === 'en' ? CREDIT : await page.evaluate(([line, l]) => window.TolvaI18n.translate(line, l), [CREDIT, lang]);
    shown[lang] = await scope.locator('.tl-weather-credit').textContent();
    assert.equal(shown[lang], want, lang);
    assert.match(shown[lang], /GeoNames.*Open-Meteo\.com/, lang);
  }
  await page.evaluate(() => window.TolvaI18n.setLanguage('en'));
  assert.equal(new Set(Object.values(shown)).size, LANGUAGES.length, JSON.stringify(shown));
}

const rowState = (page, id) => page.getAttribute('#module-registry li[data-module-id="' + id + '"]', 'data-module-state');

async function listed(id) {
  const answer = await world.bridge.call('tolva_modules_list', {});
  assert.equal(answer.outcome, 'resolve', JSON.stringify(answer.value));
  return answer.value.modules.find((m) => m.module_id === id);
}

test('the module pages: list, weather from a searched place, clocks, reloads and the sweep', async () => {
  const { page, calls, errors } = await openPage(world.browser, world.bridge, { before: holdOnboarding });
  await page.waitForSelector('#view-first-contact:not([hidden]) #first-contact-continue');
  await page.fill('#first-contact-owner', 'Ada');
  await page.click('#first-contact-continue');
  await page.waitForSelector('#view-realm:not([hidden])');

  // The module list shows both built-in modules, not yet started.
  await page.waitForSelector('#module-registry li[data-module-id="tolva.clocks"]', { state: 'attached' });
  assert.deepEqual(await page.$$eval('#module-registry li[data-module-id]', (l) => l.map((li) => li.dataset.moduleId)),
    ['tolva.clocks', 'tolva.weather']);
  assert.equal(await rowState(page, 'tolva.weather'), 'AVAILABLE');

  // The owner starts both modules from the list with the keyboard, pressing Start again while the first
  // step is on its way: each takes one step, goes READY and its page files mount, and the focus stays on
  // the button that acted (Start, now Restart).
  await page.click('#context-life');
  for (const id of ['tolva.weather', 'tolva.clocks']) {
    const button = '#module-registry li[data-module-id="' + id + '"] button[data-key="READY"]';
    let held = null;
    await page.route('**/ipc/tolva_module_transition', (route) => { held = route; }, { times: 1 });
    await page.focus(button);
    await page.keyboard.press('Enter');
    await eventually(() => held !== null, id + ': Start asks');
    await page.keyboard.press('Enter');
    assert.equal(await page.getAttribute(button, 'aria-disabled'), 'true', id + ': Start says it was taken');
    await held.continue();
    await page.waitForFunction((m) => document.querySelector('#module-registry li[data-module-id="' + m + '"]')
      .dataset.moduleState === 'READY', id);
    await page.waitForFunction((m) => window.TolvaModuleLifecycle.mounted(m), id);
    await expectFocus(page, button, id + ': after Start');
    const steps = calls.filter((c) => c.name === 'tolva_module_transition' && JSON.parse(c.body).moduleId === id);
    assert.equal(steps.length, 1, id + ': one step');
  }
  assert.equal((await listed('tolva.weather')).state, 'READY');
  assert.ok(Number.isInteger((await listed('tolva.weather')).service_pid));

  // The weather card: off until a place is chosen through the place search.
  await page.click('#context-home');
  const card = page.locator('[data-tl-weather-slot="home"] .tl-weather-card');
  await card.waitFor();
  await page.waitForSelector('[data-tl-weather-slot="home"] .tl-weather-turn-on');
  assert.equal(world.forecast.requests.length, 0, 'nothing is fetched while weather is off');
  await page.click('[data-tl-weather-slot="home"] button[aria-label="Weather settings"]');
  const sheet = page.locator('[role="dialog"][aria-label="Weather settings"]');
  await sheet.waitFor();
  // The sheet wears the page's look, and no drop-down stands empty before a country is chosen.
  assert.equal(await sheet.locator('.tl-weather-pick select:visible').evaluateAll((list) =>
    list.filter((s) => s.options.length === 0).length), 0);
  await sheet.screenshot({ path: outputPath('module-pages-weather-sheet.png') });
  // The place search and the card credit their data in every language.
  await creditsInEveryLanguage(page, page.locator('[data-tl-weather-slot="home"] .tl-weather-sheet'));
  // A whole postal code pasted into the fresh search finds its place at once, postal tables and all.
  await world.browser.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.evaluate(() => navigator.clipboard.writeText('10001'));
  await sheet.locator('input[name="place_find"]').focus();
  await page.keyboard.press('Control+V');
  assert.equal(await sheet.locator('input[name="place_find"]').inputValue(), '10001');
  const postal = sheet.locator('.tl-weather-result').first();
  await postal.waitFor();
  assert.match(await postal.textContent(), /^10001 · /);
  await sheet.locator('input[name="place_find"]').fill('Munich');
  const result = sheet.locator('.tl-weather-result').first();
  await result.waitFor();
  assert.equal(await result.textContent(), 'Munich, Bavaria, Germany');
  await result.click();
  assert.equal(await sheet.locator('input[name="label"]').inputValue(), 'Munich');
  await sheet.locator('button:text("Save")').click();

  // Saving the place makes the module ACTIVE; the refresh that follows brings the forecast.
  await page.waitForSelector('[data-tl-weather-slot="home"] .tl-weather-temp');
  assert.equal((await listed('tolva.weather')).state, 'ACTIVE');
  await page.waitForFunction(() => document.querySelector('#module-registry li[data-module-id="tolva.weather"]')
    .dataset.moduleState === 'ACTIVE');
  assert.equal(world.forecast.requests.length, 1);
  assert.match(world.forecast.requests[0], /^\/v1\/forecast\?latitude=48\.14&longitude=11\.5\d&/);
  assert.equal(await page.textContent('[data-tl-weather-slot="home"] .tl-weather-place'), 'Munich');
  assert.match(await page.textContent('[data-tl-weather-slot="home"] .tl-weather-temp'), /^-?\d+°$/);
  const sets = calls.filter((c) => c.name === 'tolva_weather').map((c) => JSON.parse(c.body).request);
  assert.deepEqual(sets.find((r) => r.action === 'set'),
    { action: 'set', label: 'Munich', latitude: 48.137, longitude: 11.575, units: 'celsius', consent: true });
  await card.screenshot({ path: outputPath('module-pages-weather-card.png') });
  await creditsInEveryLanguage(page, card);

  // The world clocks: the week line and a clock the owner adds.
  const clocks = page.locator('[data-tolva-module-slot="tolva.clocks"]');
  await clocks.locator('button:text("+ World clocks")').click();
  await clocks.locator('input').fill('Tokyo');
  await clocks.locator('button', { hasText: 'Tokyo' }).first().click();
  await clocks.locator('.tl-clocks-row:not(.tl-clocks-local)').first().waitFor();
  assert.equal(await clocks.locator('.tl-clocks-row:not(.tl-clocks-local) .tl-clocks-city').first().textContent(), 'Tokyo');
  assert.match(await clocks.textContent(), /Week \d+/);
  await clocks.locator('button:text("Done")').click();
  await clocks.screenshot({ path: outputPath('module-pages-clocks.png') });

  // The list reloads when the event comes, here from a call the page did not make. The page's views share
  // one module list, which the event makes it load afresh.
  const lists = () => calls.filter((c) => c.name === 'tolva_modules_list').length;
  const before = lists();
  const stated = await world.bridge.call('tolva_weather', { request: { action: 'state' } });
  assert.equal(stated.outcome, 'resolve', JSON.stringify(stated.value));
  await eventually(() => lists() > before, 'the module list reloads on the event');

  // The observation view sweeps every second: a reload shows "0 s", only the sweep counts on from there
  // (the English locale words "Observed" as "Checked").
  // Every weather request emits the event, so the card's own requests still settling may reload the list:
  // the sweep is checked once the page is quiet, and a reload a weather request explains is not the sweep's.
  const weathers = () => calls.filter((c) => c.name === 'tolva_weather').length;
  let quiet = { lists: -1, weathers: -1, since: 0 };
  await eventually(() => {
    const now = { lists: lists(), weathers: weathers() };
    if (now.lists !== quiet.lists || now.weathers !== quiet.weathers) quiet = { ...now, since: Date.now() };
    return Date.now() - quiet.since >= 1000;
  }, 'the page goes quiet after the reload');
  await page.click('#context-life');
  // The view sweeps only while it is on screen; the Life page may hold it below the fold.
  await page.$eval('#module-constellation', (el) => el.scrollIntoView());
  const observed = () => page.textContent('#module-constellation p');
  const seen = new Set();
  const listsNow = lists();
  const weathersNow = weathers();
  await eventually(async () => { const t = await observed(); seen.add(t); return seen.size >= 3; },
    'the observation line counts on');
  for (const line of seen) assert.match(line, /^(Observed|Checked) \d s ago$/);
  assert.ok(lists() - listsNow <= weathers() - weathersNow, 'the sweep asks nothing');
  assert.match(await page.textContent('#module-constellation ul'), /Weather · Running and in use · service process \d+/);

  assert.deepEqual(errors.filter((e) => /Module asset/.test(e)), []);
  await page.close();
});

test('a payload that differs from the manifest by one byte is refused in the page', async () => {
  const bytes = require('node:fs').readFileSync(require('node:path').join(
    require('node:path').dirname(process.env.TOLVA_APP), 'resources', 'modules', 'tolva.weather', 'payload', 'weather-card.js'));
  const changed = Buffer.from(bytes);
  changed[changed.length - 2] ^= 0x01;
  const other = makeModuleInstall({ forecastPort: world.forecast.port, changes: { 'tolva.weather': { 'payload/weather-card.js': changed } } });
  const second = await startBridge({ app: other.app, env: other.env });
  try {
    await completeCoreSetup(second);
    for (const id of ['tolva.weather', 'tolva.clocks']) {
      const moved = await second.call('tolva_module_transition', { moduleId: id, state: 'READY' });
      assert.equal(moved.outcome, 'resolve', JSON.stringify(moved.value));
    }
    // The host verified its own copy of the changed card...
    const row = (await second.call('tolva_modules_list', {})).value.modules.find((m) => m.module_id === 'tolva.weather');
    assert.equal(row.hash_verified, true);
    assert.equal(row.state, 'READY');

    // ...but the page's copy does not carry the manifest's digest, so the browser refuses it.
    const { page, errors } = await openPage(world.browser, second, { before: holdOnboarding });
    await page.waitForFunction(() => window.TolvaModuleLifecycle && window.TolvaModuleLifecycle.mounted('tolva.clocks'));
    await eventually(() => errors.some((e) => e.includes('Module asset refused: payload/weather-card.js')),
      'the changed card is refused');
    assert.equal(await page.evaluate(() => window.TolvaModuleLifecycle.mounted('tolva.weather')), false);
    assert.equal(await page.evaluate(() => typeof window.TolvaWeatherCard), 'undefined');
    assert.equal(await page.locator('[data-tl-weather-slot] .tl-weather-card').count(), 0);
    // A path the manifest does not declare is refused before anything is fetched.
    const undeclared = await page.evaluate(() => window.TolvaModuleLifecycle.loadAsset('tolva.clocks', 'payload/../x.js')
      .then(() => 'loaded', (e) => e));
    assert.equal(undeclared, 'Undeclared local module asset');
    await page.close();
  } finally {
    await stopCleanly(second);
    other.cleanup();
  }
});

test('a module started while the page had no event stream mounts once the stream is open again', async () => {
  const other = makeModuleInstall({ forecastPort: world.forecast.port });
  const third = await startBridge({ app: other.app, env: other.env });
  try {
    await completeCoreSetup(third);
    // The page's first stream answers and ends at once; the stream it opens again is held until the
    // clocks have started, so the change is emitted while no stream of the page is open.
    let streams = 0;
    let release;
    const released = new Promise((resolve) => { release = resolve; });
    let reopening;
    const reopened = new Promise((resolve) => { reopening = resolve; });
    const { page } = await openPage(world.browser, third, {
      before: async (p) => {
        await holdOnboarding(p);
        await p.route('**/events', async (route) => {
          streams += 1;
          if (streams === 1) {
            await route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream' }, body: ': connected\n\n' });
            return;
          }
          if (streams === 2) {
            reopening();
            await released;
          }
          await route.continue();
        });
      },
    });
    await page.waitForSelector('#module-registry li[data-module-id="tolva.clocks"][data-module-state="AVAILABLE"]',
      { state: 'attached' });
    await reopened;
    const moved = await third.call('tolva_module_transition', { moduleId: 'tolva.clocks', state: 'READY' });
    assert.equal(moved.outcome, 'resolve', JSON.stringify(moved.value));
    release();
    await page.waitForFunction(() => window.TolvaModuleLifecycle.mounted('tolva.clocks'));
    assert.equal(await page.getAttribute('#module-registry li[data-module-id="tolva.clocks"]', 'data-module-state'), 'READY');
    await page.close();
  } finally {
    await stopCleanly(third);
    other.cleanup();
  }
});
