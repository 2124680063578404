'use strict';
// The House commands end to end: the real app through the browser bridge, with a COMPLETE core setup,
// against the fake House at the local House address 127.0.0.1:7433. One app walks from a fresh install
// through pairing to a connected desktop and then reads the journal, keeps drafts and refuses proposals;
// a second app pairs with a House whose id names no journal thread.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startBridge, launchBrowser, stopCleanly, endEach } = require('./support/harness');
const { startFakeHouse, dataHomeWithCompleteCore } = require('./support/page');

const LOCAL = 'http://127.0.0.1:7433';
const HOUSE_ID = 'house-fake-0001';
const CODE = '482913';

// The bridge answer's exact body text.
async function rawCall(bridge, command, args) {
  const res = await fetch(bridge.origin + '/ipc/' + command, {
    method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Tolva-Key': bridge.keys.main },
    body: JSON.stringify(args),
  });
  assert.equal(res.status, 200);
  return { outcome: res.headers.get('x-tolva-outcome'), text: await res.text() };
}

let fake;
let app;
let dataHome;
let identity;

async function call(command, args = {}, key) {
  const answer = await app.call(command, args, key);
  assert.equal(answer.status, 200, command);
  assert.equal(answer.outcome, 'resolve', command + ': ' + JSON.stringify(answer.value));
  return answer.value;
}

function events(from, to, type = 'user.message.committed') {
  const list = [];
  for (let seq = from; seq <= to; seq++) list.push({ seq, type, at: 1700000000 + seq });
  return list;
}

test.before(async () => {
  fake = await startFakeHouse();
  identity = await fake.identity();
  dataHome = dataHomeWithCompleteCore();
  app = await startBridge({ windows: ['other'], env: { XDG_DATA_HOME: dataHome, HOSTNAME: 'e2e-desktop' } });
});

test.after(() => endEach(
  () => stopCleanly(app),
  () => fake && fake.stop(),
  () => dataHome && fs.rmSync(dataHome, { recursive: true, force: true }),
));

test('a fresh install answers app_state byte for byte and asks the House nothing', async () => {
  const first = await call('app_state');
  const { outcome, text } = await rawCall(app, 'app_state', {});
  assert.equal(outcome, 'resolve');
  assert.equal(text,
    '{"approval_code":null,"client":{"app_id":"home.brask.tolva.free","authority_writer":"EXISTING_LOCAL_HOUSE",' +
    '"channel":"free","jev_cloud_enabled":false,"jev_default_mode":"SHADOW","starts_authority_service":false},' +
    '"conn":"Unpaired","core_build":false,"device_id":"' + first.device_id + '","drafts":[],' +
    '"house_fingerprint":null,"house_id":null,"house_url":null}');
  assert.match(first.device_id, /^dev-[0-9a-f]+$/);
  assert.deepEqual(await fake.requests(), []);
});

test('a window other than main gets each House command\'s own refusal', async () => {
  const refusal = (error) => ({ error, ok: false });
  const main = refusal('This command is available only in the main Tolva window.');
  const cases = [
    ['app_state', {}, main],
    ['ask_house', { url: LOCAL }, main],
    ['pair', { url: LOCAL, fingerprint: identity.fingerprint }, main],
    ['poll_pairing', {}, main],
    ['house_brain', {}, refusal('Brain view unavailable in this window.')],
    ['poll', { since: 0 }, main],
    ['thread_page', { threadId: 'current', limit: 5 }, main],
    ['workspace_snapshot', {}, main],
    ['open_ulmar_approval', {}, main],
    ['save_draft', { text: 'from elsewhere' }, main],
    ['discard_draft', { draftId: 'x' }, main],
    ['approval_state', {}, refusal('Approval queue is unavailable in this window.')],
    ['approval_decide', { proposal: {}, approve: false }, refusal('Decision refused outside the main app.')],
  ];
  for (const [command, args, want] of cases) {
    const answer = await app.call(command, args, app.keys.other);
    assert.equal(answer.outcome, 'resolve', command);
    assert.deepEqual(answer.value, want, command);
  }
  assert.deepEqual((await call('app_state')).drafts, [], 'nothing was saved from the other window');
  assert.deepEqual(await fake.requests(), []);
});

