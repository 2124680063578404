'use strict';
// The mail window's reply drafts, account choice and paging, through the browser bridge. Against the fake
// mail provider over HTTPS with the test build of the program: a reply is kept on this computer (read back
// from the drafts file by Python's json), the view cannot change while a reply holds unsaved text, a kept
// reply comes back for its message and in the kept replies view, and discarding it removes it. With the
// native answers replaced in the browser: cached pages move by offsets of 40, counted change phases hold
// every read until the last one settles, a held drafts answer clears the screen, and a kept reply opens
// under a held answer only once its account reads again. In English and Arabic, Next and Previous keep
// the focus, or hand it on to the next control once the page they reach disables them, and read once
// however often pressed while their page is on its way.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { outputPath } = require('./support/harness');
const { openPage, holdOnboarding, probeNativeCalls } = require('./support/page');
const { useMailWindow, waitStatus, connectInPage, mailQuiet } = require('./support/fake_mail');
const { inLanguage, expectFocus } = require('./support/keyboard');
const { eventually } = require('./support/poll');

const w = useMailWindow(test);

async function openMail(before) {
  const opened = await openPage(w.browser, w.bridge, { before: async (page) => {
    await holdOnboarding(page);
    await page.addInitScript(probeNativeCalls);
    if (before) await before(page);
  } });
  await opened.page.setViewportSize({ width: 1280, height: 1800 });
  const transmit = () => opened.calls.filter((c) => c.name === 'tolva_transmit').map((c) => JSON.parse(c.body).request);
  return { ...opened, transmit };
}

const status = (page) => page.textContent('[data-testid=transmit-status]');
const rows = (page) => page.$$eval('#tolva-transmit .mail-row .mail-subject', (l) => l.map((e) => e.textContent));


// Every reply kept in the Gmail folder's drafts store, as Python's json reads the files there.
function keptOnDisk() {
  const folder = path.join(w.setup.env.XDG_DATA_HOME, 'home.brask.tolva.free', 'gmail', 'transmit-native-drafts');
  const script = [
    'import json, os, sys',
    'found = []',
    'def walk(v):',
    '    if isinstance(v, dict):',
    '        if isinstance(v.get("drafts"), list):',
    '            found.extend({"subject": d["subject"], "text": d["text"], "state": d["state"]} for d in v["drafts"])',
    '        for x in v.values(): walk(x)',
    '    elif isinstance(v, list):',
    '        for x in v: walk(x)',
    '    elif isinstance(v, str) and v[:1] in "{[":',
    '        try: walk(json.loads(v))',
    '        except ValueError: pass',
    'for name in sorted(os.listdir(sys.argv[1])):',
    '    p = os.path.join(sys.argv[1], name)',
    '    if os.path.isfile(p) and not name.startswith("."):',
    '        try: walk(json.load(open(p, encoding="utf-8")))',
    '        except ValueError: pass',
    'json.dump(found, sys.stdout)',
  ].join('\n');
  const done = spawnSync('python3', ['-c', script, folder]);
  assert.equal(done.status, 0, String(done.stderr));
  return JSON.parse(done.stdout.toString('utf8'));
}

