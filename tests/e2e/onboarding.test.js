'use strict';
// Onboarding through the browser bridge against the real store: completing core setup hands off to
// onboarding, whose walk saves every screen with the shown generation and completes on the review
// screen; the 8 s settle count-down closes it; a page opened later leaves a settled onboarding closed
// and reopens one completed less than 8 s ago; once paired, first contact takes the owner's and the
// assistant's names from the completed onboarding instead of asking; and Close or Escape keeps what was
// changed on the screen shown only while the walk has never been completed. Screenshots are kept in the
// test output.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startBridge, launchBrowser, stopCleanly, endEach } = require('./support/harness');
const { openPage, shot, startFakeHouse, dataHomeWithCompleteCore, pairDesktop } = require('./support/page');
const { eventually } = require('./support/poll');

let house;
let bridge;
let browser;
let dataHome;

test.before(async () => {
  house = await startFakeHouse();
  await house.reply('GET', '/house/status', 200, { desktop_decision_context: 'right-pane.v1', ok: true });
  await house.reply('GET', '/tolva/thread', 200, { head: 0, events: [] });
  dataHome = dataHomeWithCompleteCore();
  bridge = await startBridge({ env: { XDG_DATA_HOME: dataHome } });
  browser = await launchBrowser();
});

test.after(() => endEach(
  () => browser && browser.close(),
  () => stopCleanly(bridge),
  () => house && house.stop(),
  () => dataHome && fs.rmSync(dataHome, { recursive: true, force: true }),
));

async function onboardingGet() {
  const answer = await bridge.call('tolva_onboarding', { request: { op: 'get' } });
  assert.equal(answer.outcome, 'resolve', JSON.stringify(answer.value));
  return answer.value.data;
}

async function onScreen(page, screen) {
  await page.waitForSelector(`#tolva-onboarding-root:not([hidden]) .onboarding[data-screen="${screen}"]`);
}

async function next(page, screen) {
  await page.click('#onboarding-next');
  await onScreen(page, screen);
}

