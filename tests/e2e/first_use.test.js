'use strict';
// A new owner's first use at 1280×720, on a fresh profile against the fake House on 127.0.0.1:7433:
// core setup, the onboarding it opens, Preferences looked through and closed, local mail, the pairing
// view, pairing, and every context tab. Every screen is checked as a person reads it: no bare code where
// a sentence belongs, nothing out of the window, a one-row top bar; the controls a new owner tries either
// act or say why they cannot. Screenshots of the main screens at 1280×720 and 1024×600 go to the output.

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, shot, useHouseWorld } = require('./support/page');
const { checkScreen, clickActs } = require('./support/screen_checks');
const { eventually } = require('./support/poll');

const SIZES = [[1280, 720], [1024, 600]];
const LANGUAGES = ['en', 'zh', 'hi', 'es', 'ar'];
const PROPOSAL_ID = 'prop-first-1';

function journal() {
  const now = Math.floor(Date.now() / 1000);
  return {
    head: 3,
    events: [
      { seq: 1, type: 'user.message.committed', at: now - 600, text: 'Is the boiler service booked?' },
      { seq: 2, type: 'tolva.response.committed', at: now - 590, text: 'Yes, for Thursday at 9:00.' },
      { seq: 3, type: 'mirell.proposal.created', at: now - 300, proposal_id: PROPOSAL_ID,
        payload: { action: 'water plants', summary: 'Water the balcony plants at 18:00' } },
    ],
  };
}

const world = useHouseWorld(test, { openProposals: 1, thread: journal });

// Screenshots of one screen at both sizes; the page returns to the test's size after.
async function shots(page, name) {
  for (const [width, height] of SIZES) {
    await page.setViewportSize({ width, height });
    // The page lays itself out for a width when its resize event comes, which may follow the new size.
    await page.waitForFunction(() => document.documentElement.getAttribute('data-width') ===
      window.TolvaWideContext.widthClass(window.innerWidth));
    await checkScreen(page, name + ' at ' + width + '×' + height);
    await shot(page, 'first-use-' + name + '-' + width + 'x' + height + '.png');
  }
  await page.setViewportSize({ width: 1280, height: 720 });
}

async function onboarding() {
  const answer = await world.bridge.call('tolva_onboarding', { request: { op: 'get' } });
  assert.equal(answer.outcome, 'resolve', JSON.stringify(answer.value));
  return answer.value.data;
}

