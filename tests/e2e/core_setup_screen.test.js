'use strict';
// Core setup on a 1024×600 screen: a step's buttons stay at the foot of the dialog in a sticky bar, and
// nothing the owner has to see or use lies under that bar. Every step is walked in every language, the
// disclosures also with the problem line that a refused "Accept and continue" puts into the bar.

const test = require('node:test');
const assert = require('node:assert/strict');
const { useBridgeAndBrowser, startBridge, stopCleanly } = require('./support/harness');
const { openPage, shot } = require('./support/page');
const { LANGUAGES } = require('./support/languages');
const { eventually } = require('./support/poll');
const { twoFrames } = require('./support/engines');

const app = useBridgeAndBrowser(test);

// Runs in the page: what of the step shown is hidden. A control above the bar must end above its top
// edge (one scrolled away over the top is still reached by scrolling up); the bar, its buttons and a
// problem line in it must lie inside the dialog's visible box.
function hiddenByTheBar() {
  const modal = document.querySelector('#tolva-core-root .modal.core-setup');
  const bar = modal.querySelector('.core-body .core-actions');
  if (!bar) return ['no button bar'];
  const box = modal.getBoundingClientRect();
  const barBox = bar.getBoundingClientRect();
  const name = (e) => e.id || e.className || e.tagName.toLowerCase();
  const out = [];
  const inView = (r) => r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
  for (const e of [bar, ...bar.querySelectorAll('button, .problem')]) {
    if (e.getClientRects().length && !inView(e.getBoundingClientRect())) out.push(name(e) + ' outside the dialog');
  }
  for (const c of modal.querySelectorAll('.core-body :is(input, select, textarea, button, label, a[href])')) {
    if (bar.contains(c) || !c.getClientRects().length) continue;
    const r = c.getBoundingClientRect();
    if (r.bottom > barBox.top + 0.5) out.push(`${name(c)} under the bar (${Math.round(r.bottom - barBox.top)} px)`);
  }
  return out;
}

// In every language: once the page has laid the step out, nothing of it is under the bar.
async function clearOfTheBar(page, step) {
  for (const lang of LANGUAGES) {
    await page.evaluate((l) => window.TolvaI18n.setLanguage(l), lang);
    const where = `${step} in ${lang} at 1024×600`;
    let hidden = [];
    try {
      await eventually(async () => (hidden = await page.evaluate(hiddenByTheBar)).length === 0, where);
    } catch (e) {
      await shot(page, `core-setup-under-the-bar-${step}-${lang}.png`);
      assert.deepEqual(hidden, [], where);
    }
  }
  await page.evaluate(() => window.TolvaI18n.setLanguage('en'));
}

// The walk: the button that moves on (none for the first screen), what shows once the step is drawn, and
// the step's name in the screenshots. A refused "Accept and continue" (the box unticked) puts its problem
// line into the bar.
const WALK = [
  [null, '#core-check-machine', 'welcome'],
  ['#core-check-machine', '#core-configure', 'this-computer'],
  ['#core-configure', '#core-prepare', 'modules'],
  ['#core-prepare', '#core-ack', 'disclosures'],
  ['#core-accept', '.core-actions #core-problem:not([hidden])', 'disclosures-refused'],
];

test('at 1024×600 no control of any core setup step lies under its button bar, in every language, also with a problem line', async () => {
  const { page, errors } = await openPage(app.browser, app.bridge);
  await page.setViewportSize({ width: 1024, height: 600 });
  await page.waitForSelector('#tolva-core-root[data-open="true"]');
  for (const [moveOn, drawn, step] of WALK) {
    if (moveOn) await page.click(moveOn);
    await page.waitForSelector(drawn);
    await clearOfTheBar(page, step);
  }
  // The box the owner is asked to tick takes a real click where it shows.
  await page.click('#core-ack');
  assert.equal(await page.isChecked('#core-ack'), true);
  await page.click('#core-accept');
  await page.waitForSelector('#core-complete');
  await clearOfTheBar(page, 'ready');
  await page.click('#core-complete');
  await page.waitForSelector('#tolva-core-root[data-open="false"]', { state: 'attached' });
  assert.deepEqual(errors.filter((e) => !e.includes('status of 4')), []);
  await page.close();
});

// The dialog follows its foot as the step changes size only where the owner left it there: one the owner
// wheeled up to read stays where the owner put it while the language changes; back at its foot, nothing is
// under the bar again after the next change.
test('a core setup step the owner scrolled up stays where the owner put it while it changes size', async () => {
  // An app of its own: the walk above completed core setup in the shared one.
  const bridge = await startBridge();
  try {
    await scrolledUpStaysPut(bridge);
  } finally {
    await stopCleanly(bridge);
  }
});

async function scrolledUpStaysPut(bridge) {
  const { page, errors } = await openPage(app.browser, bridge);
  await page.setViewportSize({ width: 1024, height: 600 });
  await page.waitForSelector('#tolva-core-root[data-open="true"]');
  for (const [moveOn, drawn] of WALK.slice(0, 4)) {
    if (moveOn) await page.click(moveOn);
    await page.waitForSelector(drawn);
  }
  const panel = '#tolva-core-root .modal.core-setup';
  const place = () => page.$eval(panel, (p) => ({ top: Math.round(p.scrollTop), room: p.scrollHeight - p.clientHeight }));
  await eventually(async () => (await page.evaluate(hiddenByTheBar)).length === 0, 'the disclosures at their foot');
  assert.ok((await place()).room > 0, 'the disclosures scroll at 1024×600');
  const box = await page.$eval(panel, (p) => { const r = p.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + 80 }; });
  await page.mouse.move(box.x, box.y);
  await page.mouse.wheel(0, -5000);
  await eventually(async () => (await place()).top === 0, 'the owner wheeled the disclosures to their top');
  for (const lang of ['hi', 'en']) {
    await page.evaluate((l) => window.TolvaI18n.setLanguage(l), lang);
    await page.evaluate(twoFrames);
    assert.equal((await place()).top, 0, `the disclosures stay at their top in ${lang}`);
  }
  await page.mouse.wheel(0, 5000);
  await eventually(async () => (await page.evaluate(hiddenByTheBar)).length === 0, 'the owner wheeled back to the foot');
  await clearOfTheBar(page, 'disclosures-back-at-the-foot');
  assert.deepEqual(errors.filter((e) => !e.includes('status of 4')), []);
  await page.close();
}