test('a reply is kept on this computer, guards the view, comes back and is discarded', async () => {
  const { page, errors, transmit } = await openMail();
  await connectInPage(page, 4);

  // One account chosen: the read asks for that account only.
  const accountId = await page.$eval('#tolva-transmit select[name=account] option:not([value=""])', (o) => o.value);
  await page.selectOption('#tolva-transmit select[name=account]', accountId);
  await waitStatus(page, 'Gmail updated. This page is ready.');
  assert.deepEqual(transmit().at(-1), { action: 'inbox', account_id: accountId, folder: 'INBOX' });
  assert.equal((await rows(page)).length, 4);

  // Open a message and start a reply: the kept replies are read first; none is kept yet.
  await page.click('#tolva-transmit .mail-row:has-text("Boiler service")');
  await waitStatus(page, 'Full message text loaded.');
  const message = transmit().at(-1);
  await page.click('[data-testid=draft-reply]');
  await page.waitForSelector('[data-testid=reply-editor]');
  await mailQuiet(page);
  assert.deepEqual(transmit().at(-1), { action: 'drafts' });
  assert.equal(await page.inputValue('[data-testid=reply-editor] input[name=reply-subject]'), 'Re: Boiler service');
  await page.fill('[data-testid=reply-editor] textarea[name=reply-text]', 'Thursday at 10 works.\nThanks!');

  // Unsaved text holds the view: no folder change, search or other message reads anything.
  const asked = transmit().length;
  await page.selectOption('#tolva-transmit select[name=folder]', 'STARRED');
  await waitStatus(page, 'Keep or discard this reply before changing the mail view.');
  assert.equal(await page.inputValue('#tolva-transmit select[name=folder]'), 'INBOX');
  await page.fill('#tolva-transmit input[name=q]', 'invoice');
  await page.click('#tolva-transmit .transmit-search button[type=submit]');
  await page.click('#tolva-transmit .mail-row:has-text("Invoice 2026-01")');
  assert.equal(transmit().length, asked);
  assert.equal(await status(page), 'Keep or discard this reply before changing the mail view.');
  await page.locator('#tolva-transmit').screenshot({ path: outputPath('mail-drafts-editor.png') });

  // Keep it: the save carries exactly the reply and what it answers; the store holds it.
  await page.click('[data-testid=reply-editor] button:has-text("Keep draft")');
  await waitStatus(page, 'Reply kept on this computer. Kept replies are never sent from here.');
  // The revision is the full message's (the list held only its preview's).
  const saved = transmit().at(-1);
  assert.match(saved.source_revision, /^[0-9a-f]{64}$/);
  assert.deepEqual(saved, { action: 'draft_save', id: message.id, generation: message.generation,
    source_revision: saved.source_revision, text: 'Thursday at 10 works.\nThanks!', subject: 'Re: Boiler service' });
  assert.deepEqual(keptOnDisk(), [{ subject: 'Re: Boiler service', text: 'Thursday at 10 works.\nThanks!', state: 'UNSENT' }]);
  assert.deepEqual(await w.mail.sent(), []);

  // Kept, the view may change again; the kept replies view lists it and opens it.
  await page.fill('#tolva-transmit input[name=q]', '');
  await page.click('[data-testid=transmit-view]');
  await mailQuiet(page);
  assert.deepEqual(await rows(page), ['Re: Boiler service']);
  await page.click('#tolva-transmit .draft-row');
  await waitStatus(page, 'Kept reply restored for its original account.');
  assert.equal(await page.inputValue('[data-testid=reply-editor] textarea[name=reply-text]'), 'Thursday at 10 works.\nThanks!');

  // Back to mail: opening a reply to the same message restores the kept one.
  await page.click('[data-testid=transmit-view]');
  await waitStatus(page, 'Gmail updated. This page is ready.');
  await page.click('#tolva-transmit .mail-row:has-text("Boiler service")');
  await waitStatus(page, 'Full message text loaded.');
  await page.click('[data-testid=draft-reply]');
  await waitStatus(page, 'Kept reply restored for its original account.');
  assert.equal(await page.inputValue('[data-testid=reply-editor] textarea[name=reply-text]'), 'Thursday at 10 works.\nThanks!');

  // Discard it: gone from the store and from the kept replies view.
  await page.click('[data-testid=reply-editor] button:has-text("Discard reply")');
  await waitStatus(page, 'Reply discarded.');
  assert.deepEqual(transmit().at(-1), { action: 'draft_discard', id: message.id });
  assert.equal(await page.$('[data-testid=reply-editor]'), null);
  assert.deepEqual(keptOnDisk(), []);
  await page.click('[data-testid=transmit-view]');
  await waitStatus(page, 'No kept replies.');
  assert.deepEqual(await rows(page), []);

  assert.deepEqual(errors, []);
  await page.close();
});

// Native answers made in the test, for a source whose pages are cached (no provider paging).
const hex = (c) => c.repeat(64);
const CACHED = 'house-cache-1';

function cachedAnswer(offset, total, generation = hex('f')) {
  const messages = [];
  for (let i = offset; i < Math.min(total, offset + 40); i++) {
    messages.push({ id: 'mail-' + (i + 1).toString(16).padStart(64, '0'), account_id: CACHED, sender: 'Ada <ada@example.org>',
      recipient: '', reply_eligible: false, subject: 'Cached ' + (i + 1), text: 'snippet', source_ref: 'cache:' + (i + 1),
      body_sha256: hex('a'), source_revision: hex('c'), content_kind: 'CACHED_PREVIEW', body_available: false });
  }
  return {
    schema: 'TOLVA_TRANSMIT_MAIL_V1', ok: true, status: 'READY', authority: 'READ_ONLY', send_default: 'OWNER_REVIEW_REQUIRED',
    source: 'HOUSE_CACHE', generation, observed_at: Date.now() / 1000, provider_paging_available: false,
    provider_search_available: false, provider_folders_available: false, outgoing_available: false,
    inventory: [{ account_id: CACHED, status: 'READY', coverage: { complete: true } }],
    messages,
    pagination: { account_id: null, offset, limit: 40, next_offset: offset + 40 < total ? offset + 40 : null, total_cached: total },
  };
}

