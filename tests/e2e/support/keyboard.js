'use strict';
// Driving the page with the keyboard only: keys pressed one after another, with Tab (Shift+Tab) pressed
// until the focus is on a control, and the check of where the focus is, waited for with the suite's one
// bounded poll.

const assert = require('node:assert/strict');
const { eventually } = require('./poll');

// Keys of a walk: a key name, or Tab (Shift+Tab) pressed until the focus is on a control, or typed text,
// or an input method's composition: `text` stands composed in the focused field and keys pressed now are
// the input method's (Chromium marks them isComposing), until the composition of the empty text ends it,
// as the input method ends it after its Escape.
const tabTo = (selector) => ({ tabTo: selector });
const backTo = (selector) => ({ backTo: selector });
const type = (text) => ({ type: text });
const compose = (text) => ({ compose: text });

function focusIs(page, selector) {
  return page.evaluate((s) => {
    const e = document.querySelector(s);
    return !!e && document.activeElement === e;
  }, selector);
}

// Waits until the focus is on `selector`; a failure says where it is instead.
async function expectFocus(page, selector, where) {
  let now = null;
  await eventually(async () => {
    if (await focusIs(page, selector)) return true;
    now = await page.evaluate(() => {
      const e = document.activeElement;
      return e ? e.outerHTML.slice(0, 120) : 'nothing';
    });
    return false;
  }, () => `${where}: the focus is on ${now}, not ${selector}`);
}

async function press(page, keys, where) {
  for (const k of keys) {
    if (typeof k === 'string') {
      await page.keyboard.press(k);
    } else if (k.type) {
      await page.keyboard.type(k.type);
    } else if (k.compose !== undefined) {
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Input.imeSetComposition', { text: k.compose, selectionStart: k.compose.length, selectionEnd: k.compose.length });
      await cdp.detach();
    } else {
      const [selector, key] = k.tabTo ? [k.tabTo, 'Tab'] : [k.backTo, 'Shift+Tab'];
      for (let i = 0; !(await focusIs(page, selector)); i++) {
        assert.ok(i < 80, `${where}: ${key} never reached ${selector}`);
        await page.keyboard.press(key);
      }
    }
  }
}

// Opens the page in `lang` from its first script on.
async function inLanguage(page, lang) {
  await page.addInitScript((l) => localStorage.setItem('tolva.language.v1', l), lang);
}

module.exports = { tabTo, backTo, type, compose, focusIs, expectFocus, press, inLanguage };
