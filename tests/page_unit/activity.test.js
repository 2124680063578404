'use strict';
// The activity summaries the page builds from the main controller's snapshot: the conversation's day
// runs and labels, the day's activity, the Home activity, the presence's work line, the board mounts and
// the slider's levels, and that every word they show has its line in the four translated packs.

// Day arithmetic is checked across a daylight-saving change, so the zone is fixed before any date exists.
process.env.TZ = 'Europe/Berlin';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadPage, WEB } = require('./load');

const SCRIPTS = ['page-bus.js', 'page-dom.js', 'ui-model.js', 'tolva-board-mounts-20261011.js', 'chat-history.js', 'today-activity.js',
  'tolva-home-activity.js', 'presence-work.js', 'brask-glass-slider.js'];
const g = loadPage(SCRIPTS);
const plain = (v) => JSON.parse(JSON.stringify(v));
const secs = (d) => d.getTime() / 1000;
const at = (y, mo, d, h, mi = 0) => secs(new Date(y, mo - 1, d, h, mi));

test('day labels count calendar days, not 24-hour spans', () => {
  const H = g.TolvaChatHistory;
  const cases = [
    { name: 'same day, early', now: [2026, 5, 10, 23, 50], event: [2026, 5, 10, 0, 10], want: 'Today' },
    { name: 'two minutes across midnight', now: [2026, 5, 10, 0, 1], event: [2026, 5, 9, 23, 59], want: 'Yesterday' },
    { name: 'the day after the clocks go forward', now: [2026, 3, 30, 10, 0], event: [2026, 3, 29, 0, 30], want: 'Yesterday' },
    { name: 'two days back over a 23-hour day', now: [2026, 3, 30, 10, 0], event: [2026, 3, 28, 23, 30], days: 2 },
    { name: 'less than 24 hours after a 25-hour day began', now: [2026, 10, 26, 23, 30], event: [2026, 10, 25, 23, 45], want: 'Yesterday' },
  ];
  for (const c of cases) {
    const now = new Date(...[c.now[0], c.now[1] - 1, ...c.now.slice(2)]);
    const seconds = at(...c.event);
    if (c.days !== undefined) {
      assert.equal(H.daysAgo(seconds, now), c.days, c.name);
      assert.notEqual(H.dayLabel(seconds, now, 'en-US'), 'Yesterday', c.name);
      assert.match(H.dayLabel(seconds, now, 'en-US'), /Mar 28, 2026/, c.name);
    } else {
      assert.equal(H.dayLabel(seconds, now, 'en-US'), c.want, c.name);
    }
  }
  for (const bad of [undefined, null, '1700000000', NaN, Infinity]) {
    assert.equal(H.dayLabel(bad, new Date()), '', String(bad));
    assert.equal(H.timeLabel(bad), '', String(bad));
  }
  assert.equal(H.timeLabel(at(2026, 5, 10, 9, 5), 'en-GB'), '09:05');
});

test('the conversation splits into one run per local day, untimed events staying with their neighbours', () => {
  const H = g.TolvaChatHistory;
  const now = new Date(2026, 4, 10, 12, 0);
  const events = [
    { seq: 1, note: 'untimed first' },
    { seq: 2, at: at(2026, 5, 8, 22, 0) },
    { seq: 3, at: at(2026, 5, 9, 23, 59) },
    { seq: 4, note: 'untimed middle' },
    { seq: 5, at: at(2026, 5, 10, 0, 0) },
    null,
    { seq: 6, at: at(2026, 5, 10, 11, 0) },
  ];
  const runs = plain(H.group(events, now, 'en-US')).map((r) => ({ label: r.label, seqs: r.events.map((e) => e.seq) }));
  assert.deepEqual(runs, [
    { label: 'May 8, 2026', seqs: [1, 2] },
    { label: 'Yesterday', seqs: [3, 4] },
    { label: 'Today', seqs: [5, 6] },
  ]);
  assert.deepEqual(plain(H.group([{ seq: 1 }], now)), [{ key: null, label: '', events: [{ seq: 1 }] }]);
  assert.deepEqual(plain(H.group(null, now)), []);
});