test('cached pages, counted change phases and a held drafts answer', async () => {
  let draftsAnswer = null;
  let held = false;
  function readAnswer(request) {
    const a = cachedAnswer(request.offset, 100);
    a.pagination.account_id = request.account_id || null;
    return held ? Object.assign(a, { status: 'HOLD', messages: [] }) : a;
  }
  const { page, errors, transmit } = await openMail((p) => p.route('**/ipc/tolva_transmit', (route) => {
    const request = JSON.parse(route.request().postData()).request;
    const body = request.action === 'drafts' ? draftsAnswer : readAnswer(request);
    return route.fulfill({ status: 200, headers: { 'Content-Type': 'application/json', 'X-Tolva-Outcome': 'resolve' },
      body: JSON.stringify(body) });
  }));
  await page.waitForSelector('#btn-open-local-mail:not([disabled])');
  await page.click('#btn-open-local-mail');
  await waitStatus(page, 'Available cached mail is ready.');
  const pageLabel = () => page.textContent('[data-testid=mail-page]');
  const disabled = (name) => page.$eval('#tolva-transmit .mail-paging button:has-text("' + name + '")', (b) => b.disabled);

  // Offsets of 40; the first read of an unknown source asks by offset, not by folder.
  assert.deepEqual(transmit().at(-1), { action: 'inbox', offset: 0 });
  assert.deepEqual([await pageLabel(), await disabled('Previous page'), await disabled('Next page')], ['Page 1', true, false]);
  await page.click('#tolva-transmit .mail-paging button:has-text("Next page")');
  await waitStatus(page, 'Available cached mail is ready.');
  await page.click('#tolva-transmit .mail-paging button:has-text("Next page")');
  await waitStatus(page, 'Available cached mail is ready.');
  assert.deepEqual(transmit().slice(-2), [{ action: 'inbox', offset: 40 }, { action: 'inbox', offset: 80 }]);
  assert.deepEqual([await pageLabel(), await disabled('Previous page'), await disabled('Next page')], ['Page 3', false, true]);
  assert.deepEqual((await rows(page)).slice(0, 1).concat((await rows(page)).length), ['Cached 81', 20]);
  await page.click('#tolva-transmit .mail-paging button:has-text("Previous page")');
  await waitStatus(page, 'Available cached mail is ready.');
  assert.deepEqual([transmit().at(-1), await pageLabel()], [{ action: 'inbox', offset: 40 }, 'Page 2']);

  // Two changes start: everything shown goes, the panel is told, and nothing is read until both settle.
  const asked = transmit().length;
  const emit = (phase) => page.evaluate((p) => window.TolvaBus.emit('tolva:mail-changed', p ? { phase: p } : {}), phase);
  await emit('started');
  await emit('started');
  await emit('settled');
  assert.deepEqual(await rows(page), []);
  assert.equal(await status(page), 'Mail connections changed. Refreshing the source view\u2026');
  assert.equal(await page.textContent('[data-testid=gmail-status]'),
    'Account connections changed. Refresh account status to check current connections.');
  assert.equal(transmit().length, asked);
  await emit('settled');
  await waitStatus(page, 'Available cached mail is ready.');
  assert.deepEqual(transmit().slice(asked), [{ action: 'inbox', offset: 0 }]);

  // A drafts answer for another generation is refused; a held one clears the screen.
  draftsAnswer = { ok: true, delivery_available: false, drafts: [{ id: 'mail-' + hex('1') }] };
  await page.click('[data-testid=transmit-view]');
  await waitStatus(page, 'Mail could not complete this draft request. Refresh your connections and try again.');
  assert.equal((await rows(page)).length, 40);
  draftsAnswer = { ok: true, status: 'HOLD', delivery_available: false, drafts: [] };
  await page.click('[data-testid=transmit-view]');
  await waitStatus(page, 'Mail connections changed. Refreshing the source view\u2026');
  assert.deepEqual(await rows(page), []);

  // While the mail answer is held, a kept reply opens only once its account reads again, not held.
  held = true;
  await page.click('#tolva-transmit button:has-text("Refresh")');
  await waitStatus(page, 'Mail connections need attention.');
  draftsAnswer = { ok: true, delivery_available: false, drafts: [{ id: 'mail-' + hex('1'), account_id: CACHED,
    recipient: 'ada@example.org', generation: hex('f'), subject: 'Re: Cached 1', text: 'Noted.', source_ref: 'cache:1',
    body_sha256: hex('a'), projection_sha256: hex('1'), source_revision: hex('c'), state: 'UNSENT',
    delivery_available: false, send_default: 'OWNER_REVIEW_REQUIRED' }] };
  await page.click('[data-testid=transmit-view]');
  await mailQuiet(page);
  assert.deepEqual(await rows(page), ['Re: Cached 1']);
  await page.click('#tolva-transmit .draft-row');
  await waitStatus(page, 'Mail could not complete this draft request. Refresh your connections and try again.');
  assert.deepEqual(transmit().at(-1), { action: 'inbox', account_id: CACHED, offset: 0 });
  assert.equal(await page.$('[data-testid=reply-editor]'), null);
  held = false;
  await page.click('#tolva-transmit .draft-row');
  await waitStatus(page, 'Kept reply restored for its original account.');
  assert.equal(await page.inputValue('[data-testid=reply-editor] textarea[name=reply-text]'), 'Noted.');

  assert.deepEqual(errors, []);
  await page.close();
});

