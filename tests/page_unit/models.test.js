'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

const g = loadPage(['page-bus.js', 'page-dom.js', 'owner-words.js', 'ui-model.js', 'records-archive.js', 'brasklife.js', 'kill-button.js', 'native-routing.js',
  'tolva-core-setup.js', 'tolva-module-registry.js'].filter((f) => f !== 'tolva-module-registry.js'));
const UI = g.BraskTolvaUI;
// Values made in the page's own script context compare by shape, not by their realm's prototypes.
const plain = (v) => JSON.parse(JSON.stringify(v));

function workspace(over = {}) {
  return Object.assign({
    authorization_set_digest: null, availability: 'READY', counts: { needs_you: 0 }, generation: 'journal-4',
    journal_seq: 4, life: { home: { alerts: [], projects: [], reminders: [], todos: [] },
      work: { alerts: [], projects: [], reminders: [], todos: [] } },
    policy_version: 'tolva-house/v1', schema: 'brask.tolva.desktop.workspace.v1', stream_seq: 4,
    subscription_id: 'tolva-desktop-local-v1',
    thread_heads: [{ context: 'tolva', id: 't1', last_sequence: 4, message_count: 2, title: 'Tolva', updated_at: 1.5 }],
  }, over);
}

test('the channel word is trusted only from a read-only, non-configurable free or lite property', () => {
  const cases = [
    { name: 'read-only free', d: { value: 'free', writable: false, configurable: false }, want: 'free' },
    { name: 'read-only lite', d: { value: 'lite', writable: false, configurable: false }, want: 'lite' },
    { name: 'writable', d: { value: 'free', writable: true, configurable: false }, want: null },
    { name: 'configurable', d: { value: 'free', writable: false, configurable: true }, want: null },
    { name: 'other word', d: { value: 'beta', writable: false, configurable: false }, want: null },
    { name: 'getter', d: { get() { return 'free'; }, configurable: false }, want: null },
  ];
  for (const c of cases) {
    const w = {};
    Object.defineProperty(w, '__tolvaNativeChannel', c.d);
    assert.equal(UI.channelWord(w), c.want, c.name);
  }
  assert.equal(UI.channelWord({}), null, 'absent');
});

test('a workspace applies only with its exact shape', () => {
  const cases = [
    { name: 'good', ws: workspace(), ok: true },
    { name: 'extra key', ws: workspace({ extra: 1 }), ok: false },
    { name: 'wrong schema', ws: workspace({ schema: 'other' }), ok: false },
    { name: 'unknown availability', ws: workspace({ availability: 'MAYBE' }), ok: false },
    { name: 'negative seq', ws: workspace({ journal_seq: -1 }), ok: false },
    { name: 'fractional seq', ws: workspace({ stream_seq: 1.5 }), ok: false },
    { name: 'life list missing', ws: workspace({ life: { home: { alerts: [] }, work: {} } }), ok: false },
    { name: 'head with extra key', ws: workspace({ thread_heads: [{ context: 'tolva', id: 't', last_sequence: 1, message_count: 0, title: 'T', updated_at: 1, x: 1 }] }), ok: false },
    { name: 'needs_you as text', ws: workspace({ counts: { needs_you: '3' } }), ok: false },
    { name: 'not an object', ws: [], ok: false },
  ];
  for (const c of cases) assert.equal(UI.parseWorkspace(c.ws).ok, c.ok, c.name);
});

test('the stream cursor refuses another subscription and a head behind it', () => {
  const cursor = new UI.StreamCursor('tolva-desktop-local-v1', 10);
  const cases = [
    [{ subscription_id: 'other', head: 12, events: [] }, false, 'STREAM_SUBSCRIPTION_MISMATCH'],
    [{ subscription_id: 'tolva-desktop-local-v1', head: 9, events: [] }, false, 'STREAM_HEAD_REGRESSED'],
    [{ subscription_id: 'tolva-desktop-local-v1', head: 12, events: [] }, true, undefined],
    [{ subscription_id: 'tolva-desktop-local-v1', head: 11, events: [] }, false, 'STREAM_HEAD_REGRESSED'],
  ];
  for (const [batch, ok, reason] of cases) {
    const v = cursor.accept(batch);
    assert.equal(v.ok, ok, JSON.stringify(batch));
    assert.equal(v.reason, reason);
  }
});

