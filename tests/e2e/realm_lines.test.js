'use strict';
// Lines of the realm against the fake House with a paired desktop: right to left, a line of the page's
// own words runs in the page's direction also when it begins with the Latin name "Tolva", while what the
// owner wrote keeps its own; and the card of built-in modules added since setup, in every language, says
// what each addition's permissions let it do (in the owner's words, listed with the language's
// separators), or that an update keeps the permissions already reviewed; once reviewed it goes, and the
// focus goes on to the next control of Life.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startBridge, launchBrowser, stopCleanly, endEach } = require('./support/harness');
const { openPage, shot, startFakeHouse, dataHomeWithCompleteCore, pairDesktop, holdOnboarding } = require('./support/page');
const { englishLeftIn, LANGUAGES } = require('./support/languages');
const { expectFocus } = require('./support/keyboard');
const { eventually } = require('./support/poll');

const NOW = Math.floor(Date.now() / 1000);
const OWNER_LINE = 'Is the boiler service booked?';
// The journal's last message is the owner's, which no answer followed: nothing runs, so Tolva is here.
const EVENTS = [
  { seq: 1, type: 'tolva.response.committed', at: NOW - 900, text: 'Good morning.' },
  { seq: 2, type: 'user.message.committed', at: NOW - 60, text: OWNER_LINE },
];

// What the owner reviewed at setup: weather with other permissions than it has now, and an earlier
// version of the world clocks with the permissions they still have.
const REVIEWED = [
  { asset_count: 3, display_name: 'tolva.weather', module_id: 'tolva.weather',
    module_sha256: '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef',
    module_version: '1.0.0', permissions: ['network'], verified: true },
  { asset_count: 3, display_name: 'tolva.clocks', module_id: 'tolva.clocks',
    module_sha256: 'abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789',
    module_version: '0.9.0', permissions: ['clocks.local_store'], verified: true },
];

let house;
let bridge;
let browser;
let dataHome;

test.before(async () => {
  house = await startFakeHouse();
  await house.reply('GET', '/house/status', 200,
    { desktop_decision_context: 'right-pane.v1', mirell_detail: { open_proposals: 0 }, ok: true });
  await house.reply('GET', '/tolva/thread', 200, { head: EVENTS.length, events: EVENTS });
  dataHome = dataHomeWithCompleteCore({ bundled: REVIEWED });
  bridge = await startBridge({ env: { XDG_DATA_HOME: dataHome, HOSTNAME: 'realm-lines-desktop' } });
  await pairDesktop(bridge, house);
  browser = await launchBrowser();
});

test.after(() => endEach(
  () => browser && browser.close(),
  () => stopCleanly(bridge),
  () => house && house.stop(),
  () => dataHome && fs.rmSync(dataHome, { recursive: true, force: true }),
));

// The realm past first contact, in English; onboarding answers busy, so it stays closed.
async function openRealm() {
  const opened = await openPage(browser, bridge, {
    before: async (page) => {
      await page.addInitScript(() => {
        localStorage.removeItem('tolva.first-contact.v1');
        localStorage.removeItem('tolva.language.v1');
      });
      await holdOnboarding(page);
    },
  });
  await opened.page.fill('#first-contact-owner', 'Ada');
  await opened.page.click('#first-contact-continue');
  await opened.page.waitForSelector('#view-realm:not([hidden])');
  return opened;
}

const setLanguage = async (page, lang) => {
  await page.evaluate((l) => window.TolvaI18n.setLanguage(l), lang);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
};

// Where a one-line text lies on its line: how far its first word stands from the line's left and right
// ends, and its last character likewise. A line that starts at the right has its first word at the right
// end and its last character at the left end.
function placeOfLine(page, selector) {
  return page.$eval(selector, (el) => {
    const node = [...el.childNodes].find((n) => n.nodeType === 3 && n.data.trim());
    const text = node.data;
    const range = document.createRange();
    const box = (from, to) => { range.setStart(node, from); range.setEnd(node, to); return range.getBoundingClientRect(); };
    const space = text.search(/\s/);
    const word = box(0, space > 0 ? space : text.length);
    const last = box(text.length - 1, text.length);
    range.selectNodeContents(node);
    const line = range.getBoundingClientRect();
    return { text, direction: getComputedStyle(el).direction, lines: Math.round(line.height / word.height),
      word: { left: word.left - line.left, right: line.right - word.right },
      last: { left: last.left - line.left, right: line.right - last.right } };
  });
}

