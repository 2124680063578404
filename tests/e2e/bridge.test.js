'use strict';
// The page and the command layer through the browser bridge: loading, the content security policy, the
// channel property, where the invoke key may and may not be seen, name matching, argument decoding, the
// window refusal of every command, and refused keys.

const test = require('node:test');
const assert = require('node:assert/strict');
const { outputPath, useBridgeAndBrowser } = require('./support/harness');

const app = useBridgeAndBrowser(test, { windows: ['other'] });

// Opens the page and waits until its boot's app_state call has been answered; resolves with the page and
// that answer's body as the page received it.
async function openPage() {
  const page = await app.browser.context.newPage();
  const violations = [];
  page.on('console', (m) => { if (m.type() === 'error') violations.push(m.text()); });
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/ipc/app_state');
  await page.goto(app.bridge.url);
  const response = await answered;
  page.appStateAnswer = await response.json();
  return page;
}

test('the page loads from the bridge, app_state round-trips, and its answer is not kept in the page', async () => {
  // A draft and its text stand for what app_state carries that must not sit in the page for nothing.
  const secret = 'draft text that only the drafts list may show ' + Date.now();
  const saved = await app.bridge.call('save_draft', { text: secret });
  assert.equal(saved.value.ok, true);
  const page = await openPage();
  const direct = await app.bridge.call('app_state', {});
  assert.equal(direct.status, 200);
  assert.deepEqual(page.appStateAnswer, direct.value, 'the page got what the command answers');
  assert.equal(direct.value.conn, 'Unpaired', 'no drafts list is shown to an unpaired desktop');
  await page.waitForSelector('#view-pair:not([hidden])');
  const html = await page.evaluate(() => document.documentElement.outerHTML);
  assert.equal(html.includes(secret), false, 'the draft text is nowhere in the page');
  assert.equal(html.includes('"client_msg_id"'), false, 'no copy of the answer is in the page');
  await page.screenshot({ path: outputPath('bridge-page.png') });
  await page.close();
  assert.equal((await app.bridge.call('discard_draft', { draftId: saved.value.drafts[0].client_msg_id })).value.ok, true);
});

test('assets carry their content type, and HTML the content security policy', async () => {
  const cases = [
    { path: '/index.html', type: /^text\/html/, csp: true },
    { path: '/tolva-bridge.js', type: /^text\/javascript/, csp: false },
    { path: '/tolva-base.css', type: /^text\/css/, csp: false },
  ];
  for (const c of cases) {
    const res = await fetch(app.bridge.origin + c.path);
    assert.equal(res.status, 200, c.path);
    assert.match(res.headers.get('content-type'), c.type, c.path);
    const csp = res.headers.get('content-security-policy');
    if (c.csp) {
      assert.equal(csp, "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
        "img-src 'self' data:; font-src 'self'; connect-src ipc: " + app.bridge.origin + "; media-src 'self' blob:");
    } else {
      assert.equal(csp, null, c.path);
    }
  }
  for (const missing of ['/nope.html', '/INDEX.HTML', '/index.html/', '/index.html%00']) {
    const res = await fetch(app.bridge.origin + missing);
    assert.equal(res.status, 404, missing);
  }
});

test('an inline script is blocked by the policy', async () => {
  const page = await openPage();
  // Waits for the policy's report of the blocked script (boundedly); by then the script would have run.
  const outcome = await page.evaluate(() => new Promise((resolve) => {
    const timer = setTimeout(() => resolve({ ran: window.__inlineRan === true, violation: null }), 10000);
    document.addEventListener('securitypolicyviolation', (e) => {
      clearTimeout(timer);
      resolve({ ran: window.__inlineRan === true, violation: e.violatedDirective });
    });
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(s);
  }));
  assert.equal(outcome.ran, false);
  assert.match(outcome.violation, /^script-src/);
  await page.close();
});

test('__tolvaNativeChannel is "free" and cannot be overwritten or deleted', async () => {
  const page = await openPage();
  const result = await page.evaluate(() => {
    const before = window.__tolvaNativeChannel;
    try { window.__tolvaNativeChannel = 'lite'; } catch (e) { /* strict callers throw */ }
    try { delete window.__tolvaNativeChannel; } catch (e) { /* ditto */ }
    let redefined = true;
    try { Object.defineProperty(window, '__tolvaNativeChannel', { value: 'lite' }); } catch (e) { redefined = false; }
    const d = Object.getOwnPropertyDescriptor(window, '__tolvaNativeChannel');
    return { before, after: window.__tolvaNativeChannel, redefined, writable: d.writable, configurable: d.configurable };
  });
  assert.deepEqual(result, { before: 'free', after: 'free', redefined: false, writable: false, configurable: false });
  await page.close();
});

