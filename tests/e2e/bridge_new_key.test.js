'use strict';
// The open tab after the program was started again, as an owner meets it in every language at 1280×720
// and 1024×600: with the earlier start's key the tab shows only the one sentence that says to open the new
// address (nothing behind it that claims setup or pairing were lost); pasting the new address into the same
// tab changes only its fragment, and the page starts over with the new key. A screenshot of the refused
// tab and of the tab started over is kept per language and size.
//
// Both starts serve the bridge's default address: this file runs under that port's lock (tests/e2e.cmake).

const test = require('node:test');
const assert = require('node:assert/strict');
const { startBridge, launchBrowser, stopCleanly, outputPath } = require('./support/harness');
const { LANGUAGES } = require('./support/languages');

const SIZES = [[1280, 720], [1024, 600]];
const STARTED_AGAIN = 'Tolva was started again. Open the address it printed to continue.';

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { if (browser) await browser.close(); });

// The texts a person sees on the page: visible text nodes, in order.
function seenTexts(page) {
  return page.evaluate(() => {
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    let node;
    while ((node = walker.nextNode())) {
      const el = node.parentElement;
      const text = node.data.replace(/\s+/g, ' ').trim();
      if (!text || !el || !el.getClientRects().length || getComputedStyle(el).visibility === 'hidden') continue;
      const r = el.getBoundingClientRect();
      if (r.right <= 0 || r.bottom <= 0 || r.left >= innerWidth || r.top >= innerHeight) continue;
      out.push(text);
    }
    return out;
  });
}

test('an earlier key shows only its sentence; a new key pasted into the tab starts the page over', async () => {
  let first = await startBridge({ port: null });
  let second = null;
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await page.goto(first.url);
    await page.waitForSelector('#tolva-core-root[data-open="true"] #core-check-machine');
    const oldKey = first.keys.main;
    await stopCleanly(first);
    first = null;
    second = await startBridge({ port: null });
    assert.equal(second.origin, new URL(page.url()).origin, 'the program was started again on the same address');
    const newKey = second.keys.main;
    assert.notEqual(newKey, oldKey);

    // The owner reloads the old tab: the key kept for it is refused.
    await page.reload();
    await page.waitForSelector('html[data-tolva-bridge="refused"]');

    for (const lang of LANGUAGES) {
      await page.evaluate((l) => window.TolvaI18n.setLanguage(l), lang);
      const sentence = await page.evaluate((s) => window.TolvaI18n.translate(s, window.TolvaI18n.current()) || s, STARTED_AGAIN);

      // The earlier start's address: only the sentence shows, at both sizes.
      await page.evaluate((k) => { location.hash = '#key=' + k; }, oldKey);
      await page.waitForFunction((s) => {
        const el = document.getElementById('tolva-bridge-notice');
        return document.documentElement.getAttribute('data-tolva-bridge') === 'refused' && el && el.textContent === s &&
          !/#key=/.test(location.hash);
      }, sentence);
      for (const [width, height] of SIZES) {
        const where = lang + ' at ' + width + '×' + height;
        await page.setViewportSize({ width, height });
        await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
        assert.deepEqual(await seenTexts(page), [sentence], where + ': the refused tab shows only its sentence');
        const box = await page.$eval('#tolva-bridge-notice', (e) => {
          const r = e.getBoundingClientRect();
          return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
        });
        assert.ok(box.left >= 0 && box.top >= 0 && box.right <= width && box.bottom <= height, where + ': ' + JSON.stringify(box));
        await page.screenshot({ path: outputPath(`bridge-new-key-refused-${lang}-${width}x${height}.png`) });
      }

      // The new address pasted into the same tab: the page starts over and works.
      await page.evaluate((k) => { location.hash = '#key=' + k; }, newKey);
      await page.waitForSelector('#tolva-core-root[data-open="true"] #core-check-machine');
      for (const [width, height] of SIZES) {
        const where = lang + ' at ' + width + '×' + height;
        await page.setViewportSize({ width, height });
        assert.equal(await page.getAttribute('html', 'data-tolva-bridge'), null, where + ': no notice after the new key');
        assert.equal(await page.isVisible('#tolva-bridge-notice'), false, where);
        const conn = await page.evaluate(() => window.__TOLVA__.core.invoke('app_state', {}).then((a) => a.conn, (e) => 'refused: ' + e));
        assert.equal(conn, 'Unpaired', where + ': the new key is taken');
        assert.equal(await page.isVisible('#boot-problem'), false, where + ': the start completed');
        assert.equal(/#key=/.test(page.url()), false, where + ': the key left the address');
        await page.screenshot({ path: outputPath(`bridge-new-key-started-${lang}-${width}x${height}.png`) });
      }
    }
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await stopCleanly(first);
    await stopCleanly(second);
  }
});
