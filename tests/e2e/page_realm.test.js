'use strict';
// The main controller against the fake House on 127.0.0.1:7433 with a paired desktop: first contact and a
// House that is not READY, Continue before the greeting's check answered, a workspace that does not apply, rejected journal batches and the loop's
// cadence, the local House address, a thread switch while a page is in flight, two drafts queued on one
// delivery chain, the retry of a failed newest page (which keeps the focus), the route read of every cycle
// and the offline view's last event, and drafts the chain keeps. The page's clock is Playwright's and stands still unless a test
// moves it, so every timer of the controller fires only when asked.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startBridge, launchBrowser, stopCleanly, endEach } = require('./support/harness');
const { openPage, shot, startFakeHouse, dataHomeWithCompleteCore, pairDesktop, probeNativeCalls, holdOnboarding } = require('./support/page');
const { eventually } = require('./support/poll');
const { expectFocus } = require('./support/keyboard');

const MAX_SAFE = 9007199254740991;
// Noon on the machine's own calendar, so that events a minute old lie on "today".
const T0 = new Date(2026, 2, 10, 12, 0, 0).getTime();
const NOW = Math.floor(T0 / 1000);
const STATUS = { desktop_decision_context: 'right-pane.v1', mirell_detail: { open_proposals: 0 }, ok: true };
const NEVER_SHOWN = 'This line came in a batch the page refused.';

let house;
let bridge;
let browser;
let dataHome;
let journalThread;

function message(seq, text, at = NOW - 120 + seq) {
  return { seq, type: seq % 2 ? 'user.message.committed' : 'tolva.response.committed', at, text };
}


// Opens the page with its clock stopped at T0, no stored thread choice and no kept greeting, and continues
// past first contact, whose READY workspace the realm then takes. `route` may hold or rewrite native calls
// in transit. The onboarding store answers busy here, so first contact asks and the hand-off after setup
// keeps the realm in view (onboarding has its own tests).
async function openRealm({ route } = {}) {
  const opened = await openPage(browser, bridge, {
    before: async (page) => {
      await page.clock.install({ time: T0 - 1000 });
      await page.clock.pauseAt(T0);
      await page.addInitScript(probeNativeCalls);
      await page.addInitScript(() => {
        localStorage.removeItem('tolva.thread.selected.v1');
        localStorage.removeItem('tolva.first-contact.v1');
      });
      await holdOnboarding(page);
      if (route) await route(page);
    },
  });
  await opened.page.fill('#first-contact-owner', 'Ada');
  await opened.page.click('#first-contact-continue');
  return opened;
}

const probed = (page) => page.evaluate(() => window.__nativeProbe.calls());
const polls = async (page) => (await probed(page)).filter((c) => c.name === 'poll');

// Waits until every native answer the page asked for has been taken in.
async function settled(page) {
  await eventually(() => page.evaluate(() => window.__nativeProbe.open() === 0), 'the page takes in its answers');
}

const conn = (page) => page.textContent('#conn');

// What the House answers from now on: its status and its journal thread.
async function houseHolds(thread, status = [200, STATUS]) {
  await house.reply('GET', '/house/status', status[0], status[1]);
  await house.reply('GET', '/tolva/thread', 200, thread);
}
const TWO = { head: 2, events: [message(1, 'first'), message(2, 'second')] };

test.before(async () => {
  house = await startFakeHouse();
  await houseHolds(TWO);
  dataHome = dataHomeWithCompleteCore();
  bridge = await startBridge({ env: { XDG_DATA_HOME: dataHome, HOSTNAME: 'page-realm-desktop' } });
  await pairDesktop(bridge, house);
  const ws = await bridge.call('workspace_snapshot', {});
  journalThread = ws.value.workspace.thread_heads[0].id;
  browser = await launchBrowser();
});

test.after(() => endEach(
  () => browser && browser.close(),
  () => stopCleanly(bridge),
  () => house && house.stop(),
  () => dataHome && fs.rmSync(dataHome, { recursive: true, force: true }),
));