test('right to left, a line of the page that begins with "Tolva" starts at the right; the owner\'s Latin line runs left to right', async () => {
  const { page, errors } = await openRealm();
  await page.waitForFunction(() => document.getElementById('conn').textContent === 'House ready');
  await page.click('#context-tolva');
  await page.waitForSelector('#thread .msg-owner .msg-body');
  await setLanguage(page, 'ar');
  const here = await page.evaluate(() => window.TolvaI18n.translate('Tolva is here.', 'ar'));
  assert.match(here, /^Tolva /, 'the Arabic line begins with the name');
  await page.waitForFunction((t) => document.getElementById('presence-line').textContent === t, here);
  await shot(page, 'realm-lines-ar.png');

  const rail = await placeOfLine(page, '#presence-line');
  assert.equal(rail.lines, 1, JSON.stringify(rail));
  assert.equal(rail.direction, 'rtl', JSON.stringify(rail));
  assert.ok(rail.word.right <= 1 && rail.last.left <= 1, 'the name at the right, the full stop at the left: ' + JSON.stringify(rail));
  // The line sits on the page's start side of the rail.
  const side = await page.$eval('#presence-line', (el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    return el.getBoundingClientRect().right - parseFloat(getComputedStyle(el).paddingRight) - range.getBoundingClientRect().right;
  });
  assert.ok(side <= 2, 'the line starts at the rail\'s right edge: ' + side);

  const owner = await placeOfLine(page, '#thread .msg-owner .msg-body');
  assert.equal(owner.text, OWNER_LINE);
  assert.equal(owner.lines, 1, JSON.stringify(owner));
  assert.equal(owner.direction, 'ltr', JSON.stringify(owner));
  assert.ok(owner.word.left <= 1 && owner.last.right <= 1, 'the owner\'s first word at the left, the question mark at the right: ' +
    JSON.stringify(owner));

  await setLanguage(page, 'en');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the card of modules added since setup says what their permissions let them do, in every language', async () => {
  const { page, errors } = await openRealm();
  await page.click('#context-life');
  const card = '#module-review:not([hidden])';
  await page.waitForFunction((c) => document.querySelectorAll(c + ' > ul > li').length === 2, card);
  const COMMA = { zh: '\u3001', ar: '\u060c ' };
  for (const lang of LANGUAGES) {
    await setLanguage(page, lang);
    const say = (line) => page.evaluate(([l, c]) => window.TolvaI18n.translate(l, c) || l, [line, lang]);
    const weather = card + ' li[data-module-id="tolva.weather"]';
    const clocks = card + ' li[data-module-id="tolva.clocks"]';
    if (lang !== 'en') assert.deepEqual(await englishLeftIn(page, '#module-review', lang), [], lang + ': English left in the card');
    // Weather's permissions changed: each said in the language, joined by its separator, in one line.
    const phrases = await Promise.all(['reads the place in your local profile', 'asks the weather provider once you turn weather on'].map(say));
    const list = await page.$eval(weather + ' .tolva-list', (l) => ({
      items: [...l.children].map((e) => {
        const end = [...e.getClientRects()].pop();
        const start = e.getClientRects()[0];
        return { text: e.textContent, start: { left: start.left, right: start.right, top: start.top }, endTop: end.top, endLeft: end.left, endRight: end.right };
      }),
      joins: [...l.childNodes].filter((n) => n.nodeType === 3).map((n) => n.data) }));
    assert.deepEqual(list.items.map((i) => i.text), phrases, lang);
    assert.deepEqual(list.joins, [COMMA[lang] || ', '], lang);
    // The second permission follows the first in the line's direction, or on the next line.
    const [first, second] = list.items;
    const follows = second.start.top > first.endTop + 1 ||
      (lang === 'ar' ? second.start.right <= first.endLeft + 1 : second.start.left >= first.endRight - 1);
    assert.ok(follows, lang + ': the permissions in the line\'s order ' + JSON.stringify(list.items));
    assert.ok((await page.textContent(weather)).startsWith(await say('Weather') + ' 1.2.1 \u00b7 '), lang);
    // The clocks' update keeps the permissions reviewed: it says so and lists none.
    assert.equal(await page.textContent(clocks), (await say('World clocks')) + ' 1.0.0 \u00b7 ' + (await say('keeps the same permissions')), lang);
    assert.equal(await page.$(clocks + ' .tolva-list'), null, lang);
    await page.$eval('#module-review', (e) => e.scrollIntoView({ block: 'center' }));
    await shot(page, `realm-lines-module-review-${lang}.png`);
  }
  await setLanguage(page, 'en');
  assert.equal(await page.textContent(card + ' li[data-module-id="tolva.weather"]'),
    'Weather 1.2.1 \u00b7 reads the place in your local profile, asks the weather provider once you turn weather on');

  // The review records what the card showed: afterwards nothing is left to review, and the card goes.
  // Pressed with the key, and again while the first is on its way: the review is sent once, and the focus
  // goes on to the next control of Life, the Refresh of "Modules at work".
  let held = null;
  const reviews = [];
  await page.route('**/ipc/tolva_core_request', async (route) => {
    if (JSON.parse(route.request().postData()).request.action !== 'review_additions') { await route.continue(); return; }
    reviews.push(route);
    if (!held) { held = route; return; }
    await route.continue();
  });
  const ok = card + ' button:text("I reviewed these modules")';
  await page.focus(ok);
  await page.keyboard.press('Enter');
  await eventually(() => held !== null, 'the review is sent');
  await page.keyboard.press('Enter');
  assert.equal(await page.getAttribute(ok, 'aria-disabled'), 'true', 'the button says it was taken');
  await held.continue();
  await page.waitForSelector('#module-review[hidden]', { state: 'attached' });
  await expectFocus(page, '#module-constellation button', 'after the review');
  assert.equal(reviews.length, 1, 'one review');
  await page.unroute('**/ipc/tolva_core_request');
  const after = await bridge.call('tolva_core_request', { request: { action: 'preview_additions' } });
  assert.deepEqual([after.value.ok, after.value.core.additions], [true, []], JSON.stringify(after.value));
  assert.deepEqual(errors, []);
  await page.close();
});
