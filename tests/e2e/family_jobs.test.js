'use strict';
// Family mail jobs end to end: the real app through the browser bridge, paired with the fake House at
// 127.0.0.1:7433, whose mail orbit and mail work answers are signed. The app learns the House's mail, a
// reply is queued (the House plans it), and the owner approves it in the page with its approval token;
// the House carries it out and the page shows it completed. A job shown without a token cannot be
// approved. Add pressed again while a slow House holds the store up adds the account once, in English
// and Arabic.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startBridge, launchBrowser, stopCleanly, endEach } = require('./support/harness');
const { openPage, shot, startFakeHouse, dataHomeWithCompleteCore, pairDesktop, holdOnboarding } = require('./support/page');
const { eventually } = require('./support/poll');
const { expectFocus } = require('./support/keyboard');

const MESSAGE = '1'.repeat(64);

let fake;
let app;
let browser;
let dataHome;

test.before(async () => {
  fake = await startFakeHouse();
  dataHome = dataHomeWithCompleteCore();
  app = await startBridge({ env: { XDG_DATA_HOME: dataHome } });
  browser = await launchBrowser();
  await pairDesktop(app, fake);
  await fake.mailOrbit([{ id: MESSAGE, account: 'acc-1', recipient: 'me@x.example', sender: 'ann@y.example',
    preview: 'Lunch on Friday?', list_unsubscribe: false }]);
});

test.after(() => endEach(
  () => browser && browser.close(),
  () => stopCleanly(app),
  () => fake && fake.stop(),
  () => dataHome && fs.rmSync(dataHome, { recursive: true, force: true }),
));

async function family(request) {
  const answer = await app.call('tolva_family', { request });
  assert.equal(answer.outcome, 'resolve', JSON.stringify(answer.value));
  return answer.value;
}

async function showFamily(page) {
  await page.waitForSelector('#brask-family [data-family="accounts"]', { state: 'attached' });
  await page.evaluate(() => {
    document.querySelectorAll('.panel').forEach((p) => { p.hidden = p.id !== 'panel-life'; });
    const card = document.getElementById('brask-family');
    document.body.prepend(card);
    card.style.position = 'relative';
    card.style.zIndex = '10000';
    card.scrollIntoView();
  });
}

test('a queued reply is approved in the page with its token and completed by the House', async () => {
  const learned = await family({ op: 'learn_mail' });
  assert.equal(learned.data.messages.length, 1);
  const queued = await family({ op: 'queue', expected_generation: learned.data.generation, action: 'WRITE_EMAIL',
    account_id: 'acc-1', message_id: MESSAGE, payload: { text: 'Friday works.' } });
  assert.equal(queued.connector_hold, undefined, JSON.stringify(queued));
  assert.equal(queued.queued.review_plan.payload.text, 'Friday works.');

  const { page, calls, errors } = await openPage(browser, app);
  await showFamily(page);
  const row = page.locator(`.family-job[data-id="${queued.queued.id}"]`);
  await eventually(async () => (await row.textContent()).includes('AWAITING_REVIEW'), 'the job waits for review');
  await row.locator('button', { hasText: 'Approve' }).click();
  await eventually(async () => (await row.textContent()).includes('COMPLETED_MIRELL'), 'the job is completed');
  await shot(page, 'family-job-completed.png');

  const approve = calls.find((c) => c.name === 'tolva_family' && JSON.parse(c.body).request.op === 'approve');
  assert.equal(JSON.parse(approve.body).request.token, queued.queued.approval_token);
  const job = (await family({ op: 'get' })).data.queue.find((j) => j.id === queued.queued.id);
  assert.equal(job.execution_status, 'COMPLETED');
  assert.equal(job.receipt.body.schema, 'brask.tolva.mail-house-receipt.v1');
  const ops = (await fake.requests()).filter((r) => r.path === '/desktop/v1/mail/work').map((r) => JSON.parse(r.body).op);
  assert.deepEqual(ops, ['plan', 'approve', 'dispatch']);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a job shown without its approval token is not approved', async () => {
  const now = (await family({ op: 'get' })).data;
  const queued = await family({ op: 'queue', expected_generation: now.generation, action: 'FILE_MEMORY',
    payload: { title: 'Lunch', text: 'Friday with Ann' } });
  // The page receives the queue without the token, as from a store that offered none.
  const { page, calls, errors } = await openPage(browser, app, {
    before: (p) => p.route('**/ipc/tolva_family', async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      if (body && body.data && Array.isArray(body.data.queue)) body.data.queue.forEach((j) => { delete j.approval_token; });
      await route.fulfill({ response, json: body });
    }),
  });
  await showFamily(page);
  const row = page.locator(`.family-job[data-id="${queued.queued.id}"]`);
  await row.locator('button', { hasText: 'Approve' }).click();
  await page.waitForFunction(() => document.querySelector('.family-note').textContent === 'Approval token unavailable.');
  assert.ok(!calls.some((c) => c.name === 'tolva_family' && JSON.parse(c.body).request.op === 'approve'));
  const job = (await family({ op: 'get' })).data.queue.find((j) => j.id === queued.queued.id);
  assert.equal(job.status, 'AWAITING_REVIEW');
  assert.deepEqual(errors, []);
  await page.close();
});

