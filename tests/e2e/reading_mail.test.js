'use strict';
// Where the owner reads in the mail window, in both engines (Debian's chromium through the bridge and
// WebKitGTK, the engine of the app's window, through WebKitWebDriver), in English and in Arabic, at three
// sizes: a message opened from the top of the inbox comes into view (its heading at the view's top, or
// whole); read in its middle, its line stays at the view's top as the window changes size; and once the
// message closes under the owner's eyes (the read starts again on another view and back, or on Refresh),
// the view goes to the row of that message, never to the end of the list.

const test = require('node:test');
const assert = require('node:assert/strict');
const { startBridge, launchBrowser, stopCleanly, endEach } = require('./support/harness');
const { openPage, holdOnboarding, probeNativeCalls } = require('./support/page');
const { startFakeMail, loopbackMailApp, connectInPage, base64url, ADDRESS } = require('./support/fake_mail');
const { engines, until, stillHolds } = require('./support/engines');
const { launchWebKit } = require('./support/webkit');
const { eventually } = require('./support/poll');

const WIDE = [1280, 820];
const REGULAR = [960, 640];
const NARROW = [800, 600];
const SIZES = [NARROW, REGULAR, WIDE];
// More rows than one page of the list holds, and a first message far longer than any view.
const FILLERS = 24;
const PARAGRAPHS = 80;

function message(id, day, subject, text) {
  return {
    resource: {
      id, threadId: 'thr-' + id, labelIds: ['INBOX'], snippet: text.slice(0, 60),
      internalDate: String(Date.UTC(2026, 5, day, 9)), sizeEstimate: text.length + 400,
      payload: {
        partId: '', mimeType: 'text/plain', filename: '',
        headers: [
          { name: 'Date', value: new Date(Date.UTC(2026, 5, day, 9)).toUTCString().replace('GMT', '+0000') },
          { name: 'From', value: 'Neighbour <next.door@example.net>' },
          { name: 'To', value: ADDRESS },
          { name: 'Subject', value: subject },
          { name: 'Content-Type', value: 'text/plain; charset=UTF-8' },
        ],
        body: { size: Buffer.byteLength(text), data: base64url(text) },
      },
    },
  };
}

const LONG_TEXT = Array.from({ length: PARAGRAPHS }, (_, i) =>
  `Paragraph ${i + 1}: the hedge along the lane wants trimming before the birds nest, and the gate needs oil.`).join('\n\n');

const world = { mail: null, setup: null, bridge: null, browser: null, webkit: null };
test.before(async () => {
  world.mail = await startFakeMail();
  await world.mail.seed();
  for (let i = 0; i < FILLERS; i++) await world.mail.addMessage(message(`msg-filler-${i}`, 1 + (i % 20), `Note ${i + 1}`, `Short note ${i + 1}.`));
  // The newest: the first row of the inbox.
  await world.mail.addMessage(message('msg-long-reading', 28, 'The long letter', LONG_TEXT));
  world.setup = loopbackMailApp(world.mail);
  world.bridge = await startBridge({ app: world.setup.app, env: world.setup.env });
  world.browser = await launchBrowser();
  // The account is the program's: connected once, every page of either engine reads it.
  const { page } = await openPage(world.browser, world.bridge, { before: async (p) => { await holdOnboarding(p); await p.addInitScript(probeNativeCalls); } });
  await connectInPage(page, 20);
  await page.close();
  world.webkit = await launchWebKit();
});
test.after(() => endEach(
  () => world.webkit && world.webkit.close(),
  () => world.browser && world.browser.close(),
  () => stopCleanly(world.bridge),
  () => world.setup && world.setup.cleanup(),
  () => world.mail && world.mail.stop(),
));
const ENGINES = engines(world);