test('owner-key words are whole ASCII letter runs, case folded', () => {
  const yes = ['kill', 'Kill switch', 'UNSEAL-vault', 'grant_access', 'restore2', 'resume.', 'cold', 'grants'];
  const no = ['killer', 're-store', 'grantee', 'coldstart', 42, '', 'send_reminder'];
  for (const a of yes) assert.equal(UI.needsOwnerKey(a), true, a);
  for (const a of no) assert.equal(UI.needsOwnerKey(a), false, String(a));
  const shown = UI.projectProposals([
    { proposal_id: 'a', payload: { action: 'kill switch' } },
    { proposal_id: 'b', payload: { action: 'send_reminder', summary: 'Reply to school' } },
    { proposal_id: 'c', payload: { note: 'a plan' } },
    { payload: { action: 'x' } },
  ]);
  assert.deepEqual(plain(shown.map((p) => [p.id, p.executable])), [['b', true], ['c', false]]);
});

test('records reads and pages are bounded in the page', () => {
  const R = g.TolvaRecordsArchive;
  const id = 'recc1-' + 'a'.repeat(64);
  const reads = [
    [id, 0, 65536, null], [id, 20971520, 262144, null], [id, 20971521, 65536, 'Invalid bounded RECORDS read.'],
    [id, 0, 3, 'Invalid bounded RECORDS read.'], [id, 0, 262145, 'Invalid bounded RECORDS read.'],
    ['recc1-' + 'A'.repeat(64), 0, 4, 'Invalid bounded RECORDS read.'], [id.slice(1), 0, 4, 'Invalid bounded RECORDS read.'],
    [id, -1, 4, 'Invalid bounded RECORDS read.'], [id, 1.5, 4, 'Invalid bounded RECORDS read.'],
  ];
  for (const [cid, offset, limit, want] of reads) assert.equal(R.checkRead(cid, offset, limit), want, `${offset}/${limit}`);
  const lists = [[20, null, null], [1, undefined, null], [100, id, null], [0, null, 'Invalid RECORDS index page.'],
    [101, null, 'Invalid RECORDS index page.'], [20, 'recc1-xyz', 'Invalid RECORDS index page.']];
  for (const [limit, after, want] of lists) assert.equal(R.checkList(limit, after), want, `${limit}/${after}`);
});

test('a refused records read never reaches the native side', async () => {
  const calls = [];
  const client = g.TolvaRecordsArchive.createClient((name, args) => { calls.push(name); return Promise.resolve({}); });
  await assert.rejects(client.read('recc1-' + 'b'.repeat(64), 20971521, 65536), (e) => e === 'Invalid bounded RECORDS read.');
  await assert.rejects(client.list(0, null), (e) => e === 'Invalid RECORDS index page.');
  assert.deepEqual(calls, []);
  await client.read('recc1-' + 'b'.repeat(64), 20971520);
  assert.deepEqual(calls, ['tolva_local_records_read']);
  await assert.rejects(g.TolvaRecordsArchive.createClient(null).catalog(), (e) => e === 'RECORDS archive unavailable.');
});

test('records rows marked private or redacted refuse the whole page', () => {
  const R = g.TolvaRecordsArchive;
  const row = (o) => Object.assign({ conversation_id: 'recc1-' + 'c'.repeat(64), start_utc: '2026-01-02T03:04:05Z' }, o);
  assert.equal(R.checkRows({ conversations: [row({})] }).length, 1);
  assert.equal(R.checkRows({ conversations: [row({ redacted: true })] }), 'private');
  assert.equal(R.checkRows({ conversations: [row({ visibility: 'PRIVATE' })] }), 'private');
  assert.equal(R.checkRows({ conversations: [row({ privacy_scope: 'SHARED' })] }), 'private');
  assert.equal(R.checkRows({ conversations: [row({ privacy_scope: 'HOUSE_VISIBLE' })] }).length, 1);
  assert.equal(R.checkRows({ conversations: [row({ start_utc: '2026-01-02 03:04:05' })] }), null);
});

test('the display name is shown only in its safe form', () => {
  const ok = ['Ann', 'a'.repeat(128), 'Ann\u00a0Lee', '李雷'];
  const no = [' Ann', 'Ann\t', 'A<b', 'a'.repeat(129), '', 7, null, 'Ann\u0085', 'x>y'];
  for (const n of ok) assert.equal(g.TolvaBraskLife.validName(n), true, n);
  for (const n of no) assert.equal(g.TolvaBraskLife.validName(n), false, JSON.stringify(n));
});