test('the hand-off after core setup opens onboarding, whose walk completes and settles', async () => {
  const { page, calls, errors } = await openPage(browser, bridge);
  // The core is complete and onboarding has never completed: the hand-off opens it over the stage.
  await onScreen(page, 'machine/identity');
  assert.equal(await page.getAttribute('#stage', 'inert'), '');
  assert.equal(await page.getAttribute('#tolva-core-root', 'inert'), '');
  await page.waitForFunction(() => document.getElementById('onboarding-machine').textContent.startsWith('This computer is set up'));
  await shot(page, 'onboarding-first-screen.png');

  await next(page, 'tolva/meet');
  await page.fill('#onboarding-tolva-name', 'Juno');
  await page.selectOption('#onboarding-pronouns', 'SHE');
  await next(page, 'you/main');
  // A refused answer is shown and the screen stays.
  await page.fill('#onboarding-user-name', 'sk-live-1234');
  await page.click('#onboarding-next');
  await page.waitForFunction(() => document.getElementById('onboarding-status').textContent.length > 0);
  assert.equal(await page.textContent('#onboarding-status'),
    'That looks like a password or a key. Leave secrets out of your preferences. ONBOARDING_CREDENTIAL_NOT_ALLOWED');
  assert.equal(await page.textContent('#onboarding-status .code-detail'), 'ONBOARDING_CREDENTIAL_NOT_ALLOWED');
  await onScreen(page, 'you/main');
  await page.fill('#onboarding-user-name', 'Ada');
  await page.fill('#onboarding-location', 'Berlin');
  await next(page, 'you/profile');
  await page.selectOption('#onboarding-profile-permission', 'ALLOW');
  await next(page, 'intelligence/I-00');
  await page.selectOption('#onboarding-thinking', 'LOCAL');
  await next(page, 'trust/main');
  await next(page, 'welcome/review');
  const summary = await page.textContent('.onboarding-summary');
  assert.ok(summary.includes('Juno') && summary.includes('Ada') && summary.includes('Berlin'), summary);
  await shot(page, 'onboarding-review.png');

  await page.click('#onboarding-finish');
  await page.waitForSelector('#onboarding-settle');
  // In English the line shows as the English pack's plain rewrite.
  assert.match(await page.textContent('#onboarding-settle'), /^Saved\. This closes in [1-8] s\.$/);
  await shot(page, 'onboarding-settle.png');
  await page.waitForSelector('#tolva-onboarding-root', { state: 'hidden' });
  assert.equal(await page.getAttribute('#stage', 'inert'), null);

  const state = await onboardingGet();
  assert.equal(state.completed, true);
  assert.equal(state.generation, 7);
  const p = state.preferences;
  assert.deepEqual([p.tolva_name, p.pronouns, p.user_name, p.location, p.profile_permission, p.thinking, p.trust],
    ['Juno', 'SHE', 'Ada', 'Berlin', 'ALLOW', 'LOCAL', 'ASK']);
  // The profile choice reached the local profile too.
  const profile = await bridge.call('tolva_local_profile', { request: { op: 'get' } });
  assert.equal(profile.value.data.permission, 'ALLOW');

  // Every change carried the generation the page showed.
  const sent = calls.filter((c) => c.name === 'tolva_onboarding').map((c) => JSON.parse(c.body).request)
    .filter((r) => r.op !== 'get');
  assert.deepEqual(sent.map((r) => [r.op, r.expected_generation, r.phase && r.phase + '/' + r.sub]), [
    ['save', 0, 'tolva/meet'], ['save', 1, 'you/main'], ['save', 2, 'you/profile'], ['save', 2, 'you/profile'],
    ['save', 3, 'intelligence/I-00'], ['save', 4, 'trust/main'], ['save', 5, 'welcome/review'], ['complete', 6, undefined],
  ]);
  // Looking through Preferences afterwards changes nothing: Back and Next move between the screens and
  // nothing is saved, so the onboarding stays completed; a changed answer is saved and asks to finish again.
  const saves = () => calls.filter((c) => c.name === 'tolva_onboarding' && JSON.parse(c.body).request.op !== 'get').length;
  const savedBefore = saves();
  // Opened again, Preferences start at the first screen.
  await page.click('#tolva-onboarding-open');
  await onScreen(page, 'machine/identity');
  for (const screen of ['tolva/meet', 'you/main', 'you/profile', 'intelligence/I-00', 'trust/main', 'welcome/review']) {
    await next(page, screen);
  }
  const review = await page.$$eval('.onboarding-summary dd', (list) => list.map((d) => d.textContent));
  assert.deepEqual(review, ['Juno', 'Ada', 'Berlin', 'Allow', 'Ask me'], 'choices read as the owner picked them');
  await page.click('#onboarding-back');
  await onScreen(page, 'trust/main');
  await page.click('#onboarding-back');
  await onScreen(page, 'intelligence/I-00');
  await page.click('#onboarding-next');
  await onScreen(page, 'trust/main');
  await page.click('#tolva-onboarding-root .onboarding-close');
  await page.waitForSelector('#tolva-onboarding-root', { state: 'hidden' });
  assert.equal(saves(), savedBefore, 'looking through saved nothing');
  const looked = await onboardingGet();
  assert.deepEqual([looked.completed, looked.generation, looked.phase, looked.sub], [true, 7, 'welcome', 'review']);

  await page.click('#tolva-onboarding-open');
  await onScreen(page, 'machine/identity');
  for (const screen of ['tolva/meet', 'you/main', 'you/profile', 'intelligence/I-00', 'trust/main']) await next(page, screen);
  await page.selectOption('#onboarding-trust', 'HAND_OFF');
  await page.click('#onboarding-next');
  await onScreen(page, 'welcome/review');
  await page.waitForSelector('#onboarding-finish');
  const changed = calls.filter((c) => c.name === 'tolva_onboarding').map((c) => JSON.parse(c.body).request).pop();
  assert.deepEqual(changed, { op: 'save', expected_generation: 7, phase: 'welcome', sub: 'review', preferences: { trust: 'HAND_OFF' } });
  await page.click('#onboarding-finish');
  await page.waitForSelector('#tolva-onboarding-root', { state: 'hidden' });
  assert.equal((await onboardingGet()).completed, true);
  assert.deepEqual(errors.filter((e) => !e.includes('status of 4')), []);
  await page.close();
});

test('a settled onboarding stays closed; one completed within 8 s opens and settles', async () => {
  const settled = await openPage(browser, bridge);
  await eventually(() => settled.names().includes('tolva_onboarding'), 'the hand-off looks at onboarding');
  await settled.page.waitForSelector('#view-local-mail:not([hidden])');
  assert.equal(await settled.page.isHidden('#tolva-onboarding-root'), true);
  await settled.page.close();

  // The owner goes back to the review and completes again: a page opened now continues the settle.
  const before = await onboardingGet();
  const saved = await bridge.call('tolva_onboarding', { request: { op: 'save', expected_generation: before.generation,
    phase: 'welcome', sub: 'review', preferences: {} } });
  assert.equal(saved.value.data.completed, false);
  const done = await bridge.call('tolva_onboarding', { request: { op: 'complete', expected_generation: before.generation + 1,
    acknowledgement: 'LOCAL_PREFERENCES_ONLY' } });
  assert.equal(done.value.data.completed, true);
  // The page's clock stands half a second after the completion, however long the page takes to open on a
  // busy machine; only then does it run on, through the whole count-down.
  const completedAt = done.value.data.completed_at_ms;
  assert.equal(typeof completedAt, 'number');
  const fresh = await openPage(browser, bridge, { before: async (p) => {
    await p.clock.install({ time: completedAt });
    await p.clock.pauseAt(completedAt + 500);
  } });
  await fresh.page.waitForSelector('#tolva-onboarding-root:not([hidden]) #onboarding-settle');
  await fresh.page.clock.runFor(8000);
  await fresh.page.waitForSelector('#tolva-onboarding-root', { state: 'hidden' });
  await fresh.page.close();
});

