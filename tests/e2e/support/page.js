'use strict';
// Helpers of the page tests: open the page through the browser bridge (optionally with a query), record
// every native call the page makes, keep screenshots in the test output folder, run the fake House
// program at the local House address 127.0.0.1:7433, and give the app a COMPLETE core setup state.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { outputPath, tempDir, startBridge, launchBrowser, stopCleanly, endEach } = require('./harness');
const { inLanguage, press, tabTo, type, expectFocus } = require('./keyboard');
const { shown } = require('./languages');
const { eventually } = require('./poll');
const { logStep } = require('./steps');

function withQuery(bridgeUrl, query) {
  const at = bridgeUrl.indexOf('#');
  return bridgeUrl.slice(0, at) + (query ? '?' + query : '') + bridgeUrl.slice(at);
}

// Opens a page; `calls` lists the command names the page sent to the native side, in order.
// Answers the page's onboarding reads with "store busy", so first contact asks and the hand-off after core
// setup leaves the realm in view: for tests of other views (onboarding has its own tests).
async function holdOnboarding(page) {
  await page.route('**/ipc/tolva_onboarding', (r) => r.fulfill({
    status: 200, headers: { 'Content-Type': 'application/json', 'X-Tolva-Outcome': 'reject' },
    body: JSON.stringify('ONBOARDING_STORE_BUSY'),
  }));
}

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

