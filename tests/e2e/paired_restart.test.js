'use strict';
// A new owner's first days with a House on this computer, walked in every language at 1280×720 and
// 1024×600 against the fake House on 127.0.0.1:7433, with a screenshot of each screen in the test output:
// - pairing where the House approval app is not beside Tolva: "Copy code" puts the code on the clipboard
//   and the line says, in the page's own words, that the app is not on this computer and where to enter
//   the code, with the hand-over's text as a small detail; the hint to approve on this computer goes away;
// - the greeting: the status pill says what the House answered while the greeting waits for the owner,
//   and once the owner gave a name a reload goes straight to the pages;
// - a saved draft keeps its text readable beside or above its buttons, no word broken;
// - after a restart, the world clocks (started before it) wait for the owner: the module list and
//   "Modules at work" both say they stopped when Tolva closed, and Home says so where their card stands,
//   with the Restart button that brings them back with one step, pressed twice, and hands the focus to
//   where they show again.
// The program runs twice over the same data at the same address (the page keeps its storage), once before
// and once after the restart; every language is walked within each run.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startBridge, launchBrowser, stopCleanly, tempDir, endEach } = require('./support/harness');
const { openPage, shot, startFakeHouse, holdOnboarding } = require('./support/page');
const { completeCoreSetup } = require('./support/module_install');
const { everywhere: inEveryLanguage, shown: shownIn } = require('./support/languages');
const { eventually } = require('./support/poll');
const { expectFocus } = require('./support/keyboard');

const STATUS = { desktop_decision_context: 'right-pane.v1', mirell_detail: { open_proposals: 0 }, ok: true };
const NOT_INSTALLED = "ULMAR's local approval app is not installed on this device.";
const NOT_HERE = 'The House approval app is not on this computer. Enter the code shown above in the House approval app ' +
  'where your House runs.';
const COPIED = 'Code copied. Enter it in the House approval app.';
const STOPPED = 'Stopped when Tolva closed';
const CARD_STOPPED = '{module} stopped when Tolva closed.';
const DRAFT = 'Thanks, and water the tomatoes on Friday before the neighbours come over for dinner.';

let house;
let browser;
let bridge;
let port;
let dataHome;
let page;
let errors = [];
// The native calls the open page made.
let calls = [];

// The folders of the program's data, kept across its restart.
function dataEnv() {
  const env = { HOME: dataHome, HOSTNAME: 'paired-restart-desktop' };
  for (const [name, folder] of [['XDG_DATA_HOME', 'data'], ['XDG_STATE_HOME', 'state'], ['XDG_CACHE_HOME', 'cache'],
    ['XDG_CONFIG_HOME', 'config']]) {
    env[name] = path.join(dataHome, folder);
  }
  return env;
}

test.before(async () => {
  house = await startFakeHouse();
  await house.reply('GET', '/house/status', 200, STATUS);
  await house.reply('GET', '/tolva/thread', 200, { head: 0, events: [] });
  dataHome = tempDir('tolva-paired-restart-');
  bridge = await startBridge({ env: dataEnv() });
  port = Number(new URL(bridge.origin).port);
  browser = await launchBrowser();
  await completeCoreSetup(bridge);
});

test.after(() => endEach(
  () => page && page.close(),
  () => browser && browser.close(),
  () => stopCleanly(bridge),
  () => house && house.stop(),
  () => dataHome && fs.rmSync(dataHome, { recursive: true, force: true }),
));

// Opens the page with the onboarding store answering busy (onboarding has its own tests), and notes what
// the page hands to the clipboard.
async function open() {
  const opened = await openPage(browser, bridge, {
    before: async (p) => {
      await holdOnboarding(p);
      await p.addInitScript(() => {
        window.__copied = [];
        if (navigator.clipboard) navigator.clipboard.writeText = (t) => { window.__copied.push(t); return Promise.resolve(); };
      });
    },
  });
  page = opened.page;
  errors = opened.errors;
  calls = opened.calls;
  await page.setViewportSize({ width: 1280, height: 720 });
}

const everywhere = (step) => inEveryLanguage(page, step);
const shown = (source, values) => shownIn(page, source, values);

const visible = (selector) => page.isVisible(selector);

