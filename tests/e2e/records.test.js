'use strict';
// The owner's records archive through the browser bridge: the app started with TOLVA_LOCAL_RECORDS_STORE
// naming a real store folder lists, catalogs and reads it with the shipped reader (its Python runtime and
// records_store.py beside the program), from the page and over the protocol. The archive's card hands the
// focus of "Load more records", gone at the archive's end, to the first record it brought.

const test = require('node:test');
const assert = require('node:assert/strict');
const { startBridge, launchBrowser, stopCleanly, endEach } = require('./support/harness');
const { makeRecordsStore, sha256Hex } = require('./support/fixtures');
const { expectFocus } = require('./support/keyboard');

const ID_A = 'recc1-' + 'a'.repeat(64);
const ID_B = 'recc1-' + 'b'.repeat(64);
const ID_C = 'recc1-' + 'c'.repeat(64);
// Characters of two, three and four bytes.
const BODY_B = 'Grüße, ünïcödé — ☃ snow and 🎉 party.';

let records;
let bridge;
let browser;
let page;

test.before(async () => {
  records = makeRecordsStore();
  bridge = await startBridge({ windows: ['other'], env: { TOLVA_LOCAL_RECORDS_STORE: records.store } });
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.goto(bridge.url);
  await page.waitForFunction(() => window.__TOLVA__ && window.__TOLVA__.available);
});

test.after(() => endEach(
  () => browser && browser.close(),
  () => stopCleanly(bridge),
  () => records && records.cleanup(),
));

// Calls a command from the page: { outcome: 'resolve' | 'reject', value }.
function invoke(command, args) {
  return page.evaluate(([c, a]) => window.__TOLVA__.core.invoke(c, a).then(
    (value) => ({ outcome: 'resolve', value }),
    (value) => ({ outcome: 'reject', value })), [command, args]);
}

test('the index pages through the archive', async () => {
  const first = await invoke('tolva_local_records_list', { limit: 2 });
  assert.equal(first.outcome, 'resolve', JSON.stringify(first.value));
  assert.deepEqual(first.value.conversations.map((r) => r.conversation_id), [ID_A, ID_B]);
  assert.equal(first.value.next_after, ID_B);

  const cases = [
    { name: 'after the second', args: { limit: 2, after: ID_B }, ids: [ID_C], next: null },
    { name: 'after null is the first page', args: { limit: 100, after: null }, ids: [ID_A, ID_B, ID_C], next: null },
  ];
  for (const c of cases) {
    const page2 = await invoke('tolva_local_records_list', c.args);
    assert.equal(page2.outcome, 'resolve', c.name + ': ' + JSON.stringify(page2.value));
    assert.deepEqual(page2.value.conversations.map((r) => r.conversation_id), c.ids, c.name);
    assert.equal(page2.value.next_after, c.next, c.name);
  }
});

test('the catalog carries every conversation with its digest', async () => {
  const answer = await bridge.call('tolva_local_records_catalog', {});
  assert.equal(answer.status, 200);
  assert.equal(answer.outcome, 'resolve', JSON.stringify(answer.value));
  const catalog = answer.value;
  assert.equal(catalog.snapshot_id, 'snap-0001');
  assert.equal(catalog.captured_at_utc, '2024-03-01T12:00:00Z');
  assert.match(catalog.catalog_sha256, /^[0-9a-f]{64}$/);
  assert.deepEqual(catalog.conversations.map((r) => r.conversation_id).sort(), [ID_A, ID_B, ID_C]);
  const second = catalog.conversations.find((r) => r.conversation_id === ID_B);
  assert.equal(second.sha256, sha256Hex(Buffer.from(BODY_B, 'utf8')));
  assert.equal(second.privacy_scope, 'HOUSE_VISIBLE');
});