test('first contact holds the realm back while the House workspace is not READY', async () => {
  await houseHolds(TWO, [503, { error: 'BUSY' }]);
  const { page, errors } = await openRealm();
  await page.waitForFunction(() => document.querySelector('#first-contact [role="status"]').textContent ===
    'Your House is not ready yet. Try again in a moment.');
  await settled(page);
  await page.clock.fastForward(60000);
  await settled(page);
  const names = (await probed(page)).map((p) => p.name);
  // The greeting's check as it shows and, when that answered before Continue, the check Continue asks.
  const asked = names.filter((n) => ['workspace_snapshot', 'poll', 'thread_page'].includes(n));
  assert.ok(asked.length >= 1 && asked.length <= 2 && asked.every((n) => n === 'workspace_snapshot'), asked.join(' '));
  assert.equal(await page.isVisible('#view-realm'), false);
  assert.equal(await page.isEnabled('#first-contact-continue'), true, 'the owner can check again');
  assert.deepEqual(errors, []);
  await page.close();
});

// On a busy machine Continue can come before the check the greeting began as it showed: Continue then
// waits for that check, and its answer, when it comes, decides.
test('Continue pressed while the greeting\'s check is on its way takes that check\'s answer', async () => {
  const cases = [
    { name: 'a House that is not READY', status: [503, { error: 'BUSY' }], realm: false },
    { name: 'a READY House', status: [200, STATUS], realm: true },
  ];
  for (const c of cases) {
    await houseHolds(TWO, c.status);
    let held = null;
    const { page, errors } = await openRealm({
      route: (p) => p.route('**/ipc/workspace_snapshot', async (route) => {
        if (!held) { held = route; return; }
        await route.continue();
      }),
    });
    await eventually(() => held !== null, c.name + ': the greeting\'s check is asked for');
    assert.equal(await page.textContent('#first-contact [role="status"]'), 'Checking House', c.name);
    await held.continue();
    if (c.realm) {
      await page.waitForSelector('#view-realm:not([hidden])');
    } else {
      await page.waitForFunction(() => document.querySelector('#first-contact [role="status"]').textContent ===
        'Your House is not ready yet. Try again in a moment.');
      assert.equal(await page.isEnabled('#first-contact-continue'), true, c.name + ': the owner can check again');
    }
    await settled(page);
    // The realm takes the greeting's READY workspace and reads none of its own.
    assert.equal((await probed(page)).filter((p) => p.name === 'workspace_snapshot').length, 1, c.name);
    assert.equal(await page.isVisible('#view-realm'), c.realm, c.name);
    assert.deepEqual(errors, [], c.name);
    await page.close();
  }
});

test('a workspace that does not apply leads to one status poll and no journal loop', async () => {
  const cases = [
    {
      name: 'the House head lies beyond the safe integers, so the snapshot does not parse',
      status: [200, STATUS],
      thread: { head: 2 ** 53, events: [message(1, 'first')] },
      conn: 'Workspace not connected',
    },
  ];
  for (const c of cases) {
    await houseHolds(c.thread, c.status);
    const { page, errors } = await openRealm();
    await eventually(async () => (await polls(page)).length > 0, c.name + ': the probe poll');
    await settled(page);
    // A minute of the page's time: no journal cycle may follow the probe.
    await page.clock.fastForward(60000);
    await settled(page);
    const asked = await polls(page);
    assert.deepEqual(asked.map((p) => p.body), [{ since: MAX_SAFE }], c.name);
    assert.equal((await page.evaluate(() => window.TolvaRealm.state())).loop, false, c.name);
    const names = (await probed(page)).map((p) => p.name);
    assert.equal(names.includes('thread_page'), false, c.name + ': no page is read');
    assert.equal(names.filter((n) => n === 'workspace_snapshot').length, 1, c.name);
    assert.equal(await page.isVisible('#view-realm'), true, c.name);
    assert.equal(await conn(page), c.conn, c.name);
    assert.deepEqual(errors, [], c.name);
    await page.close();
  }
});

