'use strict';
// The local profile page through the browser bridge against the real store: the owner allows reading,
// selects a folder of fixture files, reads it, sees the facts, and forgets them. An answer older than
// the shown generation is ignored by the page. A screenshot of the page is kept in the test output. With
// the keyboard, in English and Arabic, against an app paired with the fake House on 127.0.0.1:7433: the
// focus stays where the owner acted through every control of the card, and Allow pressed again while a
// slow House holds the first press up asks once and shows the card busy.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startBridge, launchBrowser, stopCleanly, tempDir, endEach } = require('./support/harness');
const { openPage, shot, startFakeHouse, dataHomeWithCompleteCore, pairDesktop, holdOnboarding } = require('./support/page');
const { eventually } = require('./support/poll');
const { expectFocus } = require('./support/keyboard');

const FIXTURES = path.join(__dirname, 'fixtures', 'profile');

let bridge;
let browser;
let sources;
// The paired app, with a store of its own.
let house;
let paired;
let pairedHome;

test.before(async () => {
  bridge = await startBridge({ windows: ['other'] });
  browser = await launchBrowser();
  house = await startFakeHouse();
  pairedHome = dataHomeWithCompleteCore();
  paired = await startBridge({ env: { XDG_DATA_HOME: pairedHome } });
  await pairDesktop(paired, house);
  // The owner's files: copies of the fixtures in a folder of this user.
  sources = path.join(tempDir('tolva-profile-files-'), 'notes');
  fs.mkdirSync(sources);
  for (const name of fs.readdirSync(FIXTURES)) fs.copyFileSync(path.join(FIXTURES, name), path.join(sources, name));
});

test.after(() => endEach(
  () => browser && browser.close(),
  () => stopCleanly(bridge),
  () => stopCleanly(paired),
  () => house && house.stop(),
  () => pairedHome && fs.rmSync(pairedHome, { recursive: true, force: true }),
  () => sources && fs.rmSync(path.dirname(sources), { recursive: true, force: true }),
));

async function profileGet() {
  const answer = await bridge.call('tolva_local_profile', { request: { op: 'get' } });
  assert.equal(answer.outcome, 'resolve', JSON.stringify(answer.value));
  return answer.value.data;
}

// The profile card, shown on its own: the page's other surfaces (core setup, pairing) stay out of the way.
async function showProfile(page) {
  await page.waitForSelector('#life-profile[data-generation]', { state: 'attached' });
  await page.evaluate(() => {
    document.querySelectorAll('.panel').forEach((p) => { p.hidden = p.id !== 'panel-life'; });
    const card = document.getElementById('life-profile');
    document.body.prepend(card);
    card.style.position = 'relative';
    card.style.zIndex = '10000';
    card.scrollIntoView();
  });
}

async function generationShown(page) {
  return Number(await page.getAttribute('#life-profile', 'data-generation'));
}