// A day on this desktop: yesterday's talk, today's exchange and decisions, and events that count for nothing.
function dayFixture() {
  return [
    { seq: 1, type: 'user.message.committed', at: at(2026, 5, 9, 21, 0), text: 'yesterday' },
    { seq: 2, type: 'user.message.committed', at: at(2026, 5, 10, 8, 0), text: '  Good\n morning.  ' },
    { seq: 3, type: 'tolva.response.committed', at: at(2026, 5, 10, 8, 1), payload: { text: 'From the payload.' } },
    { seq: 4, type: 'tolva.turn.started', at: at(2026, 5, 10, 8, 2) },
    { seq: 5, type: 'mirell.proposal.created', at: at(2026, 5, 10, 8, 3), payload: { summary: 'Reply to the school.' } },
    { seq: 6, type: 'mirell.decision.recorded', at: at(2026, 5, 10, 8, 4), payload: { title: 'Declined.' } },
    { seq: 7, type: 'user.message.committed', text: 'no time' },
    { seq: 8, type: 'user.message.committed', at: '8:05', text: 'time as text' },
    'not an event',
  ];
}

test('the day\'s activity counts only today\'s messages and decisions and lists them newest first', () => {
  const A = g.TolvaTodayActivity;
  const now = new Date(2026, 4, 10, 12, 0);
  assert.deepEqual(plain(A.summarize(dayFixture(), now)), { messages: 2, decisions: 2 });
  assert.deepEqual(plain(A.entries(dayFixture(), now)).map((e) => [e.kind, e.label, e.text]), [
    ['recorded', 'Decision recorded', 'Declined.'],
    ['proposed', 'Decision proposed', 'Reply to the school.'],
    ['tolva', 'Tolva replied', 'From the payload.'],
    ['owner', 'You wrote', 'Good morning.'],
  ]);
  assert.deepEqual(plain(A.entries(dayFixture(), now, 2)).map((e) => e.kind), ['recorded', 'proposed']);
  assert.deepEqual(plain(A.summarize([], now)), { messages: 0, decisions: 0 });
  // Events in the same second keep their journal order, newest last in, first out.
  const same = [1, 2, 3].map((s) => ({ seq: s, type: 'user.message.committed', at: at(2026, 5, 10, 9, 0), text: 'm' + s }));
  assert.deepEqual(plain(A.entries(same, now)).map((e) => e.text), ['m3', 'm2', 'm1']);
  const many = Array.from({ length: 10 }, (_, i) => ({ seq: i, type: 'user.message.committed', at: at(2026, 5, 10, 9, i), text: String(i) }));
  assert.equal(A.entries(many, now).length, A.LIMIT);
});

test('excerpts collapse white space and stop at 80 characters without splitting a character', () => {
  const A = g.TolvaTodayActivity;
  const cases = [
    ['short', 'short'],
    [' a \n\t b ', 'a b'],
    ['x'.repeat(80), 'x'.repeat(80)],
    ['x'.repeat(81), 'x'.repeat(79) + '\u2026'],
    ['\u{1F3E0}'.repeat(90), '\u{1F3E0}'.repeat(79) + '\u2026'],
    [undefined, ''],
  ];
  for (const [input, want] of cases) assert.equal(A.excerpt(input), want, JSON.stringify(input));
});

test('the panel view takes waiting decisions and drafts from the snapshot', () => {
  const A = g.TolvaTodayActivity;
  const now = new Date(2026, 4, 10, 12, 0);
  const stats = (snapshot) => Object.fromEntries(plain(A.view(snapshot, now).stats).map((s) => [s.key, s.value]));
  const cases = [
    { name: 'full', snapshot: { events: dayFixture(), drafts: [{}, {}], proposals: { status: 'ready', items: [{ id: 'p' }] } },
      want: { messages: 2, decisions: 2, waiting: 1, drafts: 2 } },
    { name: 'queue not read yet', snapshot: { events: [], drafts: [], proposals: null },
      want: { messages: 0, decisions: 0, waiting: 0, drafts: 0 } },
    { name: 'nothing at all', snapshot: undefined, want: { messages: 0, decisions: 0, waiting: 0, drafts: 0 } },
    { name: 'malformed members', snapshot: { events: 'x', drafts: 3, proposals: { items: 'y' } },
      want: { messages: 0, decisions: 0, waiting: 0, drafts: 0 } },
  ];
  for (const c of cases) assert.deepEqual(stats(c.snapshot), c.want, c.name);
});