test('bounded reads give back the whole text, slice by slice', async () => {
  const whole = await invoke('tolva_local_records_read', { conversationId: ID_B, offset: 0, limit: 262144 });
  assert.equal(whole.outcome, 'resolve', JSON.stringify(whole.value));
  assert.equal(whole.value.text, BODY_B);

  let text = '';
  let offset = 0;
  for (let parts = 0; ; parts++) {
    assert.ok(parts < 100, 'the reads must come to an end');
    const answer = await bridge.call('tolva_local_records_read', { conversationId: ID_B, offset, limit: 4 });
    assert.equal(answer.outcome, 'resolve', JSON.stringify(answer.value));
    assert.equal(answer.value.offset, offset);
    assert.ok(Buffer.byteLength(answer.value.text, 'utf8') <= 4);
    text += answer.value.text;
    if (answer.value.end_offset === offset) break;
    offset = answer.value.end_offset;
  }
  assert.equal(text, BODY_B);
});

test('refusals reach the page as rejections', async () => {
  const cases = [
    { name: 'page limit 0', command: 'tolva_local_records_list', args: { limit: 0 },
      want: 'Invalid RECORDS index page limit.' },
    { name: 'not a record id', command: 'tolva_local_records_read',
      args: { conversationId: 'recc1-xyz', offset: 0, limit: 4 }, want: 'Invalid bounded RECORDS read.' },
    { name: 'read limit below 4', command: 'tolva_local_records_read',
      args: { conversationId: ID_A, offset: 0, limit: 3 }, want: 'Invalid bounded RECORDS read.' },
  ];
  for (const c of cases) {
    const answer = await invoke(c.command, c.args);
    assert.deepEqual(answer, { outcome: 'reject', value: c.want }, c.name);
  }
});

test('another window is refused before the archive is read', async () => {
  for (const command of ['tolva_local_records_list', 'tolva_local_records_catalog', 'tolva_local_records_read']) {
    const args = { limit: 4, conversationId: ID_A, offset: 0 };
    const answer = await bridge.call(command, args, bridge.keys.other);
    assert.equal(answer.outcome, 'reject', command);
    assert.equal(answer.value, 'RECORDS is available only in the main Tolva window.', command);
  }
});

test('Load more at the archive\'s end hands its focus to the first record it brought', async () => {
  // An archive of 21 conversations, as the list answers them: a first page of 20, then the last one.
  const rows = Array.from({ length: 21 }, (_, i) => ({
    conversation_id: 'recc1-' + i.toString(16).padStart(64, '0'),
    start_utc: `2024-03-01T12:${String(i).padStart(2, '0')}:00Z`, privacy_scope: 'OWNER_VISIBLE',
  }));
  const card = await browser.context.newPage();
  try {
    await card.route('**/ipc/tolva_local_records_list', async (route) => {
      const { after } = JSON.parse(route.request().postData());
      const from = after ? rows.findIndex((r) => r.conversation_id === after) + 1 : 0;
      await route.fulfill({ status: 200, headers: { 'Content-Type': 'application/json', 'X-Tolva-Outcome': 'resolve' },
        body: JSON.stringify({ conversations: rows.slice(from, from + 20) }) });
    });
    await card.goto(bridge.url);
    const list = '#records-archive .records-list';
    await card.waitForSelector(list + ' li:nth-child(20)', { state: 'attached' });
    // The card shown on its own: the page's other surfaces (core setup, pairing) stay out of the way.
    await card.evaluate(() => {
      document.querySelectorAll('.panel').forEach((p) => { p.hidden = p.id !== 'panel-life'; });
      const el = document.getElementById('records-archive');
      document.body.prepend(el);
      el.style.position = 'relative';
      el.style.zIndex = '10000';
      el.scrollIntoView();
    });
    const more = '#records-archive button:text("Load more records")';
    await card.focus(more);
    await card.keyboard.press('Enter');
    await card.waitForSelector(list + ' li:nth-child(21)');
    await expectFocus(card, list + ' li:nth-child(21) button', 'after the last page');
    assert.equal(await card.isVisible(more), false);
  } finally {
    await card.close();
  }
});
