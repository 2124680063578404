'use strict';
// Checks of what a person sees on a screen, run inside the page: no bare code where a sentence belongs,
// nothing spilling out of the window, a top bar of one row, and controls that act when clicked.

const assert = require('node:assert/strict');
const { eventually } = require('./poll');

// Texts that read as codes: SNAKE_CASE codes, dotted module and permission ids, and a stored choice or
// module state shown alone (a whole line, an option, or the last part of a "·" line).
const CODE_PATTERNS = [
  '\\b[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+\\b',
  '\\b(?:tolva|weather|clocks)\\.[a-z][a-z0-9_]*(?:\\.[a-z0-9_]+)*\\b',
  '(?:^|\u00b7 )(?:UNSET|ALLOW|DENY|ASK|PREAPPROVED|AVAILABLE|VERIFIED|PERMISSIONS|BOUND|READY|ACTIVE|QUIET|DISCONNECTED|HOLD|' +
    'PERSONAL|WORK|PRIVATE|OTHER|IDEA|DONE)$',
];

// The visible texts of the page that match a code pattern, except inside a code detail (a sentence's
// small secondary part) and in what the owner typed. `allowed` lists patterns of lines a screen shows on
// purpose.
async function bareCodes(page, allowed = []) {
  return page.evaluate(({ patterns, allowed }) => {
    const codes = patterns.map((p) => new RegExp(p));
    const ok = allowed.map((p) => new RegExp(p));
    const exempt = '.code-detail, input, textarea, code, pre, .mono, .wordmark, script, style';
    const visible = (el) => {
      if (!el || el.closest(exempt)) return false;
      const style = getComputedStyle(el);
      if (style.visibility === 'hidden' || style.display === 'none') return false;
      return el.getClientRects().length > 0;
    };
    const lines = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    let node;
    while ((node = walker.nextNode())) {
      const text = node.data.replace(/\s+/g, ' ').trim();
      if (text && node.parentElement.tagName !== 'OPTION' && visible(node.parentElement)) lines.push(text);
    }
    for (const select of document.querySelectorAll('select')) {
      if (!visible(select)) continue;
      for (const option of select.options) lines.push(option.textContent.trim());
    }
    for (const el of document.querySelectorAll('[placeholder]')) {
      if (visible(el.parentElement) && el.getClientRects().length) lines.push(el.getAttribute('placeholder'));
    }
    return lines.filter((l) => codes.some((c) => c.test(l)) && !ok.some((a) => a.test(l)));
  }, { patterns: CODE_PATTERNS, allowed });
}

// Elements that reach out of the window, where nothing around them clips or scrolls them, and whether the
// document itself scrolls.
async function overflowing(page) {
  return page.evaluate(() => {
    const out = [];
    const root = document.scrollingElement;
    if (root.scrollWidth > innerWidth + 1) out.push('document is ' + root.scrollWidth + ' px wide');
    if (root.scrollHeight > innerHeight + 1) out.push('document is ' + root.scrollHeight + ' px tall');
    const clipped = (el) => {
      for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
        const s = getComputedStyle(p);
        if (s.overflowX !== 'visible' || s.overflowY !== 'visible') return true;
      }
      return false;
    };
    const name = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
      (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '');
    for (const el of document.body.querySelectorAll('*')) {
      const s = getComputedStyle(el);
      if (s.display === 'none' || s.visibility === 'hidden' || s.position === 'fixed') continue;
      const r = el.getBoundingClientRect();
      if (!r.width || !r.height || clipped(el)) continue;
      if (r.left < -1 || r.right > innerWidth + 1 || r.bottom > innerHeight + 1) {
        out.push(name(el) + ' at ' + [r.left, r.top, r.right, r.bottom].map(Math.round).join(','));
      }
    }
    return out;
  });
}

// The top bar's height and whether its visible items sit on one row.
async function topBar(page) {
  return page.evaluate(() => {
    const bar = document.getElementById('topbar').getBoundingClientRect();
    const items = [...document.querySelectorAll('#topbar > *, #topbar .topbar-end > *')]
      .map((e) => e.getBoundingClientRect()).filter((r) => r.width && r.height);
    const tops = items.map((r) => r.top);
    return { height: bar.height, spread: Math.max(...tops) - Math.min(...tops), right: Math.max(...items.map((r) => r.right)) };
  });
}

// Every check of one screen; `name` says which screen failed.
async function checkScreen(page, name, { allowed = [] } = {}) {
  assert.deepEqual(await bareCodes(page, allowed), [], name + ': codes shown as sentences');
  assert.deepEqual(await overflowing(page), [], name + ': elements out of the window');
  const bar = await topBar(page);
  const width = await page.evaluate(() => innerWidth);
  assert.ok(bar.height <= 72 && bar.spread <= 24, name + ': the top bar keeps one row ' + JSON.stringify(bar));
  assert.ok(bar.right <= width, name + ': the top bar fits the window ' + JSON.stringify(bar));
}

// What the screen shows and where, without the parts that tick on their own (clocks, the observation
// sweep, the presence's motion): a click that acts changes this, or sends a native call, or downloads.
async function screenState(page) {
  return page.evaluate(() => {
    const ticking = ['#topline-clock', '#module-constellation', '[data-tolva-module-slot="tolva.clocks"]', '#presence',
      '#exchange-cycle', '#onboarding-settle'];
    const clone = document.body.cloneNode(true);
    const live = document.body.querySelectorAll('*');
    const copies = clone.querySelectorAll('*');
    // Hidden parts do not count as seen.
    for (let i = live.length - 1; i >= 0; i--) {
      const el = live[i];
      if (ticking.some((t) => el.matches(t)) || (el.getClientRects().length === 0 && el.tagName !== 'OPTION')) copies[i].remove();
    }
    const scrolls = [...live].filter((e) => e.scrollTop).map((e) => e.scrollTop).join(',');
    // Which control has the focus, told apart by its words too: two buttons of one kind share their first
    // 80 characters of markup when a long title comes before their text.
    const active = document.activeElement;
    const focus = active ? active.outerHTML.slice(0, 80) + ' ' + (active.textContent || '').trim().slice(0, 80) : '';
    return [clone.textContent.replace(/\s+/g, ' '), scrolls, focus, location.hash,
      [...document.querySelectorAll('[aria-expanded],[aria-pressed],[aria-current]')].map((e) =>
        (e.getAttribute('aria-expanded') || '') + (e.getAttribute('aria-pressed') || '') + (e.getAttribute('aria-current') || '')).join('')].join('\n');
  });
}

// Clicks `selector` and requires that something visible changed or a native call went out (`calls()`
// counts them); answers what changed, for the caller to check further.
async function clickActs(page, selector, calls, what = selector) {
  const control = page.locator(selector);
  assert.equal(await control.isVisible(), true, what + ' is visible');
  if (await control.isDisabled()) {
    const why = await control.evaluate((e) => e.title || (e.getAttribute('aria-describedby') &&
      (document.getElementById(e.getAttribute('aria-describedby')) || {}).textContent) || '');
    assert.ok(why.trim(), what + ' is unavailable and says why');
    return 'unavailable';
  }
  const before = await screenState(page);
  const sent = calls();
  await control.click();
  await eventually(async () => calls() > sent || (await screenState(page)) !== before,
    what + ': the click changes something on screen or asks the native side');
  return 'acted';
}

module.exports = { CODE_PATTERNS, bareCodes, overflowing, topBar, checkScreen, screenState, clickActs };
