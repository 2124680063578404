'use strict';
// One page driven alike in both engines, for the checks where engines differ: Debian's chromium through
// Playwright and WebKitGTK, the engine of the app's window, through WebKitWebDriver (support/webkit.js).
// A driver `d` answers: name, errors (what the page logged), close(), evaluate(fn, arg) run in the page,
// press(key or chord), type(text), wheel(selector, deltaY) (the mouse wheel over the middle of an
// element), click(selector) (the mouse's main button over the middle of what shows of an element), frames() (waits until the page has drawn twice, so what a change set off in the page, its size
// observers included, has run) and setViewport(width, height, {atOnce}) (the window's engine answers at once
// with `atOnce`, before the page has its new size; the browser's resize is done when it answers).

const assert = require('node:assert/strict');
const { openPage } = require('./page');
const { inLanguage } = require('./keyboard');
const { eventually } = require('./poll');

// Runs in the page: the middle of an element, in the window's coordinates.
function middleOf(selector) {
  const r = document.querySelector(selector).getBoundingClientRect();
  return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
}

// Runs in the page: the middle of the part of an element that shows (its box cut by every box around it
// that clips it, and by the window), in the window's coordinates: where a person would click it.
function shownMiddleOf(selector) {
  const e = document.querySelector(selector);
  const r = e.getBoundingClientRect();
  let top = Math.max(r.top, 0);
  let bottom = Math.min(r.bottom, window.innerHeight);
  for (let p = e.parentElement; p; p = p.parentElement) {
    if (getComputedStyle(p).overflowY === 'visible') continue;
    const box = p.getBoundingClientRect();
    top = Math.max(top, box.top + p.clientTop);
    bottom = Math.min(bottom, box.top + p.clientTop + p.clientHeight);
  }
  return [Math.round(r.left + r.width / 2), Math.round((top + bottom) / 2)];
}

function twoFrames() {
  return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true))));
}

// The page openers of both engines, each opening the page of the app in a language. `world` holds the
// app (`bridge`), the browser and the window's engine (`webkit`), read when a page opens, so a test file
// may name its world before its test.before has started them.
function engines(world) {
  return {
    chromium: async (lang) => {
      const opened = await openPage(world.browser, world.bridge, { before: (p) => inLanguage(p, lang) });
      const { page } = opened;
      return {
        name: 'the browser', errors: opened.errors, page, calls: opened.calls, close: () => page.close(),
        evaluate: (fn, arg) => page.evaluate(fn, arg),
        press: (key) => page.keyboard.press(key),
        type: (text) => page.keyboard.type(text),
        async wheel(selector, deltaY) {
          const [x, y] = await page.evaluate(middleOf, selector);
          await page.mouse.move(x, y);
          await page.mouse.wheel(0, deltaY);
        },
        async click(selector) {
          const [x, y] = await page.evaluate(shownMiddleOf, selector);
          await page.mouse.click(x, y);
        },
        frames: () => page.evaluate(twoFrames),
        setViewport: (width, height) => page.setViewportSize({ width, height }),
      };
    },
    webkit: async (lang) => {
      const { webkit } = world;
      await webkit.goto(world.bridge.url);
      await webkit.evaluate((l) => localStorage.setItem('tolva.language.v1', l), lang);
      await webkit.reload();
      return {
        ...webkit, name: 'the window\'s engine', errors: [], close: async () => {},
        async wheel(selector, deltaY) {
          const [x, y] = await webkit.evaluate(middleOf, selector);
          await webkit.wheel(x, y, 0, deltaY);
        },
        async click(selector) {
          const [x, y] = await webkit.evaluate(shownMiddleOf, selector);
          await webkit.click(x, y);
        },
        frames: () => webkit.evaluate(twoFrames),
      };
    },
  };
}

// A check whose fault is noted in `problems` and the walk goes on, so that one fault hides no other.
function soft(problems, assertion) {
  try { assertion(); } catch (e) { problems.push(e.message.split('\n')[0]); }
}
async function check(problems, assertion) {
  try { await assertion(); } catch (e) { problems.push(e.message.split('\n')[0]); }
}

const until = (d, fn, arg, what) => eventually(async () => !!(await d.evaluate(fn, arg)), what);

