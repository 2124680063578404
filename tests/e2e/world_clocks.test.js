'use strict';
// The world clocks and the other timed redraws of the page, against the fake House, the real module host
// and the weather service program (its test build, fed by a loopback forecast server), under the page
// clock:
// - while a minute stands, the clocks' redraws (every 15 s) and the journal's polls (every 2.5 s) change
//   nothing in the page: no node is replaced, no text or attribute written, no element made to compare a
//   view with, no summary told again and no zone's formatter made again, and the keyboard focus stays
//   on a clock's "×"; the minute turns in Home's local time in the same moment as in the top bar's clock,
//   and only the times change; ten minutes on, the weather card's refresh and the module lists it makes
//   read again still change nothing but the times;
// - the seventh clock's refusal, after six clocks added one by one through the open picker, shows where
//   the person is looking and clear of the footer, in every language at both window sizes.

const test = require('node:test');
const assert = require('node:assert/strict');
const { useModuleWorld } = require('./support/module_world');
const { openPage, holdOnboarding, probeNativeCalls, shot } = require('./support/page');
const { eventually } = require('./support/poll');
const { everywhere, shown } = require('./support/languages');

const TOO_MANY = 'Six clocks at most. Remove one to add another.';
const NOW = Math.floor(Date.now() / 1000);
const EVENTS = [
  { seq: 1, type: 'user.message.committed', at: NOW - 900, text: 'Is the boiler service booked?' },
  { seq: 2, type: 'tolva.response.committed', at: NOW - 890, text: 'Yes, on Thursday.' },
];

const world = useModuleWorld(test, {
  hostname: 'world-clocks-desktop', ready: true, thread: (house) => house.journal(2, EVENTS),
  // Weather on for a place, with its forecast fetched once: the card's later refreshes answer from it.
  prepare: async ({ bridge }) => {
    for (const request of [
      { action: 'set', label: 'Munich', latitude: 48.14, longitude: 11.58, units: 'celsius', consent: true },
      { action: 'refresh' },
    ]) {
      const answer = await bridge.call('tolva_weather', { request });
      assert.equal(answer.outcome, 'resolve', JSON.stringify(answer.value));
    }
  },
});

// The realm's Home panel, with the clocks module mounted; `zones` are the clocks stored before the page
// opens.
async function openHome({ zones = [], before } = {}) {
  const opened = await openPage(world.browser, world.bridge, {
    before: async (p) => {
      await holdOnboarding(p);
      await p.addInitScript((z) => localStorage.setItem('home.worldclocks.v1', JSON.stringify(z)), zones);
      if (before) await before(p);
    },
  });
  const { page } = opened;
  // First contact asks on the first page of the run only.
  await page.waitForSelector('#view-first-contact:not([hidden]) #first-contact-continue, #view-realm:not([hidden])');
  if (await page.isVisible('#first-contact-continue')) {
    await page.fill('#first-contact-owner', 'Ada');
    await page.click('#first-contact-continue');
  }
  await page.waitForSelector('#view-realm:not([hidden])');
  await page.click('#context-home');
  await page.waitForSelector('#panel-home .tl-clocks');
  return opened;
}

// Runs in the page: marks every element the page holds and notes every change made to the document
// from now on, as "where: what" lines, for `changesSince` to read.
function watchDocument() {
  const name = (n) => {
    const el = n.nodeType === 1 ? n : n.parentElement;
    if (!el) return '?';
    return el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
      (typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : '');
  };
  window.__marked = [...document.querySelectorAll('*')];
  window.__changes = [];
  window.__note = (records) => {
    for (const r of records) {
      const where = name(r.target);
      if (r.type === 'childList') {
        r.removedNodes.forEach((n) => window.__changes.push({ where, what: 'removed ' + name(n), node: r.target }));
        r.addedNodes.forEach((n) => window.__changes.push({ where, what: 'added ' + name(n), node: r.target }));
      } else if (r.type === 'attributes') {
        window.__changes.push({ where, what: r.attributeName + ' was "' + r.oldValue + '"', node: r.target });
      } else {
        window.__changes.push({ where, what: 'text was "' + r.oldValue + '"', node: r.target });
      }
    }
  };
  window.__observer = new MutationObserver(window.__note);
  window.__observer.observe(document, { subtree: true, childList: true, attributes: true, attributeOldValue: true,
    characterData: true, characterDataOldValue: true });
}

// The changes noted since `watchDocument` (or the last call), outside the elements that `allowed`
// selects, and the marked elements no longer in the page.
function changesSince(allowed) {
  window.__note(window.__observer.takeRecords());
  const inAllowed = (n) => !!allowed && !!(n.nodeType === 1 ? n : n.parentElement)?.closest(allowed);
  const changes = window.__changes.filter((c) => !inAllowed(c.node)).map((c) => c.where + ': ' + c.what);
  window.__changes = [];
  const gone = window.__marked.filter((e) => !e.isConnected).length;
  return { changes: [...new Set(changes)], gone };
}