test('first use: setup, onboarding, Preferences, local mail, pairing and every context', async () => {
  const { page, calls, errors } = await openPage(world.browser, world.bridge);
  await page.setViewportSize({ width: 1280, height: 720 });
  const sent = () => calls.length;
  const steps = () => page.$$eval('.core-steps li', (list) => list.map((li) => li.getAttribute('data-state')));

  // Core setup: the step indicator follows the screen, and "Done" lights on the last one.
  await page.waitForSelector('#tolva-core-root[data-open="true"] #core-check-machine');
  assert.deepEqual(await steps(), ['current', 'todo', 'todo', 'todo', 'todo']);
  await shots(page, 'core-setup');
  const walk = [
    ['#core-check-machine', '#core-configure', ['done', 'current', 'todo', 'todo', 'todo']],
    ['#core-configure', '#core-prepare', ['done', 'done', 'current', 'todo', 'todo']],
    ['#core-prepare', '#core-ack', ['done', 'done', 'done', 'current', 'todo']],
  ];
  for (const [click, next, want] of walk) {
    await page.click(click);
    await page.waitForSelector(next);
    assert.deepEqual(await steps(), want, 'after ' + click);
    await checkScreen(page, 'core setup after ' + click);
  }
  await page.check('#core-ack');
  await page.click('#core-accept');
  await page.waitForSelector('#core-complete');
  assert.deepEqual(await steps(), ['done', 'done', 'done', 'done', 'current']);
  await checkScreen(page, 'core setup ready');
  await page.click('#core-complete');

  // Onboarding, walked through and finished; its review shows the choices as they were picked.
  await page.waitForSelector('#tolva-onboarding-root:not([hidden]) .onboarding[data-screen="machine/identity"]');
  await shots(page, 'onboarding');
  await page.click('#onboarding-next');
  await page.fill('#onboarding-tolva-name', 'Juno');
  for (let i = 0; i < 5; i++) {
    const screen = await page.getAttribute('.onboarding', 'data-screen');
    await page.click('#onboarding-next');
    await page.waitForFunction((s) => document.querySelector('.onboarding').getAttribute('data-screen') !== s, screen);
    await checkScreen(page, 'onboarding ' + screen);
  }
  await page.waitForSelector('.onboarding[data-screen="welcome/review"] #onboarding-finish');
  await page.click('#onboarding-finish');
  await page.waitForSelector('#tolva-onboarding-root', { state: 'hidden' });
  assert.equal((await onboarding()).completed, true);

  // Preferences: opened again they start at the first screen; looking, Next, Back, and closing keep
  // onboarding completed; Escape closes it too.
  await page.waitForSelector('#view-local-mail:not([hidden])');
  await clickActs(page, '#tolva-onboarding-open', sent, 'Preferences');
  await page.waitForSelector('.onboarding[data-screen="machine/identity"]');
  await checkScreen(page, 'Preferences');
  await page.click('#onboarding-next');
  await page.waitForSelector('.onboarding[data-screen="tolva/meet"]');
  await page.click('#onboarding-back');
  await page.waitForSelector('.onboarding[data-screen="machine/identity"]');
  await page.click('#tolva-onboarding-root .onboarding-close');
  await page.waitForSelector('#tolva-onboarding-root', { state: 'hidden' });
  await page.click('#tolva-onboarding-open');
  await page.waitForSelector('.onboarding[data-screen="machine/identity"]');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#tolva-onboarding-root', { state: 'hidden' });
  const kept = await onboarding();
  assert.deepEqual([kept.completed, kept.phase, kept.sub], [true, 'welcome', 'review'], 'onboarding stays completed');

  // Local mail without an account: every button acts or says why not, and empty lists say so.
  await shots(page, 'local-mail');
  for (const label of ['New message', 'Outgoing history', 'Saved drafts', 'Earlier drafts', 'Kept replies']) {
    await clickActs(page, '#view-local-mail button:text-is("' + label + '")', sent, label);
    await checkScreen(page, 'local mail after ' + label);
  }

  // On a wide screen the mail toolbar keeps its controls together, and drop-downs wear the dark theme.
  await page.setViewportSize({ width: 1920, height: 1080 });
  const gaps = await page.$$eval('#tolva-transmit .transmit-head > *', (list) => list.map((e) => e.getBoundingClientRect())
    .filter((r) => r.width).map((r, i, all) => (i ? r.left - all[i - 1].right : 0)));
  assert.ok(Math.max(...gaps) <= 24, 'toolbar gaps ' + gaps);
  await checkScreen(page, 'local mail at 1920×1080');
  await page.setViewportSize({ width: 1280, height: 720 });
  const selectLook = await page.$eval('#transmit-connections select', (s) => getComputedStyle(s).backgroundColor);
  assert.equal(selectLook, await page.$eval('#transmit-connections input', (i) => getComputedStyle(i).backgroundColor));

  // The pairing view: the problem shows beside the address and goes with the next input.
  await page.click('#btn-local-mail-pair');
  await page.waitForSelector('#view-pair:not([hidden])');
  await shots(page, 'pairing');
  await page.click('#btn-ask');
  await page.waitForSelector('#pair-problem:not([hidden])');
  assert.equal(await page.$eval('#pair-problem', (p) => p.closest('#pair-ask') !== null), true, 'the problem sits in the address form');
  await page.fill('#house-url', 'not an address');
  assert.equal(await page.isHidden('#pair-problem'), true, 'typing clears the problem');
  await page.click('#btn-ask');
  assert.equal(await page.isHidden('#pair-problem'), true, 'the browser refused the address; no stale problem stays');

  // Pairing with the House on this computer; first contact; the realm.
  await page.click('#btn-local-house');
  await page.click('#btn-ask');
  await page.waitForSelector('#pair-who:not([hidden])');
  await checkScreen(page, 'pairing: the House answered');
  await page.click('#btn-pair');
  await page.waitForSelector('#pair-wait:not([hidden])');
  await checkScreen(page, 'pairing: waiting for approval');
  await world.house.poll('Approved');
  await page.waitForSelector('#view-realm:not([hidden])');
  await page.waitForFunction(() => document.getElementById('conn').textContent === 'House ready');
  await page.waitForSelector('.decision-card[data-proposal-id="' + PROPOSAL_ID + '"]');

  // Every context tab, in every language and both sizes.
  for (const context of ['today', 'home', 'work', 'life', 'tolva']) {
    await clickActs(page, '#context-' + context, sent, 'the ' + context + ' tab');
    await checkScreen(page, context);
    await shots(page, 'realm-' + context);
  }
  for (const lang of LANGUAGES) {
    await page.evaluate((l) => window.TolvaI18n.setLanguage(l), lang);
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      for (const context of ['today', 'life']) {
        await page.click('#context-' + context);
        await checkScreen(page, context + ' in ' + lang + ' at ' + width + '×' + height);
      }
    }
  }
  await page.evaluate(() => window.TolvaI18n.setLanguage('en'));
  await page.setViewportSize({ width: 1280, height: 720 });

  // The controls a new owner tries in the realm.
  await page.click('#context-today');
  await page.waitForSelector('#morning-wake button');
  assert.match(await page.textContent('#morning-wake h3'), /^Good (morning|afternoon|evening)$/);
  assert.equal(await page.textContent('#morning-wake p'), '1 decision waits for you.');
  await clickActs(page, '#morning-wake button', sent, 'Review decisions');
  await clickActs(page, '#bell', sent, 'the bell');
  await page.fill('#global-search', 'no such conversation');
  await page.press('#global-search', 'Enter');
  await page.waitForSelector('#thread-list .thread-none');
  assert.equal(await page.textContent('#thread-list .thread-none'), 'No conversation matches your search.');
  await page.fill('#global-search', '');
  await page.dispatchEvent('#global-search', 'input');
  await page.click('#context-life');
  await page.click('button[name="export-calendar"]');
  await page.waitForFunction(() => document.querySelector('.family-note').textContent.length > 0);
  assert.equal(await page.textContent('.family-note'), 'There are no family events to export yet.');
  await checkScreen(page, 'life after the export');

  // A module offers only the steps its state allows.
  await eventually(async () => (await page.locator('#module-registry li[data-module-state="READY"]').count()) > 0,
    'a built-in module runs after setup');
  const offered = await page.$$eval('#module-registry li[data-module-state="READY"] button', (list) => list.map((b) => b.textContent));
  assert.equal(offered.includes('Quiet'), false, 'a READY module offers no Quiet: ' + offered);

  assert.deepEqual(errors.filter((e) => !e.includes('status of 4')), []);
  await page.close();
});
