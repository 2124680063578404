'use strict';
// The onboarding and local profile pages' own rules: which store answers they take (an answer older than
// the shown generation is ignored), the settle count-down, one profile request at a time carrying the
// shown generation, and the lines shown for facts.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

const g = loadPage(['page-bus.js', 'page-dom.js', 'tolva-onboarding.js', 'tolva-life-profile.js']);
const O = g.TolvaOnboarding;
const L = g.TolvaLifeProfile;
// Values made inside the page's context compare as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));

const onboarding = (generation, extra = {}) => ({
  ok: true,
  data: { schema: 'brask.tolva.onboarding.v1', generation, phase: 'tolva', sub: 'meet', completed: false,
    completed_at_ms: null, preferences: {}, ...extra },
});
const profile = (generation, extra = {}) => ({
  ok: true,
  data: { schema: 'brask.tolva.local-profile.v1', generation, permission: 'ALLOW', sources: [],
    profile: { name: null, place: null, family: [], interests: [], payments: [], events: [], projects: [], timezones: [] },
    last_refresh: null, ...extra },
});

test('a store answer replaces the shown state only when it is valid and not older', () => {
  const cases = [
    { name: 'first answer', shown: null, answer: 3, want: true },
    { name: 'newer', shown: 3, answer: 4, want: true },
    { name: 'the same generation', shown: 3, answer: 3, want: true },
    { name: 'older', shown: 4, answer: 3, want: false },
    { name: 'not ok', shown: null, answer: 'not-ok', want: false },
    { name: 'a fraction', shown: null, answer: 1.5, want: false },
    { name: 'a text generation', shown: null, answer: '5', want: false },
  ];
  for (const [label, page, make] of [['onboarding', O, onboarding], ['profile', L, profile]]) {
    for (const c of cases) {
      const shown = c.shown === null ? null : make(c.shown).data;
      const answer = c.answer === 'not-ok' ? { ...make(1), ok: false } : make(c.answer);
      assert.equal(page.accepts(shown, answer), c.want, label + ': ' + c.name);
    }
    assert.equal(page.accepts(null, { ...make(1), data: { ...make(1).data, schema: 'other' } }), false, label + ': schema');
    assert.equal(page.accepts(null, make(1).data), false, label + ': the bare state is no answer');
  }
});

test('the settle count-down runs 8 s from completion', () => {
  const at = 1_000_000;
  const cases = [
    { now: at, left: 8 }, { now: at + 1, left: 8 }, { now: at + 999, left: 8 }, { now: at + 1000, left: 7 },
    { now: at + 7999, left: 1 }, { now: at + 8000, left: 0 }, { now: at + 60_000, left: 0 },
  ];
  for (const c of cases) assert.equal(O.settleLeft(at, c.now), c.left, String(c.now - at));
  assert.equal(O.settleLeft(null, at), 0);
  assert.equal(O.SETTLE_S, 8);
});

test('the walk uses screens of the store, starting at the first and ending on the review', () => {
  const pairs = plain(O.WALK).map((s) => s.phase + '/' + s.sub);
  assert.equal(pairs[0], 'machine/identity');
  assert.equal(pairs[pairs.length - 1], 'welcome/review');
  const keys = plain(O.WALK).flatMap((s) => s.fields.map((f) => f.key));
  const known = ['tolva_name', 'pronouns', 'user_name', 'location', 'thinking', 'route', 'trust', 'profile_permission'];
  assert.deepEqual(keys.filter((k) => !known.includes(k)), []);
});

test('profile requests go one at a time with the shown generation; an older answer is ignored', async () => {
  const sent = [];
  const queue = [];
  const invoke = (name, args) => {
    sent.push(JSON.parse(JSON.stringify(args.request)));
    return new Promise((resolve, reject) => queue.push({ resolve, reject }));
  };
  const client = L.createClient(invoke, () => {});
  const ask = client.request({ op: 'get' });
  assert.equal(await client.request({ op: 'get' }), null, 'a second request while one runs is not sent');
  queue.shift().resolve(profile(5));
  await ask;
  assert.equal(client.state.generation, 5);

  const change = client.request({ op: 'refresh' });
  assert.deepEqual(sent[1], { op: 'refresh', expected_generation: 5 });
  queue.shift().resolve(profile(4, { permission: 'DENY' }));
  await change;
  assert.equal(client.state.generation, 5, 'the older answer is ignored');
  assert.equal(client.state.permission, 'ALLOW');

  const refused = client.request({ op: 'deny' });
  queue.shift().resolve({ ok: true, data: { generation: 9 } });
  await refused;
  assert.equal(client.state.generation, 5);
  assert.equal(client.note, L.REFUSED);

  const rejected = client.request({ op: 'forget' });
  queue.shift().reject('LOCAL_PROFILE_STALE_GENERATION');
  await rejected;
  assert.equal(client.note, 'LOCAL_PROFILE_STALE_GENERATION');
  assert.equal(sent.length, 4);
});

test('a change before the first answer sends nothing', async () => {
  let calls = 0;
  const client = L.createClient(() => { calls += 1; return Promise.resolve(profile(1)); }, () => {});
  assert.equal(await client.request({ op: 'allow' }), null);
  assert.equal(calls, 0);
});

test('fact lines by category', () => {
  const doc = profile(2, {
    profile: {
      name: { value: 'Ada' },
      place: { value: { country: 'DE', label: 'Berlin', postal: '', latitude: null, longitude: null } },
      family: [{ value: { name: 'Ben', relation: 'son' } }],
      interests: [{ value: { topic: 'chess', label: 'Chess' } }],
      payments: [{ value: { title: 'Rent', due_date: '2026-06-01', amount: '950.00', currency: 'EUR', status: 'RECORDED' } }],
      events: [{ value: { title: 'Fair', start: '2026-05-01', end: null, timezone: null } }],
      projects: [{ value: { title: 'Shed', next_step: '', status: 'IDEA' } }],
      timezones: [{ value: { zone: 'Europe/Berlin', country: 'DE', label: '' } }],
    },
  }).data;
  assert.deepEqual(plain(L.factLines(doc)).map((l) => l.label + ': ' + l.text), [
    'Name: Ada', 'Place: Berlin · DE', 'Family: Ben · son', 'Interests: Chess', 'Payments: Rent · 2026-06-01 · 950.00 EUR · RECORDED',
    'Events: Fair · 2026-05-01', 'Projects: Shed · IDEA', 'Time zones: Europe/Berlin · DE',
  ]);
});