test('allow, select a folder, read it, see the facts, forget them', async () => {
  const { page, calls, errors } = await openPage(browser, bridge);
  await showProfile(page);
  assert.equal(await page.getAttribute('#life-profile', 'data-permission'), 'UNSET');
  assert.equal(await page.isVisible('#life-profile-path'), false, 'no source can be chosen before allowing');

  await page.click('#life-profile-allow');
  await page.waitForSelector('#life-profile[data-permission="ALLOW"] #life-profile-path');
  await page.fill('#life-profile-path', sources);
  await page.click('#life-profile-add');
  await page.waitForSelector('#life-profile-sources li[data-source-id]');
  assert.equal(await page.textContent('#life-profile-sources .life-profile-source'), 'notes (directory)');

  await page.click('#life-profile-refresh');
  await page.waitForSelector('#life-profile-facts li');
  const facts = await page.$$eval('#life-profile-facts li', (list) => list.map((li) => li.textContent));
  for (const want of ['Name: Ada Lovelace', 'Place: Berlin · DE', 'Family: Ben · son', 'Family: Cy · cousin',
    'Interests: chess', 'Interests: Piano lessons', 'Projects: Garden shed · buy wood · ACTIVE',
    'Time zones: UTC', 'Events: Book fair · 2026-05-01']) {
    assert.ok(facts.includes(want), want + ' in ' + JSON.stringify(facts));
  }
  assert.match(await page.textContent('#life-profile-last'), /^Last read: 3 files, \d+ facts? \(partly/);
  await shot(page, 'life-profile-facts.png');

  // The store holds what the page shows; the page never sees a source's binding.
  const stored = await profileGet();
  assert.equal(stored.permission, 'ALLOW');
  assert.equal(stored.profile.name.value, 'Ada Lovelace');
  assert.equal(stored.sources.length, 1);
  assert.equal('binding' in stored.sources[0], false);
  assert.equal(stored.last_refresh.files_read, 3);
  assert.equal(stored.last_refresh.skipped, 1);

  // Every change carried the generation shown at the time.
  const sent = calls.filter((c) => c.name === 'tolva_local_profile').map((c) => JSON.parse(c.body).request);
  assert.deepEqual(sent.map((r) => [r.op, r.expected_generation]),
    [['get', undefined], ['allow', 0], ['select_source', 1], ['refresh', 2]]);

  await page.click('#life-profile-forget');
  await page.waitForSelector('#life-profile[data-permission="DENY"] #life-profile-empty');
  assert.equal(await page.locator('#life-profile-facts li').count(), 0);
  assert.equal(await page.locator('#life-profile-sources li').count(), 0);
  const forgotten = await profileGet();
  assert.deepEqual([forgotten.permission, forgotten.sources, forgotten.profile.name, forgotten.profile.family, forgotten.last_refresh],
    ['DENY', [], null, [], null]);
  await shot(page, 'life-profile-forgotten.png');
  assert.deepEqual(errors, []);
  await page.close();
});

test('an answer older than the shown generation is ignored', async () => {
  const { page, errors } = await openPage(browser, bridge);
  await showProfile(page);
  const shown = await generationShown(page);
  assert.ok(shown >= 4, 'the first test left generation ' + shown);
  const current = await profileGet();
  // The next answer the page gets is an older state (as from a read that was overtaken).
  const older = { ok: true, authority: 'LOCAL_READ_ONLY', connection_status: 'LOCAL_ONLY',
    data: { ...current, generation: shown - 1, permission: 'ALLOW' } };
  await page.route('**/ipc/tolva_local_profile', (route) => route.fulfill({
    status: 200, headers: { 'Content-Type': 'application/json', 'X-Tolva-Outcome': 'resolve' }, body: JSON.stringify(older),
  }), { times: 1 });
  await page.evaluate(() => window.TolvaLifeProfile.refresh());
  assert.equal(await generationShown(page), shown);
  assert.equal(await page.getAttribute('#life-profile', 'data-permission'), 'DENY');
  // A newer one is taken.
  await page.evaluate(() => window.TolvaLifeProfile.request({ op: 'allow', acknowledgement: 'READ_SELECTED_LOCAL_PROFILE_SOURCES' }));
  await page.waitForSelector('#life-profile[data-permission="ALLOW"]');
  assert.equal(await generationShown(page), shown + 1);
  assert.deepEqual(errors, []);
  await page.close();
});

test('another window is refused and opens no store', async () => {
  const answer = await bridge.call('tolva_local_profile', { request: { op: 'get' } }, bridge.keys.other);
  assert.deepEqual(answer, { status: 200, outcome: 'reject', value: 'LOCAL_PROFILE_OWNER_WINDOW_REQUIRED' });
  const onboarding = await bridge.call('tolva_onboarding', { request: { op: 'get' } }, bridge.keys.other);
  assert.deepEqual(onboarding, { status: 200, outcome: 'reject', value: 'ONBOARDING_OWNER_WINDOW_REQUIRED' });
  const refused = await bridge.call('tolva_local_profile', { request: { op: 'status' } });
  assert.deepEqual(refused, { status: 200, outcome: 'reject', value: 'LOCAL_PROFILE_OP_INVALID' });
});

// Where the focus goes once the store answered, each step driven with the keyboard: [what, the path typed
// first (none: the field is left as it is), the control pressed with Enter, what shows once answered,
// where the focus then is].
const FOCUS_WALK = (files) => [
  ['a refused add', path.join(files, 'not-there.txt'), '#life-profile-add', '#life-profile-note .code-detail', '#life-profile-path'],
  ['an add', files, '#life-profile-add', '#life-profile-sources li[data-source-id]', '#life-profile-add'],
  ['Read now', null, '#life-profile-refresh', '#life-profile-last', '#life-profile-refresh'],
  ['a removed source', null, '#life-profile-sources li button', '#life-profile-sources:empty', '#life-profile-path'],
  ['Stop reading', null, '#life-profile-deny', '#life-profile[data-permission="DENY"]', '#life-profile-allow'],
  ['Forget everything', null, '#life-profile-forget', '#life-profile-facts:empty', '#life-profile-forget'],
];

test('the focus stays where the owner acted, and Allow pressed again while a slow House holds it up asks once, in English and Arabic', async () => {
  const { page, calls, errors } = await openPage(browser, paired, { before: holdOnboarding });
  await showProfile(page);
  const changes = () => calls.filter((c) => c.name === 'tolva_local_profile').map((c) => JSON.parse(c.body).request)
    .filter((r) => r.op !== 'get');
  const answered = () => page.waitForSelector('#life-profile[aria-busy="false"]', { state: 'attached' });
  for (const lang of ['en', 'ar']) {
    await page.evaluate((l) => window.TolvaI18n.setLanguage(l), lang);
    await answered();

    // A House call under way holds the House client, and the store waits for it: the journal read, whose
    // status the House answers only once let go.
    const asked = changes().length;
    await house.hold('GET', '/house/status');
    const slow = paired.call('poll', { since: 0 });
    await eventually(async () => (await house.held()) >= 1, 'the House holds the journal read');
    await page.focus('#life-profile-allow');
    await page.keyboard.press('Enter');
    await eventually(async () => changes().length === asked + 1, lang + ': Allow asks');
    const busy = await page.$$eval('#life-profile button', (l) => l.map((b) => b.getAttribute('aria-disabled')));
    // Pressed again, with the key and with the pointer, while the first waits.
    await page.keyboard.press('Enter');
    await page.click('#life-profile-allow', { force: true });
    await expectFocus(page, '#life-profile-allow', lang + ': while the House is slow');
    await house.letGo();
    assert.equal((await slow).outcome, 'resolve');
    await page.waitForSelector('#life-profile[data-permission="ALLOW"][aria-busy="false"]');
    assert.deepEqual(changes().slice(asked).map((r) => r.op), ['allow'], lang + ': one Allow');
    assert.ok(busy.length > 0 && busy.every((b) => b === 'true'), lang + ': every control says it is busy ' + JSON.stringify(busy));
    assert.equal(await page.$$eval('#life-profile button[aria-disabled]', (l) => l.length), 0, lang + ': and is back');
    // The button that allowed now stops the reading, in its place.
    await expectFocus(page, '#life-profile-deny', lang + ': after Allow');

    for (const [what, typed, control, shows, focus] of FOCUS_WALK(sources)) {
      const where = `${lang}, after ${what}`;
      const before = changes().length;
      if (typed !== null) await page.fill('#life-profile-path', typed);
      await page.focus(control);
      await page.keyboard.press('Enter');
      await eventually(async () => changes().length === before + 1, where + ': the store is asked');
      await answered();
      await page.waitForSelector(shows, { state: 'attached' });
      await expectFocus(page, focus, where);
      // What a refused add named stays, to be corrected; an added one is emptied.
      if (typed !== null) assert.equal(await page.inputValue('#life-profile-path'), what === 'an add' ? '' : typed, where);
    }
  }
  await page.evaluate(() => window.TolvaI18n.setLanguage('en'));
  assert.deepEqual(errors, []);
  await page.close();
});