test('a refused journal batch is never shown and the loop goes on every 2,500 ms', async () => {
  const cases = [
    {
      // The app's House answers always carry one subscription id; another one can only be made in transit.
      name: 'another subscription id',
      next: { head: 3, events: [message(1, 'first'), message(2, 'second'), message(3, NEVER_SHOWN)] },
      route: (page) => page.route('**/ipc/poll', async (route) => {
        const response = await route.fetch();
        const batch = await response.json();
        await route.fulfill({ response, body: JSON.stringify({ ...batch, subscription_id: 'another-subscription' }) });
      }),
      conn: 'House stream renewed',
      // Each refusal renews the workspace, whose journal sequence the next poll starts from.
      since: [2, 3, 3],
      renewals: 3,
    },
    {
      name: 'a head behind the stream',
      start: { head: 10, events: [message(1, 'first'), message(2, 'second')] },
      next: { head: 5, events: [message(1, 'first'), message(2, 'second'), message(5, NEVER_SHOWN)] },
      // The English pack's plain wording of "House stream held · {reason}".
      conn: 'Updates from your House are paused \u00b7 STREAM_HEAD_REGRESSED',
      since: [10, 10, 10],
      renewals: 0,
    },
  ];
  for (const c of cases) {
    await houseHolds(c.start || TWO);
    const { page, errors } = await openRealm({ route: c.route });
    await page.waitForSelector('#view-realm:not([hidden])');
    await eventually(async () => (await probed(page)).some((p) => p.name === 'thread_page'), c.name + ': the first page');
    await settled(page);
    assert.deepEqual(await polls(page), [], c.name + ': the first cycle waits for its timer');
    await page.click('#context-tolva');
    assert.deepEqual(await page.$$eval('#thread .msg-body', (l) => l.map((e) => e.textContent)), ['first', 'second']);

    // The House moves on; the loop's first cycle runs now, each later one 2,500 ms after the one before.
    await house.reply('GET', '/tolva/thread', 200, c.next);
    await page.clock.runFor(0);
    await settled(page);
    await page.clock.runFor(2500);
    await settled(page);
    await page.clock.runFor(2500);
    await settled(page);
    const asked = await polls(page);
    assert.deepEqual(asked.map((p) => p.at - T0), [0, 2500, 5000], c.name);
    assert.deepEqual(asked.map((p) => p.body.since), c.since, c.name);
    const names = (await probed(page)).map((p) => p.name);
    assert.equal(names.filter((n) => n === 'workspace_snapshot').length, 1 + c.renewals, c.name);
    assert.equal(names.includes('approval_state'), false, c.name + ': a refused batch reads no proposals');
    assert.equal(await conn(page), c.conn, c.name);
    assert.equal(await page.getAttribute('#conn', 'data-bad'), c.renewals ? 'false' : 'true', c.name);
    assert.deepEqual(await page.$$eval('#thread .msg-body', (l) => l.map((e) => e.textContent)), ['first', 'second'], c.name);
    const taken = await page.evaluate(() => window.TolvaRealm.activity().events.map((e) => e.text));
    assert.equal(taken.includes(NEVER_SHOWN), false, c.name + ': the batch never reaches the transcript');
    assert.equal((await page.evaluate(() => window.TolvaRealm.state())).loop, true, c.name);
    assert.deepEqual(errors, [], c.name);
    await page.close();
  }
});