test('the stop switch fires only after a continuous 1,000 ms hold', () => {
  let now = 0;
  const timers = [];
  const fired = [];
  const hold = g.TolvaKillButton.createHold({
    now: () => now,
    setTimer: (f, ms) => { const t = { f, at: now + ms, live: true }; timers.push(t); return t; },
    clearTimer: (t) => { t.live = false; },
    onFire: () => fired.push(now),
  });
  function advance(ms) {
    const end = now + ms;
    for (;;) {
      const due = timers.filter((t) => t.live && t.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      now = due.at;
      due.live = false;
      due.f();
    }
    now = end;
  }
  hold.press(); advance(999); hold.release(); advance(5000);
  assert.deepEqual(fired, [], 'a release at 999 ms sends nothing');
  hold.press(); advance(500); hold.release();
  const pressedAt = now;
  hold.press(); advance(999);
  assert.deepEqual(fired, [], 'a release restarts the hold');
  advance(1);
  assert.deepEqual(fired, [pressedAt + 1000]);
  assert.equal(hold.holding(), false);
  advance(5000);
  assert.equal(fired.length, 1, 'one hold fires once');
});

test('routing replies need a known status and both receipt lists', () => {
  const N = g.TolvaNativeRouting;
  const good = { status: 'OK', house_receipts: [{}], local_receipts: [], value: { turn_result: { turn_id: 't', payload_sha256: 'x' } } };
  assert.ok(N.checkReply(good));
  assert.equal(N.checkReply({ status: 'MAYBE', house_receipts: [], local_receipts: [] }), null);
  assert.equal(N.checkReply({ status: 'OK', house_receipts: [] }), null);
  assert.equal(N.turnOutcome(good).ok, true);
  assert.equal(N.turnOutcome(Object.assign({}, good, { house_receipts: [] })).ambiguous, true);
  assert.equal(N.turnOutcome({ status: 'BLOCKED', house_receipts: [], local_receipts: [], failure_code: 'ONCE_ATTEMPT_CLOSED' }).closed, true);
  const cases = [['t1', 't1'], ['current', null], ['', null], ['x'.repeat(256), 'x'.repeat(256)], ['x'.repeat(257), null], [7, null]];
  for (const [t, want] of cases) assert.equal(N.threadArg(t), want, String(t).slice(0, 10));
});

test('a routing state without override leaves the choice to the owner; a thread choice is verified', () => {
  const N = g.TolvaNativeRouting;
  const route = { brain: 'SOL', provider: 'p', model_id: 'm', route_generation: 'g' };
  const reply = (value) => ({ status: 'OK', house_receipts: [], local_receipts: [],
    value: Object.assign({ current_consent: 'NONE', house_available: true, house_state: { active_route: route } }, value) });
  assert.equal(N.stateOf(reply({ next_send_override: 'NONE' })).override, null);
  assert.equal(N.stateOf(reply({ next_send_override: 'ONCE' })).override, 'ONCE');
  const chosen = { current_consent: 'THIS_THREAD', thread_id: 't-1', thread_consent: 'ACTIVE', consent_hold: false };
  assert.equal(N.threadChoiceVerified(reply(chosen), 't-1', route), true);
  const cases = [
    ['another thread', reply(Object.assign({}, chosen, { thread_id: 't-2' }))],
    ['consent not active', reply(Object.assign({}, chosen, { thread_consent: 'ROUTE_CHANGED' }))],
    ['consent on hold', reply(Object.assign({}, chosen, { consent_hold: true }))],
    ['standing consent decides', reply(Object.assign({}, chosen, { current_consent: 'FOREVER' }))],
    ['another route', reply(Object.assign({}, chosen, { house_state: { active_route: Object.assign({}, route, { route_generation: 'h' }) } }))],
    ['House unavailable', reply(Object.assign({}, chosen, { house_available: false }))],
    ['a held answer', Object.assign(reply(chosen), { status: 'HELD' })],
  ];
  for (const [name, r] of cases) assert.equal(N.threadChoiceVerified(r, 't-1', route), false, name);
});

test('core setup answers are taken only in the schema, and codes read as lines', () => {
  const C = g.TolvaCoreSetup;
  const core = { schema: 'TOLVA_CORE_ONBOARDING_V1', phase: 'WELCOME', complete: false };
  assert.equal(C.coreOf({ ok: true, core }), core);
  assert.equal(C.coreOf({ ok: true, core: Object.assign({}, core, { phase: 'SOMEWHERE' }) }), null);
  assert.equal(C.coreOf({ ok: false, error: 'CORE_BUSY' }), null);
  assert.equal(C.lineFor({ ok: false, error: 'CORE_BUSY' }), 'Setup is busy. Try again in a moment.');
  // A code without its own line reads as a plain sentence; the page shows the code only beside it.
  assert.equal(C.lineFor('CORE_SOMETHING_NEW'), 'Setup could not complete this step.');
  assert.equal(C.lineFor('CORE_SETUP_INCOMPLETE'), 'Finish setting up this computer first.');
  assert.equal(C.lineFor('The House is busy.'), 'The House is busy.');
  assert.equal(C.lineFor(undefined), 'Setup could not complete this step.');
});
