'use strict';
// Outgoing mail in the mail window through the browser bridge against the fake mail provider over HTTPS,
// run by the test build of the program: read the inbox, open a message, reply, review the exact message,
// confirm with the two-step send and see SENT, while the provider receives exactly that one message. A
// reply whose send times out at the provider shows UNKNOWN and offers no way to send it again; a lost
// confirm call, a hidden window and an owner-loss code each leave nothing sendable; a kept draft with a
// local file and a forward with an attachment of its source reach the provider as written. Sent messages
// are read back with Python's e-mail parser. Screenshots of compose, review and the sent receipt are kept.
// In English and Arabic, every press keeps the focus on the control that acted, or hands it on once that
// goes, and a press again while its call is on its way asks nothing more.

const test = require('node:test');
const assert = require('node:assert/strict');
const { outputPath } = require('./support/harness');
const { openPage, holdOnboarding, probeNativeCalls } = require('./support/page');
const { inLanguage, expectFocus } = require('./support/keyboard');
const { useMailWindow, connectInPage, mailQuiet, parseMessage, ADDRESS } = require('./support/fake_mail');
const { eventually } = require('./support/poll');

// Each provider call may take this long; the injected send delay outlasts it.
const CALL_LIMIT_MS = 8000;

const w = useMailWindow(test, { env: { FAKE_MAIL_TIMEOUT_MS: String(CALL_LIMIT_MS) } });

const outgoingStatus = (page) => page.textContent('[data-testid=outgoing-status]');

// A page tall enough that the outgoing view is shown whole, without scrolling under the top bar.
async function openMail({ lang, ...options } = {}) {
  const opened = await openPage(w.browser, w.bridge, { ...options, before: async (page) => {
    await holdOnboarding(page);
    await page.addInitScript(probeNativeCalls);
    if (lang) await inLanguage(page, lang);
  } });
  await opened.page.setViewportSize({ width: 1280, height: 2400 });
  return opened;
}

async function openLocalMail(page) {
  await page.waitForSelector('#btn-open-local-mail:not([disabled])');
  await page.click('#btn-open-local-mail');
  await page.waitForFunction(() => document.querySelectorAll('#tolva-transmit .mail-row').length === 4, null);
  await mailQuiet(page);
}

const sendButtons = (page) => page.$$eval('#transmit-outgoing button',
  (l) => l.filter((b) => /Send this message|Review message|Keep draft/.test(b.textContent)).length);

async function reviewReply(page, body) {
  await openReply(page, 'Boiler service');
  await page.fill('[data-testid=outgoing-editor] textarea[name=body]', body);
  await page.click('[data-testid=outgoing-editor] button:has-text("Review message")');
  await page.waitForSelector('[data-testid=outgoing-review] button:has-text("Send this message"):not([disabled])');
}

async function openReply(page, subject) {
  await page.click('#tolva-transmit .mail-row:has-text("' + subject + '")');
  await page.waitForSelector('[data-testid=mail-reading] button:text-is("Reply")');
  await page.click('[data-testid=mail-reading] button:text-is("Reply")');
  await page.waitForSelector('[data-testid=outgoing-editor] textarea[name=body]');
}

