'use strict';
// Helpers of the page tests: open the page through the browser bridge (optionally with a query), record
// every native call the page makes, and keep screenshots in the test output folder.
const { outputPath } = require('./support/harness');

function withQuery(bridgeUrl, query) {
  const at = bridgeUrl.indexOf('#');
  return bridgeUrl.slice(0, at) + (query ? '?' + query : '') + bridgeUrl.slice(at);
}

// Opens a page; `calls` lists the command names the page sent to the native side, in order.
async function openPage(browser, bridge, { query = '', before } = {}) {
  const page = await browser.context.newPage();
  const calls = [];
  const errors = [];
  page.on('request', (r) => {
    const m = /\/ipc\/([^/?#]+)$/.exec(r.url());
    if (m && r.method() === 'POST') calls.push({ name: decodeURIComponent(m[1]), body: r.postData() });
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  if (before) await before(page);
  await page.goto(withQuery(bridge.url, query));
  // Pointer and key tests need the page to hold the window's focus.
  await page.bringToFront();
  return { page, calls, errors, names: () => calls.map((c) => c.name) };
}

async function shot(page, name) {
  await page.screenshot({ path: outputPath(name), fullPage: false });
}

module.exports = { openPage, shot, withQuery };
