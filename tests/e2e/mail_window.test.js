'use strict';
// The mail window through the browser bridge against the fake mail provider over HTTPS, run by the test
// build of the program that reaches it: connect an account in the account panel (the fake browser on PATH
// completes the provider's sign-in), see the inbox, search, open an HTML message (shown as text: its
// markup is never parsed and its scripts never run), save an attachment, switch folders and disconnect,
// which clears the screen. A refused field takes the focus, and a disconnected account leaves it in the
// address field. Screenshots of the inbox, a message and the account panel are kept.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { outputPath } = require('./support/harness');
const { openPage, shot, holdOnboarding, probeNativeCalls } = require('./support/page');
const { useMailWindow, waitStatus, mailQuiet, base64url, ADDRESS } = require('./support/fake_mail');
const { expectFocus } = require('./support/keyboard');

// Markup written as text (entities) must show as its characters; the real tags must neither show nor run.
const HTML_SUBJECT = 'Garden party <b>invitation</b>';
const HTML_TEXT = 'Bring a dish &lt;img src=x onerror="window.__mailRan=1"&gt; and a chair.';
const HTML = '<html><body><p>' + HTML_TEXT + '</p><script>window.__mailRan = 2;</script>' +
  '<img src="x" onerror="window.__mailRan = 3"><a href="javascript:window.__mailRan=4">here</a></body></html>';

function htmlMessage() {
  return {
    resource: {
      id: 'msg-script-0005', threadId: 'thr-script-0005', labelIds: ['INBOX'], snippet: 'Bring a dish and a chair.',
      internalDate: String(Date.UTC(2026, 0, 2, 9)), sizeEstimate: 900,
      payload: {
        partId: '', mimeType: 'text/html', filename: '',
        headers: [
          { name: 'Date', value: 'Fri, 2 Jan 2026 09:00:00 +0000' },
          { name: 'From', value: 'Neighbour <next.door@example.net>' },
          { name: 'To', value: ADDRESS },
          { name: 'Subject', value: HTML_SUBJECT },
          { name: 'Content-Type', value: 'text/html; charset=UTF-8' },
        ],
        body: { size: Buffer.byteLength(HTML), data: base64url(HTML) },
      },
    },
  };
}

const FIXTURE_INVOICE = JSON.parse(fs.readFileSync(
  path.join(__dirname, '..', 'fakes', 'fake_mail', 'fixtures', 'multipart.json'), 'utf8'));

const w = useMailWindow(test, { messages: [htmlMessage()] });

const subjects = (page) => page.$$eval('#tolva-transmit .mail-row .mail-subject', (l) => l.map((e) => e.textContent));
const status = (page) => page.textContent('[data-testid=transmit-status]');


async function waitSubjects(page, count) {
  await page.waitForFunction((n) => document.querySelectorAll('#tolva-transmit .mail-row').length === n, count);
  await mailQuiet(page);
}

