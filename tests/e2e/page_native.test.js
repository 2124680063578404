'use strict';
// The real page against the real command layer, no House needed: a fresh profile opens on the pairing
// view under core setup; asking the House shows each answer's line; the recovery warning follows the
// local client state; core setup's workspace glimpse ages out; a writable __tolvaNativeChannel is
// ignored; the stop switch is not installed on this build and a hold sends nothing; a records read out
// of bounds is refused in the page.

const test = require('node:test');
const assert = require('node:assert/strict');
const { useBridgeAndBrowser } = require('./support/harness');
const { openPage, shot } = require('./support/page');

const app = useBridgeAndBrowser(test);

test('a fresh profile shows the pairing view and asks for core setup', async () => {
  const { page, names, errors } = await openPage(app.browser, app.bridge);
  await page.waitForSelector('#view-pair:not([hidden])');
  assert.equal(await page.textContent('#conn'), 'Not paired');
  // Core setup either shows its first step or says why it cannot.
  await page.waitForSelector('#tolva-core-root[data-open="true"]');
  const phase = await page.evaluate(() => {
    const panel = document.querySelector('#tolva-core-root .core-setup');
    return panel && (panel.getAttribute('data-phase') || (document.getElementById('core-problem').hidden ? null : 'PROBLEM'));
  });
  assert.ok(phase === 'WELCOME' || phase === 'PROBLEM', String(phase));
  assert.ok(names().includes('app_state'));
  assert.ok(names().includes('tolva_core_request'));
  await shot(page, 'page-core-setup.png');
  assert.deepEqual(errors.filter((e) => !/Failed to load resource/.test(e)), []);
  await page.close();
});

test('asking the House: each answer ends in its own line, a rejection in the plain one', async () => {
  const COULD_NOT = "Tolva couldn't check the House. Try again.";
  const reply = (outcome, value) => (route) => route.fulfill({
    status: 200, contentType: 'application/json', headers: { 'X-Tolva-Outcome': outcome }, body: JSON.stringify(value),
  });
  const cases = [
    // The real command on this fresh profile, whose setup is not complete.
    { name: 'setup not complete', answer: null, want: "Finish this computer's setup before checking the House." },
    { name: 'a rejection carries its own text', answer: reply('reject', 'HOUSE_REQUEST_FAILED: connect refused'), want: COULD_NOT },
    { name: 'a rejection without text', answer: reply('reject', ''), want: COULD_NOT },
    { name: 'not ok without an error', answer: reply('resolve', { ok: false }), want: COULD_NOT },
    { name: 'not ok with an empty error', answer: reply('resolve', { ok: false, error: '' }), want: COULD_NOT },
    { name: 'another error', answer: reply('resolve', { ok: false, error: 'The House answered oddly.' }), want: 'The House answered oddly.' },
    { name: 'offline', answer: reply('resolve', { ok: false, conn: 'Offline', error: 'x' }), want: 'No House answered at that address.' },
  ];
  for (const c of cases) {
    const before = c.answer ? (p) => p.route('**/ipc/ask_house', c.answer) : undefined;
    const { page } = await openPage(app.browser, app.bridge, { before });
    await page.waitForSelector('#view-pair:not([hidden])');
    // Core setup covers the view and holds the keyboard (the view behind it is inert): the address is
    // written and the button pressed from a script.
    await page.$eval('#house-url', (i) => { i.value = 'http://192.0.2.1:7433'; });
    await page.$eval('#btn-ask', (b) => b.click());
    await page.waitForSelector('#pair-problem:not([hidden])');
    await page.waitForSelector('#btn-ask:not([disabled])');
    assert.equal(await page.textContent('#pair-problem'), c.want, c.name);
    await page.close();
  }
});

