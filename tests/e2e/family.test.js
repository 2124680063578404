'use strict';
// The family page through the browser bridge against the real family store: the owner adds an account,
// an interest and a project with the page's forms, exports the calendar (an event filed through the
// queue is in it), and removes an item. A screenshot of the page is kept in the test output. With the
// keyboard, in English and Arabic, the focus stays where the owner acted through adds, removes and
// refusals, and the Enter of an input method that composes submits no form.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startBridge, launchBrowser, stopCleanly, endEach } = require('./support/harness');
const { openPage, shot } = require('./support/page');
const { eventually } = require('./support/poll');
const { press, compose, expectFocus } = require('./support/keyboard');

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

// Where the focus goes once the store answered, each step driven with the keyboard: [what, the form and its
// values (typed into the fields; the last one pressed), the key's place (a field's name, or "add"), what
// shows once answered, where the focus then is].
const FOCUS_WALK = (lang) => [
  ['a refusal that names a field', 'account', { name: 'Cara', provider: 'Posteo', address: 'cara-at-example' }, 'add',
    '.family-note .code-detail', '[data-family-form="account"] [name="address"]'],
  ['an add from a field', 'account', { address: `cara-${lang}@example.org` }, 'address',
    `[data-family="accounts"] li:has-text("cara-${lang}@example.org")`, '[data-family-form="account"] [name="address"]'],
  ['an add from its button', 'account', { name: 'Dan', provider: 'Posteo', address: `dan-${lang}@example.org` }, 'add',
    `[data-family="accounts"] li:has-text("dan-${lang}@example.org")`, '[data-family-form="account"] button[type="submit"]'],
  ['a refusal that names no field', 'interest', { topic: 'garden', label: 'x'.repeat(201) }, 'label',
    '.family-note .code-detail', '[data-family-form="interest"] [name="topic"]'],
];

test('the focus stays where the owner acted, and a composing input method submits no form, in English and Arabic', async () => {
  const { page, calls, errors } = await openPage(browser, bridge);
  await showFamily(page);
  await page.evaluate(() => window.addEventListener('submit', () => { window.__submits++; }, true));
  const changes = () => calls.filter((c) => c.name === 'tolva_family' && JSON.parse(c.body).request.op !== 'get').length;
  // An account's row, by the id the store gave it.
  const row = async (address) => {
    const account = (await family({ op: 'get' })).data.accounts.find((a) => a.address === address);
    return `[data-family="accounts"] li[data-id="${account.id}"]`;
  };
  for (const lang of ['en', 'ar']) {
    await page.evaluate((l) => window.TolvaI18n.setLanguage(l), lang);
    for (const [what, form, values, key, shows, focus] of FOCUS_WALK(lang)) {
      const where = `${lang}, after ${what}`;
      const asked = changes();
      const at = `[data-family-form="${form}"] `;
      for (const [name, value] of Object.entries(values)) await page.fill(at + `[name="${name}"]`, value);
      await page.focus(key === 'add' ? at + 'button[type="submit"]' : at + `[name="${key}"]`);
      await press(page, ['Enter'], where);
      await eventually(async () => changes() === asked + 1, where + ': the store is asked');
      await page.waitForSelector(shows);
      await expectFocus(page, focus, where);
    }
    // What a refused form holds stays, to be corrected; an added one is emptied.
    assert.equal(await page.inputValue('[data-family-form="interest"] [name="label"]'), 'x'.repeat(201), lang);
    assert.equal(await page.inputValue('[data-family-form="account"] [name="name"]'), '', lang);
    await page.fill('[data-family-form="interest"] [name="label"]', '');

    // Removed: the focus goes to the next control of the card, the next row's Remove, and after the last
    // row the form's first field.
    const [cara, dan] = [await row(`cara-${lang}@example.org`), await row(`dan-${lang}@example.org`)];
    for (const [gone, focus] of [[cara, dan + ' button'], [dan, '[data-family-form="account"] [name="name"]']]) {
      await page.focus(gone + ' button');
      await press(page, ['Enter'], `${lang}, removing ${gone}`);
      await page.waitForSelector(gone, { state: 'detached' });
      await expectFocus(page, focus, `${lang}, after removing ${gone}`);
    }

    // Enter while an input method composes in a field of each form is the input method's alone.
    const asked = changes();
    await page.evaluate(() => { window.__submits = 0; });
    for (const form of ['account', 'interest', 'project']) {
      const field = `[data-family-form="${form}"] input`;
      await page.focus(field);
      await press(page, [compose('\u82b1\u56ed'), 'Enter', compose('')], `${lang}, composing in the ${form} form`);
      await expectFocus(page, field, `${lang}, composing in the ${form} form`);
    }
    assert.deepEqual([await page.evaluate(() => window.__submits), changes()], [0, asked], lang + ': nothing was submitted');
  }
  await page.evaluate(() => window.TolvaI18n.setLanguage('en'));
  assert.deepEqual(errors, []);
  await page.close();
});