test('first contact takes the names of the completed onboarding', async () => {
  await pairDesktop(bridge, house);
  const { page, names } = await openPage(browser, bridge);
  await page.waitForSelector('#view-realm:not([hidden])');
  assert.equal(await page.$eval('#first-contact', (e) => e.children.length), 0, 'first contact did not ask');
  assert.ok(names().indexOf('tolva_onboarding') < names().indexOf('workspace_snapshot'), names().join(' '));
  await page.close();
});

// Closes the open walk with Close or Escape and waits until it is gone.
async function closeWith(page, how) {
  if (how === 'Escape') await page.keyboard.press('Escape');
  else await page.click('#tolva-onboarding-root .onboarding-close');
  await page.waitForSelector('#tolva-onboarding-root', { state: 'hidden' });
}

// Opens Preferences and walks to the screen about the owner, where the place they live is asked.
async function openAtAboutYou(page) {
  await page.click('#tolva-onboarding-open');
  await onScreen(page, 'machine/identity');
  await next(page, 'tolva/meet');
  await next(page, 'you/main');
}

const onboardingChanges = (calls) => calls.filter((c) => c.name === 'tolva_onboarding')
  .map((c) => JSON.parse(c.body).request).filter((r) => r.op !== 'get');

test('Close and Escape keep what changed on the screen shown only while the walk has never been completed', async () => {
  // Never completed (a store of its own): what the owner changed on the screen shown is saved, as Next
  // would, so a name given and then closed is not asked again.
  const freshHome = dataHomeWithCompleteCore();
  const fresh = await startBridge({ env: { XDG_DATA_HOME: freshHome } });
  const freshStore = async () => (await fresh.call('tolva_onboarding', { request: { op: 'get' } })).value.data;
  try {
    const { page, calls } = await openPage(browser, fresh);
    await onScreen(page, 'machine/identity');
    await next(page, 'tolva/meet');
    await page.fill('#onboarding-tolva-name', 'Juno');
    await closeWith(page, 'Close');
    await openAtAboutYou(page);
    await page.fill('#onboarding-location', 'Hamburg');
    await closeWith(page, 'Escape');
    const kept = onboardingChanges(calls).filter((r) => Object.keys(r.preferences).length)
      .map((r) => [r.op, r.phase + '/' + r.sub, r.preferences]);
    assert.deepEqual(kept, [['save', 'tolva/meet', { tolva_name: 'Juno' }], ['save', 'you/main', { location: 'Hamburg' }]]);
    const stored = await freshStore();
    assert.deepEqual([stored.completed, stored.preferences.tolva_name, stored.preferences.location], [false, 'Juno', 'Hamburg']);
    await page.close();
  } finally {
    await stopCleanly(fresh);
    fs.rmSync(freshHome, { recursive: true, force: true });
  }

  // Completed: Close and Escape leave the store as it is, whatever was changed, so the walk stays
  // completed and does not open by itself at the next start.
  const { page, calls } = await openPage(browser, bridge);
  await page.waitForSelector('#view-realm:not([hidden])');
  const before = await onboardingGet();
  assert.equal(before.completed, true);
  for (const how of ['Close', 'Escape']) {
    await openAtAboutYou(page);
    await page.fill('#onboarding-location', 'Hamburg');
    await closeWith(page, how);
    assert.deepEqual(onboardingChanges(calls), [], how + ' saved nothing');
    const after = await onboardingGet();
    assert.deepEqual([after.completed, after.generation, after.preferences.location], [true, before.generation, 'Berlin'], how);
  }
  // A change the owner moved on with is saved, and the walk asks to be finished again; Close on the next
  // screen still keeps nothing, since this walk was completed.
  await openAtAboutYou(page);
  await page.fill('#onboarding-location', 'Hamburg');
  await next(page, 'you/profile');
  await page.selectOption('#onboarding-profile-permission', 'DENY');
  await closeWith(page, 'Close');
  assert.deepEqual(onboardingChanges(calls).map((r) => [r.phase + '/' + r.sub, r.preferences]),
    [['you/profile', { location: 'Hamburg' }]]);
  const moved = await onboardingGet();
  assert.deepEqual([moved.completed, moved.preferences.location, moved.preferences.profile_permission], [false, 'Hamburg', 'ALLOW']);
  await page.close();
});