test('pairing without the approval app here: the code is copied and the line says where to enter it', async () => {
  await open();
  await page.waitForSelector('#view-pair:not([hidden])');
  await page.click('#btn-local-house');
  await page.click('#btn-ask');
  await page.waitForSelector('#pair-who:not([hidden])');
  await page.click('#btn-pair');
  await page.waitForSelector('#pair-wait:not([hidden])');
  const code = await page.textContent('#pair-code');
  assert.match(code, /^\d{6}$/);
  await everywhere(async (lang, width, height, where) => {
    await page.evaluate(() => {
      window.__copied = [];
      document.getElementById('pair-status').textContent = '';
    });
    await page.click('#btn-copy-code');
    await page.waitForSelector('#pair-approval-problem:not([hidden])');
    const line = await page.$eval('#pair-approval-problem', (p) => ({
      sentence: p.firstChild.textContent.trim(),
      detail: p.querySelector('.code-detail') ? p.querySelector('.code-detail').textContent : null,
    }));
    assert.equal(line.sentence, await shown(NOT_HERE), where);
    assert.doesNotMatch(line.sentence, /ULMAR/, where);
    assert.equal(line.detail, await shown(NOT_INSTALLED), where + ': the hand-over\'s own words stay as a detail');
    assert.equal(await visible('#pair-approval-hint'), false, where + ': no line says to approve on this computer');
    await page.waitForFunction((want) => document.getElementById('pair-status').textContent === want, await shown(COPIED));
    assert.deepEqual(await page.evaluate(() => window.__copied), [code], where + ': the button copied the code');
    await shot(page, `paired-restart-approval-${lang}-${width}x${height}.png`);
  });
});

test('the greeting: the pill tells the House\'s state, and the name given is not asked again', async () => {
  await house.poll('Approved');
  await page.waitForSelector('#view-first-contact:not([hidden]) #first-contact-continue');
  // The House is paired and answers READY: behind the greeting the pill says so, not "Connecting".
  await page.waitForFunction(() => document.getElementById('conn').textContent === 'House ready', null);
  await shot(page, 'paired-restart-greeting.png');
  await page.fill('#first-contact-owner', 'Ada');
  await page.click('#first-contact-continue');
  await page.waitForSelector('#view-realm:not([hidden])');

  // A draft kept on this desktop, for the next step.
  const saved = await bridge.call('save_draft', { text: DRAFT });
  assert.equal(saved.value.ok, true, JSON.stringify(saved.value));

  await everywhere(async (lang, width, height, where) => {
    await page.reload();
    await page.waitForSelector('#view-realm:not([hidden])');
    assert.equal(await page.$eval('#first-contact', (e) => e.children.length), 0, where + ': the greeting did not ask again');
    await page.waitForFunction((want) => document.getElementById('conn').textContent === want, await shown('House ready'));
    await shot(page, `paired-restart-reload-${lang}-${width}x${height}.png`);
  });
});

test('a saved draft keeps its text readable, its buttons beside or below it', async () => {
  await everywhere(async (lang, width, height, where) => {
    await page.click('#context-tolva');
    await page.waitForSelector('#drafts .draft .draft-text');
    await page.$eval('#drafts .draft', (e) => e.scrollIntoView({ block: 'center' }));
    const card = await page.$eval('#drafts .draft', (li) => {
      const text = li.querySelector('.draft-text');
      const r = text.getBoundingClientRect();
      const row = li.getBoundingClientRect();
      // A word laid out on two lines has two boxes.
      const broken = [];
      const node = text.firstChild;
      const re = /\S+/g;
      let m;
      while ((m = re.exec(node.data))) {
        const range = document.createRange();
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        if (range.getClientRects().length > 1) broken.push(m[0]);
      }
      const buttons = [...li.querySelectorAll('button')].map((b) => b.getBoundingClientRect())
        .map((b) => ({ left: b.left, right: b.right, top: b.top }));
      return { width: r.width, bottom: r.bottom, row: { left: row.left, right: row.right }, broken, buttons };
    });
    assert.ok(card.width >= 200, where + ': the text column is readable ' + JSON.stringify(card));
    assert.deepEqual(card.broken, [], where + ': no word breaks across lines');
    for (const b of card.buttons) {
      assert.ok(b.left >= card.row.left - 1 && b.right <= card.row.right + 1, where + ': the buttons stay in the card ' +
        JSON.stringify(card));
    }
    await shot(page, `paired-restart-draft-${lang}-${width}x${height}.png`);
  });
});

