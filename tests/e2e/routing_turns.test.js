'use strict';
// Conversation turns through the routing panel and the real routing commands, against the fake House on
// 127.0.0.1:7433 with its routing endpoint: the owner's "This thread" choice (which gives the focus back
// to the composer), a delivered turn with the House's receipts, the journal cadence while the exchange
// runs and after it, an unconfirmed delivery that keeps its draft and is never sent again by itself, the
// panel in each consent state, Send pressed again while a slow House holds the first save up, and the
// drafts list's Discard and Send / check status pressed again while a slow House holds the first up, with
// the focus kept in the list (in English and Arabic). The page's clock is Playwright's and stands still
// unless a test moves it.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startBridge, launchBrowser, stopCleanly, outputPath, endEach } = require('./support/harness');
const { openPage, startFakeHouse, dataHomeWithCompleteCore, pairDesktop, probeNativeCalls, holdOnboarding } = require('./support/page');
const { eventually } = require('./support/poll');
const { shown } = require('./support/languages');
const { expectFocus } = require('./support/keyboard');

const T0 = new Date(2026, 2, 10, 12, 0, 0).getTime();
const NOW = Math.floor(T0 / 1000);
const STATUS = { desktop_decision_context: 'right-pane.v1', mirell_detail: { open_proposals: 0 }, ok: true };
const UNCONFIRMED = 'Delivery is unconfirmed. Check this turn\u2019s status before sending again.';
const TURN_RECEIPTS = ['ROUTE_CONSENT_GRANTED_V1', 'ROUTE_SEND_AUTHORIZED_V1', 'ROUTE_DISPATCH_INTENT_V1',
  'ROUTE_DISPATCH_V1', 'ROUTE_TURN_TERMINAL_V1'];

let house;
let bridge;
let browser;
let dataHome;
let page;
let errors;

function message(seq, text) {
  return { seq, type: seq % 2 ? 'user.message.committed' : 'tolva.response.committed', at: NOW - 120 + seq, text };
}

async function houseThread(thread) {
  await house.reply('GET', '/house/status', 200, STATUS);
  await house.reply('GET', '/tolva/thread', 200, thread);
}

const probed = () => page.evaluate(() => window.__nativeProbe.calls());
async function settled() {
  await eventually(() => page.evaluate(() => window.__nativeProbe.open() === 0), 'the page takes in its answers');
}
// Runs the page's clock by `ms` and lets it take in what that started.
async function run(ms) {
  await page.clock.runFor(ms);
  await settled();
}
// The House's thread, which the tests grow: Tolva answers a turn, which ends the exchange before the next
// send.
const conversation = [message(1, 'first'), message(2, 'Hello, Ada.')];
async function tolvaAnswers(text, where) {
  conversation.push(message(conversation.length + 1, text), message(conversation.length + 2, 'Noted.'));
  await houseThread({ head: conversation.length, events: conversation });
  await eventually(async () => {
    await run(300);
    return !(await page.evaluate(() => window.TolvaExchangeCycle.active()));
  }, where + ': the exchange ends');
}

// Holds the House up: a House call under way holds the House client, and every command that needs it
// waits: the journal read, whose status the House answers only once let go. Answers the read's answer to
// come, which letGo() brings.
async function slowHouse() {
  await house.hold('GET', '/house/status');
  const read = bridge.call('poll', { since: 0 });
  await eventually(async () => (await house.held()) >= 1, 'the House holds the journal read');
  return { letGo: async () => { await house.letGo(); return read; } };
}

const panelLine = () => page.textContent('#routing-panel .routing-consent');
const notice = () => page.textContent('#delivery-status');
const drafts = async () => (await bridge.call('app_state', {})).value.drafts;

// The routing requests the House received, parsed, in order.
async function routingRequests() {
  return (await house.requests()).filter((r) => r.path === '/desktop/v1/routing-consent').map((r) => JSON.parse(r.body));
}

async function panelShot(name) {
  await page.locator('#routing-panel').screenshot({ path: outputPath(name) });
}

// Waits for one journal cycle to refresh the panel to `label`.
async function panelShows(label, ms = 2500) {
  await run(ms);
  await page.waitForFunction((want) => document.querySelector('#routing-panel .routing-consent').textContent === want,
    label);
}