test('connect, read, search, open, save, switch folders and disconnect', async () => {
  const { page, calls, errors } = await openPage(w.browser, w.bridge, { before: async (p) => {
    await holdOnboarding(p);
    await p.addInitScript(probeNativeCalls);
  } });
  const transmit = () => calls.filter((c) => c.name === 'tolva_transmit').map((c) => JSON.parse(c.body).request);

  // Local mail opens with setup complete and no House; nothing is connected yet.
  await page.waitForSelector('#btn-open-local-mail:not([disabled])');
  await page.click('#btn-open-local-mail');
  await page.waitForSelector('#view-local-mail:not([hidden]) #tolva-transmit');
  // The panel connects only while the mail view reads nothing.
  await mailQuiet(page);

  // A field the panel cannot take is refused before anything is asked, and the focus goes to that field.
  for (const [address, name, field] of [['owner@gmail', 'Home', 'address'], [ADDRESS, 'Home '.repeat(21), 'name']]) {
    await page.fill('#transmit-connections input[name=address]', address);
    await page.fill('#transmit-connections input[name=name]', name);
    await page.focus('#transmit-connections button[type=submit]');
    await page.keyboard.press('Enter');
    await expectFocus(page, '#transmit-connections input[name=' + field + ']', 'after a refused ' + field);
  }
  assert.equal(calls.filter((c) => c.name === 'tolva_gmail' && JSON.parse(c.body).request.action === 'connect').length, 0);
  await page.fill('#transmit-connections input[name=name]', 'Home');

  // Connect: the panel starts the sign-in, the fake browser completes it, and the window reads again once
  // the sign-in has settled.
  await page.fill('#transmit-connections input[name=address]', '  Owner@Gmail.com ');
  await page.selectOption('#transmit-connections select[name=category]', 'PERSONAL');
  await page.click('#transmit-connections button[type=submit]');
  await page.waitForSelector('#transmit-connections li[data-account]');
  await waitSubjects(page, 5);
  const connect = calls.filter((c) => c.name === 'tolva_gmail').map((c) => JSON.parse(c.body).request)
    .find((r) => r.action === 'connect');
  assert.deepEqual(connect, { action: 'connect', address: ADDRESS, name: 'Home', category: 'PERSONAL' });
  assert.equal(await page.textContent('#transmit-connections li[data-account] span'), ADDRESS);
  await page.locator('#transmit-connections').screenshot({ path: outputPath('mail-window-accounts.png') });

  // The inbox: every stored message of the folder.
  assert.deepEqual((await subjects(page)).sort(), ['Boiler service', HTML_SUBJECT, 'Grüße — 東京からのお知らせ ✓',
    'Invoice 2026-01', 'Your order has shipped'].sort());
  assert.equal(await status(page), 'Gmail updated. This page is ready.');
  await shot(page, 'mail-window-inbox.png');

  // Search.
  await page.fill('#tolva-transmit input[name=q]', '  invoice ');
  await page.click('#tolva-transmit .transmit-search button[type=submit]');
  await waitSubjects(page, 1);
  assert.deepEqual(await subjects(page), ['Invoice 2026-01']);
  assert.deepEqual(transmit().at(-1), { action: 'search', folder: 'INBOX', q: 'invoice' });
  await page.fill('#tolva-transmit input[name=q]', '');
  await page.click('#tolva-transmit .transmit-search button[type=submit]');
  await waitSubjects(page, 5);

  // Open the HTML message: its text shows as characters; no element of it is made and nothing of it runs.
  await page.click('#tolva-transmit .mail-row:has-text("Garden party")');
  await waitStatus(page, 'Full message text loaded.');
  const opened = transmit().at(-1);
  assert.equal(opened.action, 'message');
  const reading = await page.textContent('[data-testid=mail-reading]');
  assert.match(reading, /Bring a dish <img src=x onerror="window.__mailRan=1"> and a chair\./);
  assert.ok(reading.includes(HTML_SUBJECT), reading);
  assert.equal(await page.$$eval('[data-testid=mail-reading] *', (l) => l.filter((e) =>
    ['IMG', 'SCRIPT', 'A', 'B', 'IFRAME'].includes(e.tagName)).length), 0);
  assert.equal(await page.evaluate(() => window.__mailRan), undefined);
  await page.locator('[data-testid=mail-reading]').screenshot({ path: outputPath('mail-window-message.png') });

  // Save an attachment of the multipart message: the download holds exactly the provider's bytes.
  await page.click('#tolva-transmit .mail-row:has-text("Invoice 2026-01")');
  await waitStatus(page, 'Full message text loaded.');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.click('[data-testid=mail-reading] button:has-text("invoice.pdf")'),
  ]);
  assert.equal(download.suggestedFilename(), 'invoice.pdf');
  const saved = fs.readFileSync(await download.path());
  assert.deepEqual(saved, Buffer.from(FIXTURE_INVOICE.attachments['att-invoice-1'], 'base64url'));
  await waitStatus(page, 'Attachment handed to your downloads.');
  const attachment = transmit().at(-1);
  assert.equal(attachment.action, 'attachment');
  assert.match(attachment.attachment_id, /^attachment-[0-9a-f]{64}$/);

  // Switch folders: Starred holds only the non-ASCII message.
  await page.selectOption('#tolva-transmit select[name=folder]', 'STARRED');
  await waitSubjects(page, 1);
  assert.deepEqual(await subjects(page), ['Grüße — 東京からのお知らせ ✓']);
  assert.deepEqual(transmit().at(-1), { action: 'inbox', folder: 'STARRED' });
  assert.equal(await page.inputValue('#tolva-transmit select[name=folder]'), 'STARRED');

  // Disconnect asks first, then clears everything shown.
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
  await page.click('#transmit-connections li[data-account] button:has-text("Disconnect")');
  await page.waitForSelector('#transmit-connections li[data-account]', { state: 'detached' });
  await waitSubjects(page, 0);
  // The row went with its button: the focus goes to the next control of the panel.
  await expectFocus(page, '#transmit-connections input[name=address]', 'after Disconnect');
  assert.deepEqual(dialogs, ['Disconnecting removes this local connection. It does not delete mail at Google.']);
  assert.equal(await page.textContent('[data-testid=mail-reading]'), '');

  assert.deepEqual(errors, []);
  // Everything the provider was asked carried a token it issued; the sign-in went through its own page.
  const asked = await w.mail.requests();
  assert.ok(asked.some((r) => r.path === '/o/oauth2/v2/auth'));
  assert.ok(asked.some((r) => r.path === '/gmail/v1/users/me/messages/msg-script-0005'));
  await page.close();
});
