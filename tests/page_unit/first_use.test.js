'use strict';
// What a new owner reads and may do, as the page scripts decide it: codes as sentences, the setup steps,
// the module steps a state allows, the morning greeting, the export line, local event times and the
// greeting kept from an earlier session.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

// The scripts that publish on `window` get a stand-in one; nothing of the document is used here.
function withWindow(files) {
  const window = { addEventListener() {}, removeEventListener() {}, dispatchEvent() {} };
  const document = { readyState: 'loading', addEventListener() {} };
  loadPage(['tolva-i18n.js', 'page-bus.js', 'page-dom.js', 'owner-words.js', ...files], { window, document });
  return window;
}

test('a code reads as a sentence: its own, its store\'s, the caller\'s, else a plain one; sentences pass', () => {
  const W = loadPage(['owner-words.js']).TolvaOwnerWords;
  const cases = [
    ['own sentence', 'LIFECYCLE_TRANSITION_INVALID', undefined, W.BY_CODE.LIFECYCLE_TRANSITION_INVALID],
    ['own sentence before the caller\'s', 'FAMILY_INVALID_EMAIL', 'Not added.', 'That mail address is not valid. Check it and try again.'],
    ['the caller\'s for an unknown code', 'MODULE_SOMETHING_NEW', 'The module could not take this step.', 'The module could not take this step.'],
    ['the store\'s by prefix', 'ONBOARDING_STORE_BUSY', undefined, 'Your preferences were not saved. Try again.'],
    ['the store\'s by prefix', 'LOCAL_PROFILE_WRITE_FAILED', undefined, 'The local profile did not accept this. Try again.'],
    ['plain for an unknown store', 'SOMETHING_ELSE', undefined, 'Tolva could not complete this step. Try again.'],
    ['a native sentence stays', 'Reinstall the module before activating it.', 'x', 'Reinstall the module before activating it.'],
    ['nothing: the caller\'s', '', 'Not saved.', 'Not saved.'],
    ['a single word is no code', 'READY', undefined, 'READY'],
  ];
  for (const [name, input, fallback, want] of cases) assert.equal(W.sentence(input, fallback), want, name);
  for (const code of Object.keys(W.BY_CODE)) assert.ok(W.isCode(code), code);
  assert.equal(W.isCode('Not a code'), false);
});

test('the setup step indicator names the screen on show, and the last screen lights "Done"', () => {
  const C = withWindow(['tolva-core-setup.js']).TolvaCoreSetup;
  const core = (phase, bundled) => ({ phase, bundled });
  const cases = [
    [core('WELCOME'), 'Welcome'],
    [core('DEVICE_CHECKED'), 'This computer'],
    [core('ARRAY_REVIEWED', []), 'Modules'],
    [core('ARRAY_REVIEWED', [{ module_id: 'tolva.clocks' }]), 'Disclosures'],
    [core('DISCLOSURES_ACCEPTED', [{ module_id: 'tolva.clocks' }]), 'Done'],
  ];
  for (const [c, want] of cases) assert.equal(C.STEPS[C.stepOf(c)], want, c.phase);
  assert.equal(C.stepOf(core('COMPLETE')), C.STEPS.length, 'a complete setup has every step done');
  assert.equal(C.bundledLine({ module_id: 'tolva.weather', module_version: '1.2.1',
    permissions: ['weather.local_profile', 'weather.provider_after_owner_enable'] }),
  'Weather 1.2.1 · reads the place in your local profile, asks the weather provider once you turn weather on');
  assert.equal(C.bundledLine({ module_id: 'tolva.other', module_version: '2.0.0', permissions: [] }), 'tolva.other 2.0.0');
});

test('a module offers only the steps the registry takes from its state', () => {
  const R = withWindow(['tolva-module-registry.js']).TolvaModuleRegistry;
  const labels = (row) => [...R.actionsFor(row)].map((a) => a[0] + '>' + a[1]);
  const cases = [
    [{ state: 'AVAILABLE' }, ['Start>READY']],
    [{ state: 'BOUND' }, ['Start>READY']],
    [{ state: 'READY', health: 'RUNNING' }, ['Restart>READY']],
    [{ state: 'ACTIVE', health: 'RUNNING' }, ['Quiet>QUIET', 'Restart>READY']],
    [{ state: 'ACTIVE', health: 'RECOVERY_REQUIRED' }, ['Restart>READY']],
    [{ state: 'QUIET', health: 'RECOVERY_REQUIRED' }, ['Resume>READY', 'Disconnect>DISCONNECTED']],
    [{ state: 'DISCONNECTED' }, ['Reinstall>REINSTALL']],
    [{ state: 'HOLD', hold_reason: 'CORE_SETUP_INCOMPLETE' }, []],
    [{ state: 'VERIFIED' }, []],
  ];
  for (const [row, want] of cases) assert.deepEqual(labels(row), want, JSON.stringify(row));
  const words = (row) => { const w = R.describe(row); return [w.name, w.state, w.note, w.code]; };
  assert.deepEqual(words({ module_id: 'tolva.weather', state: 'BOUND' }), ['Weather', 'Ready to start', null, null]);
  assert.deepEqual(words({ module_id: 'tolva.clocks', state: 'READY', health: 'RECOVERY_REQUIRED' }),
    ['World clocks', 'Stopped when Tolva closed', 'Choose Restart to run it again.', null]);
  assert.deepEqual(words({ module_id: 'tolva.clocks', state: 'HOLD', hold_reason: 'CORE_SETUP_INCOMPLETE' }),
    ['World clocks', 'On hold', 'Finish setting up this computer first.', 'CORE_SETUP_INCOMPLETE']);
});

