'use strict';
// The family page through the browser bridge against the real family store: the owner adds an account,
// an interest and a project with the page's forms, exports the calendar (an event filed through the
// queue is in it), and removes an item. A screenshot of the page is kept in the test output.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startBridge, launchBrowser, stopCleanly, endEach } = require('./support/harness');
const { openPage, shot } = require('./support/page');
const { eventually } = require('./support/poll');

let bridge;
let browser;

test.before(async () => {
  bridge = await startBridge({ windows: ['other'] });
  browser = await launchBrowser();
});

test.after(() => endEach(
  () => browser && browser.close(),
  () => stopCleanly(bridge),
));

async function family(args) {
  const answer = await bridge.call('tolva_family', { request: args });
  assert.equal(answer.outcome, 'resolve', JSON.stringify(answer.value));
  return answer.value;
}

// The family card, shown on its own: the page's other surfaces (core setup, pairing) stay out of the way.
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

async function fill(page, form, values) {
  for (const [name, value] of Object.entries(values)) {
    const field = page.locator(`[data-family-form="${form}"] [name="${name}"]`);
    if (await field.evaluate((e) => e.tagName) === 'SELECT') await field.selectOption(value);
    else await field.fill(value);
  }
  await page.click(`[data-family-form="${form}"] button[type="submit"]`);
}

test('the owner adds, exports and removes through the page', async () => {
  // A calendar event filed through the queue: queued, then approved with its token.
  const queued = await family({
    op: 'queue', expected_generation: 0, action: 'CALENDAR_EVENT',
    payload: { title: 'Dentist, Ada', start: '2025-03-01T09:30:00Z', end: '2025-03-01T10:00:00Z', notes: 'Bring the card;\nask about braces' },
  });
  await family({ op: 'approve', expected_generation: 1, id: queued.queued.id, token: queued.queued.approval_token });

  const { page, errors } = await openPage(browser, bridge);
  await showFamily(page);
  const items = (kind) => page.locator(`[data-family="${kind}"] li`).allTextContents();

  await fill(page, 'account', { name: 'Ann', provider: 'Fastmail', address: 'ann@example.org', category: 'WORK' });
  await eventually(async () => (await items('accounts')).length === 1, 'the account is listed');
  await fill(page, 'interest', { topic: 'gardening', label: 'Our garden' });
  await eventually(async () => (await items('interests')).length === 1, 'the interest is listed');
  const interestId = (await family({ op: 'get' })).data.interests[0].id;
  await fill(page, 'project', { title: 'Raised beds', status: 'ACTIVE', next_step: 'Buy timber', interest: interestId });
  await eventually(async () => (await items('projects')).length === 1, 'the project is listed');

  const stored = (await family({ op: 'get' })).data;
  assert.equal(stored.generation, 5);
  assert.deepEqual(stored.accounts.map((a) => [a.name, a.provider, a.address, a.category, a.status]),
    [['Ann', 'Fastmail', 'ann@example.org', 'WORK', 'CONFIGURATION_ONLY']]);
  assert.deepEqual(stored.interests.map((i) => [i.topic, i.label, i.status]), [['gardening', 'Our garden', 'USER']]);
  assert.deepEqual(stored.projects.map((p) => [p.title, p.status, p.next_step, p.interest_ids]),
    [['Raised beds', 'ACTIVE', 'Buy timber', [interestId]]]);

  // A refusal is shown as a sentence with the store's code as its detail, and nothing changes.
  await fill(page, 'account', { name: 'Bob', provider: 'x', address: 'not-an-address', category: 'OTHER' });
  await page.waitForSelector('.family-note .code-detail');
  assert.equal(await page.textContent('.family-note'), 'That mail address is not valid. Check it and try again. FAMILY_INVALID_EMAIL');
  assert.equal(await page.textContent('.family-note .code-detail'), 'FAMILY_INVALID_EMAIL');
  // Stored choices read as words.
  assert.deepEqual(await items('accounts'), ['Ann · ann@example.org · WorkRemove']);
  assert.deepEqual(await items('projects'), ['Raised beds · ActiveRemove']);
  // What the owner typed stays in the form to be corrected.
  assert.equal(await page.inputValue('[data-family-form="account"] [name="address"]'), 'not-an-address');
  assert.equal(await page.inputValue('[data-family-form="account"] [name="name"]'), 'Bob');
  assert.equal(await page.inputValue('[data-family-form="account"] [name="category"]'), 'OTHER');
  await shot(page, 'family-page.png');

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('button[name="export-calendar"]')]);
  assert.equal(download.suggestedFilename(), 'tolva-calendar.ics');
  const ics = fs.readFileSync(await download.path(), 'utf8');
  assert.ok(ics.startsWith('BEGIN:VCALENDAR\r\n'), ics);
  assert.ok(ics.includes('\r\nSUMMARY:Dentist\\, Ada\r\n'), ics);
  assert.ok(ics.includes('\r\nDESCRIPTION:Bring the card\\;\\nask about braces\r\n'), ics);
  assert.ok(ics.includes('\r\nDTSTART:20250301T093000Z\r\n'), ics);
  await page.waitForFunction(() => document.querySelector('.family-note').textContent === '1 event exported to tolva-calendar.ics.');

  // Removing the interest also takes it out of the project that named it.
  await page.click('[data-family="interests"] li button');
  await eventually(async () => (await items('interests')).length === 0, 'the interest is gone');
  const after = (await family({ op: 'get' })).data;
  assert.deepEqual(after.interests, []);
  assert.deepEqual(after.projects[0].interest_ids, []);
  assert.deepEqual(after.suppressed_topics, ['gardening']);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a stale generation and another window are refused', async () => {
  const now = (await family({ op: 'get' })).data.generation;
  const cases = [
    { name: 'stale', args: { op: 'account_remove', id: 'x', expected_generation: now - 1 }, key: undefined, want: 'FAMILY_STALE_GENERATION' },
    { name: 'other window', args: { op: 'get' }, key: bridge.keys.other, want: 'FAMILY_OWNER_WINDOW_REQUIRED' },
    { name: 'learn without House mail', args: { op: 'learn_mail' }, key: undefined, want: 'FAMILY_MAIL_UNAVAILABLE' },
  ];
  for (const c of cases) {
    const answer = await bridge.call('tolva_family', { request: c.args }, c.key);
    assert.deepEqual([answer.outcome, answer.value], ['reject', c.want], c.name);
  }
  assert.equal((await family({ op: 'get' })).data.generation, now);
});