test('the journal commands answer not-connected before pairing', async () => {
  const unpaired = { conn: 'Unpaired', ok: false };
  assert.deepEqual(await call('poll', { since: 0 }), unpaired);
  assert.deepEqual(await call('thread_page', { threadId: 'current', limit: 5 }), unpaired);
  assert.deepEqual(await call('workspace_snapshot'), unpaired);
  assert.deepEqual(await call('poll_pairing'), { conn: 'Degraded', error: 'LOCAL: not pairing', ok: false });
  assert.deepEqual(await fake.requests(), []);
});

test('ask_house refuses every address but the local one before the House is asked', async () => {
  for (const url of [LOCAL + '/', 'http://localhost:7433', 'https://127.0.0.1:7433', 'https://house.example.net',
    'http://192.168.1.20:7433', 'http://127.0.0.1:7434']) {
    assert.deepEqual(await call('ask_house', { url }), { error: 'TWIN_LOCAL_HOUSE_REQUIRED', ok: false }, url);
    assert.deepEqual(await call('pair', { url, fingerprint: identity.fingerprint }),
      { error: 'TWIN_LOCAL_HOUSE_REQUIRED', ok: false }, url);
  }
  assert.deepEqual(await fake.requests(), []);
});

test('ask_house shows the House; pair refuses another fingerprint and then pins the House', async () => {
  assert.deepEqual(await call('ask_house', { url: LOCAL }),
    { fingerprint: identity.fingerprint, house_id: HOUSE_ID, ok: true });

  const pin = path.join(dataHome, 'brask-tolva', 'shared', 'house-authority-v1.json');
  for (const fingerprint of [identity.fingerprint.toUpperCase(), ' ' + identity.fingerprint, '0000-0000-0000-0000']) {
    assert.deepEqual(await call('pair', { url: LOCAL, fingerprint }),
      { error: 'TWIN_HOUSE_FINGERPRINT_MISMATCH', ok: false }, fingerprint);
  }
  assert.equal(fs.existsSync(pin), false, 'nothing is pinned for an unconfirmed fingerprint');

  await fake.clear();
  assert.deepEqual(await call('pair', { url: LOCAL, fingerprint: identity.fingerprint }),
    { approval_code: CODE, ok: true, pairing_id: 'pair-0001', status: 'PENDING' });
  const pinned = JSON.parse(fs.readFileSync(pin, 'utf8'));
  assert.equal(pinned.url, LOCAL);
  assert.equal(pinned.house_id, HOUSE_ID);
  assert.match(pinned.fingerprint, /^[0-9a-f]{64}$/);
  const pairing = (await fake.requests()).filter((r) => r.path === '/desktop/v1/session/pair');
  assert.equal(pairing.length, 1);
  assert.equal(JSON.parse(pairing[0].body).device_name, 'e2e-desktop');

  const state = await call('app_state');
  assert.equal(state.conn, 'Pairing');
  assert.equal(state.approval_code, CODE);
  assert.equal(state.house_url, LOCAL);
  assert.equal(state.house_id, HOUSE_ID);
  assert.equal(state.house_fingerprint, identity.fingerprint);
  assert.deepEqual(await call('poll', { since: 0 }), { conn: 'Pairing', ok: false });
});

test('the approval hand-over finds no approval app beside this build', async () => {
  assert.deepEqual(await call('open_ulmar_approval'),
    { error: "ULMAR's local approval app is not installed on this device.", ok: false });
});

test('poll_pairing waits for the House and then reaches Connected', async () => {
  await fake.poll('Pending');
  assert.deepEqual(await call('poll_pairing'), { conn: 'Pairing', ok: true });
  await fake.poll('Approved');
  assert.deepEqual(await call('poll_pairing'), { conn: 'Connected', ok: true });
  const state = await call('app_state');
  assert.equal(state.conn, 'Connected');
  assert.equal(state.approval_code, null);
  assert.deepEqual(await call('open_ulmar_approval'), {
    error: 'This approval window opens only for a pending pairing with the local ULMAR House.', ok: false,
  });
});