test('Next and Previous keep the focus or hand it on at either end, and read once however often pressed', async () => {
  const paging = '#tolva-transmit .mail-paging button';
  const previous = paging + ':first-child';
  const next = paging + ':last-child';
  // Each press in turn: the control, the offset its page reads, and where the focus is once it shows. Next
  // on the last page and Previous on the first are disabled: the focus goes to the next control after them,
  // the outgoing view's New message after Next (the reading pane is empty), Next after Previous.
  const presses = [
    { name: 'Next', control: next, offset: 40, focus: next },
    { name: 'Next to the last page', control: next, offset: 80, focus: '#transmit-outgoing .outgoing-head button:first-of-type' },
    { name: 'Previous', control: previous, offset: 40, focus: previous },
    { name: 'Previous to the first page', control: previous, offset: 0, focus: next },
  ];
  for (const lang of ['en', 'ar']) {
    // The next read is held while `holding`, until the test lets it go.
    let holding = false;
    let letGo = null;
    const { page, errors, transmit } = await openMail(async (p) => {
      await inLanguage(p, lang);
      await p.route('**/ipc/tolva_transmit', async (route) => {
        const request = JSON.parse(route.request().postData()).request;
        if (holding && request.action === 'inbox') {
          holding = false;
          await new Promise((resolve) => { letGo = resolve; });
        }
        await route.fulfill({ status: 200, headers: { 'Content-Type': 'application/json', 'X-Tolva-Outcome': 'resolve' },
          body: JSON.stringify(cachedAnswer(request.offset, 100)) });
      });
    });
    await page.waitForSelector('#btn-open-local-mail:not([disabled])');
    await page.click('#btn-open-local-mail');
    await page.waitForFunction(() => document.querySelectorAll('#tolva-transmit .mail-row').length === 40);
    await mailQuiet(page);
    assert.equal(await page.getAttribute('html', 'dir'), lang === 'ar' ? 'rtl' : 'ltr');
    for (const p of presses) {
      const where = lang + ', ' + p.name;
      const asked = transmit().length;
      holding = true;
      await page.focus(p.control);
      await page.keyboard.press('Enter');
      await eventually(() => letGo !== null, where + ': the page is asked for');
      assert.equal(await page.getAttribute(p.control, 'aria-disabled'), 'true', where + ': the button says it was taken');
      await page.keyboard.press('Enter');
      letGo();
      letGo = null;
      await page.waitForFunction((first) => {
        const row = document.querySelector('#tolva-transmit .mail-row .mail-subject');
        return row && row.textContent === first;
      }, 'Cached ' + (p.offset + 1));
      await mailQuiet(page);
      assert.deepEqual(transmit().slice(asked), [{ action: 'inbox', offset: p.offset }], where);
      await expectFocus(page, p.focus, where);
    }
    assert.deepEqual(errors, [], lang);
    await page.close();
  }
});