test('after a restart the world clocks say they stopped when Tolva closed, and Home offers Restart', async () => {
  const started = await bridge.call('tolva_module_transition', { moduleId: 'tolva.clocks', state: 'READY' });
  assert.equal(started.outcome, 'resolve', JSON.stringify(started.value));
  assert.deepEqual(errors.filter((e) => !e.includes('status of 4')), []);
  await page.close();
  page = null;
  await stopCleanly(bridge);
  bridge = null;
  bridge = await startBridge({ env: dataEnv(), port });
  const listed = await bridge.call('tolva_modules_list', {});
  const clocks = listed.value.modules.find((m) => m.module_id === 'tolva.clocks');
  assert.deepEqual([clocks.state, clocks.health], ['READY', 'RECOVERY_REQUIRED']);

  await open();
  await page.waitForSelector('#view-realm:not([hidden])');
  assert.equal(await page.$eval('#first-contact', (e) => e.children.length), 0, 'the greeting did not ask after the restart');
  const row = '#module-registry li[data-module-id="tolva.clocks"]';
  const slot = '[data-tolva-module-slot="tolva.clocks"]';
  await everywhere(async (lang, width, height, where) => {
    await page.click('#context-life');
    await page.waitForSelector(row + ' .module-state');
    assert.equal(await page.textContent(row + ' .module-state'), await shown(STOPPED), where);
    const name = await shown('World clocks');
    const atWork = await page.$$eval('#module-constellation li', (items) => items.map((li) => li.textContent));
    const line = atWork.find((t) => t.startsWith(name));
    assert.ok(line, where + ': "Modules at work" lists the world clocks ' + JSON.stringify(atWork));
    assert.equal(line, name + ' \u00b7 ' + await shown(STOPPED), where + ': "Modules at work" does not call them running');
    await page.$eval('#module-constellation', (e) => e.scrollIntoView({ block: 'center' }));
    await shot(page, `paired-restart-life-${lang}-${width}x${height}.png`);

    await page.click('#context-home');
    await page.waitForSelector(slot + ' .module-stopped');
    assert.equal(await page.textContent(slot + ' .module-stopped-line'), await shown(CARD_STOPPED, { module: 'World clocks' }), where);
    assert.equal(await page.textContent(slot + ' .module-stopped button'), await shown('Restart'), where);
    assert.equal(await page.isVisible(slot + ' .module-stopped button'), true, where);
    await page.$eval(slot, (e) => e.scrollIntoView({ block: 'center' }));
    await shot(page, `paired-restart-home-${lang}-${width}x${height}.png`);
  });

  // The card's Restart, pressed with the key and again while its step is on its way, brings the clocks
  // back in place of the line with one step; the focus goes where they show again.
  await page.click('#context-home');
  let held = null;
  await page.route('**/ipc/tolva_module_transition', (route) => { held = route; }, { times: 1 });
  await page.focus(slot + ' .module-stopped button');
  await page.keyboard.press('Enter');
  await eventually(() => held !== null, 'Restart asks');
  await page.keyboard.press('Enter');
  await expectFocus(page, slot + ' .module-stopped button[aria-disabled="true"]', 'while the step is on its way');
  await held.continue();
  await page.waitForSelector(slot + ' .tl-clocks');
  await page.waitForSelector(slot + ' .module-stopped', { state: 'detached' });
  await expectFocus(page, slot, 'once the clocks are back');
  assert.equal(calls.filter((c) => c.name === 'tolva_module_transition').length, 1, 'one step');
  const back = (await bridge.call('tolva_modules_list', {})).value.modules.find((m) => m.module_id === 'tolva.clocks');
  assert.equal(back.health, 'RUNNING');
  await page.$eval(slot, (e) => e.scrollIntoView({ block: 'center' }));
  await shot(page, 'paired-restart-home-restarted.png');
  assert.deepEqual(errors.filter((e) => !e.includes('status of 4')), []);
});