test('poll pages the journal and moves its head', async () => {
  await fake.reply('GET', '/house/status', 200, { mirell_detail: { open_proposals: 2 }, ok: true });
  const cases = [
    { head: 10, events: events(11, 13), since: 10, head_after: 13 },
    { head: 20, events: events(11, 13), since: 10, head_after: 20 },
    { head: 40, events: [], since: 9007199254740991, head_after: 40 },
  ];
  for (const c of cases) {
    await fake.reply('GET', '/tolva/thread', 200, { head: c.head, events: c.events });
    await fake.clear();
    const answer = await call('poll', { since: c.since });
    assert.equal(answer.ok, true);
    assert.equal(answer.conn, 'Connected');
    assert.equal(answer.head, c.head_after);
    assert.equal(answer.subscription_id, 'tolva-desktop-local-v1');
    assert.deepEqual(answer.status, { mirell_detail: { open_proposals: 2 }, ok: true });
    assert.deepEqual(answer.events.map((e) => e.stream_seq), c.events.map((e) => e.seq));
    for (const e of answer.events) assert.match(e.thread_id, /^house-journal-[0-9a-f]{64}$/);
    const thread = (await fake.requests()).filter((r) => r.path === '/desktop/v1/tolva/thread');
    assert.deepEqual(thread.map((r) => r.target), ['/desktop/v1/tolva/thread?since=' + c.since]);
  }
});

test('workspace_snapshot answers its fixed shape with the message count', async () => {
  const journal = [
    ...events(1, 12, 'user.message.committed'),
    ...events(13, 23, 'tolva.response.committed'),
    ...events(24, 26, 'User.message.committed'),
    ...events(27, 40, 'house.note'),
  ];
  await fake.reply('GET', '/house/status', 200, { mirell_detail: { open_proposals: 3 } });
  await fake.reply('GET', '/tolva/thread', 200, { head: 57, events: journal });
  const answer = await call('workspace_snapshot');
  const ws = answer.workspace;
  assert.equal(answer.ok, true);
  assert.deepEqual(Object.keys(ws), ['authorization_set_digest', 'availability', 'counts', 'generation', 'journal_seq',
    'life', 'policy_version', 'schema', 'stream_seq', 'subscription_id', 'thread_heads']);
  assert.equal(ws.authorization_set_digest, identity.fingerprint);
  assert.equal(ws.availability, 'READY');
  assert.deepEqual(ws.counts, { needs_you: 3 });
  assert.equal(ws.generation, 'journal-57');
  assert.equal(ws.journal_seq, 57);
  assert.equal(ws.stream_seq, 57);
  const lists = { alerts: [], projects: [], reminders: [], todos: [] };
  assert.deepEqual(ws.life, { home: lists, work: lists });
  assert.equal(ws.policy_version, 'tolva-house/v1');
  assert.equal(ws.schema, 'brask.tolva.desktop.workspace.v1');
  assert.equal(ws.subscription_id, 'tolva-desktop-local-v1');
  assert.equal(ws.thread_heads.length, 1);
  const head = ws.thread_heads[0];
  assert.deepEqual({ ...head, id: undefined }, {
    context: 'tolva', id: undefined, last_sequence: 57, message_count: 23, title: 'Tolva', updated_at: 1700000040,
  });
  assert.match(head.id, /^house-journal-[0-9a-f]{64}$/);
});

test('thread_page cuts pages of at most 50 from a 120-event journal', async () => {
  await fake.reply('GET', '/house/status', 200, {});
  await fake.reply('GET', '/tolva/thread', 200, { head: 120, events: events(1, 120) });
  const threadId = (await call('workspace_snapshot')).workspace.thread_heads[0].id;
  const range = (a, b) => Array.from({ length: b - a + 1 }, (_, i) => a + i);
  const cases = [
    { args: { limit: 50 }, seqs: range(71, 120), more: true },
    { args: { before: 71, limit: 50 }, seqs: range(21, 70), more: true },
    { args: { before: 21, limit: 50 }, seqs: range(1, 20), more: false },
    { args: { before: null, limit: 0 }, seqs: [120], more: true },
    { args: { limit: 51 }, seqs: range(71, 120), more: true },
    { args: { limit: 65535 }, seqs: range(71, 120), more: true },
    { args: { before: 0, limit: 50 }, seqs: [], more: false },
  ];
  for (const c of cases) {
    const answer = await call('thread_page', { threadId, ...c.args });
    assert.equal(answer.ok, true, JSON.stringify(c.args));
    assert.equal(answer.page.schema, 'brask.tolva.desktop.thread-page.v1');
    assert.equal(answer.page.thread_id, threadId);
    assert.deepEqual(answer.page.events.map((e) => e.seq), c.seqs, JSON.stringify(c.args));
    assert.equal(answer.page.has_more, c.more, JSON.stringify(c.args));
  }
  await fake.clear();
  assert.deepEqual(await call('thread_page', { threadId: 'current', limit: 10 }), {
    ok: true, page: { events: [], has_more: false, schema: 'brask.tolva.desktop.thread-page.v1', thread_id: 'current' },
  });
  assert.deepEqual(await fake.requests(), [], 'another thread is answered without the House');
  for (const limit of [65536, -1]) {
    const refused = await app.call('thread_page', { threadId, limit });
    assert.equal(refused.outcome, 'reject', String(limit));
  }
});