test('the recovery warning opens only when the local client state says present', async () => {
  const cases = [
    { name: 'present', extra: { encryption_root: 'present' }, shown: true },
    { name: 'absent', extra: { encryption_root: 'absent' }, shown: false },
    { name: 'not given', extra: {}, shown: false },
  ];
  for (const c of cases) {
    const before = (p) => p.route('**/ipc/app_state', async (route) => {
      const response = await route.fetch();
      await route.fulfill({ response, body: JSON.stringify({ ...(await response.json()), ...c.extra }) });
    });
    const { page } = await openPage(app.browser, app.bridge, { before });
    // The pairing view shows once start-up has taken in the answer.
    await page.waitForSelector('#view-pair:not([hidden])');
    assert.equal(await page.isVisible('#recovery-warning'), c.shown, c.name);
    if (c.shown) {
      assert.equal(await page.textContent('#recovery-warning'), 'Your House protects its data with a recovery key. Keep it somewhere safe.');
    }
    await page.close();
  }
});

test('core setup shows a House workspace glimpse until it is 15 s old', async () => {
  const { page } = await openPage(app.browser, app.bridge, {
    before: async (p) => {
      const t0 = Date.now();
      await p.clock.install({ time: t0 });
      await p.clock.pauseAt(t0 + 1000);
    },
  });
  await page.waitForSelector('#tolva-core-root[data-open="true"] .core-setup[data-phase]');
  const glimpse = () => page.evaluate(() => {
    const line = document.querySelector('#tolva-core-root .core-house');
    return line.hidden ? null : line.textContent;
  });
  assert.equal(await glimpse(), null, 'no workspace yet');
  await page.evaluate(() => window.TolvaBus.emit('tolva:workspace-applied', { workspace: { availability: 'READY', thread_heads: [] } }));
  assert.equal(await glimpse(), 'Your House workspace: READY');
  await page.clock.runFor(15000);
  assert.equal(await glimpse(), 'Your House workspace: READY', 'at 15 s it is still shown');
  await page.clock.runFor(2);
  assert.equal(await glimpse(), null, 'older than 15 s it is gone');
  await page.close();
});

test('walking core setup to COMPLETE leaves the pairing view', async () => {
  const { page } = await openPage(app.browser, app.bridge);
  const phase = () => page.getAttribute('#tolva-core-root .core-setup', 'data-phase');
  const step = async (button, want) => {
    await page.click(button);
    await page.waitForFunction((w) => {
      const p = document.querySelector('#tolva-core-root .core-setup');
      const problem = document.getElementById('core-problem');
      return (p && p.getAttribute('data-phase') === w) || (problem && !problem.hidden);
    }, want);
    const problem = await page.evaluate(() => { const p = document.getElementById('core-problem'); return p.hidden ? '' : p.textContent; });
    assert.equal(problem, '', `${button}: ${problem}`);
    assert.equal(await phase(), want);
  };
  await page.waitForSelector('#core-check-machine');
  await step('#core-check-machine', 'DEVICE_CHECKED');
  await shot(page, 'page-core-setup-machine.png');
  await step('#core-configure', 'ARRAY_REVIEWED');
  await page.click('#core-prepare');
  await page.waitForSelector('#core-ack, #core-problem:not([hidden])');
  assert.equal(await page.isHidden('#core-problem'), true, await page.textContent('#core-problem'));
  await page.click('#core-accept');
  await page.waitForSelector('#core-problem:not([hidden])');
  assert.equal(await page.textContent('#core-problem'), 'Please read and accept the disclosures to continue. CORE_DISCLOSURES_REQUIRED');
  assert.equal(await page.textContent('#core-problem .code-detail'), 'CORE_DISCLOSURES_REQUIRED');
  await page.check('#core-ack');
  await step('#core-accept', 'DISCLOSURES_ACCEPTED');
  await page.click('#core-complete');
  await page.waitForSelector('#tolva-core-root[data-open="false"]', { state: 'attached' });
  assert.equal(await page.isVisible('#view-pair'), true);
  await shot(page, 'page-pairing.png');
  // A second page sees the completed setup and does not open the surface again: once its status answer
  // is shown (the phase is set), the surface is closed.
  const again = await openPage(app.browser, app.bridge);
  await again.page.waitForSelector('#tolva-core-root .core-setup[data-phase="COMPLETE"]', { state: 'attached' });
  assert.equal(await again.page.getAttribute('#tolva-core-root', 'data-open'), 'false');
  assert.equal(await again.page.isHidden('#tolva-core-root'), true);
  await again.page.close();
  await page.close();
});

