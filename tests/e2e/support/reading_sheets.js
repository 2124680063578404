'use strict';
// Where the owner reads in a dialog's sheet that holds the keyboard, held through resizes, in one engine and
// language: the weather sheet in Home (scrolled with the panels, or with the page area in a narrow window)
// and core setup, a sheet that scrolls itself in an overlay over the page. Each case
// opens the sheet at one size, reads it (as it opened, or a row inside it that the owner's wheel brought to
// the view's top), changes the window's size, one size after another, and after each one names what is read
// against what was read before: a sheet that fits its view stands whole in it; one that does not keeps the
// row read where it was, within a line, or, where the owner read it whole before, shows it from its top.

const assert = require('node:assert/strict');
const { until, stillHolds, toRealm } = require('./engines');
const { eventually } = require('./poll');
const { sameLine, WIDE, REGULAR, NARROW, NOTCH } = require('./reading_place');

// Runs in the page: what the owner reads in the sheet `selector`. `box` is what scrolls it: the sheet itself
// where it scrolls itself, else the box around it (the panels, or the page area in a narrow window), whose
// view ends at the status footer. The rows are the sheet's parts top to bottom (a list's items one by one;
// the sticky button bar, always in view, is none). The row read is the first that shows at least a pixel
// below the view's top, `offset` how far its top stands from the view's top (below 0: read from its
// middle); `named` is where the row `read` stands now. `top` is how far the sheet's top stands from the
// view's top (for a sheet that scrolls itself, its content's top), `whole` whether all of it shows, `fits`
// whether it could.
function sheetReading({ selector, read }) {
  const sheet = document.querySelector(selector);
  if (!sheet || !sheet.getClientRects().length) return null;
  const scrolls = (e) => ['auto', 'scroll'].includes(getComputedStyle(e).overflowY);
  let box = sheet;
  while (box && !scrolls(box)) box = box.parentElement;
  const own = box === sheet;
  const top = box.getBoundingClientRect().top + box.clientTop;
  let bottom = top + box.clientHeight;
  const footer = document.getElementById('status-footer');
  if (!own && footer && footer.getClientRects().length) bottom = Math.min(bottom, footer.getBoundingClientRect().top);
  const rows = [];
  (function visit(e) {
    for (const c of e.children) {
      if (!c.getClientRects().length || getComputedStyle(c).position === 'sticky') continue;
      if (c.matches('.core-body, .onboarding-body, ul, ol, dl')) visit(c); else rows.push(c);
    }
  })(sheet);
  const nameOf = (e) => `row ${rows.indexOf(e) + 1} (${e.tagName.toLowerCase()}${e.classList.length ? '.' + e.classList[0] : ''})`;
  let first = { item: null, offset: null };
  for (const e of rows) {
    const r = e.getBoundingClientRect();
    if (r.height > 0 && r.bottom > top + 1 && r.top < bottom - 1) { first = { item: nameOf(e), offset: Math.round(r.top - top) }; break; }
  }
  let named = null;
  const e = read ? rows.find((x) => nameOf(x) === read) : null;
  if (e) {
    const r = e.getBoundingClientRect();
    named = { item: read, offset: Math.round(r.top - top), height: Math.round(r.height) };
  }
  const s = sheet.getBoundingClientRect();
  const fits = own ? sheet.scrollHeight <= sheet.clientHeight + 1 : s.height <= bottom - top + 1;
  return {
    size: `${innerWidth}x${innerHeight}`, box: box.id || box.className, ...first, named,
    top: Math.round(own ? -sheet.scrollTop : s.top - top), height: Math.round(own ? sheet.scrollHeight : s.height),
    fits, whole: own ? sheet.scrollTop <= 1 && fits : s.top >= top - 1 && s.bottom <= bottom + 1,
    line: parseFloat(getComputedStyle(sheet).lineHeight) || 24,
    room: Math.round(bottom - top), scrolled: Math.round(box.scrollTop), rest: Math.round(box.scrollHeight - box.clientHeight - box.scrollTop),
  };
}

// What a sheet read `before` shows `after` a change of the window's size: whole where it fits; else the row
// read, within a line (or the view at the start or end where it cannot go that far), or, for a sheet read
// whole before, the sheet from its top (the view at its end where it cannot go that far).
function holdsRead(before, after) {
  if (!after) return false;
  if (after.fits) return after.whole;
  if (before.whole) return Math.abs(after.top) <= 1 || (after.rest <= 1 && after.top > 0);
  return sameLine(before, after);
}

const said = (at) => (at ? `${at.size}: ${at.whole ? 'whole' : 'not whole'}${at.fits ? '' : ' (taller than its view)'}, its top ` +
  `${at.top} px from the view's, ${at.item} at ${at.offset}` + (at.named && at.named.item !== at.item ? `, ${at.named.item} at ${at.named.offset}` : '') +
  ` (${at.box} scrolled ${at.scrolled}, ${at.rest} more)` : 'not shown');