test('the loopback House address counts as the House on this computer with or without trailing slashes', async () => {
  const { page, errors } = await openRealm();
  await page.waitForSelector('#view-realm:not([hidden])');
  const cases = [
    ['http://127.0.0.1:7433', true],
    ['http://127.0.0.1:7433/', true],
    ['http://127.0.0.1:7433///', true],
    ['http://127.0.0.1:7433/house', false],
    ['http://localhost:7433/', false],
    ['https://127.0.0.1:7433/', false],
    ['http://127.0.0.1:7434/', false],
    ['http://127.0.0.1/', false],
    ['', false],
  ];
  const got = await page.evaluate((urls) => urls.map((u) => window.TolvaRealm.isLocalHouse(u)), cases.map((c) => c[0]));
  assert.deepEqual(cases.map((c, i) => [c[0], got[i]]), cases);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a thread switch while its first page is in flight drops that page', async () => {
  // Three messages of today with older history: a page that is taken in asks at once for the one before it.
  const today = { head: 7, events: [message(5, 'five'), message(6, 'six'), message(7, 'seven')] };
  await houseHolds(today);
  let held = null;
  const { page, errors } = await openRealm({
    route: (p) => p.route('**/ipc/thread_page', async (route) => {
      const body = JSON.parse(route.request().postData());
      if (!held && body.threadId === journalThread) { held = route; return; }
      await route.continue();
    }),
  });
  await page.waitForSelector('#view-realm:not([hidden])');
  await page.click('#context-tolva');
  await eventually(() => held !== null, 'the journal thread\'s first page is asked for');
  const other = 'thread-elsewhere';
  await page.evaluate((id) => window.TolvaRealm.selectThread(id), other);
  await eventually(async () => (await probed(page)).filter((p) => p.name === 'thread_page').length === 2, 'the second page');
  // The held page arrives only now, after the owner moved on.
  await held.continue();
  await settled(page);
  const pages = (await probed(page)).filter((p) => p.name === 'thread_page').map((p) => p.body);
  assert.deepEqual(pages, [
    { threadId: journalThread, before: null, limit: 50 },
    { threadId: other, before: null, limit: 50 },
  ]);
  assert.equal((await page.evaluate(() => window.TolvaRealm.state())).selected, other);
  assert.equal(await page.locator('#thread .msg').count(), 0);
  assert.equal(await page.isVisible('#load-earlier'), false);
  assert.deepEqual(await page.evaluate(() => window.TolvaRealm.activity().events), [], 'the late page was not kept');

  // Back on the journal thread its page is read again and taken in, with the page before it.
  await page.click('#thread-list button[data-thread-id="' + journalThread + '"]');
  await page.waitForSelector('#thread .msg');
  await settled(page);
  assert.deepEqual(await page.$$eval('#thread .msg-body', (l) => l.map((e) => e.textContent)), ['five', 'six', 'seven']);
  const again = (await probed(page)).filter((p) => p.name === 'thread_page').map((p) => p.body).slice(2);
  assert.deepEqual(again, [
    { threadId: journalThread, before: null, limit: 50 },
    { threadId: journalThread, before: 5, limit: 50 },
  ]);
  assert.deepEqual(errors, []);
  await page.close();
});

test('two drafts sent quickly keep their order; when the first is held the second waits paused', async () => {
  await houseHolds(TWO);
  let held = null;
  const { page, errors } = await openRealm({
    route: (p) => p.route('**/ipc/tolva_routing_state_get', async (route) => {
      if (!held) { held = route; return; }
      await route.continue();
    }),
  });
  await page.waitForSelector('#view-realm:not([hidden])');
  await page.click('#context-tolva');
  await page.waitForSelector('#thread .msg');
  await settled(page);
  const before = (await probed(page)).length;

  await page.fill('#input', 'First draft');
  await page.click('#btn-send');
  await eventually(() => held !== null, 'the first draft reaches the routing layer');
  // The second is written and sent while the first is still on its way.
  await page.fill('#input', 'Second draft');
  await page.click('#btn-send');
  await page.waitForFunction(() => document.querySelectorAll('#drafts .draft').length === 2);
  assert.equal((await page.evaluate(() => window.TolvaRealm.state())).chain.length, 2, 'both wait on one chain');
  await held.continue();
  const notice = 'Model routing is on hold. Your draft stays here; later queued drafts are paused.';
  await page.waitForFunction((want) => document.getElementById('delivery-status').textContent === want, notice);
  await settled(page);

  const drafts = (await bridge.call('app_state', {})).value.drafts;
  assert.deepEqual(drafts.map((d) => d.text), ['First draft', 'Second draft']);
  const [first, second] = drafts.map((d) => d.client_msg_id);
  const asked = (await probed(page)).slice(before).map((c) => [c.name, c.body]);
  assert.deepEqual(asked, [
    ['save_draft', { text: 'First draft' }],
    ['app_state', {}],
    ['tolva_routing_state_get', { input: { thread_id: journalThread } }],
    ['save_draft', { text: 'Second draft' }],
  ]);
  const state = await page.evaluate(() => window.TolvaRealm.state());
  assert.deepEqual({ chain: state.chain, paused: state.paused }, { chain: [second], paused: true });
  const listed = await page.$$eval('#drafts .draft', (l) => l.map((li) => ({
    id: li.getAttribute('data-draft-id'),
    text: li.querySelector('.draft-text').textContent,
    send: li.querySelector('button:not(.ghost)').getAttribute('aria-disabled'),
    disabled: li.querySelector('button:not(.ghost)').disabled,
  })));
  // The second, queued, says so: its Send / check status is busy, and stays in the keyboard's reach.
  assert.deepEqual(listed, [
    { id: first, text: 'First draft', send: null, disabled: false },
    { id: second, text: 'Second draft', send: 'true', disabled: false },
  ]);
  assert.equal(await page.inputValue('#input'), '');
  await shot(page, 'page-realm-drafts.png');
  assert.deepEqual(errors, []);
  await page.close();
  for (const id of [first, second]) assert.equal((await bridge.call('discard_draft', { draftId: id })).value.ok, true);
});