test('the channel property is used only when read-only', async () => {
  const cases = [
    { name: 'as the shell defines it', script: null, want: 'free' },
    { name: 'writable', script: "Object.defineProperty(window,'__tolvaNativeChannel',{value:'free',writable:true,configurable:false});", want: 'none' },
    { name: 'configurable', script: "Object.defineProperty(window,'__tolvaNativeChannel',{value:'free',writable:false,configurable:true});", want: 'none' },
    { name: 'another word', script: "Object.defineProperty(window,'__tolvaNativeChannel',{value:'beta',writable:false,configurable:false});", want: 'none' },
  ];
  for (const c of cases) {
    const before = c.script === null ? undefined : (p) => p.route('**/__tolva/init.js', (route) => route.fulfill({
      status: 200, contentType: 'text/javascript', body: c.script,
    }));
    const { page } = await openPage(app.browser, app.bridge, { before });
    await page.waitForFunction(() => document.documentElement.dataset.tolvaChannel);
    assert.equal(await page.getAttribute('html', 'data-tolva-channel'), c.want, c.name);
    if (c.want === 'none') assert.equal(await page.isHidden('#local-mail-entry'), true, c.name);
    await page.close();
  }
});

test('the stop switch is not installed here, and holding it sends nothing', async () => {
  const { page, names } = await openPage(app.browser, app.bridge, { before: (p) => p.clock.install() });
  await page.waitForSelector('#tolva-kill[data-state="not-installed"]');
  assert.equal(await page.textContent('#tolva-kill-status'), 'STOP SWITCH NOT INSTALLED');
  assert.equal(await page.isDisabled('#tolva-kill'), true);
  await page.evaluate(() => { document.getElementById('tolva-kill').disabled = false; });
  await page.focus('#tolva-kill');
  await page.keyboard.down('Space');
  await page.clock.runFor(1500);
  await page.keyboard.up('Space');
  assert.ok(names().includes('brask_kill_ready'));
  assert.ok(!names().includes('brask_kill'), 'a switch that is not installed never fires');
  await page.close();
});

test('a records read out of bounds is refused in the page without a native call', async () => {
  const { page, names } = await openPage(app.browser, app.bridge);
  await page.waitForFunction(() => window.TolvaRecordsArchive && document.documentElement.dataset.view);
  const id = 'recc1-' + 'd'.repeat(64);
  const cases = [
    { name: 'offset 20,971,521', call: ['read', id, 20971521, 65536], want: 'Invalid bounded RECORDS read.' },
    { name: 'limit 3', call: ['read', id, 0, 3], want: 'Invalid bounded RECORDS read.' },
    { name: 'upper-case id', call: ['read', id.toUpperCase(), 0, 4], want: 'Invalid bounded RECORDS read.' },
    { name: 'index limit 0', call: ['list', 0, null], want: 'Invalid RECORDS index page.' },
    { name: 'index limit 101', call: ['list', 101, null], want: 'Invalid RECORDS index page.' },
  ];
  const before = names().filter((n) => n === 'tolva_local_records_read').length;
  for (const c of cases) {
    const got = await page.evaluate(([op, ...args]) => {
      const client = window.TolvaRecordsArchive.createClient(window.TolvaPreview.invoke);
      return client[op](...args).then(() => 'resolved', (e) => e);
    }, c.call);
    assert.equal(got, c.want, c.name);
  }
  assert.equal(names().filter((n) => n === 'tolva_local_records_read').length, before, 'no read reached the native side');
  // The last offset in bounds does reach it.
  await page.evaluate((cid) => window.TolvaRecordsArchive.createClient(window.TolvaPreview.invoke)
    .read(cid, 20971520, 65536).then(() => null, () => null), id);
  const read = names().filter((n) => n === 'tolva_local_records_read');
  assert.equal(read.length, before + 1);
  await page.close();
});
