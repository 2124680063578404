'use strict';
// The mail window in every language, against the fake mail provider: the account panel before and after
// connecting, the inbox, an open message, the outgoing side with a new message and its review. On each
// screen the page is shown in Chinese, Hindi, Spanish and Arabic, and any English sentence left on
// screen fails the test; the mail itself (senders, subjects, previews, bodies) and names stay as written.
// One screenshot per language of the open message is kept in the test output.

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, shot, holdOnboarding, probeNativeCalls } = require('./support/page');
const { useMailWindow, mailQuiet, ADDRESS } = require('./support/fake_mail');
const { englishLeft } = require('./support/languages');

const w = useMailWindow(test);

test('the mail window shows no English in zh, hi, es and ar', async () => {
  const { page, errors } = await openPage(w.browser, w.bridge, { before: async (p) => {
    await holdOnboarding(p);
    await p.addInitScript(probeNativeCalls);
  } });
  await page.setViewportSize({ width: 1440, height: 2400 });
  const left = {};
  async function look(screen, options) {
    await mailQuiet(page);
    const found = await englishLeft(page, { names: ['Home', ...ADDRESS.split(/[@.]/)], ...options });
    if (Object.keys(found).length) left[screen] = found;
  }

  await page.waitForSelector('#btn-open-local-mail:not([disabled])');
  await page.click('#btn-open-local-mail');
  await page.waitForSelector('#view-local-mail:not([hidden]) #tolva-transmit');
  await look('mail: nothing connected');

  await page.fill('#transmit-connections input[name=address]', ADDRESS);
  await page.fill('#transmit-connections input[name=name]', 'Home');
  await page.click('#transmit-connections button[type=submit]');
  await page.waitForSelector('#transmit-connections li[data-account]');
  await page.waitForFunction(() => document.querySelectorAll('#tolva-transmit .mail-row').length > 0, null);
  await look('mail: inbox');

  await page.click('#tolva-transmit .mail-row:has-text("Boiler service")');
  await page.waitForSelector('[data-testid=mail-reading] button:text-is("Reply")');
  await look('mail: a message', { shot: (lang) => shot(page, `page-languages-mail-${lang}.png`) });

  await page.click('[data-testid=mail-reading] button:text-is("Reply")');
  await page.waitForSelector('[data-testid=outgoing-editor] textarea[name=body]');
  await look('mail: a reply');
  await page.fill('[data-testid=outgoing-editor] textarea[name=body]', 'Thanks, see you then.');
  await page.click('[data-testid=outgoing-editor] button:has-text("Review message")');
  await page.waitForSelector('[data-testid=outgoing-review] button:has-text("Send this message")');
  await look('mail: the review');

  assert.deepEqual(left, {}, 'English left on screen:\n' + JSON.stringify(left, null, 2));
  assert.deepEqual(errors, []);
  await page.close();
});