test.before(async () => {
  house = await startFakeHouse();
  // The fake House answers its whole thread to every poll: before Tolva's answer it holds only the
  // owner's message, so that no committed answer ends an exchange early.
  await houseThread({ head: 1, events: [message(1, 'first')] });
  await house.routing('live');
  dataHome = dataHomeWithCompleteCore();
  bridge = await startBridge({ env: { XDG_DATA_HOME: dataHome, HOSTNAME: 'routing-turns-desktop' } });
  await pairDesktop(bridge, house);
  browser = await launchBrowser();
  const opened = await openPage(browser, bridge, {
    before: async (p) => {
      await p.clock.install({ time: T0 - 1000 });
      await p.clock.pauseAt(T0);
      await p.addInitScript(probeNativeCalls);
      await p.addInitScript(() => { localStorage.removeItem('tolva.thread.selected.v1'); });
      await holdOnboarding(p);
    },
  });
  ({ page, errors } = opened);
  await page.fill('#first-contact-owner', 'Ada');
  await page.click('#first-contact-continue');
  await page.waitForSelector('#view-realm:not([hidden])');
  await page.click('#context-tolva');
  await page.waitForSelector('#thread .msg');
  // The first journal cycle has the panel read the route.
  await run(0);
});

test.after(() => endEach(
  () => browser && browser.close(),
  () => stopCleanly(bridge),
  () => house && house.stop(),
  () => dataHome && fs.rmSync(dataHome, { recursive: true, force: true }),
));

test('a turn sent under "This thread" shows its receipts, clears its draft and sets the journal cadence', async () => {
  await page.waitForFunction(() => document.querySelector('#routing-panel .routing-consent').textContent === 'Ask every time');
  await panelShot('routing-panel-none.png');
  await house.clear();

  await page.fill('#input', 'Hello, House.');
  await page.click('#btn-send');
  await page.waitForSelector('#routing-panel .routing-choices:not([hidden])');
  // Chosen with the keyboard: the choices go once taken, and the focus goes back to the composer.
  await page.focus('#routing-panel .routing-choices button[data-choice="THIS_THREAD"]');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('delivery-status').textContent === 'Delivered to your House.');
  await settled();
  await expectFocus(page, '#input', 'after the choice');

  // Besides the state reads: the owner's choice, then the turn.
  const sent = (await routingRequests()).filter((r) => r.schema !== 'RC_GET_STATE_V1');
  assert.deepEqual(sent.map((r) => r.schema), ['RC_SET_CONSENT_V1', 'RC_SEND_TURN_V1']);
  assert.equal(sent[0].scope, 'THIS_SESSION');
  const turn = sent[1];
  assert.equal(turn.payload, 'Hello, House.');
  assert.equal(turn.decision_context.scope, 'THIS_SESSION');
  assert.deepEqual(await drafts(), [], 'the delivered draft is discarded');

  // The delivery started a journal cycle at once; while the exchange runs the journal is read every 300 ms.
  const delivered = (await probed()).length;
  await run(0);
  await run(300);
  await run(300);
  await page.waitForFunction(() => document.querySelectorAll('#routing-panel .routing-receipt').length > 0);
  assert.deepEqual(await page.$$eval('#routing-panel .routing-receipt', (l) => l.map((e) => e.dataset.receiptType)),
    TURN_RECEIPTS, 'the House receipts of the turn');
  assert.equal(await panelLine(), 'This thread');
  await panelShot('routing-panel-this-thread.png');

  // Tolva's answer arrives; the exchange ends and the 2,500 ms cadence returns.
  await houseThread({ head: 2, events: [message(1, 'first'), message(2, 'Hello, Ada.')] });
  await run(300);
  await run(2500);
  await run(2500);
  const polls = (await probed()).slice(delivered).filter((c) => c.name === 'poll');
  const at = polls.map((p) => p.at);
  assert.deepEqual(at.slice(1).map((t, i) => t - at[i]), [300, 300, 300, 2500, 2500], 'poll spacing');
  assert.equal(await page.evaluate(() => window.TolvaExchangeCycle.active()), false);
  assert.deepEqual(errors, []);
});

