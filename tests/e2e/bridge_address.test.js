'use strict';
// The browser bridge's address as an owner uses it: started without a port it serves one stable address
// (so what the browser keeps for that address survives a restart), and another free port only while that
// one is taken, which it says on standard error; a reload of the page keeps working, with the key kept in
// that tab's session storage only; when the program stops the page says so and backs off its retries,
// and once the program was started again (with new keys) it says to open the new address.
//
// The default port is machine-wide: this file runs under the lock of tests/e2e.cmake.

const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { startBridge, launchBrowser, stopCleanly, outputPath } = require('./support/harness');
const { eventually } = require('./support/poll');

const DEFAULT_ORIGIN = 'http://127.0.0.1:17433';

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { if (browser) await browser.close(); });

async function available(page) {
  await page.waitForFunction(() => window.__TOLVA__ && window.__TOLVA__.available);
  return page.evaluate(() => window.__TOLVA__.core.invoke('app_state', {}).then((a) => a.conn, (e) => 'refused: ' + e));
}

test('while the default address is taken, the bridge serves another free port', async () => {
  // Held by a plain listener; connections of an earlier run may keep the port from it for a while.
  let holder;
  await eventually(() => new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(17433, '127.0.0.1', () => { holder = server; resolve(true); });
  }), 'the default port can be held', { limitMs: 120000, everyMs: 1000 });
  try {
    const bridge = await startBridge({ port: null });
    try {
      assert.notEqual(bridge.origin, DEFAULT_ORIGIN);
      assert.match(bridge.origin, /^http:\/\/127\.0\.0\.1:\d+$/);
      // The owner who opens the usual address learns why it is not there, and where the page is.
      const port = new URL(bridge.origin).port;
      const line = `BRASK.TOLVA: port 17433 on 127.0.0.1 is taken; the bridge serves port ${port} instead`;
      await eventually(() => bridge.stderr().split('\n').includes(line), 'the taken port is said: ' + bridge.stderr());
      const page = await browser.context.newPage();
      await page.goto(bridge.url);
      assert.equal(await available(page), 'Unpaired');
      await page.close();
    } finally {
      await stopCleanly(bridge);
    }
  } finally {
    await new Promise((resolve) => holder.close(resolve));
  }
});

test('started without a port, the bridge serves the same address every time; a reload keeps working', async () => {
  const first = await startBridge({ port: null });
  let firstOrigin;
  try {
    firstOrigin = first.origin;
    assert.equal(firstOrigin, DEFAULT_ORIGIN);
    const page = await browser.context.newPage();
    await page.goto(first.url);
    assert.equal(await available(page), 'Unpaired');
    const key = first.keys.main;
    assert.equal(page.url().includes(key), false, 'the key leaves the address');

    await page.reload();
    assert.equal(await available(page), 'Unpaired', 'the reloaded page still reaches the program');
    const kept = await page.evaluate((k) => ({
      session: Object.keys(sessionStorage).filter((n) => sessionStorage.getItem(n) === k),
      local: Object.keys(localStorage).filter((n) => (localStorage.getItem(n) || '').includes(k)),
      href: location.href.includes(k),
    }), key);
    assert.deepEqual(kept, { session: ['tolva.bridge.key'], local: [], href: false });

    // The printed address opens again in a tab of its own; a tab opened without it has no key.
    const again = await browser.context.newPage();
    await again.goto(first.url);
    assert.equal(await available(again), 'Unpaired');
    const bare = await browser.context.newPage();
    await bare.goto(first.origin + '/index.html');
    assert.equal(await bare.evaluate(() => window.__TOLVA__.available), false);
    for (const p of [page, again, bare]) await p.close();
  } finally {
    await stopCleanly(first);
  }

  const second = await startBridge({ port: null });
  try {
    assert.equal(second.origin, firstOrigin, 'a second start serves the same address');
  } finally {
    await stopCleanly(second);
  }
});

test('when the program stops, the page says so and backs off; started again, it says to open the new address', async () => {
  let bridge = await startBridge({ port: null });
  const page = await browser.context.newPage();
  try {
    await page.goto(bridge.url);
    assert.equal(await available(page), 'Unpaired');
    const failed = [];
    page.on('requestfailed', (r) => { if (new URL(r.url()).pathname === '/events') failed.push(Date.now()); });

    await stopCleanly(bridge);
    bridge = null;
    await page.waitForSelector('#tolva-bridge-notice');
    assert.equal(await page.textContent('#tolva-bridge-notice'),
      'Tolva has stopped. Start it again, then open the address it prints.');
    assert.equal(await page.getAttribute('html', 'data-tolva-bridge'), 'stopped');
    await page.screenshot({ path: outputPath('bridge-stopped.png') });

    // Each retry waits twice as long as the one before (1 s, 2 s, 4 s, 8 s, ...): among the first five
    // failures (the broken stream may be the first) the last two gaps are at least 4 s and 8 s. A page
    // that retried every second would have them at about a second.
    await eventually(() => failed.length >= 5, 'five failures after the stop', { limitMs: 90000, everyMs: 100 });
    const gaps = failed.slice(1, 5).map((t, i) => t - failed[i]);
    assert.ok(gaps[2] >= 3500 && gaps[3] >= 7500, 'the retries back off: ' + JSON.stringify(gaps));

    // Started again on the same address, the program has new keys: the page's old key is refused.
    bridge = await startBridge({ port: null });
    assert.equal(bridge.origin, DEFAULT_ORIGIN);
    await page.waitForFunction(() => {
      const el = document.getElementById('tolva-bridge-notice');
      return el && el.textContent === 'Tolva was started again. Open the address it printed to continue.';
    }, null, { timeout: 90000 });
  } finally {
    await page.close();
    await stopCleanly(bridge);
  }
});