test('drafts are saved, listed and discarded on this desktop only', async () => {
  await fake.clear();
  const first = await call('save_draft', { text: 'hello house' });
  const second = await call('save_draft', { text: 'hello house' });
  assert.equal(first.ok, true);
  assert.equal(second.drafts.length, 2);
  const [a, b] = second.drafts;
  assert.equal(b.text, 'hello house');
  assert.equal(b.state, 'LOCAL_DRAFT_NOT_SENT');
  assert.match(b.client_msg_id, /^[0-9a-f]{16}$/);
  assert.notEqual(a.client_msg_id, b.client_msg_id);
  assert.deepEqual((await call('app_state')).drafts, second.drafts);

  assert.deepEqual(await call('discard_draft', { draftId: 'ffffffffffffffff' }),
    { drafts: second.drafts, ok: true, removed: false });
  assert.deepEqual(await call('discard_draft', { draftId: a.client_msg_id }), { drafts: [b], ok: true, removed: true });
  assert.deepEqual(await call('discard_draft', { draftId: b.client_msg_id }), { drafts: [], ok: true, removed: true });
  assert.deepEqual(await fake.requests(), [], 'drafts never reach the House');
});

test('approval_state filters the journal and folds the open proposals', async () => {
  await fake.reply('GET', '/tolva/thread', 200, {
    head: 8,
    events: [
      { seq: 1, type: 'mirell.proposal.created', proposal_id: 'prop-1', payload: { action: 'water plants' } },
      { seq: 2, type: 'mirell.proposal.created', proposal_id: 'prop-2', payload: { action: 'order coffee' } },
      { seq: 3, type: 'mirell.proposal.refused', proposal_id: 'prop-2' },
      { seq: 4, type: 'mirellproposal.created', proposal_id: 'prop-4', payload: {} },
      { seq: 5, type: 'desktop.route.consent' },
      { seq: 6, type: 'desktop.route.consent.x' },
      { seq: 7, type: 'user.message.committed' },
    ],
  });
  const answer = await call('approval_state');
  assert.equal(answer.ok, true);
  assert.deepEqual(answer.events.map((e) => e.seq), [1, 2, 3, 5]);
  assert.equal(answer.queue.schema, 'brask.tolva.desktop.open-proposals.v1');
  assert.deepEqual(answer.queue.proposals.map((p) => p.proposal_id), ['prop-1']);
  assert.deepEqual(answer.queue.proposals[0].payload, { action: 'water plants' });
  assert.match(answer.queue.proposals[0].payload_sha256, /^[0-9a-f]{64}$/);
});