// Runs in the page: what the owner reads in the mail view. `line` is the first character of the open
// message's text whose line reaches below the view's top, with its offset from that top; `reading` is
// where the message's pane stands (its top from the view's top, and whether its heading shows); `row` where
// the row named `row` stands; `rest` how far the view can still scroll down.
function mailReading(read) {
  const view = document.getElementById('view-local-mail');
  let box = view.parentElement;
  while (box && !['auto', 'scroll'].includes(getComputedStyle(box).overflowY)) box = box.parentElement;
  const top = box.getBoundingClientRect().top + box.clientTop;
  const footer = document.getElementById('status-footer');
  const bottom = Math.min(top + box.clientHeight, footer ? footer.getBoundingClientRect().top : Infinity);
  const pane = document.querySelector('#tolva-transmit .mail-reading');
  const subject = pane && pane.querySelector('.mail-subject');
  const text = pane && pane.querySelector('.mail-text');
  const range = document.createRange();
  const charRect = (t, i) => { range.setStart(t, i); range.setEnd(t, i + 1); return range.getBoundingClientRect(); };
  let line = null;
  const t = text && text.firstChild && text.firstChild.nodeType === 3 ? text.firstChild : null;
  if (t && read && read.char !== undefined) {
    line = { char: read.char, offset: Math.round(charRect(t, read.char).top - top) };
  } else if (t) {
    for (let i = 0; i < t.data.length; i++) {
      const r = charRect(t, i);
      if (r.height && r.bottom > top) { line = { char: i, offset: Math.round(r.top - top) }; break; }
    }
  }
  const rowOf = (id) => document.querySelector(`#tolva-transmit .mail-row[data-id="${id}"]`);
  const row = read && read.row && rowOf(read.row);
  const rowAt = row && row.getBoundingClientRect();
  return {
    size: `${innerWidth}x${innerHeight}`, scrolled: Math.round(box.scrollTop), room: Math.round(bottom - top),
    rest: Math.round(box.scrollHeight - box.clientHeight - box.scrollTop), wide: document.documentElement.scrollWidth - innerWidth,
    rows: document.querySelectorAll('#tolva-transmit .mail-row').length,
    reading: pane && pane.getBoundingClientRect().height > 0 ? {
      top: Math.round(pane.getBoundingClientRect().top - top), bottom: Math.round(pane.getBoundingClientRect().bottom - top),
      heading: !!subject && subject.getBoundingClientRect().top >= top - 1 && subject.getBoundingClientRect().bottom <= bottom + 1,
    } : null,
    line, lineHeight: text ? parseFloat(getComputedStyle(text).lineHeight) || 20 : 20,
    row: rowAt ? { top: Math.round(rowAt.top - top), bottom: Math.round(rowAt.bottom - top), shown: rowAt.bottom > top && rowAt.top < bottom } : null,
    focus: document.activeElement ? (document.activeElement.id || document.activeElement.className) : null,
  };
}

