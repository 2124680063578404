'use strict';
// The whole walk on a fresh profile against the fake House on 127.0.0.1:7433: core setup to COMPLETE,
// the onboarding it opens, the pairing view, ask, pair and approval, first contact, the realm with the
// journal's thread and its messages, a saved draft in the drafts list, and a proposal in the decision
// pane declined with NOT NOW, which reaches the House as a refusal (the note keeps the focus while the
// pane is read again, and NOT NOW after its click), a recorded plan dismissed, the focus going on to the
// next control of the pane; in the Arabic page the English draft and messages read left to right; local mail
// before pairing, and the alarm once the House revokes the desktop. A screenshot of each main view is kept in the test output.

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, shot, useHouseWorld } = require('./support/page');
const { eventually } = require('./support/poll');
const { expectFocus } = require('./support/keyboard');

const HOUSE_ID = 'house-fake-0001';
const CODE = '482913';
const PROPOSAL_ID = 'prop-walk-1';
const RECORDED_ID = 'prop-walk-2';
const OWNER_LINE = 'Good morning, Tolva. Is the boiler service booked?';
// Markup in House text must show as the characters it is made of.
const TOLVA_LINE = 'Good morning. The service is booked for <b>Thursday</b> at 9:00.';
const DRAFT = 'Please check the <b>boiler</b>';
// A decision note of 200 emoji after some text: 222 characters, 422 UTF-16 units.
const NOTE = 'Not today, it rained. ' + '\u{1F327}'.repeat(200);

// The House's journal: one exchange, one open proposal that can only be declined from the desktop, and a
// recorded plan that runs nothing from here.
function journal() {
  const now = Math.floor(Date.now() / 1000);
  return {
    head: 4,
    events: [
      { seq: 1, type: 'user.message.committed', at: now - 600, text: OWNER_LINE },
      { seq: 2, type: 'tolva.response.committed', at: now - 590, text: TOLVA_LINE },
      {
        seq: 3, type: 'mirell.proposal.created', at: now - 300, proposal_id: PROPOSAL_ID,
        payload: { action: 'water plants', summary: 'Water the balcony plants at 18:00' },
      },
      {
        seq: 4, type: 'mirell.proposal.created', at: now - 200, proposal_id: RECORDED_ID,
        payload: { action: 'order filters', summary: 'Order new boiler filters', executable: false },
      },
    ],
  };
}


const world = useHouseWorld(test, {
  openProposals: 1,
  thread: journal,
  replies: [['POST', '/mirell/proposals/' + PROPOSAL_ID + '/decision', 200, { state: 'REFUSED' }]],
  env: { HOSTNAME: 'page-walk-desktop' },
});