test('the Home activity counts the board by kind, in board order, leaving out empty and unknown kinds', () => {
  const H = g.TolvaHomeActivity;
  const items = [
    { kind: 'todos', title: 'a' }, { kind: 'reminders', title: 'b' }, { kind: 'todos', title: 'c' },
    { kind: 'projects', title: 'd' }, { kind: 'garden', title: 'e' }, null, { title: 'no kind' },
  ];
  assert.deepEqual(plain(H.count(items)), { reminders: 1, todos: 2, alerts: 0, projects: 1 });
  assert.deepEqual(plain(H.view(items)), [
    { kind: 'reminders', label: 'Reminders', value: 1 },
    { kind: 'todos', label: 'To-dos', value: 2 },
    { kind: 'projects', label: 'Projects', value: 1 },
  ]);
  assert.deepEqual(plain(H.view([])), []);
  assert.deepEqual(plain(H.view(undefined)), []);
});

test('the presence\'s work line shows each count above zero, decisions first', () => {
  const W = g.TolvaPresenceWork;
  const cases = [
    [0, 0, []],
    [1, 0, [['decisions', 1]]],
    [0, 3, [['drafts', 3]]],
    [2, 1, [['decisions', 2], ['drafts', 1]]],
  ];
  for (const [decisions, drafts, want] of cases) {
    assert.deepEqual(plain(W.parts(decisions, drafts)).map((p) => [p.key, p.value]), want, `${decisions}/${drafts}`);
  }
  const fromSnapshot = (s) => plain(W.fromSnapshot(s)).map((p) => [p.key, p.value]);
  assert.deepEqual(fromSnapshot({ proposals: { items: [{}, {}] }, drafts: [{}] }), [['decisions', 2], ['drafts', 1]]);
  assert.deepEqual(fromSnapshot({ proposals: null, drafts: null }), []);
  assert.deepEqual(fromSnapshot(undefined), []);
});

test('every board mount names an element of the page, each element once', () => {
  const M = g.TolvaBoardMounts;
  const html = fs.readFileSync(path.join(WEB, 'index.html'), 'utf8');
  const ids = new Set([...html.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]));
  const names = Object.keys(M.MOUNTS);
  for (const name of names) assert.ok(ids.has(M.MOUNTS[name]), `${name} -> #${M.MOUNTS[name]}`);
  assert.equal(new Set(names.map((n) => M.MOUNTS[n])).size, names.length, 'one board per element');
  for (const name of ['today.activity', 'home.activity', 'conversation.thread', 'rail.presence']) assert.ok(M.has(name), name);
  assert.equal(M.idOf('attic'), null);
  assert.equal(M.idOf('toString'), null, 'inherited names are no boards');
  assert.equal(M.element('today.activity'), null, 'no document: no element');
});

test('slider positions stay in range and on the step grid; levels are found by name', () => {
  const S = g.BraskGlassSlider;
  const cases = [
    [50, 0, 100, 1, 50], [-5, 0, 100, 1, 0], [105, 0, 100, 1, 100], ['7', 0, 10, 1, 7],
    [7, 0, 10, 5, 5], [8, 0, 10, 5, 10], [9, 0, 9, 4, 8], ['x', 3, 10, 1, 3], [2.4, 0, 2, 1, 2],
  ];
  for (const [value, min, max, step, want] of cases) assert.equal(S.clamp(value, min, max, step), want, `${value} in ${min}..${max}/${step}`);
  assert.deepEqual(plain(S.MOTION.map((l) => S.levelIndex(S.MOTION, l.value))), [0, 1, 2]);
  assert.equal(S.levelIndex(S.MOTION, 'wild'), -1);
});

test('every word the activity scripts show has its line in each translated pack', () => {
  const packs = ['en', 'zh', 'hi', 'es', 'ar'].map((c) => `locales/tolva-locale-${c}.js`);
  const p = loadPage(['tolva-i18n.js', ...packs, ...SCRIPTS]);
  const words = [
    ...Object.values(p.TolvaTodayActivity.TEXT), ...Object.values(p.TolvaHomeActivity.TEXT),
    ...Object.values(p.TolvaPresenceWork.TEXT), ...Object.values(p.TolvaChatHistory.TEXT),
    ...Object.values(p.BraskGlassSlider.TEXT), ...p.BraskGlassSlider.MOTION.map((l) => l.label),
  ];
  for (const word of words) {
    for (const code of ['zh', 'hi', 'es', 'ar']) {
      const out = p.TolvaI18n.translate(word, code);
      assert.ok(out && out !== word, `${code}: ${word}`);
    }
  }
});