test('approval_decide holds approvals, refuses owner-key actions and long notes, and sends only refusals', async () => {
  await fake.reply('GET', '/house/status', 200, { desktop_decision_context: 'right-pane.v1' });
  await fake.reply('POST', '/mirell/proposals/prop-1/decision', 200, { state: 'REFUSED' });
  await fake.clear();
  const proposal = (action) => ({ proposal_id: 'prop-1', payload: { action }, payload_sha256: 'x' });

  assert.deepEqual(await call('approval_decide', { proposal: proposal('water plants'), approve: true }), {
    code: 'ROUTING_CONTINUATION_UNAVAILABLE',
    error: 'Approval is held until House can bind the continuation to Routing & Consent. Nothing was approved.',
    ok: false,
  });
  for (const action of ['kill', 'Kill switch', 'UNSEAL-vault', 'grant_access', 'restore2', 'resume.']) {
    assert.deepEqual(await call('approval_decide', { proposal: proposal(action), approve: false }),
      { error: 'Owner key required. This action cannot be decided here.', ok: false }, action);
  }
  assert.deepEqual(await call('approval_decide', { proposal: proposal('a'), approve: false, papaNote: 'n'.repeat(281) }),
    { error: 'Note is too long.', ok: false });
  assert.deepEqual(await fake.requests(), [], 'none of these reached the House');

  const note = '\u{1F331}'.repeat(280);
  assert.deepEqual(await call('approval_decide',
    { proposal: proposal('water plants'), approve: false, papaNote: note, routeToken: 'tok' }),
  { ok: true, state: 'REFUSED' });
  for (const action of ['killer', 're-store', 'grantee', 'coldstart']) {
    assert.deepEqual(await call('approval_decide', { proposal: proposal(action), approve: false }),
      { ok: true, state: 'REFUSED' }, action);
  }
  const decisions = (await fake.requests()).filter((r) => r.method === 'POST');
  assert.equal(decisions.length, 5);
  for (const d of decisions) {
    const body = JSON.parse(d.body);
    assert.equal(body.decision, 'refuse');
    assert.equal(body.surface, 'right-pane');
    assert.equal('turn_route_token' in body, false);
    assert.equal(d.signature_ok, true);
  }
  assert.equal(JSON.parse(decisions[0].body).papa_note, note);
});

test('the page reaches the same commands through its bridge', async () => {
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.goto(app.url);
    const fromPage = await page.evaluate(() => window.__TOLVA__.core.invoke('app_state', {}));
    assert.equal(fromPage.conn, 'Connected');
    assert.deepEqual(fromPage, await call('app_state'));
    const refused = await page.evaluate(() => window.__TOLVA__.core.invoke('ask_house', { url: 'http://localhost:7433' }));
    assert.deepEqual(refused, { error: 'TWIN_LOCAL_HOUSE_REQUIRED', ok: false });
    await page.close();
  } finally {
    await browser.close();
  }
});

test('a House revoking the device turns every journal answer into Revoked', async () => {
  await fake.reply('GET', '/house/status', 401, { error: 'REVOKED' });
  assert.deepEqual(await call('poll', { since: 0 }), { conn: 'Revoked', error: 'REVOKED', ok: false });
  await fake.clear();
  const revoked = { conn: 'Revoked', ok: false };
  assert.deepEqual(await call('poll', { since: 0 }), revoked);
  assert.deepEqual(await call('thread_page', { threadId: 'current', limit: 1 }), revoked);
  assert.deepEqual(await call('workspace_snapshot'), revoked);
  assert.equal((await call('app_state')).conn, 'Revoked');
  assert.deepEqual(await fake.requests(), []);
});

test('a House whose id names no journal thread answers JOURNAL_ID_UNAVAILABLE', async () => {
  const data = dataHomeWithCompleteCore();
  const second = await startBridge({ env: { XDG_DATA_HOME: data } });
  try {
    await fake.hello({ house_id: HOUSE_ID + ' ' });
    const call2 = async (command, args = {}) => {
      const answer = await second.call(command, args);
      assert.equal(answer.outcome, 'resolve', command);
      return answer.value;
    };
    assert.equal((await call2('pair', { url: LOCAL, fingerprint: identity.fingerprint })).ok, true);
    await fake.poll('Approved');
    assert.deepEqual(await call2('poll_pairing'), { conn: 'Connected', ok: true });
    await fake.reply('GET', '/house/status', 200, {});
    await fake.reply('GET', '/tolva/thread', 200, { head: 1, events: events(1, 1) });
    const unavailable = { conn: 'Degraded', error: 'LOCAL: JOURNAL_ID_UNAVAILABLE', ok: false };
    assert.deepEqual(await call2('poll', { since: 0 }), unavailable);
    assert.deepEqual(await call2('thread_page', { threadId: 'current', limit: 5 }), unavailable);
    assert.deepEqual(await call2('workspace_snapshot'), unavailable);
  } finally {
    await fake.hello({});
    const exit = await second.stop();
    fs.rmSync(data, { recursive: true, force: true });
    assert.deepEqual(exit, { code: 0, signal: null }, 'stderr:\n' + second.stderr());
  }
});