test('the invoke key reaches the top frame only; no page global holds it but this tab\'s session storage', async () => {
  const page = await openPage();
  const key = app.bridge.keys.main;
  const seen = await page.evaluate(async (key) => {
    const found = [];
    // The tab keeps the key in its session storage so that a reload finds it; nothing else holds it.
    const stored = Object.keys(sessionStorage).filter((n) => sessionStorage.getItem(n) === key);
    const local = Object.keys(localStorage).filter((n) => (localStorage.getItem(n) || '').includes(key));
    for (const name of Object.getOwnPropertyNames(window)) {
      if (name === 'sessionStorage') continue;
      let value;
      try { value = window[name]; } catch (e) { continue; }
      try {
        const text = typeof value === 'string' ? value : JSON.stringify(value);
        if (text && text.includes(key)) found.push(name);
      } catch (e) { /* cyclic or host objects */ }
    }
    // The document's own navigation entry names the address it was opened with; resources must not.
    const entries = performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.includes(key));
    const frame = document.createElement('iframe');
    frame.src = '/index.html';
    document.body.appendChild(frame);
    await new Promise((r) => frame.addEventListener('load', r));
    const child = frame.contentWindow;
    return {
      found,
      stored,
      local,
      entries,
      href: location.href.includes(key),
      bridge: typeof window.__TOLVA__,
      frameBridge: typeof child.__TOLVA__,
      frameChannel: typeof child.__tolvaNativeChannel,
      frameHref: child.location.href.includes(key),
    };
  }, key);
  assert.deepEqual(seen, {
    found: [], stored: ['tolva.bridge.key'], local: [], entries: [], href: false, bridge: 'object', frameBridge: 'undefined', frameChannel: 'undefined',
    frameHref: false,
  });
  await page.close();
});

test('a name that differs from a command only in case or by a trailing blank is not found', async () => {
  const page = await openPage();
  const names = ['APP_STATE', 'App_state', 'app_state ', ' app_state', 'no_such_command', 'app_state\t'];
  for (const name of names) {
    const answer = await page.evaluate((n) => window.__TOLVA__.core.invoke(n, {}).then(
      (v) => ({ resolved: v }), (e) => ({ rejected: e })), name);
    assert.deepEqual(answer, { rejected: 'Command ' + name + ' not found' }, JSON.stringify(name));
  }
  await page.close();
});

// A call the bridge cannot take (a body that is not JSON it accepts, one too large, a program that is
// quitting) rejects with the bridge's own line and the status, never with a fault of the script.
test('an answer other than 200 or 403 rejects with "Native bridge failed (N)."', async () => {
  const page = await openPage();
  const invoke = (command, args) => page.evaluate(([c, a]) => window.__TOLVA__.core.invoke(c, a).then(
    (v) => ({ resolved: v }), (e) => ({ rejected: String(e) })), [command, args]);
  // The bridge's own answer: an unpaired surrogate is JSON the bridge refuses (400).
  assert.deepEqual(await invoke('app_state', { text: '\ud800' }), { rejected: 'Native bridge failed (400).' });
  // A body above the largest call (413) and a program that is quitting (503) are hard to catch in the
  // act; the browser gets those answers from the network layer instead, with the bridge's own bodies.
  for (const status of [413, 503]) {
    await page.route('**/ipc/brask_kill_ready', (route) => route.fulfill({ status, body: '' }));
    assert.deepEqual(await invoke('brask_kill_ready', {}), { rejected: `Native bridge failed (${status}).` }, String(status));
    await page.unroute('**/ipc/brask_kill_ready');
  }
  assert.deepEqual(await invoke('brask_kill_ready', {}), { resolved: false });
  await page.close();
});