test('the morning greeting follows the hour, and the waiting line the count', () => {
  const M = withWindow(['morning-wake.js']).TolvaMorningWake;
  const cases = [[4, 'Good evening'], [5, 'Good morning'], [11, 'Good morning'], [12, 'Good afternoon'],
    [17, 'Good afternoon'], [18, 'Good evening'], [23, 'Good evening']];
  for (const [hour, want] of cases) assert.equal(M.greeting(hour), want, String(hour));
  assert.deepEqual([0, 1, 2].map(M.waitingLine), ['Nothing waits for you.', '1 decision waits for you.', '2 decisions wait for you.']);
});

test('Home greets with the Today summary\'s words at every hour', () => {
  // Just enough of a document for the greeting to build its two spans.
  const element = () => ({ textContent: '', children: [], setAttribute() {}, addEventListener() {},
    append(...nodes) { this.children.push(...nodes); } });
  const window = { addEventListener() {}, removeEventListener() {}, dispatchEvent() {} };
  const document = { readyState: 'loading', addEventListener() {}, createElement: element };
  loadPage(['tolva-i18n.js', 'page-bus.js', 'page-dom.js', 'owner-words.js', 'morning-wake.js', 'brasklife.js'],
    { window, document, setInterval: () => 0 });
  for (let hour = 0; hour < 24; hour++) {
    const home = element();
    window.TolvaBraskLife.mount(home, () => new Promise(() => {}), () => new Date(2026, 11, 14, hour, 30));
    assert.equal(home.children[0].textContent, window.TolvaMorningWake.greeting(hour), 'at ' + hour + ':30');
  }
});

test('the calendar export says what it exported, or that there was nothing', () => {
  const F = withWindow(['brask-family.js']).TolvaFamily;
  const file = { filename: 'tolva-calendar.ics' };
  assert.equal(F.calendarLine(file, 0), 'There are no family events to export yet.');
  assert.equal(F.calendarLine(file, 1), '1 event exported to tolva-calendar.ics.');
  assert.equal(F.calendarLine(file, 3), '3 events exported to tolva-calendar.ics.');
});

test('a profile event time reads in the owner\'s zone; a date alone stays a date', () => {
  const zone = process.env.TZ;
  process.env.TZ = 'Asia/Tokyo';
  try {
    const L = loadPage(['tolva-life-profile.js']).TolvaLifeProfile;
    const line = L.factText('events', { title: 'Dentist', start: '2026-12-15T15:00:00Z', end: '2026-12-15T15:30:00Z', timezone: null });
    // 15:00 UTC is the next day at midnight in Tokyo.
    assert.match(line, /^Dentist · .*Dec.*16.*12:00.*AM – .*Dec.*16.*12:30.*AM$/);
    assert.equal(L.factText('events', { title: 'Fair', start: '2026-05-01', end: null, timezone: null }), 'Fair · 2026-05-01');
  } finally {
    if (zone === undefined) delete process.env.TZ; else process.env.TZ = zone;
  }
});

test('first contact reads the greeting the owner gave in an earlier session; preview mode never does', () => {
  const KEY = 'tolva.first-contact.v1';
  const cases = [
    { name: 'nothing kept', kept: null, want: null },
    { name: 'kept', kept: JSON.stringify({ ownerName: ' Ada ', assistantName: 'Juno' }), want: { ownerName: 'Ada', assistantName: 'Juno' } },
    { name: 'no assistant name', kept: JSON.stringify({ ownerName: 'Ada', assistantName: ' ' }), want: { ownerName: 'Ada', assistantName: 'Tolva' } },
    { name: 'a long name', kept: JSON.stringify({ ownerName: 'a'.repeat(70), assistantName: 'Tolva' }),
      want: { ownerName: 'a'.repeat(64), assistantName: 'Tolva' } },
    { name: 'not JSON', kept: '{ownerName', want: null },
    { name: 'a name that is no text', kept: JSON.stringify({ ownerName: 7, assistantName: 'Tolva' }), want: null },
    { name: 'storage off', throws: true, want: null },
  ];
  for (const c of cases) {
    for (const preview of [false, true]) {
      const localStorage = { getItem: (k) => { if (c.throws) throw new Error('off'); return k === KEY ? c.kept : null; } };
      const window = { localStorage };
      loadPage(['first-contact.js'], { window });
      const got = window.TolvaFirstContact.preferences(preview);
      assert.deepEqual(got === null ? null : { ...got }, preview ? null : c.want, c.name + (preview ? ' (preview)' : ''));
    }
  }
});