test('a failed newest page offers a retry that reads the newest page again', async () => {
  await houseHolds(TWO);
  let refused = 0;
  // The retry's read, held until the test lets it go.
  let held = null;
  const { page, errors } = await openRealm({
    route: (p) => p.route('**/ipc/thread_page', async (route) => {
      if (refused === 0) {
        refused++;
        await route.fulfill({ status: 200, contentType: 'application/json', headers: { 'X-Tolva-Outcome': 'reject' }, body: '"HOUSE_REQUEST_FAILED"' });
        return;
      }
      if (!held) { held = route; return; }
      await route.continue();
    }),
  });
  await page.waitForSelector('#view-realm:not([hidden])');
  await page.click('#context-tolva');
  await page.waitForFunction(() => {
    const b = document.getElementById('load-earlier');
    return !b.hidden && b.textContent === 'Could not load earlier days \u00b7 Retry';
  });
  assert.equal(await page.locator('#thread .msg').count(), 0);
  // Pressed with the key, and again while its read is on its way: the button says it is loading and keeps
  // the focus, and the second press reads nothing.
  await page.focus('#load-earlier');
  await page.keyboard.press('Enter');
  await eventually(() => held !== null, 'the retry reads the newest page');
  const loading = await page.$eval('#load-earlier', (b) => [b.textContent, b.getAttribute('aria-disabled')]);
  await page.keyboard.press('Enter');
  await expectFocus(page, '#load-earlier', 'while the page loads');
  await held.continue();
  await page.waitForSelector('#thread .msg');
  assert.deepEqual(loading, ['Loading earlier messages\u2026', 'true']);
  // The whole thread is loaded and the button gone: the focus is on the next control, the composer.
  await expectFocus(page, '#input', 'once the thread is loaded');
  await settled(page);
  assert.deepEqual(await page.$$eval('#thread .msg-body', (l) => l.map((e) => e.textContent)), ['first', 'second']);
  const pages = (await probed(page)).filter((p) => p.name === 'thread_page').map((p) => p.body);
  assert.deepEqual(pages, [
    { threadId: journalThread, before: null, limit: 50 },
    { threadId: journalThread, before: null, limit: 50 },
  ]);
  assert.equal(await page.isVisible('#load-earlier'), false, 'the whole thread is loaded');
  assert.deepEqual(errors, []);
  await page.close();
});