test('arguments are decoded by their camelCase names before anything runs', async () => {
  const cases = [
    { name: 'thread_page with thread_id', command: 'thread_page', args: { thread_id: 't', limit: 5 }, member: 'threadId' },
    { name: 'ask_house with a number', command: 'ask_house', args: { url: 7433 }, member: 'url' },
    { name: 'poll without since', command: 'poll', args: {}, member: 'since' },
    { name: 'poll with a negative since', command: 'poll', args: { since: -1 }, member: 'since' },
    { name: 'thread_page with limit 65536', command: 'thread_page', args: { threadId: 't', limit: 65536 }, member: 'limit' },
    { name: 'proposalId 42 from another window', command: 'open_mirell_approval', args: { proposalId: 42 },
      member: 'proposalId', key: 'other' },
    { name: 'records read with a fraction', command: 'tolva_local_records_read',
      args: { conversationId: 'c', offset: 1.5, limit: 4 }, member: 'offset' },
  ];
  for (const c of cases) {
    const answer = await app.bridge.call(c.command, c.args, app.bridge.keys[c.key || 'main']);
    assert.equal(answer.status, 200, c.name);
    assert.equal(answer.outcome, 'reject', c.name);
    assert.equal(typeof answer.value, 'string', c.name);
    assert.ok(answer.value.includes(c.member) && answer.value.includes(c.command), c.name + ': ' + answer.value);
  }
});

const HOUSE_REFUSAL = { error: 'This command is available only in the main Tolva window.', ok: false };
const ROUTING_REFUSAL = {
  code: 'OWNER_WINDOW_REQUIRED', message: 'Routing controls are available only in the main Tolva window.',
  outcome_ambiguous: false, retry_allowed: false,
};
const MODULES = 'Modules are available only in the main Tolva window.';
const RECORDS = 'RECORDS is available only in the main Tolva window.';

// Every command of the table, with valid arguments, called from the window labelled "other".
const REFUSALS = [
  ['tolva_routing_state_get', { input: {} }, 'reject', ROUTING_REFUSAL],
  ['tolva_routing_consent_set', { input: {} }, 'reject', ROUTING_REFUSAL],
  ['tolva_routing_consent_revoke', { input: {} }, 'reject', ROUTING_REFUSAL],
  ['tolva_turn_send', { input: {} }, 'reject', ROUTING_REFUSAL],
  ['tolva_turn_status_get', { input: {} }, 'reject', ROUTING_REFUSAL],
  ['tolva_brain_rotate', { input: {} }, 'reject', ROUTING_REFUSAL],
  ['tolva_session_end', { input: {} }, 'reject', ROUTING_REFUSAL],
  ['tolva_core_request', { request: { action: 'status' } }, 'resolve', { error: 'CORE_OWNER_WINDOW_REQUIRED', ok: false }],
  ['tolva_onboarding', { request: { op: 'get' } }, 'reject', 'ONBOARDING_OWNER_WINDOW_REQUIRED'],
  ['tolva_local_profile', { request: { op: 'get' } }, 'reject', 'LOCAL_PROFILE_OWNER_WINDOW_REQUIRED'],
  ['tolva_family', { request: {} }, 'reject', 'FAMILY_OWNER_WINDOW_REQUIRED'],
  ['tolva_owner_display_name', {}, 'reject', 'The owner name is available only in the main Tolva window.'],
  ['tolva_weather', { request: { action: 'state' } }, 'reject', 'Weather is available only in the main Tolva window.'],
  ['tolva_modules_list', {}, 'reject', MODULES],
  ['tolva_module_transition', { moduleId: 'tolva.weather', state: 'READY' }, 'reject', MODULES],
  ['tolva_local_records_list', { limit: 10 }, 'reject', RECORDS],
  ['tolva_local_records_catalog', {}, 'reject', RECORDS],
  ['tolva_local_records_read', { conversationId: 'c', offset: 0, limit: 4 }, 'reject', RECORDS],
  ['tolva_gmail', { request: { action: 'state' } }, 'reject', 'Gmail setup is available only in the main Tolva window.'],
  ['tolva_transmit', { request: { action: 'inbox' } }, 'reject', 'TRANSMIT_MAIN_WINDOW_REQUIRED'],
  ['app_state', {}, 'resolve', HOUSE_REFUSAL],
  ['ask_house', { url: 'http://127.0.0.1:7433' }, 'resolve', HOUSE_REFUSAL],
  ['pair', { url: 'http://127.0.0.1:7433', fingerprint: 'ab' }, 'resolve', HOUSE_REFUSAL],
  ['poll_pairing', {}, 'resolve', HOUSE_REFUSAL],
  ['house_brain', {}, 'resolve', { error: 'Brain view unavailable in this window.', ok: false }],
  ['poll', { since: 0 }, 'resolve', HOUSE_REFUSAL],
  ['thread_page', { threadId: 't', before: null, limit: 50 }, 'resolve', HOUSE_REFUSAL],
  ['workspace_snapshot', {}, 'resolve', HOUSE_REFUSAL],
  ['open_ulmar_approval', {}, 'resolve', HOUSE_REFUSAL],
  ['open_mirell_approval', { proposalId: 'p-1' }, 'resolve',
    { error: 'Only the main Tolva window may open the approval surface.', ok: false }],
  ['save_draft', { text: 'hello' }, 'resolve', HOUSE_REFUSAL],
  ['discard_draft', { draftId: 'd-1' }, 'resolve', HOUSE_REFUSAL],
  ['approval_state', {}, 'resolve', { error: 'Approval queue is unavailable in this window.', ok: false }],
  ['approval_decide', { proposal: {}, approve: false }, 'resolve', { error: 'Decision refused outside the main app.', ok: false }],
  ['brask_kill', {}, 'reject', 'Owner stop is available only in the main window.'],
  ['brask_kill_ready', {}, 'resolve', false],
];