// Whether `expect` (which may be async) holds of what `look` reads, and still holds a few frames later: the
// window's engine brings a focused field into view by itself some frames after a change. Answers {held, at},
// `at` the last thing read.
async function stillHolds(d, look, expect) {
  let at = null;
  try {
    await eventually(async () => expect(at = await look()), () => JSON.stringify(at));
    for (let i = 0; i < 4; i++) await d.frames();
    return { held: !!(await expect(at = await look())), at };
  } catch (e) {
    return { held: false, at };
  }
}

// Waits until the focus is on an element that matches `selector`; a failure says where it is instead.
async function expectFocus(d, selector, where) {
  let now = null;
  await eventually(async () => {
    now = await d.evaluate((s) => {
      const e = document.activeElement;
      return e && e.matches(s) ? true : (e ? e.outerHTML.slice(0, 120) : 'nothing');
    }, selector);
    return now === true;
  }, () => `${where}: the focus is on ${now}, not ${selector}`);
}

// Presses `key` until the focus is on `selector`.
async function keyTo(d, key, selector, where) {
  for (let i = 0; !(await d.evaluate((s) => !!document.activeElement && document.activeElement.matches(s), selector)); i++) {
    assert.ok(i < 80, `${where}: ${key} never reached ${selector}`);
    await d.press(key);
  }
}

// Past first contact (Ada) and onboarding into the realm, then to `context`. Onboarding, never completed,
// opens on every start: Escape closes it.
async function toRealm(d, lang, context) {
  await until(d, (l) => document.documentElement.getAttribute('data-tolva-lang') === l, lang, `${d.name}: the page in ${lang}`);
  let onboarded = false;
  await eventually(async () => {
    const at = await d.evaluate(() => {
      const onboarding = document.getElementById('tolva-onboarding-root');
      if (onboarding && !onboarding.hidden && onboarding.querySelector('.onboarding[data-screen]')) return 'onboarding';
      const go = document.getElementById('first-contact-continue');
      if (!document.getElementById('view-first-contact').hidden && go && !go.disabled) {
        const owner = document.getElementById('first-contact-owner');
        owner.value = 'Ada';
        owner.dispatchEvent(new Event('input', { bubbles: true }));
        go.click();
        return 'first contact';
      }
      return document.getElementById('view-realm').hidden ? 'waiting' : 'realm';
    });
    if (at === 'onboarding') {
      await d.press('Escape');
      onboarded = true;
    }
    return at === 'realm' && onboarded;
  }, `${d.name} in ${lang}: the realm opens`);
  await d.evaluate((c) => document.getElementById('context-' + c).click(), context);
  await until(d, (c) => !document.getElementById('panel-' + c).hidden, context, `${d.name}: the ${context} panel`);
}

// Runs in the page: the part of the window where `selector` can be seen (its box cut by every box around
// it that clips it, the window, and the footer over the stage's foot), and where the element lies.
function inView(selector) {
  const e = document.querySelector(selector);
  if (!e) return null;
  const r = e.getBoundingClientRect();
  let from = 0;
  let to = window.innerHeight;
  for (let p = e.parentElement; p; p = p.parentElement) {
    if (getComputedStyle(p).overflowY === 'visible') continue;
    const box = p.getBoundingClientRect();
    from = Math.max(from, box.top + p.clientTop);
    to = Math.min(to, box.top + p.clientTop + p.clientHeight);
  }
  const footer = document.getElementById('status-footer');
  if (footer) to = Math.min(to, footer.getBoundingClientRect().top);
  return { top: Math.round(r.top), bottom: Math.round(r.bottom), from: Math.round(from), to: Math.round(to) };
}

const wholeInView = (at) => !!at && at.top >= at.from - 1 && at.bottom <= at.to + 1;

// Runs in the page: Home grows above what it shows, as it does when a card above gets its answer: a block
// `height` px tall with the class `name`, at the top of the Home panel, or just after the element `after`.
function growHome({ name, height, after }) {
  const grown = document.createElement('div');
  grown.className = name;
  grown.style.height = height + 'px';
  const panel = document.getElementById('panel-home');
  if (after) document.querySelector(after).after(grown);
  else panel.insertBefore(grown, panel.firstChild);
}

module.exports = { twoFrames, engines, soft, check, until, stillHolds, expectFocus, keyTo, toRealm, inView, wholeInView, growHome };