// Runs in the page: counts the native calls made from now on until their answers are taken in (a task
// after the answer's handlers ran), as window.__reads().
function countReads() {
  let open = 0;
  const done = () => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => { open--; channel.port1.close(); };
    channel.port2.postMessage(0);
  };
  const fetch0 = window.fetch;
  window.fetch = function (input) {
    const url = typeof input === 'string' ? input : String(input && input.url);
    if (!/\/ipc\/[^/?#]+$/.test(url)) return fetch0.apply(this, arguments);
    open++;
    return fetch0.apply(this, arguments).then((r) => {
      if (!r.ok) { done(); return r; }
      const json0 = r.json.bind(r);
      r.json = () => json0().finally(done);
      return r;
    }, (e) => { done(); throw e; });
  };
  window.__reads = () => open;
}

// Whether the message's heading, or the whole pane where it fits, shows at the top of the view.
const openedInView = (at) => !!at.reading && at.reading.heading && at.reading.top >= -1 &&
  (at.reading.top <= 1 || at.reading.bottom <= at.room + 1);

async function readMail(engine, lang) {
  const problems = [];
  const d = await ENGINES[engine](lang);
  const where = `${engine} in ${lang}`;
  const now = (read) => d.evaluate(mailReading, read);
  // The mail window reads one request at a time and ignores a click while it reads.
  await d.evaluate(countReads);
  const quiet = () => until(d, () => window.__reads() === 0, undefined, `${where}: the mail window reads nothing`);
  const openMail = async () => {
    let seen = null;
    await eventually(async () => {
      seen = await d.evaluate(() => {
        const b = document.getElementById('btn-open-local-mail');
        const views = [...document.querySelectorAll('#stage > .view')].filter((v) => !v.hidden).map((v) => v.id);
        const shown = !document.getElementById('view-local-mail').hidden;
        return { ready: shown || (!!b && !b.disabled && !document.getElementById('view-pair').hidden), shown, views, button: b && b.disabled,
          onboarding: document.getElementById('tolva-onboarding-root').hidden };
      });
      return seen.ready;
    }, () => `${where}: local mail can be opened: ${JSON.stringify(seen)}`);
    // The program opens local mail itself where the owner last read it.
    if (!seen.shown) await d.evaluate(() => document.getElementById('btn-open-local-mail').click());
    await until(d, (n) => !document.getElementById('view-local-mail').hidden &&
      document.querySelectorAll('#tolva-transmit .mail-row').length >= n, 20, `${where}: the inbox shows`);
    await quiet();
  };
  const toPairAndBack = async () => {
    await quiet();
    await d.evaluate(() => document.getElementById('btn-local-mail-pair').click());
    await until(d, () => !document.getElementById('view-pair').hidden, undefined, `${where}: the pairing view`);
    await openMail();
  };
  const refresh = async () => {
    await quiet();
    await d.evaluate(() => [...document.querySelectorAll('#tolva-transmit .transmit-head button')][0].click());
    await until(d, () => document.querySelectorAll('#tolva-transmit .mail-row').length >= 20 &&
      !document.querySelector('#tolva-transmit .mail-reading .mail-subject'), undefined, `${where}: the inbox read again`);
  };
  let letter = null;
  // Opens the long letter from the top of the inbox; it comes into view.
  const openLetter = async (size) => {
    await d.setViewport(...size);
    await quiet();
    await d.wheel('#stage', -100000);
    await d.frames();
    const id = await d.evaluate(() => {
      const rows = [...document.querySelectorAll('#tolva-transmit .mail-row')];
      const row = rows.find((r) => r.textContent.includes('The long letter'));
      return row ? row.getAttribute('data-id') : rows.map((r) => r.getAttribute('data-id') + ' ' + r.textContent).join(' | ');
    });
    assert.ok(!id.includes(' | '), `${where}: the long letter's row among ${id}`);
    letter = id;
    await d.click(`#tolva-transmit .mail-row[data-id="${id}"]`);
    await d.frames();
    await quiet();
    await d.frames();
    const at = await now();
    if (!at || !openedInView(at)) {
      const pane = await d.evaluate(() => document.querySelector('#tolva-transmit .mail-reading').outerHTML.slice(0, 300) + ' ' +
        document.querySelector('[data-testid=transmit-status]').textContent);
      problems.push(`${where} at ${size.join('×')}: the message opened is not in view: ${JSON.stringify(at)} ${pane}`);
    }
  };
  // Into the message's middle by the wheel.
  const toMiddle = async () => {
    const at = await now();
    if (!at.reading) return at;
    await d.wheel('#stage', Math.round(at.reading.top + (at.reading.bottom - at.reading.top) / 2));
    await d.frames();
    return now();
  };
  const holds = async (what, expect, read) => {
    const { held, at } = await stillHolds(d, () => now(read), expect);
    if (!held) problems.push(`${what}: ${JSON.stringify(at)}`);
  };

  // Onboarding, never completed, opens on every start: Escape closes it.
  await until(d, (l) => document.documentElement.getAttribute('data-tolva-lang') === l, lang, `${where}: the page in ${lang}`);
  await until(d, () => {
    const o = document.getElementById('tolva-onboarding-root');
    return !!o && !o.hidden && !!o.querySelector('.onboarding[data-screen]');
  }, undefined, `${where}: onboarding opens`);
  await d.press('Escape');
  await until(d, () => document.getElementById('tolva-onboarding-root').hidden, undefined, `${where}: onboarding closes`);
  await openMail();
  // The line read in the middle of the message stays at the view's top through every change of size.
  const RESIZES = [[REGULAR, WIDE], [WIDE, REGULAR], [REGULAR, NARROW], [NARROW, WIDE], [WIDE, NARROW], [NARROW, REGULAR]];
  for (const [from, to] of RESIZES) {
    await openLetter(from);
    const before = await toMiddle();
    if (!before.line || !before.reading || before.reading.top > 0) {
      problems.push(`${where}: the wheel did not reach the message's middle at ${from.join('×')}: ${JSON.stringify(before)}`);
      continue;
    }
    await d.setViewport(...to);
    await holds(`${where}, the message read in its middle, ${from.join('×')} to ${to.join('×')}: another line is read than ${JSON.stringify(before)}`,
      (at) => !!at.line && Math.abs(at.line.offset - before.line.offset) <= at.lineHeight, { char: before.line.char });
  }
  // The message closed under the owner's eyes: the view at its row, not at the list's end.
  const CLOSES = [['the pairing view and back', toPairAndBack], ['Refresh', refresh]];
  for (const size of SIZES) {
    for (const [name, close] of CLOSES) {
      await openLetter(size);
      const before = await toMiddle();
      await close();
      await holds(`${where} at ${size.join('×')}, the message read in its middle, ${name}: the view is not at the message's row (before ${JSON.stringify(before)})`,
        (at) => !!at.row && at.row.shown && at.row.top >= -1 && at.rows >= 20, { row: letter });
    }
  }
  // Opened at each size from the top of the inbox.
  for (const size of SIZES) await openLetter(size);
  assert.deepEqual(d.errors.filter((e) => !e.includes('status of 4')), [], where);
  await d.close();
  assert.deepEqual(problems, []);
}

test('the mail opened and read keeps its place in chromium, in en', () => readMail('chromium', 'en'));
test('the mail opened and read keeps its place in chromium, in ar', () => readMail('chromium', 'ar'));
test('the mail opened and read keeps its place in webkit, in en', () => readMail('webkit', 'en'));
test('the mail opened and read keeps its place in webkit, in ar', () => readMail('webkit', 'ar'));