test('an unconfirmed delivery keeps its draft and is never sent again by itself', async () => {
  await house.routing('send_lost');
  await house.clear();
  await page.fill('#input', 'Are you there?');
  await page.click('#btn-send');
  await page.waitForFunction((want) => document.getElementById('delivery-status').textContent.startsWith(want), UNCONFIRMED);
  await settled();
  assert.equal(await notice(), UNCONFIRMED + ' Your draft stays here; later queued drafts are paused.');
  const kept = await drafts();
  assert.deepEqual(kept.map((d) => d.text), ['Are you there?'], 'the draft stays');

  // A minute of journal cycles later the turn has still gone to the House once: the send's fallback asked
  // for its status, and nothing sent it again.
  for (let i = 0; i < 24; i++) await run(2500);
  const sent = await routingRequests();
  const sends = sent.filter((r) => r.schema === 'RC_SEND_TURN_V1');
  assert.equal(sends.length, 1);
  assert.equal(sends[0].client_message_id, kept[0].client_msg_id);
  assert.equal(sent.filter((r) => r.schema === 'RC_TURN_STATUS_V1').length, 1);
  assert.equal((await probed()).filter((c) => c.name === 'tolva_turn_send').length, 2, 'one send per message');
  assert.deepEqual(await drafts(), kept);

  // Asking again uses the same message id: the House is asked for the turn's status, never sent it twice.
  await house.routing('live');
  await page.click(`#drafts .draft[data-draft-id="${kept[0].client_msg_id}"] button:not(.ghost)`);
  await page.waitForFunction(() => document.getElementById('delivery-status').textContent === 'Delivered to your House.');
  await settled();
  const after = await routingRequests();
  assert.equal(after.filter((r) => r.schema === 'RC_SEND_TURN_V1').length, 1, 'still one send');
  assert.equal(after.filter((r) => r.schema === 'RC_TURN_STATUS_V1').length, 2);
  assert.deepEqual(await drafts(), []);
  assert.deepEqual(errors, []);
});

// The House's active route, which a consent choice names.
async function activeRoute() {
  const state = await bridge.call('tolva_routing_state_get', { input: {} });
  assert.equal(state.outcome, 'resolve', JSON.stringify(state.value));
  return state.value.value.house_state.active_route;
}

// The owner's consent choice, made as the routing panel makes it.
async function choose(input) {
  const answer = await bridge.call('tolva_routing_consent_set', { input });
  assert.equal(answer.outcome, 'resolve', JSON.stringify(answer.value));
  assert.equal(answer.value.status, 'OK', JSON.stringify(answer.value));
}

test('the routing panel shows each consent state', async () => {
  const route = await activeRoute();
  await choose({ choice: 'ONCE', expected_route: route });
  await panelShows('Once \u00b7 next send');
  await panelShot('routing-panel-once.png');
  await choose({ choice: 'LOCAL_PRIVATE' });
  await panelShows('Local / private');
  await panelShot('routing-panel-local-private.png');
  await choose({ choice: 'ONCE', clear_override: true });
  await choose({ choice: 'FOREVER', expected_route: route });
  await panelShows('Forever');
  await panelShot('routing-panel-forever.png');
  await house.routing('off');
  await panelShows('Consent on hold');
  await panelShot('routing-panel-consent-hold.png');
  await house.routing('live');
  assert.deepEqual(errors, []);
});