// The sheets, each opened at the size its case starts at: `open(d, where)` opens it afresh (closing it first
// where it is open) and answers once it has drawn.
const WEATHER_CARD = '[data-tl-weather-slot="home"]';
const SHEETS = {
  weather: {
    name: 'the weather sheet', selector: WEATHER_CARD + ' .tl-weather-sheet',
    async open(d, where) {
      if (await d.evaluate((s) => !!document.querySelector(s), this.selector)) {
        await d.press('Escape');
        await until(d, (s) => !document.querySelector(s), this.selector, `${where}: the sheet closes`);
      }
      const opener = WEATHER_CARD + ' :is(.tl-weather-turn-on, .tl-weather-settings)';
      await until(d, (s) => !!document.querySelector(s), opener, `${where}: the weather card`);
      await d.evaluate((s) => document.querySelector(s).focus(), opener);
      await d.press('Enter');
      await until(d, (s) => !!document.querySelector(s + ' .tl-weather-pick:not([hidden])'), this.selector, `${where}: the sheet opens`);
    },
  },
  core: {
    name: 'the core setup sheet', selector: '#tolva-core-root .modal.core-setup',
    // Its longest step, what Tolva found on this computer, drawn at the size of the case (again: the step
    // of a page opened earlier).
    async open(d, where) {
      await until(d, () => document.getElementById('tolva-core-root').getAttribute('data-open') === 'true', undefined, `${where}: core setup`);
      await until(d, () => !!document.querySelector('#core-check-machine, #core-refresh-machine'), undefined, `${where}: a step of core setup`);
      const next = (await d.evaluate(() => !!document.getElementById('core-check-machine'))) ? '#core-check-machine' : '#core-refresh-machine';
      await d.click(next);
      await until(d, () => !!document.querySelector('.core-machine') && !document.querySelector('.modal.core-setup[aria-busy]'), undefined,
        `${where}: what Tolva found on this computer`);
    },
  },
};

// How the owner reads the sheet before the change: as it opened, or by the wheel over the sheet, from where
// it opened (`by` pixels down), from its top, or to its end.
const AS_OPENED = { name: 'as it opened', async go() {} };
const inside = (by) => ({
  name: `a row inside it, ${by} px down by the wheel`,
  go: (d, sheet) => d.wheel(sheet.selector, by),
});
const fromTop = (by) => ({
  name: `a row inside it, wheeled to its top and ${by} px down`,
  async go(d, sheet) {
    await d.wheel(sheet.selector, -100000);
    await d.frames();
    await d.wheel(sheet.selector, by);
  },
});
const TO_END = { name: 'wheeled to its end', go: (d, sheet) => d.wheel(sheet.selector, 100000) };

// The cases: the sheet, the size it opens at, how the owner reads it, and the sizes the window takes after.
const CASES = [
  { sheet: 'weather', from: WIDE, read: AS_OPENED, sizes: [REGULAR] },
  { sheet: 'weather', from: WIDE, read: AS_OPENED, sizes: [NARROW, WIDE] },
  { sheet: 'weather', from: REGULAR, read: inside(NOTCH), sizes: [NARROW, REGULAR] },
  { sheet: 'core', from: NARROW, read: TO_END, sizes: [WIDE, NARROW] },
  { sheet: 'core', from: NARROW, read: TO_END, sizes: [REGULAR, WIDE, NARROW] },
  { sheet: 'core', from: NARROW, read: fromTop(60), sizes: [WIDE, NARROW] },
];

// The walk of one engine's page in one language through the cases of `part`: "weather" in Home (in the page
// of `open`), or "core" (in the page of `core`, an app before its setup).
async function readingSheets({ open, core }, engine, lang, part) {
  const problems = [];
  const where = `${engine} in ${lang}`;
  const cases = CASES.filter((c) => c.sheet === part);
  // One page at a time: the window's engine has one window, which the next page takes over.
  let page = null;
  const pageFor = async (sheet) => {
    const key = sheet === 'core' ? 'core' : 'world';
    if (page && page.key === key) return page.d;
    if (page) await leave(page.d);
    const d = await (key === 'core' ? core : open)(lang);
    page = { key, d };
    await d.setViewport(...WIDE);
    if (key === 'core') await until(d, (l) => document.documentElement.getAttribute('data-tolva-lang') === l, lang, `${where}: the page in ${lang}`);
    else await toRealm(d, lang, 'home');
    await d.evaluate(() => window.TolvaPlace && window.TolvaPlace.trace(true));
    return d;
  };
  const leave = async (d) => {
    page = null;
    assert.deepEqual(d.errors.filter((e) => !e.includes('status of 4')), [], where);
    await d.close();
  };
  try {
    for (const c of cases) {
      const sheet = SHEETS[c.sheet];
      const d = await pageFor(c.sheet);
      const what = `${where}, ${sheet.name} opened at ${c.from.join('x')}, read ${c.read.name}`;
      const now = (read) => d.evaluate(sheetReading, { selector: sheet.selector, read });
      await d.setViewport(...c.from);
      await sheet.open(d, what);
      await d.frames();
      await d.frames();
      await c.read.go(d, sheet);
      // The view at rest after the owner's move.
      let last = null;
      await eventually(async () => {
        const at = await now();
        const rested = !!last && !!at && at.scrolled === last.scrolled;
        last = at;
        if (!rested) await d.frames();
        return rested;
      }, () => `${what}: the sheet at rest, ${said(last)}`);
      const before = last;
      for (const size of c.sizes) {
        await d.setViewport(...size);
        const { held, at } = await stillHolds(d, () => now(before.item), (x) => holdsRead(before, x));
        if (!held) {
          const traced = await d.evaluate(() => window.TolvaPlace && window.TolvaPlace.traced().slice(-8));
          problems.push(`${what}, then ${size.join('x')}: before ${said(before)}; after ${said(at)}; the page's last scrolls: ${JSON.stringify(traced)}`);
          break;
        }
      }
    }
  } finally {
    if (page) await leave(page.d);
  }
  assert.deepEqual(problems, []);
}

module.exports = { readingSheets };