test('Add pressed again while a slow House holds the store up adds the account once, in English and Arabic', async () => {
  const { page, calls, errors } = await openPage(browser, app, { before: holdOnboarding });
  await showFamily(page);
  const form = '[data-family-form="account"]';
  for (const lang of ['en', 'ar']) {
    await page.evaluate((l) => window.TolvaI18n.setLanguage(l), lang);
    const address = `slow-${lang}@example.org`;
    const puts = () => calls.filter((c) => c.name === 'tolva_family').map((c) => JSON.parse(c.body).request)
      .filter((r) => r.op === 'account_put' && r.account.address === address);
    // A House call under way holds the House client, and every family request waits for it: the journal
    // read, whose status the House answers only once let go.
    await fake.hold('GET', '/house/status');
    const slow = app.call('poll', { since: 0 });
    await eventually(async () => (await fake.held()) >= 1, 'the House holds the journal read');
    await page.fill(`${form} [name="name"]`, 'Slow');
    await page.fill(`${form} [name="provider"]`, 'Fastmail');
    await page.fill(`${form} [name="address"]`, address);
    await page.keyboard.press('Enter');
    await eventually(async () => puts().length === 1, lang + ': the first Add asks');
    const busy = await page.$$eval('#brask-family button', (l) => l.map((b) => b.getAttribute('aria-disabled')));
    // Pressed again, with the key and with the pointer, while the first waits.
    await page.keyboard.press('Enter');
    await page.click(`${form} button[type="submit"]`, { force: true });
    await fake.letGo();
    assert.equal((await slow).outcome, 'resolve');
    await page.waitForSelector(`#brask-family:not([aria-busy]) [data-family="accounts"] li:has-text("${address}")`);

    assert.equal(puts().length, 1, lang + ': one Add');
    assert.ok(busy.length > 0 && busy.every((b) => b === 'true'), lang + ': every control says it is busy ' + JSON.stringify(busy));
    assert.equal(await page.$$eval('#brask-family button[aria-disabled]', (l) => l.length), 0, lang + ': and is back');
    assert.equal(await page.textContent('.family-note'), '', lang + ': no refusal');
    assert.equal(await page.inputValue(`${form} [name="address"]`), '', lang + ': the form is emptied');
    await expectFocus(page, `${form} button[type="submit"]`, lang + ': the focus stays on Add');
    assert.equal((await family({ op: 'get' })).data.accounts.filter((a) => a.address === address).length, 1);
  }
  await page.evaluate(() => window.TolvaI18n.setLanguage('en'));
  assert.deepEqual(errors, []);
  await page.close();
});