test('Send pressed again while a slow House holds the save up stores and sends the message once, in English and Arabic', async () => {
  for (const lang of ['en', 'ar']) {
    await page.evaluate((l) => window.TolvaI18n.setLanguage(l), lang);
    await settled();
    await house.clear();
    const before = (await probed()).length;
    const text = 'slow twice ' + lang;
    const slow = await slowHouse();
    await page.fill('#input', text);
    await page.keyboard.press('Control+Enter');
    const pressed = await page.$eval('#btn-send', (b) => ({ busy: b.getAttribute('aria-disabled'), word: b.textContent }));
    // Pressed again, with the keys and with the pointer, while the first save waits.
    await page.keyboard.press('Control+Enter');
    await page.click('#btn-send', { force: true });
    assert.equal((await slow.letGo()).outcome, 'resolve');
    await page.waitForFunction((want) => document.getElementById('delivery-status').textContent === want,
      await shown(page, 'Delivered to your House.'));
    await settled();

    const saves = (await probed()).slice(before).filter((c) => c.name === 'save_draft').map((c) => c.body);
    assert.deepEqual(saves, [{ text }], lang + ': one save');
    const sends = (await routingRequests()).filter((r) => r.schema === 'RC_SEND_TURN_V1').map((r) => r.payload);
    assert.deepEqual(sends, [text], lang + ': one turn');
    assert.deepEqual(await drafts(), [], lang + ': no draft left');
    assert.deepEqual(pressed, { busy: 'true', word: await shown(page, 'Saving\u2026') }, lang + ': Send says it is saving');
    assert.deepEqual(await page.$eval('#btn-send', (b) => ({ busy: b.getAttribute('aria-disabled'), word: b.textContent })),
      { busy: null, word: await shown(page, 'Send') }, lang + ': Send is back');
    assert.equal(await page.inputValue('#input'), '', lang + ': the composer is emptied once');

    await tolvaAnswers(text, lang);
  }
  await page.evaluate(() => window.TolvaI18n.setLanguage('en'));
  assert.deepEqual(errors, []);
});

test('the drafts list keeps the focus where the owner acted, and Discard or Send / check status pressed again while a slow House holds the first does nothing twice, in English and Arabic', async () => {
  const row = (id) => `#drafts .draft[data-draft-id="${id}"]`;
  const discard = (id) => row(id) + ' button.ghost';
  const sendFrom = (id) => row(id) + ' button:not(.ghost)';
  const busy = (selector) => page.$eval(selector, (b) => b.getAttribute('aria-disabled'));
  // Sent without asking the owner: a standing consent.
  await choose({ choice: 'FOREVER', expected_route: await activeRoute() });
  for (const lang of ['en', 'ar']) {
    await page.evaluate((l) => window.TolvaI18n.setLanguage(l), lang);
    await house.clear();
    for (const name of ['one', 'two', 'three']) {
      assert.equal((await bridge.call('save_draft', { text: `${name} ${lang}` })).value.ok, true);
    }
    await page.evaluate(() => window.TolvaRealm.listDrafts());
    const [one, two, three] = (await drafts()).map((d) => d.client_msg_id);
    await page.waitForSelector(row(three));
    await settled();
    const before = (await probed()).length;

    // [what, the control pressed, the row it takes away, where the focus then is]. Pressed with the key,
    // again with the key and with the pointer while a slow House holds the first press up: a second press
    // calls nothing, and the control says the first was taken. The focus goes to the next control of the
    // list once the row is gone: the next row's Discard, and after the last row the composer.
    const steps = [
      ['Discard', discard(one), one, discard(two)],
      ['Send / check status', sendFrom(two), two, discard(three)],
      ['Discard of the last row', discard(three), three, '#input'],
    ];
    for (const [what, control, gone, focus] of steps) {
      const where = `${lang}, ${what}`;
      const slow = await slowHouse();
      await page.focus(control);
      await page.keyboard.press('Enter');
      const taken = await busy(control);
      await page.keyboard.press('Enter');
      await page.click(control, { force: true });
      await expectFocus(page, control, where + ': while the House is slow');
      assert.equal((await slow.letGo()).outcome, 'resolve');
      await page.waitForSelector(row(gone), { state: 'detached' });
      await expectFocus(page, focus, where);
      assert.equal(taken, 'true', where + ': the press shows it was taken');
    }
    await page.waitForFunction((want) => document.getElementById('delivery-status').textContent === want,
      await shown(page, 'Delivered to your House.'));
    await settled();

    const asked = (await probed()).slice(before).filter((c) => c.name === 'discard_draft').map((c) => c.body.draftId);
    assert.deepEqual(asked, [one, two, three], lang + ': each draft discarded once (the delivered one by the chain)');
    const sends = (await routingRequests()).filter((r) => r.schema === 'RC_SEND_TURN_V1').map((r) => r.payload);
    assert.deepEqual(sends, ['two ' + lang], lang + ': one turn');
    assert.deepEqual(await drafts(), [], lang + ': no draft left');
    await tolvaAnswers('two ' + lang, lang);
  }
  await page.evaluate(() => window.TolvaI18n.setLanguage('en'));
  assert.deepEqual(errors, []);
});