// Runs in the page before its own scripts: counts the elements the page makes and the date formatters it
// makes for a named time zone, keeping where the first few elements were made, for `buildsSince` to read.
function countBuilds() {
  window.__builds = { elements: 0, zoneFormatters: 0, activity: 0, where: [] };
  const create = Document.prototype.createElement;
  Document.prototype.createElement = function () {
    window.__builds.elements++;
    if (window.__builds.where.length < 3) window.__builds.where.push(String(new Error().stack).split('\n').slice(2, 6).join(' < '));
    return create.apply(this, arguments);
  };
  const named = (args) => !!(args[1] && typeof args[1] === 'object' && args[1].timeZone);
  Intl.DateTimeFormat = new Proxy(Intl.DateTimeFormat, {
    construct(target, args, made) { if (named(args)) window.__builds.zoneFormatters++; return Reflect.construct(target, args, made); },
    apply(target, self, args) { if (named(args)) window.__builds.zoneFormatters++; return Reflect.apply(target, self, args); },
  });
}

// Runs in the page once its scripts are in: counts the summaries' snapshots from now on.
function countActivity() {
  window.TolvaBus.on('tolva:activity', () => { window.__builds.activity++; });
}

// What `countBuilds` counted since the last call.
function buildsSince() {
  const counted = window.__builds;
  window.__builds = { elements: 0, zoneFormatters: 0, activity: 0, where: [] };
  return counted;
}

// Every native call the page made has been answered and taken in.
async function settled(page) {
  await eventually(() => page.evaluate(() => window.__nativeProbe.open() === 0), 'the page takes in its answers');
}

// Moves the page clock on by `ms` in steps of at most one journal cycle, letting each poll's answer come
// in before the next step, so that the journal keeps turning as it does in real time.
async function runWithPolls(page, ms) {
  for (let left = ms; left > 0; left -= 2600) {
    await page.clock.runFor(Math.min(left, 2600));
    await settled(page);
  }
}

const ZONES = ['Asia/Tokyo', 'America/New_York', 'Pacific/Kiritimati'];
const TIMES = '#topline-clock, #panel-home .tl-clocks-time';

test('timed redraws change only what changed and keep the focus: the clocks while the minute stands and as it turns, the journal, the weather', async () => {
  // Opened a minute before ten past ten, local time, so that nothing of the day's words turns meanwhile.
  const start = new Date();
  start.setHours(10, 9, 0, 0);
  const { page, names, errors } = await openHome({
    zones: ZONES,
    before: async (p) => {
      await p.clock.install({ time: start });
      await p.addInitScript(probeNativeCalls);
      await p.addInitScript(countBuilds);
    },
  });
  const clocks = page.locator('#panel-home .tl-clocks');
  await clocks.locator('.tl-clocks-row:not(.tl-clocks-local)').nth(ZONES.length - 1).waitFor();
  await page.waitForSelector('[data-tl-weather-slot="home"] .tl-weather-temp');
  await page.waitForFunction(() => window.TolvaModuleLifecycle.mounted('tolva.clocks'));

  // The clock stops 20 s into the next minute but one; from here only the test moves it.
  const now = await page.evaluate(() => Date.now());
  const minute = Math.floor(now / 60000) * 60000 + 120000;
  await page.clock.pauseAt(minute + 20000);
  await settled(page);

  await page.focus('#panel-home .tl-clocks-remove');
  const focused = await page.evaluate(() => { window.__focused = document.activeElement; return document.activeElement.className; });
  assert.equal(focused, 'tl-clocks-remove');
  const before = await clocks.locator('.tl-clocks-list').textContent();
  await page.evaluate(watchDocument);
  await page.evaluate(countActivity);
  await page.evaluate(buildsSince);

  // 20 s to 45 s past the minute: the clocks redraw at :30 and :45, the journal is polled ten times, and
  // the routing state and the approval queue are read again at each poll, to the same answers.
  const polls = names().filter((n) => n === 'poll').length;
  const reads = (name) => names().filter((n) => n === name).length;
  const readsBefore = { routing: reads('tolva_routing_state_get'), approvals: reads('approval_state') };
  await runWithPolls(page, 25500);
  assert.ok(names().filter((n) => n === 'poll').length >= polls + 5, 'the journal kept turning');
  assert.ok(reads('tolva_routing_state_get') >= readsBefore.routing + 5, 'the routing panel kept reading the route');
  assert.ok(reads('approval_state') >= readsBefore.approvals + 5, 'the approval queue kept being read');
  assert.deepEqual(await page.evaluate(changesSince), { changes: [], gone: 0 }, 'nothing changes while the minute stands');
  // Nor is anything built again to find that out: no view is drawn apart to be compared, the summaries
  // are not told again, and a clock's zone keeps its formatters.
  assert.deepEqual(await page.evaluate(buildsSince), { elements: 0, zoneFormatters: 0, activity: 0, where: [] },
    'nothing is built again while nothing changed');
  assert.equal(await page.evaluate(() => document.activeElement === window.__focused), true, 'the focus stays on the "×"');
  assert.equal(await clocks.locator('.tl-clocks-list').textContent(), before);

  // The minute turns: Home's local time turns with the top bar's clock, and only the times change.
  const times = () => page.evaluate(() => ({
    top: document.getElementById('topline-clock').textContent,
    local: document.querySelector('#panel-home .tl-clocks-local .tl-clocks-time').textContent,
    now: window.TolvaTopline.label(new Date()),
  }));
  await page.clock.runFor(14400);
  const late = await times();
  assert.equal(late.top, late.local, 'the same minute in both clocks at :59.9');
  await page.clock.runFor(200);
  const turned = await times();
  assert.notEqual(turned.now, late.now, 'the minute turned');
  assert.deepEqual([turned.top, turned.local], [turned.now, turned.now], 'both clocks turn together');
  assert.deepEqual(await page.evaluate(changesSince, TIMES), { changes: [], gone: 0 }, 'only the times change');
  assert.equal(await page.evaluate(() => document.activeElement === window.__focused), true, 'the focus stays as the minute turns');

  // Ten minutes on: the weather card asks for its refresh, whose answer raises "tolva-modules-changed";
  // the card and the module lists read again show the same, so they change nothing.
  const weathers = names().filter((n) => n === 'tolva_weather').length;
  const lists = names().filter((n) => n === 'tolva_modules_list').length;
  await page.clock.runFor(600000);
  await eventually(() => names().filter((n) => n === 'tolva_weather').length > weathers, 'the weather card refreshes');
  await eventually(() => names().filter((n) => n === 'tolva_modules_list').length > lists, 'the module lists read again');
  await settled(page);
  await runWithPolls(page, 2600);
  assert.deepEqual(await page.evaluate(changesSince, TIMES), { changes: [], gone: 0 }, 'the refresh changes nothing shown');
  assert.equal(await page.evaluate(() => document.activeElement === window.__focused), true, 'the focus stays');
  assert.deepEqual(errors.filter((e) => !e.includes('status of 4')), []);
  await page.close();
});