test('reply, review and confirm: SENT, and the provider got exactly that message', async () => {
  const { page, calls, errors } = await openMail();
  const outgoing = () => calls.filter((c) => c.name === 'tolva_transmit').map((c) => JSON.parse(c.body).request)
    .filter((r) => r.action.startsWith('outgoing_'));
  await connectInPage(page, 4);

  await openReply(page, 'Boiler service');
  const editor = '[data-testid=outgoing-editor]';
  assert.equal(await page.inputValue(editor + ' textarea[name=to]'), 'ada@example.org');
  assert.equal(await page.getAttribute(editor + ' textarea[name=to]', 'readonly'), '');
  assert.equal(await page.inputValue(editor + ' input[name=subject]'), 'Re: Boiler service');
  // Markup typed by the owner is text: it reaches the preview as these characters.
  const body = 'Thursday suits me. <b>Thanks</b>\nOwner';
  await page.fill(editor + ' textarea[name=body]', body);
  await page.locator('#transmit-outgoing').screenshot({ path: outputPath('mail-outgoing-compose.png') });

  await page.click(editor + ' button:has-text("Review message")');
  await page.waitForSelector('[data-testid=outgoing-review] button:has-text("Send this message"):not([disabled])');
  const review = await page.textContent('[data-testid=outgoing-review]');
  assert.ok(review.includes('Review this exact message'), review);
  assert.ok(review.includes(ADDRESS) && review.includes('ada@example.org') && review.includes('Re: Boiler service'), review);
  assert.equal(await page.textContent('[data-testid=outgoing-review] .outgoing-preview-body'), body);
  assert.equal(await page.$$eval('[data-testid=outgoing-review] b', (l) => l.length), 0);
  await page.locator('#transmit-outgoing').screenshot({ path: outputPath('mail-outgoing-review.png') });
  assert.deepEqual((await w.mail.sent()).length, 0, 'nothing is sent before the owner confirms');

  await page.click('[data-testid=outgoing-review] button:has-text("Send this message")');
  await page.waitForSelector('[data-testid=outgoing-outcome] [data-state=SENT]');
  assert.equal(await outgoingStatus(page), 'Sent.');
  await page.locator('#transmit-outgoing').screenshot({ path: outputPath('mail-outgoing-sent.png') });

  // The editor is spent: nothing offers to send it again.
  assert.equal(await sendButtons(page), 0);
  const sent = await w.mail.sent();
  assert.equal(sent.length, 1, 'exactly one message reached the provider');
  const message = parseMessage(sent[0]);
  assert.equal(message.headers.To, 'ada@example.org');
  assert.equal(message.headers.From, ADDRESS);
  assert.equal(message.headers.Subject, 'Re: Boiler service');
  assert.equal(message.headers['In-Reply-To'], '<plain-0001@example.org>');
  assert.equal(message.body.replace(/\r\n/g, '\n').trimEnd(), body);
  const sends = (await w.mail.requests()).filter((r) => r.path === '/gmail/v1/users/me/messages/send');
  assert.equal(sends.length, 1);
  assert.ok(JSON.parse(sends[0].body).threadId, 'a reply names its thread');

  const steps = outgoing().map((r) => r.action);
  assert.deepEqual(steps, ['outgoing_prepare', 'outgoing_confirm']);
  const [prepared, confirmed] = outgoing();
  assert.equal(prepared.draft.kind, 'REPLY');
  assert.deepEqual(prepared.draft.to, ['ada@example.org']);
  assert.match(prepared.source.id, /^mail-[0-9a-f]{64}$/);
  assert.match(confirmed.confirm_token, /^[0-9a-f]{64}$/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a reply whose send times out shows UNKNOWN and is never sent again', async () => {
  const { page, calls, errors } = await openMail();
  await openLocalMail(page);
  const before = (await w.mail.sent()).length;

  await reviewReply(page, 'Is Friday possible as well?');
  await w.mail.fault({ route: 'send', delay_ms: CALL_LIMIT_MS + 4000, times: 1 });
  await page.click('[data-testid=outgoing-review] button:has-text("Send this message")');
  await page.waitForSelector('[data-testid=outgoing-outcome] [data-state=UNKNOWN]', { timeout: 60000 });
  assert.match(await outgoingStatus(page), /^Unknown outcome( · durability uncertain)?\. Do not retry\. Check the Sent folder manually\.$/);
  assert.equal(await sendButtons(page), 0);

  // The page asked once; whatever the provider did with the late request, nothing asked it again.
  const confirms = calls.filter((c) => c.name === 'tolva_transmit' && JSON.parse(c.body).request.action === 'outgoing_confirm');
  assert.equal(confirms.length, 1);
  await eventually(async () => (await w.mail.requests()).filter((r) => r.path.endsWith('/messages/send')).length === 2,
    'the provider saw the one timed-out send');
  assert.ok((await w.mail.sent()).length - before <= 1);

  // The history shows both outcomes and offers no retry of either.
  await page.click('#transmit-outgoing button:has-text("Outgoing history")');
  await page.waitForSelector('.outgoing-history li[data-state=UNKNOWN]');
  assert.equal(await page.$$eval('.outgoing-history li[data-state=SENT]', (l) => l.length), 1);
  assert.equal(await page.$$eval('.outgoing-history button', (l) => l.length), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a confirm call that fails once the send was asked shows UNKNOWN and the editor cannot be sent again', async () => {
  const { page, errors } = await openMail();
  await openLocalMail(page);
  const before = (await w.mail.sent()).length;
  await reviewReply(page, 'See you then.');
  // The call is lost on its way: the page cannot know whether the send happened.
  await page.route('**/ipc/tolva_transmit', (route) => {
    const request = JSON.parse(route.request().postData()).request;
    return request.action === 'outgoing_confirm' ? route.abort('connectionreset') : route.continue();
  });
  await page.click('[data-testid=outgoing-review] button:has-text("Send this message")');
  await page.waitForSelector('[data-testid=outgoing-outcome] [data-state=UNKNOWN]');
  assert.equal(await outgoingStatus(page),
    'Message outcome is unknown. Check outgoing history before taking any further action.');
  assert.equal(await sendButtons(page), 0);
  assert.equal((await w.mail.sent()).length, before);
  assert.deepEqual(errors.filter((e) => !e.includes('ERR_CONNECTION_RESET')), []);
  await page.close();
});

test('a hidden window drops the review and hides the outgoing view, which reopens only after its history passes', async () => {
  const { page, calls } = await openMail();
  const actions = () => calls.filter((c) => c.name === 'tolva_transmit').map((c) => JSON.parse(c.body).request.action);
  await openLocalMail(page);
  await reviewReply(page, 'Hidden before sending.');

  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { value: true, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  assert.equal(await page.isHidden('[data-testid=outgoing-body]'), true);
  assert.equal(await page.textContent('[data-testid=outgoing-review]'), '');
  // The English pack shows the plain wording of this line.
  assert.equal(await outgoingStatus(page), 'Mail access changed. Review again before sending; what you wrote is kept.');

  await page.evaluate(() => { Object.defineProperty(document, 'hidden', { value: false, configurable: true }); });
  const asked = actions().length;
  await page.click('[data-testid=mail-reading] button:text-is("Reply")');
  await page.waitForSelector('#transmit-outgoing [data-testid=outgoing-editor] textarea[name=body]');
  assert.deepEqual(actions().slice(asked), ['outgoing_status']);
  await page.close();
});

test('an owner-loss code from an outgoing call invalidates the view before its failure shows', async () => {
  const { page } = await openMail();
  await openLocalMail(page);
  await openReply(page, 'Boiler service');
  await page.fill('[data-testid=outgoing-editor] textarea[name=body]', 'Window goes away.');
  const res = await fetch(w.bridge.origin + '/window/hidden', { method: 'POST', headers: { 'X-Tolva-Key': w.bridge.keys.main } });
  assert.equal(res.status, 200);
  try {
    await page.click('[data-testid=outgoing-editor] button:has-text("Review message")');
    await page.waitForSelector('[data-testid=outgoing-body]', { state: 'hidden' });
    assert.equal(await outgoingStatus(page), 'This could not be done. What you wrote is kept.');
    assert.equal(await page.textContent('[data-testid=outgoing-review]'), '');
  } finally {
    await fetch(w.bridge.origin + '/window/shown', { method: 'POST', headers: { 'X-Tolva-Key': w.bridge.keys.main } });
  }
  await page.close();
});

test('a kept draft is listed, downloaded as its text, and reviewed again in place of the old one', async () => {
  const { page, calls } = await openMail();
  const outgoing = () => calls.filter((c) => c.name === 'tolva_transmit').map((c) => JSON.parse(c.body).request)
    .filter((r) => r.action.startsWith('outgoing_'));
  await openLocalMail(page);
  const before = (await w.mail.sent()).length;
  const body = 'Grüße,\nthe plan for Saturday.';
  await page.click('#transmit-outgoing button:has-text("New message")');
  await page.fill('[data-testid=outgoing-editor] textarea[name=to]', 'ada@example.org, grace@example.org');
  await page.fill('[data-testid=outgoing-editor] input[name=subject]', 'Saturday');
  await page.fill('[data-testid=outgoing-editor] textarea[name=body]', body);
  // A local file: the page hands its bytes over and checks the held blob repeats its name, size and digest.
  await page.setInputFiles('[data-testid=outgoing-editor] input[name=attach]',
    { name: 'plan.txt', mimeType: 'text/plain', buffer: Buffer.from('Bring chairs.\n') });
  await page.waitForSelector('[data-testid=outgoing-editor] li[data-blob]:has-text("plan.txt")');
  await page.click('[data-testid=outgoing-editor] button:has-text("Keep draft")');
  await page.waitForFunction(() => document.querySelector('[data-testid=outgoing-status]').textContent ===
    'Draft kept. Sending requires a fresh review.', null);
  const kept = outgoing().at(-1);
  assert.deepEqual(kept.draft.to, ['ada@example.org', 'grace@example.org']);
  assert.equal(kept.source, undefined);

  await page.click('#transmit-outgoing button:has-text("Saved drafts")');
  await page.waitForSelector('.outgoing-drafts li:has-text("Saturday")');
  const [download] = await Promise.all([page.waitForEvent('download'),
    page.click('.outgoing-drafts li:has-text("Saturday") button:has-text("Download text")')]);
  assert.match(download.suggestedFilename(), /^draft-[0-9a-f]{32}\.txt$/);
  assert.equal(require('node:fs').readFileSync(await download.path(), 'utf8'), body);

  await page.click('.outgoing-drafts li:has-text("Saturday") button:has-text("Edit and review")');
  await page.click('[data-testid=outgoing-editor] button:has-text("Review message")');
  await page.waitForSelector('[data-testid=outgoing-review] button:has-text("Send this message"):not([disabled])');
  const resumed = outgoing().filter((r) => r.action === 'outgoing_prepare').at(-1);
  assert.equal(typeof resumed.resume_operation_id, 'string');
  await eventually(() => outgoing().some((r) => r.action === 'outgoing_abandon' && r.operation_id === resumed.resume_operation_id),
    'the replaced draft is abandoned');
  await page.click('[data-testid=outgoing-review] button:has-text("Send this message")');
  await page.waitForSelector('[data-testid=outgoing-outcome] [data-state=SENT]');
  const sent = await w.mail.sent();
  assert.equal(sent.length, before + 1);
  const message = parseMessage(sent.at(-1));
  assert.equal(message.headers.To, 'ada@example.org, grace@example.org');
  assert.equal(message.headers.Subject, 'Saturday');
  assert.equal(message.body.replace(/\r\n/g, '\n').trimEnd(), body);
  assert.deepEqual(message.attachments, [{ filename: 'plan.txt', content_type: 'text/plain', size: 14 }]);
  const sends = (await w.mail.requests()).filter((r) => r.path === '/gmail/v1/users/me/messages/send');
  assert.equal(JSON.parse(sends.at(-1).body).threadId, undefined, 'a new message names no thread');
  await page.close();
});

test('a forward carries the forwarded block and an attachment of its source, and names no thread', async () => {
  const { page, calls } = await openMail();
  await openLocalMail(page);
  const before = (await w.mail.sent()).length;
  await page.click('#tolva-transmit .mail-row:has-text("Invoice 2026-01")');
  await page.waitForSelector('[data-testid=mail-reading] button:has-text("Forward")');
  await page.click('[data-testid=mail-reading] button:has-text("Forward")');
  const editor = '[data-testid=outgoing-editor]';
  assert.equal(await page.inputValue(editor + ' input[name=subject]'), 'Fwd: Invoice 2026-01');
  await page.fill(editor + ' textarea[name=to]', 'bookkeeper@example.org');
  await page.fill(editor + ' textarea[name=body]', 'For the books.');
  await page.click(editor + ' button:has-text("Attach invoice.pdf")');
  await page.waitForSelector(editor + ' li[data-blob]:has-text("invoice.pdf")');
  await page.click(editor + ' button:has-text("Review message")');
  await page.waitForSelector('[data-testid=outgoing-review] button:has-text("Send this message"):not([disabled])');
  const previewBody = await page.textContent('[data-testid=outgoing-review] .outgoing-preview-body');
  assert.ok(previewBody.startsWith('For the books.\r\n\r\n---------- Forwarded message ----------\r\nFrom: '), previewBody);
  assert.match(await page.textContent('[data-testid=outgoing-review] .outgoing-preview-attachments'), /invoice\.pdf · application\/pdf · 24 bytes/);
  const prepared = calls.filter((c) => c.name === 'tolva_transmit').map((c) => JSON.parse(c.body).request)
    .filter((r) => r.action === 'outgoing_prepare').at(-1);
  assert.equal(prepared.draft.kind, 'FORWARD');
  assert.equal(prepared.draft.blob_ids.length, 1);

  await page.click('[data-testid=outgoing-review] button:has-text("Send this message")');
  await page.waitForSelector('[data-testid=outgoing-outcome] [data-state=SENT]');
  const sent = await w.mail.sent();
  assert.equal(sent.length, before + 1);
  const message = parseMessage(sent.at(-1));
  assert.equal(message.headers.Subject, 'Fwd: Invoice 2026-01');
  assert.match(message.body, /^For the books\.\r?\n\r?\n---------- Forwarded message ----------\r?\nFrom: Accounts <billing@example\.com>\r?\nSubject: Invoice 2026-01/);
  assert.deepEqual(message.attachments, [{ filename: 'invoice.pdf', content_type: 'application/pdf', size: 24 }]);
  const sends = (await w.mail.requests()).filter((r) => r.path === '/gmail/v1/users/me/messages/send');
  assert.equal(JSON.parse(sends.at(-1).body).threadId, undefined, 'a forward names no thread');
  await page.close();
});

// Presses `control` with Enter while the page's first `action` call is held, and again while it is on its
// way; then lets it go. Answers how many `action` calls the page made and whether the control said it
// was busy while held (null when the press took it away).
async function pressWhileHeld(page, calls, control, action) {
  const asked = () => calls.filter((c) => c.name === 'tolva_transmit' && JSON.parse(c.body).request.action === action).length;
  const before = asked();
  let held = null;
  await page.route('**/ipc/tolva_transmit', async (route) => {
    if (held || JSON.parse(route.request().postData()).request.action !== action) { await route.continue(); return; }
    held = route;
  });
  await page.focus(control);
  await page.keyboard.press('Enter');
  await eventually(() => held !== null, action + ' is asked');
  const busy = await page.$eval(control, (e) => e.getAttribute('aria-disabled')).catch(() => null);
  await page.keyboard.press('Enter');
  await held.continue();
  await page.unroute('**/ipc/tolva_transmit');
  await mailQuiet(page);
  return { calls: asked() - before, busy };
}

test('every press keeps the focus where it acted and asks once, also pressed again on its way', async () => {
  const reading = '[data-testid=mail-reading]';
  const replyEditor = '[data-testid=reply-editor]';
  const editor = '[data-testid=outgoing-editor]';
  // Each step in turn: what the owner does first, the control pressed twice, the call it makes (none for
  // a refusal) and where the focus is once it answered.
  const steps = [
    { name: 'Draft reply', control: '[data-testid=draft-reply]', action: 'drafts', focus: replyEditor + ' input[name=reply-subject]' },
    { name: 'a reply refused as empty', control: replyEditor + ' button[type=submit]', focus: replyEditor + ' textarea[name=reply-text]' },
    { name: 'Keep draft of the reply', before: (page) => page.fill(replyEditor + ' textarea[name=reply-text]', 'Kept for later.'),
      control: replyEditor + ' button[type=submit]', action: 'draft_save', focus: replyEditor + ' button[type=submit]' },
    // The reply goes; the focus goes to the first control of the reading pane, the Draft reply again.
    { name: 'Discard reply', control: replyEditor + ' button[type=button]', action: 'draft_discard', focus: '[data-testid=draft-reply]' },
    { name: 'a draft refused for an address it cannot take',
      before: async (page) => {
        await page.click(reading + ' button[data-key^="forward "]');
        await page.fill(editor + ' textarea[name=to]', 'ada@example.org');
        await page.fill(editor + ' textarea[name=body]', 'For you to see.');
        await page.fill(editor + ' textarea[name=cc]', 'not an address');
      },
      control: editor + ' [data-key=review]', focus: editor + ' textarea[name=cc]' },
    { name: 'Keep draft', before: (page) => page.fill(editor + ' textarea[name=cc]', ''),
      control: editor + ' [data-key=keep]', action: 'outgoing_prepare', focus: editor + ' [data-key=keep]' },
    { name: 'Review message', control: editor + ' [data-key=review]', action: 'outgoing_prepare', focus: editor + ' [data-key=review]' },
    // The review goes with its button; nothing stands after it, so the focus goes to the view's heading.
    { name: 'Send this message', control: '[data-testid=outgoing-review] [data-key=send]', action: 'outgoing_confirm',
      focus: '#transmit-outgoing .outgoing-head h4' },
  ];
  for (const lang of ['en', 'ar']) {
    const { page, calls, errors } = await openMail({ lang });
    await openLocalMail(page);
    await page.click('#tolva-transmit .mail-row:has-text("Boiler service")');
    await page.waitForSelector('[data-testid=draft-reply]');
    await mailQuiet(page);
    assert.equal(await page.getAttribute('html', 'dir'), lang === 'ar' ? 'rtl' : 'ltr');
    for (const step of steps) {
      const where = lang + ', ' + step.name;
      if (step.before) await step.before(page);
      const asked = calls.length;
      if (step.action) {
        const pressed = await pressWhileHeld(page, calls, step.control, step.action);
        assert.equal(pressed.calls, 1, where + ': one call');
        // A control still there while its call is on its way says it is busy.
        if (pressed.busy !== null) assert.equal(pressed.busy, 'true', where);
      } else {
        await page.focus(step.control);
        await page.keyboard.press('Enter');
        await mailQuiet(page);
        assert.equal(calls.length, asked, where + ': a refusal asks nothing');
      }
      await expectFocus(page, step.control === step.focus ? step.control + ':not([aria-disabled])' : step.focus, where);
    }
    await page.waitForSelector('[data-testid=outgoing-outcome] [data-state=SENT]');
    assert.deepEqual(errors, [], lang);
    await page.close();
  }
});

test('a list pressed again on its way reads once, and another list asked meanwhile is the one shown', async () => {
  const { page, calls, errors } = await openMail({ lang: 'en' });
  await openLocalMail(page);
  const asked = (action) => calls.filter((c) => c.name === 'tolva_transmit' && JSON.parse(c.body).request.action === action).length;
  const button = (label) => '#transmit-outgoing button:text-is("' + label + '")';
  let held = null;
  await page.route('**/ipc/tolva_transmit', async (route) => {
    if (held || JSON.parse(route.request().postData()).request.action !== 'outgoing_status') { await route.continue(); return; }
    held = route;
  });
  const before = { history: asked('outgoing_status'), drafts: asked('outgoing_drafts') };
  await page.click(button('Outgoing history'));
  await eventually(() => held !== null, 'the history is asked');
  assert.equal(await page.getAttribute(button('Outgoing history'), 'aria-disabled'), 'true', 'the history on its way is busy');
  assert.equal(await page.getAttribute(button('Saved drafts'), 'aria-disabled'), null, 'another list stays pressable');
  await page.click(button('Outgoing history'), { force: true });
  await page.click(button('Saved drafts'));
  await page.waitForSelector('.outgoing-drafts');
  await held.continue();
  await page.unroute('**/ipc/tolva_transmit');
  await mailQuiet(page);
  assert.deepEqual([asked('outgoing_status') - before.history, asked('outgoing_drafts') - before.drafts], [1, 1]);
  // The late history answer does not take the place of the drafts the owner asked last.
  assert.equal(await page.$$eval('.outgoing-history', (l) => l.length), 0);
  assert.equal(await page.$$eval('.outgoing-drafts', (l) => l.length), 1);
  assert.equal(await page.$$eval('#transmit-outgoing [aria-disabled=true]', (l) => l.length), 0, 'nothing stays busy');
  assert.deepEqual(errors, []);
  await page.close();
});