test('every command answers its own refusal to a window other than "main"', async () => {
  assert.equal(new Set(REFUSALS.map((r) => r[0])).size, 36);
  for (const [command, args, outcome, value] of REFUSALS) {
    const answer = await app.bridge.call(command, args, app.bridge.keys.other);
    assert.deepEqual(answer, { status: 200, outcome, value }, command);
  }
});

test('the owner stop commands answer as this platform has no stop route', async () => {
  assert.deepEqual(await app.bridge.call('brask_kill_ready', {}), { status: 200, outcome: 'resolve', value: false });
  assert.deepEqual(await app.bridge.call('brask_kill', { confirmed: true, extra: 1 }),
    { status: 200, outcome: 'reject', value: 'Local stop route requires Linux systemd.' });
});

test('a wrong or missing key gets 403 and runs nothing', async () => {
  const page = await openPage();
  await page.evaluate(async () => {
    window.__focused = [];
    window.__focusProposal = (id) => { window.__focused.push(id); };
    // Resolves once the page's event stream is open, so the handed-over scripts reach it.
    await window.__TOLVA__.event.listen('tolva-modules-changed', () => {});
  });
  const wrong = app.bridge.keys.main.replace(/^./, (c) => (c === '0' ? '1' : '0'));
  for (const key of [wrong, null, '', app.bridge.keys.main.toUpperCase(), app.bridge.keys.main + '0']) {
    const answer = await app.bridge.call('open_mirell_approval', { proposalId: 'never' }, key);
    assert.equal(answer.status, 403, String(key));
    assert.equal(answer.outcome, null);
  }
  const events = await fetch(app.bridge.origin + '/events?key=' + wrong);
  assert.equal(events.status, 403);
  const destroyed = await fetch(app.bridge.origin + '/window/destroyed', { method: 'POST', headers: { 'X-Tolva-Key': wrong } });
  assert.equal(destroyed.status, 403);

  // With the right key the same call reaches the page: the focus function runs with the exact id.
  const id = 'quote " backslash \\ line\nend </script>';
  const ok = await app.bridge.call('open_mirell_approval', { proposalId: id });
  assert.deepEqual(ok, { status: 200, outcome: 'resolve', value: { ok: true } });
  await page.waitForFunction(() => window.__focused.length > 0);
  const nul = await app.bridge.call('open_mirell_approval', {});
  assert.deepEqual(nul.value, { ok: true });
  await page.waitForFunction(() => window.__focused.length > 1);
  assert.deepEqual(await page.evaluate(() => window.__focused), [id, null]);
  await page.close();
});

test('window events are accepted with the key', async () => {
  for (const what of ['hidden', 'shown']) {
    const res = await fetch(app.bridge.origin + '/window/' + what, { method: 'POST', headers: { 'X-Tolva-Key': app.bridge.keys.other } });
    assert.equal(res.status, 200, what);
  }
});
