'use strict';
// A fresh install opens its mail view: no Gmail app registration (the default build carries none) and no
// accounts. The view shows its empty state and the account panel the not-configured state, without an
// error line, on the first start and on every later one; in the default build and in the test build that
// reaches the fake mail provider.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startBridge, launchBrowser, stopCleanly, endEach } = require('./support/harness');
const { openPage, dataHomeWithCompleteCore, probeNativeCalls, holdOnboarding } = require('./support/page');
const { startFakeMail, mailQuiet } = require('./support/fake_mail');

const NOT_CONFIGURED = 'Gmail app registration is not configured yet.';

let browser = null;
let mail = null;
test.before(async () => {
  browser = await launchBrowser();
  mail = await startFakeMail();
});
test.after(() => endEach(
  () => browser && browser.close(),
  () => mail && mail.stop(),
));

async function openMailView(bridge) {
  const { page, calls, errors } = await openPage(browser, bridge, { before: async (p) => {
    await holdOnboarding(p);
    await p.addInitScript(probeNativeCalls);
  } });
  await page.waitForSelector('#btn-open-local-mail:not([disabled])');
  await page.click('#btn-open-local-mail');
  await page.waitForSelector('#view-local-mail:not([hidden]) #tolva-transmit');
  await page.waitForFunction(() => {
    const el = document.querySelector('[data-testid=gmail-status]');
    return el && el.textContent !== '';
  }, null);
  await mailQuiet(page);
  return { page, calls, errors };
}

for (const build of ['default', 'loopback mail']) {
  test(`a fresh start of the ${build} build shows the empty, not-configured mail view`, async () => {
    const data = dataHomeWithCompleteCore();
    const app = build === 'default' ? process.env.TOLVA_APP : process.env.TOLVA_LOOPBACK_MAIL_APP;
    const env = { XDG_DATA_HOME: data, FAKE_MAIL_PORT: String(mail.port), FAKE_MAIL_CA: mail.authority };
    try {
      for (const start of ['first', 'second']) {
        const bridge = await startBridge({ app, env });
        try {
          const { page, errors } = await openMailView(bridge);
          const status = await page.textContent('[data-testid=transmit-status]');
          const panel = await page.textContent('[data-testid=gmail-status]');
          assert.equal(status, '', `${start} start: the mail view's status line`);
          assert.equal(panel, NOT_CONFIGURED, `${start} start: the account panel`);
          assert.equal(await page.$$eval('#tolva-transmit .mail-row', (rows) => rows.length), 0);
          const state = await bridge.call('tolva_gmail', { request: { action: 'state' } });
          assert.equal(state.value.state, 'NOT_CONFIGURED', JSON.stringify(state.value));
          assert.deepEqual(errors, []);
          await page.close();
        } finally {
          await stopCleanly(bridge);
        }
      }
    } finally {
      fs.rmSync(data, { recursive: true, force: true });
    }
  });
}