test('fresh profile to the realm: setup, pairing, thread, draft and a declined proposal', async () => {
  const { page, calls, names, errors } = await openPage(world.browser, world.bridge);
  const identity = await world.house.identity();

  // A fresh profile shows core setup over the pairing view.
  await page.waitForSelector('#tolva-core-root[data-open="true"] #core-check-machine');
  assert.equal(await page.isVisible('#view-pair'), true);
  await shot(page, 'page-walk-core-setup.png');

  // Core setup to COMPLETE.
  await page.click('#core-check-machine');
  await page.click('#core-configure');
  await page.click('#core-prepare');
  await page.check('#core-ack');
  await page.click('#core-accept');
  await page.click('#core-complete');
  await page.waitForSelector('#tolva-core-root[data-open="false"]', { state: 'attached' });
  assert.equal(await page.isVisible('#view-pair'), true);

  // Completion opens onboarding over the stage; closing it opens local mail (setup is complete and no
  // House is paired), which leads back to the pairing view.
  await eventually(() => names().includes('tolva_onboarding'), 'completion looks at onboarding');
  await page.waitForSelector('#tolva-onboarding-root:not([hidden]) .onboarding');
  assert.equal(await page.getAttribute('#stage', 'inert'), '');
  await shot(page, 'page-walk-onboarding.png');
  await page.click('#tolva-onboarding-root .onboarding-close');
  await page.waitForSelector('#tolva-onboarding-root', { state: 'hidden' });
  await page.waitForSelector('#view-local-mail:not([hidden])');
  await page.click('#btn-local-mail-pair');
  await page.waitForSelector('#view-pair:not([hidden]):not([inert])');
  assert.equal(await page.getAttribute('#stage', 'inert'), null);
  assert.equal(await page.textContent('#conn'), 'Not paired');
  await shot(page, 'page-walk-pairing.png');
  assert.deepEqual(await world.house.requests(), [], 'nothing reached the House before the owner asked');

  // With setup complete and no House paired, local mail opens on its own view and leads back here.
  await page.waitForSelector('#btn-open-local-mail:not([disabled])');
  await page.click('#btn-open-local-mail');
  await page.waitForSelector('#view-local-mail:not([hidden])');
  assert.equal(await page.textContent('#local-mail-title'), 'Local Mail · House not paired');
  await shot(page, 'page-walk-local-mail.png');
  await page.click('#btn-local-mail-pair');
  await page.waitForSelector('#view-pair:not([hidden])');
  assert.deepEqual(await world.house.requests(), [], 'local mail asks the House nothing');

  // Ask: the House shows its id and fingerprint for comparison.
  await page.click('#btn-local-house');
  assert.equal(await page.inputValue('#house-url'), 'http://127.0.0.1:7433');
  await page.click('#btn-ask');
  await page.waitForSelector('#pair-who:not([hidden])');
  assert.equal(await page.textContent('#who-id'), HOUSE_ID);
  assert.equal(await page.textContent('#who-fp'), identity.fingerprint);
  assert.match(identity.fingerprint, /^[0-9a-f]{4}(-[0-9a-f]{4}){3}$/);

  // Pair: the code and the approval route of a House on this computer, while the House says PENDING.
  await page.click('#btn-pair');
  await page.waitForSelector('#pair-wait:not([hidden])');
  assert.equal(await page.textContent('#pair-code'), CODE);
  assert.equal(await page.isVisible('#pair-approval-hint'), true);
  assert.equal(await page.isVisible('#pair-remote-hint'), false);
  await eventually(() => names().includes('poll_pairing'), 'the page asks the House about the pairing');
  assert.equal(await page.textContent('#conn'), 'Waiting for approval');
  await shot(page, 'page-walk-waiting.png');
  const pairing = (await world.house.requests()).filter((r) => r.path === '/desktop/v1/session/pair');
  assert.equal(pairing.length, 1);
  assert.equal(JSON.parse(pairing[0].body).device_name, 'page-walk-desktop');

  // The owner approves at the House; the next poll connects, and first contact asks for preferences.
  await world.house.poll('Approved');
  await page.waitForSelector('#view-first-contact:not([hidden]) #first-contact-continue');
  await page.fill('#first-contact-owner', 'Ada');
  await shot(page, 'page-walk-first-contact.png');
  await page.click('#first-contact-continue');

  // The realm with the journal's thread and its messages.
  await page.waitForSelector('#view-realm:not([hidden])');
  await page.waitForSelector('#thread-list button[data-thread-id^="house-journal-"]');
  await page.waitForFunction(() => document.getElementById('conn').textContent === 'House ready');
  await page.click('#context-tolva');
  await page.waitForSelector('#thread .msg-owner .msg-body');
  const messages = await page.$$eval('#thread .msg', (list) => list.map((li) => ({
    role: li.className, text: li.querySelector('.msg-body').textContent,
  })));
  assert.deepEqual(messages.slice(0, 2), [
    { role: 'msg msg-owner', text: OWNER_LINE },
    { role: 'msg msg-tolva', text: TOLVA_LINE },
  ]);
  assert.equal(await page.locator('#thread b').count(), 0, 'House text is never markup');
  assert.equal(await page.textContent('#thread-list .thread-title'), 'Tolva');
  await shot(page, 'page-walk-realm.png');

  // A saved draft appears in the drafts list, exactly as typed and never as markup.
  await page.fill('#input', DRAFT);
  await page.click('#btn-send');
  await page.waitForSelector('#drafts .draft');
  assert.equal(await page.textContent('#drafts .draft .draft-text'), DRAFT);
  assert.equal(await page.textContent('#drafts .draft .draft-label'), 'LOCAL DRAFT — NOT SENT');
  assert.equal(await page.inputValue('#input'), '');
  const saved = calls.filter((c) => c.name === 'save_draft').map((c) => JSON.parse(c.body));
  assert.deepEqual(saved, [{ text: DRAFT }]);
  // This House offers no model routing, so the chain holds the draft and says so once.
  const held = 'Model routing is on hold. Your draft stays here; later queued drafts are paused.';
  await page.waitForFunction((want) => document.getElementById('delivery-status').textContent === want, held);
  const state = await world.bridge.call('app_state', {});
  assert.deepEqual(state.value.drafts.map((d) => d.text), [DRAFT]);
  await shot(page, 'page-walk-draft.png');
  // In the Arabic page, right to left, the English draft and messages still read left to right.
  await page.evaluate(() => window.TolvaI18n.setLanguage('ar'));
  await page.waitForFunction(() => document.documentElement.dir === 'rtl');
  // The new language redraws the thread and the drafts, so the check waits for the redrawn lines.
  let directions = [];
  await eventually(async () => {
    directions = await page.$$eval('#drafts .draft-text, #thread .msg-body', (list) => list.map((e) => getComputedStyle(e).direction));
    return directions.length >= 3 && directions.every((d) => d === 'ltr');
  }, () => 'what the owner and the House wrote keeps its own direction: ' + JSON.stringify(directions));
  await shot(page, 'page-walk-draft-ar.png');
  await page.evaluate(() => window.TolvaI18n.setLanguage('en'));

  // A proposal in the decision pane; NOT NOW sends a refusal that reaches the House.
  const card = '.decision-card[data-proposal-id="' + PROPOSAL_ID + '"]';
  await page.waitForSelector(card + ' .decision-decline');
  assert.equal(await page.textContent(card + ' .decision-summary'), 'Water the balcony plants at 18:00');
  assert.equal(await page.locator('#decision-pane button', { hasText: /approve/i }).count(), 0, 'approving is never offered');
  // The note holds up to 280 characters, counted as characters: 280 emoji (560 UTF-16 units) fit, and a
  // longer paste is cut back to 280.
  const rain = '\u{1F327}';
  const cases = [
    { name: '281 emoji are cut to 280', typed: rain.repeat(281), kept: rain.repeat(280) },
    { name: '200 emoji and text fit', typed: NOTE, kept: NOTE },
  ];
  for (const c of cases) {
    await page.fill(card + ' .decision-note', c.typed);
    assert.equal(await page.inputValue(card + ' .decision-note'), c.kept, c.name);
  }
  // The pane is read again at every turn of the journal; the note being written keeps the focus, and the
  // card stays where it is for the click that follows.
  await page.focus(card + ' .decision-note');
  const reads = () => names().filter((n) => n === 'approval_state').length;
  const before = reads();
  await eventually(() => reads() >= before + 2, 'the pane is read twice more');
  assert.equal(await page.evaluate((c) => document.activeElement === document.querySelector(c + ' .decision-note'), card), true,
    'the note keeps the focus');
  await world.house.clear();
  await page.click(card + ' .decision-decline');
  await page.waitForFunction((c) => document.querySelector(c + ' .decision-result').textContent.length > 0, card);
  assert.equal(await page.textContent(card + ' .decision-result'), 'Declined. The House recorded your decision.');
  // NOT NOW keeps the focus, and says it was taken: a second click declines nothing more.
  await expectFocus(page, card + ' .decision-decline', 'after NOT NOW');
  assert.equal(await page.getAttribute(card + ' .decision-decline', 'aria-disabled'), 'true');
  await page.click(card + ' .decision-decline', { force: true });
  const decide = calls.filter((c) => c.name === 'approval_decide').map((c) => JSON.parse(c.body));
  assert.equal(decide.length, 1);
  assert.equal(decide[0].approve, false);
  assert.equal(decide[0].proposal.proposal_id, PROPOSAL_ID);
  const decisions = (await world.house.requests()).filter((r) => r.method === 'POST' &&
    r.path === '/desktop/v1/mirell/proposals/' + PROPOSAL_ID + '/decision');
  assert.equal(decisions.length, 1);
  assert.equal(decisions[0].signature_ok, true);
  const sent = JSON.parse(decisions[0].body);
  assert.equal(sent.decision, 'refuse');
  assert.equal(sent.papa_note, NOTE);
  assert.equal(sent.surface, 'right-pane');
  await shot(page, 'page-walk-decision.png');

  // The recorded plan dismissed with the keyboard: its card goes, and the focus goes on to the next
  // control of the pane, the decision history.
  const recorded = '.decision-card[data-proposal-id="' + RECORDED_ID + '"]';
  await page.focus(recorded + ' button');
  await page.keyboard.press('Enter');
  await page.waitForSelector(recorded, { state: 'detached' });
  await expectFocus(page, '#decision-pane .decision-history summary', 'after DISMISS');

  // The House revokes this desktop: the next poll raises the alarm view, which offers pairing again.
  await world.house.reply('GET', '/tolva/thread', 401, { error: 'REVOKED' });
  await page.waitForSelector('#view-alarm:not([hidden])');
  assert.equal(await page.textContent('#alarm-title'), "This device's access was revoked.");
  assert.equal(await page.isVisible('#btn-repair'), true);
  assert.equal((await world.bridge.call('app_state', {})).value.conn, 'Revoked');
  await shot(page, 'page-walk-alarm.png');

  // Page-local storage holds only its presentation keys, the greeting first contact keeps among them: the
  // owner's name under that key alone, and no draft.
  const stored = await page.evaluate(() => Object.keys(localStorage));
  const listed = ['tolva.language.v1', 'tolva.thread.selected.v1', 'tolva.motion', 'tolva.coder.workbench.v1',
    'tolva.first-contact.v1'];
  assert.deepEqual(stored.filter((k) => !listed.includes(k) && !k.startsWith('tolva.signal.seen.')), []);
  const values = await page.evaluate(() => Object.entries(localStorage).filter(([k]) => k !== 'tolva.first-contact.v1')
    .map(([, v]) => v).join('\n'));
  assert.equal(values.includes('Ada'), false, 'the owner name typed at first contact is kept only as the greeting');
  assert.equal(values.includes('boiler'), false, 'no draft is kept in page storage');

  // Every view above ran without a script error.
  assert.deepEqual(errors, []);
  await page.close();
});