// Starts the fake House program (TOLVA_FAKE_HOUSE: tests/house_commands/server) on 127.0.0.1:7433 and
// answers its control surface. The program prints "FAKE_HOUSE_READY 7433 <control port>" once both
// listen and ends when its standard input closes. It waits, boundedly, for a port held by another run.
async function startFakeHouse(program = process.env.TOLVA_FAKE_HOUSE) {
  if (!program) throw new Error('TOLVA_FAKE_HOUSE is not set');
  logStep('starting the fake House');
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const controlPort = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('fake House did not start; stderr:\n' + stderr)), 90000);
    child.stdout.on('data', (d) => {
      out += d;
      const ready = /FAKE_HOUSE_READY 7433 (\d+)\n/.exec(out);
      if (ready) { clearTimeout(timer); resolve(Number(ready[1])); }
    });
    child.on('exit', () => { clearTimeout(timer); reject(new Error('fake House exited; stderr:\n' + stderr)); });
  });
  const controlBase = 'http://127.0.0.1:' + controlPort + '/__fake';
  async function control(method, route, body) {
    const res = await fetch(controlBase + route, {
      method, headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    assert.equal(res.status, 200, 'fake House control ' + route);
    return res.json();
  }
  return {
    // {fingerprint, house_id, house_pubkey_b64}
    identity: () => control('GET', '/identity'),
    // Queues the next pairing poll answer: "Pending", "Approved", "Refused" or "Expired".
    poll: (answer) => control('POST', '/poll', { answer }),
    // Holds the answers to `method` `route` (below /desktop/v1) until letGo(); held() counts the requests
    // waiting in the hold. The app gives up on a House answer after 10 s: let go soon after it arrived.
    hold: (method, route) => control('POST', '/hold', { method, path: route }),
    held: async () => (await control('GET', '/held')).waiting,
    letGo: () => control('POST', '/let_go', {}),
    // Scripts a signed route below /desktop/v1 (path without query); objects are sent as JSON text.
    reply: (method, route, status, body) =>
      control('POST', '/reply', { method, path: route, status, body: typeof body === 'string' ? body : JSON.stringify(body) }),
    hello: (script) => control('POST', '/hello', script),
    // The journal thread as a House keeps it: each poll answers only the events after its since.
    journal: (head, events) => control('POST', '/journal', { head, events }),
    // Every request the House received, in order: {method, target, path, body, signature_ok}.
    requests: () => control('GET', '/requests'),
    clear: () => control('POST', '/clear', {}),
    // The mail orbit the House shows: messages of {id (64 hex), account, recipient, sender, preview,
    // list_unsubscribe}, signed by the House when asked.
    mailOrbit: (messages, availability) => control('POST', '/mail_orbit', { messages, availability }),
    // The House's routing endpoint: "live", "send_lost" (sends and status queries fail) or "off".
    routing: (mode) => control('POST', '/routing', { mode }),
    stderr: () => stderr,
    async stop() {
      logStep('ending the fake House');
      child.stdin.end();
      return exited;
    },
  };
}

// Runs in the page before its own scripts and wraps only the browser's fetch and Response.json. It notes
// every native call with the page clock's time at the moment it was asked, and counts the calls whose
// answer the page has not yet taken in. An answer counts as taken in one task after its body was read:
// by then every promise step it fed has run, and a step that asked again has already been counted.
function probeNativeCalls() {
  const calls = [];
  let open = 0;
  const done = () => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => { open--; channel.port1.close(); };
    channel.port2.postMessage(0);
  };
  const isNative = (url) => /\/ipc\/[^/?#]+$/.test(new URL(url, location.href).pathname);
  const fetch0 = window.fetch;
  window.fetch = function (input, init) {
    const url = typeof input === 'string' ? input : String(input && input.url);
    if (!isNative(url)) return fetch0.apply(this, arguments);
    const name = decodeURIComponent(/\/ipc\/([^/?#]+)$/.exec(new URL(url, location.href).pathname)[1]);
    calls.push({ name, body: init && typeof init.body === 'string' ? JSON.parse(init.body) : null, at: Date.now() });
    open++;
    return fetch0.apply(this, arguments).then((r) => { if (!r.ok) done(); return r; }, (e) => { done(); throw e; });
  };
  const json0 = Response.prototype.json;
  Response.prototype.json = function () {
    const native = isNative(this.url);
    return json0.call(this).then((v) => { if (native) done(); return v; }, (e) => { if (native) done(); throw e; });
  };
  window.__nativeProbe = { calls: () => calls.slice(), open: () => open };
}

// A COMPLETE core setup state with the standard selection.
const COMPLETE_CORE = {
  array: { devices: [], mode: 'LOCAL_ONLY' },
  bundled: [{
    asset_count: 3, display_name: 'tolva.weather', module_id: 'tolva.weather',
    module_sha256: '0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef',
    module_version: '1.0.0', permissions: ['network'], verified: true,
  }],
  commerce: { reason: 'ENTITLEMENT_ADAPTER_UNAVAILABLE', state: 'HOLD' },
  machine: {
    architecture: 'x86_64', cpu_model: 'Test CPU', display_available: false, display_backend: 'none', gpus: [],
    logical_cpus: 8, memory_bytes: 17179869184, os: 'linux', os_version: '12',
  },
  phase: 'COMPLETE',
  schema: 'TOLVA_CORE_ONBOARDING_V1',
  selection: { product: 'APP', segment: 'PERSONAL', tier: 'starter' },
};

// A data home whose free channel folder holds the complete core state; `bundled` replaces its list of the
// built-in modules the owner reviewed.
function dataHomeWithCompleteCore({ bundled } = {}) {
  const home = tempDir('tolva-house-data-');
  const app = path.join(home, 'home.brask.tolva.free');
  const core = path.join(app, 'core');
  fs.mkdirSync(core, { recursive: true });
  fs.chmodSync(app, 0o700);
  fs.chmodSync(core, 0o700);
  fs.writeFileSync(path.join(core, 'state.json'), JSON.stringify(bundled ? { ...COMPLETE_CORE, bundled } : COMPLETE_CORE),
    { mode: 0o600 });
  return home;
}

// Pairs the app with the fake House over the bridge as the pairing view does (ask, pair, the owner's
// approval at the House, the poll that connects) and returns the House's identity. The app needs a
// COMPLETE core setup state (dataHomeWithCompleteCore) to be allowed to ask.
async function pairDesktop(bridge, house, url = 'http://127.0.0.1:7433') {
  const identity = await house.identity();
  async function step(command, args) {
    const answer = await bridge.call(command, args);
    assert.equal(answer.outcome, 'resolve', command + ': ' + JSON.stringify(answer.value));
    return answer.value;
  }
  const asked = await step('ask_house', { url });
  assert.equal(asked.fingerprint, identity.fingerprint, 'ask_house: ' + JSON.stringify(asked));
  const paired = await step('pair', { url, fingerprint: identity.fingerprint });
  assert.equal(paired.ok, true, 'pair: ' + JSON.stringify(paired));
  await house.poll('Approved');
  assert.deepEqual(await step('poll_pairing', {}), { conn: 'Connected', ok: true });
  return identity;
}

// The fake House's thread, which grows as the House says more: says(count) adds `count` messages (the House's
// and the owner's in turn, each a few lines long, stamped within the last hour) and answers the newest seq.
function houseThread(house) {
  const events = [];
  const now = Math.floor(Date.now() / 1000);
  return {
    async says(count) {
      for (let i = 0; i < count; i++) {
        const seq = events.length + 1;
        events.push({
          seq, type: seq % 2 ? 'tolva.response.committed' : 'user.message.committed', at: now - 3600 + seq,
          text: `Message ${seq}: the boiler service is booked for Thursday morning, and the plumber asks whether ` +
            'the side gate will be open, since the meter sits behind the shed at the end of the garden.',
        });
      }
      await house.journal(events.length, events);
      return events.length;
    },
  };
}

// For a test file that walks the page against the fake House: before its tests, the House answers its
// status (with `openProposals` open proposals), the thread (`thread()`) and each of `replies` ([method,
// path, status, body]), and the app (with `env`) and a browser start; after them all three stop (the app
// must end cleanly). Tests reach them as `world.house`, `world.bridge` and `world.browser`.
function useHouseWorld(test, { openProposals = 0, thread = () => ({ head: 0, events: [] }), replies = [], env } = {}) {
  const world = { house: null, bridge: null, browser: null };
  // One hook: top-level before hooks run side by side, and the app and the browser start after the House.
  test.before(async () => {
    world.house = await startFakeHouse();
    await world.house.reply('GET', '/house/status', 200,
      { desktop_decision_context: 'right-pane.v1', mirell_detail: { open_proposals: openProposals }, ok: true });
    await world.house.reply('GET', '/tolva/thread', 200, thread());
    for (const [method, where, status, body] of replies) await world.house.reply(method, where, status, body);
    world.bridge = await startBridge(env ? { env } : undefined);
    world.browser = await launchBrowser();
  });
  test.after(() => endEach(
    () => world.browser && world.browser.close(),
    () => stopCleanly(world.bridge),
    () => world.house && world.house.stop(),
  ));
  return world;
}

// Runs `step(page, lang)` on a page in each of `langs`, each against an app of its own whose core setup is
// complete and that has not paired, named `hostname` to the House; `before` runs on the page before it loads.
// The page may have logged nothing but refused native calls (a status of 4xx).
async function inEachLanguage(browser, { langs, hostname, before = async () => {} }, step) {
  for (const lang of langs) {
    const dataHome = dataHomeWithCompleteCore();
    const bridge = await startBridge({ env: { XDG_DATA_HOME: dataHome, HOSTNAME: hostname } });
    try {
      const { page, errors } = await openPage(browser, bridge, {
        before: async (p) => { await before(p); await inLanguage(p, lang); },
      });
      await page.waitForFunction((l) => document.documentElement.getAttribute('data-tolva-lang') === l, lang);
      await step(page, lang);
      assert.deepEqual(errors.filter((e) => !e.includes('status of 4')), [], lang);
      await page.close();
    } finally {
      await stopCleanly(bridge);
      fs.rmSync(dataHome, { recursive: true, force: true });
    }
  }
}

// First contact's Continue with an owner's name, again while the House is not ready yet (a loaded machine
// can run its check out of time; Continue keeps the focus for another try), until the realm shows.
async function continueToRealm(page, where) {
  await press(page, [tabTo('#first-contact-owner'), type('Ada'), tabTo('#first-contact-continue'), 'Enter'], where);
  const notReady = await shown(page, 'Your House is not ready yet. Try again in a moment.');
  await eventually(async () => {
    if (await page.isVisible('#view-realm')) return true;
    const status = await page.textContent('#first-contact [role="status"]');
    if (status === notReady && await page.isEnabled('#first-contact-continue')) {
      await expectFocus(page, '#first-contact-continue', where + ', after a House not ready');
      await page.keyboard.press('Enter');
    }
    return false;
  }, where + ': the realm opens');
}

module.exports = {
  openPage, shot, withQuery, startFakeHouse, dataHomeWithCompleteCore, pairDesktop, probeNativeCalls, holdOnboarding,
  useHouseWorld, inEachLanguage, continueToRealm, houseThread,
};
