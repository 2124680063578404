'use strict';
// The page in preview mode (?preview=q59): synthetic data, no native call at all, the banner, the
// realm's views, the read-only refusals, the decision pane, and the stop switch's one-second hold.

const test = require('node:test');
const assert = require('node:assert/strict');
const { startBridge, launchBrowser } = require('./support/harness');
const { openPage, shot } = require('./page_helpers');

let bridge;
let browser;

test.before(async () => {
  bridge = await startBridge();
  browser = await launchBrowser();
});

test.after(async () => {
  if (browser) await browser.close();
  if (bridge) await bridge.stop();
});

async function enterPreview(query = 'preview=q59', before) {
  const opened = await openPage(browser, bridge, { query, before });
  const { page } = opened;
  await page.waitForSelector('#first-contact-continue');
  await page.click('#first-contact-continue');
  await page.waitForSelector('#view-realm:not([hidden])');
  await page.waitForFunction(() => document.getElementById('conn').dataset.source === 'Synthetic preview');
  return opened;
}

test('preview mode runs on synthetic data and never calls the native side', async () => {
  const { page, names, errors } = await enterPreview();
  assert.equal(await page.isVisible('#preview-banner'), true);
  assert.equal(await page.textContent('#preview-banner'), 'Synthetic preview · no House connection');
  assert.equal(await page.isHidden('#tolva-core-root'), true, 'core setup is never mounted');
  assert.equal(await page.isDisabled('#input'), true, 'the composer is off');
  await page.waitForSelector('#thread-list button[data-thread-id]');
  await page.waitForSelector('.decision-card');
  await shot(page, 'page-preview-today.png');

  const answers = await page.evaluate(async () => {
    const P = window.TolvaPreview;
    const settle = (p) => p.then((v) => ({ resolved: v }), (e) => ({ rejected: e }));
    return {
      appState: await settle(P.invoke('app_state', {})),
      saveDraft: await settle(P.invoke('save_draft', { text: 'hello' })),
      focus: await settle(P.invoke('open_mirell_approval', { proposalId: 'x' })),
      other: await settle(P.invoke('tolva_gmail', { request: {} })),
      page: await settle(P.invoke('thread_page', { threadId: 'nope', before: null, limit: 50 })),
    };
  });
  assert.equal(answers.appState.resolved.conn, 'Connected');
  assert.deepEqual(answers.appState.resolved.drafts, []);
  assert.deepEqual(answers.saveDraft, { rejected: 'Synthetic preview is read-only.' });
  assert.deepEqual(answers.focus, { rejected: 'Synthetic preview cannot open a decision surface.' });
  assert.deepEqual(answers.other, { rejected: 'Unavailable in synthetic preview.' });
  assert.deepEqual(answers.page, { rejected: 'No synthetic page for that thread.' });

  await page.click('#context-tolva');
  await page.waitForSelector('#thread .msg-owner');
  await shot(page, 'page-preview-conversation.png');
  // House text arrives as text nodes, never as markup.
  const markup = await page.evaluate(() => document.querySelectorAll('#thread .msg-body *').length);
  assert.equal(markup, 0);
  assert.deepEqual(names(), [], 'no native command was sent');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the query context chooses the first panel', async () => {
  const cases = [['work', '#panel-work'], ['life', '#panel-life'], ['tolva', '#panel-tolva'], ['realm', '#panel-today']];
  for (const [context, panel] of cases) {
    const { page } = await enterPreview('preview=q59&context=' + context);
    assert.equal(await page.isVisible(panel), true, context);
    await page.close();
  }
});

test('NOT NOW in preview reaches only the adapter, which refuses it', async () => {
  const { page, names } = await enterPreview();
  await page.waitForSelector('.decision-card .decision-decline');
  await page.fill('.decision-card .decision-note', 'not this week');
  await page.click('.decision-card .decision-decline');
  await page.waitForFunction(() => document.querySelector('.decision-result').textContent.length > 0);
  assert.equal(await page.textContent('.decision-result'), 'Unavailable in synthetic preview.');
  // A click the page makes itself is not a pointer click and declines nothing.
  await page.evaluate(() => document.querySelector('.decision-decline').click());
  assert.deepEqual(names(), []);
  await page.close();
});

test('the stop switch fires only after a continuous 1,000 ms hold', async () => {
  const { page, names } = await enterPreview('preview=q59', (p) => p.clock.install());
  const status = () => page.textContent('#tolva-kill-status');
  // Input reaches the page asynchronously: the hold is timed from the moment the switch is armed.
  const armed = () => page.waitForSelector('#tolva-kill[data-holding="true"]', { state: 'attached' });
  const released = () => page.waitForSelector('#tolva-kill:not([data-holding])', { state: 'attached' });
  // The installed clock also flows with real time; pausing it leaves only runFor to move it.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  const box = await page.locator('#tolva-kill').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);

  await page.mouse.down();
  await armed();
  await page.clock.runFor(999);
  await page.mouse.up();
  await released();
  await page.clock.runFor(2000);
  assert.equal(await status(), '', 'a release at 999 ms sends nothing');

  await page.mouse.down();
  await armed();
  await page.clock.runFor(600);
  await page.mouse.move(box.x - 40, box.y + box.height / 2);  // leaving disarms
  await released();
  await page.clock.runFor(600);
  assert.equal(await status(), '');
  await page.mouse.up();

  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await armed();
  await page.clock.runFor(1000);
  assert.equal(await status(), 'Preview: no stop command was sent.');
  await page.mouse.up();

  await page.evaluate(() => { document.getElementById('tolva-kill-status').textContent = ''; });
  await page.focus('#tolva-kill');
  await page.keyboard.down('Space');
  await armed();
  await page.clock.runFor(500);
  await page.keyboard.press('Escape');
  await released();
  await page.clock.runFor(1000);
  await page.keyboard.up('Space');
  assert.equal(await status(), '', 'Escape disarms');
  assert.deepEqual(names(), []);
  await page.close();
});

test('any other preview parameter: the stop switch refuses presses, the rest runs natively', async () => {
  const { page, names } = await openPage(browser, bridge, { query: 'preview=1', before: (p) => p.clock.install() });
  await page.waitForFunction(() => document.getElementById('app-state-status').dataset.state !== 'loading');
  assert.equal(await page.isVisible('#preview-banner'), false);
  assert.ok(names().includes('app_state'), 'the page talks to the native side');
  await page.focus('#tolva-kill');
  await page.keyboard.down('Enter');
  await page.waitForSelector('#tolva-kill[data-holding="true"]', { state: 'attached' });
  await page.clock.runFor(1000);
  await page.keyboard.up('Enter');
  assert.equal(await page.textContent('#tolva-kill-status'), 'Preview: no stop command was sent.');
  assert.ok(!names().includes('brask_kill') && !names().includes('brask_kill_ready'));
  await page.close();
});