test('every journal cycle reads the route again, and offline shows the last event the page holds', async () => {
  const answer = (outcome, value) => (p) => p.route('**/ipc/poll', (route) => route.fulfill({
    status: 200, contentType: 'application/json', headers: { 'X-Tolva-Outcome': outcome }, body: JSON.stringify(value),
  }));
  const cases = [
    // Only the thread's page brought events: no batch was ever accepted.
    { name: 'the House is offline', route: answer('resolve', { ok: false, conn: 'Offline', error: 'HOUSE_OFFLINE' }), conn: 'House offline', offline: true },
    { name: 'the poll is rejected', route: answer('reject', 'POLL_FAILED'), conn: 'House degraded', offline: false },
    { name: 'the poll is answered', route: null, conn: 'House ready', offline: false },
  ];
  for (const c of cases) {
    await houseHolds(TWO);
    const { page, errors } = await openRealm({ route: c.route || undefined });
    await page.waitForSelector('#view-realm:not([hidden])');
    await page.click('#context-tolva');
    await page.waitForSelector('#thread .msg');
    await settled(page);
    for (const ms of [0, 2500, 2500]) {
      await page.clock.runFor(ms);
      await settled(page);
    }
    const names = (await probed(page)).map((p) => p.name);
    assert.equal(names.filter((n) => n === 'poll').length, 3, c.name);
    assert.equal(names.filter((n) => n === 'tolva_routing_state_get').length, 3, c.name + ': one route read per cycle');
    assert.equal(await conn(page), c.conn, c.name);
    assert.equal(await page.isVisible('#offline'), c.offline, c.name);
    if (c.offline) {
      // The English pack's plain rewrite, with the time in the page's language.
      const want = await page.evaluate((at) => 'Last saved conversation: ' +
        window.TolvaI18n.dateTime({ dateStyle: 'medium', timeStyle: 'short' }).format(new Date(at * 1000)), NOW - 118);
      assert.equal(await page.textContent('#offline-last'), want, c.name);
      assert.equal(await page.textContent('#btn-send'), 'Save Tolva draft', c.name);
    }
    assert.deepEqual(errors, [], c.name);
    await page.close();
  }
});

test('a draft the chain keeps says so and that later drafts are paused', async () => {
  const route = { brain: 'SOL', provider: 'house', model_id: 'model-1', route_generation: 'gen-1' };
  const routing = (value) => (p) => p.route('**/ipc/tolva_routing_state_get', (r) => r.fulfill({
    status: 200, contentType: 'application/json', headers: { 'X-Tolva-Outcome': 'resolve' },
    body: JSON.stringify({
      status: 'OK', house_receipts: [], local_receipts: [],
      value: { current_consent: 'NONE', house_available: true, house_state: { active_route: route }, ...value },
    }),
  }));
  const cases = [
    {
      name: 'the next send is kept local',
      route: routing({ next_send_override: 'LOCAL_PRIVATE' }),
      want: 'Local / private \u2014 kept here. Nothing was sent. Your draft stays here; later queued drafts are paused.',
    },
    {
      name: 'the owner makes no routing choice',
      route: routing({}),
      answer: (page) => page.click('#routing-panel .routing-choices button:has-text("Not now")'),
      want: 'Kept here \u2014 nothing was sent. Your draft stays here; later queued drafts are paused.',
    },
  ];
  for (const c of cases) {
    await houseHolds(TWO);
    const { page, errors } = await openRealm({ route: c.route });
    await page.waitForSelector('#view-realm:not([hidden])');
    await page.click('#context-tolva');
    await page.waitForSelector('#thread .msg');
    // One journal cycle lets the routing panel read the route first.
    await page.clock.runFor(0);
    await settled(page);
    await page.fill('#input', 'Kept draft');
    await page.click('#btn-send');
    if (c.answer) {
      await page.waitForSelector('#routing-panel .routing-choices:not([hidden])');
      await c.answer(page);
    }
    await page.waitForFunction((want) => document.getElementById('delivery-status').textContent === want, c.want);
    await settled(page);
    const state = await page.evaluate(() => window.TolvaRealm.state());
    assert.deepEqual({ chain: state.chain, paused: state.paused }, { chain: [], paused: true }, c.name);
    assert.equal((await probed(page)).some((p) => p.name === 'tolva_turn_send'), false, c.name + ': nothing was sent');
    assert.deepEqual(errors, [], c.name);
    await page.close();
    const drafts = (await bridge.call('app_state', {})).value.drafts;
    assert.deepEqual(drafts.map((d) => d.text), ['Kept draft'], c.name);
    assert.equal((await bridge.call('discard_draft', { draftId: drafts[0].client_msg_id })).value.ok, true);
  }
});