// Queries that each find several zones: the place picked is the first, the others stay listed below it.
const ADDS = ['Asia', 'Europe', 'America', 'Africa', 'Australia', 'Pacific'];

test('the seventh clock is refused where the person is looking, clear of the footer, in every language at both sizes', async () => {
  const { page, errors } = await openHome();
  const home = page.locator('#panel-home');
  await everywhere(page, async (lang, width, height, where) => {
    // No clock, then six added one by one through the open picker, the list growing above it.
    while (await home.locator('.tl-clocks-remove').count()) await home.locator('.tl-clocks-remove').first().click();
    await home.locator('.tl-clocks-add').click();
    const search = home.locator('.tl-clocks-search');
    for (let i = 0; i < ADDS.length; i++) {
      await search.fill(ADDS[i]);
      await home.locator('.tl-clocks-result').first().click();
      await home.locator('.tl-clocks-row:not(.tl-clocks-local)').nth(i).waitFor();
    }
    await search.fill('Indian');
    const seventh = home.locator('.tl-clocks-result').first();
    assert.ok((await home.locator('.tl-clocks-result').count()) > 1, where + ': the search lists several places');
    await seventh.click();
    const message = home.locator('.tl-clocks-message');
    await eventually(async () => (await message.textContent()) !== '', where + ': the refusal shows');
    assert.equal(await message.textContent(), await shown(page, TOO_MANY), where);
    const seen = await message.evaluate((m) => {
      const r = m.getBoundingClientRect();
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      const at = document.elementFromPoint(x, y);
      const footer = document.getElementById('status-footer').getBoundingClientRect();
      return { at: at === m || m.contains(at) ? 'the message' : at ? at.tagName + '.' + at.className : 'nothing',
        rect: [r.left, r.top, r.right, r.bottom].map(Math.round), footerTop: Math.round(footer.top) };
    });
    assert.equal(seen.at, 'the message', where + ': the point at the message\'s centre is the message ' + JSON.stringify(seen));
    assert.ok(seen.rect[3] <= seen.footerTop, where + ': the message is clear of the footer ' + JSON.stringify(seen));
    await shot(page, `world-clocks-seventh-${lang}-${width}x${height}.png`);
    assert.equal(await home.locator('.tl-clocks-row:not(.tl-clocks-local)').count(), 6, where + ': six clocks stay');
    await home.locator('.tl-clocks-close').click();
  });
  assert.deepEqual(errors.filter((e) => !e.includes('status of 4')), []);
  await page.close();
});
