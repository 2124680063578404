'use strict';
// The mail window's browser tests: the fake mail provider program (TOLVA_FAKE_MAIL: tests/fake_mail/server)
// with its control surface, the test build of the program that reaches it (TOLVA_LOOPBACK_MAIL_APP), a fake
// browser installed as xdg-open that completes the provider's sign-in, and a data home whose Gmail folder
// holds a synthetic app registration beside a COMPLETE core setup state.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir } = require('./harness');
const { dataHomeWithCompleteCore } = require('./page');
const { logStep } = require('./steps');

// A registration of the shape a build carries; the fake provider is told to accept exactly this one.
const CLIENT_ID = '123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com';
const CLIENT_SECRET = 'GOCSPX-AbCdEfGhIjKlMnOpQrStUvWx_-12';
// The address the fake provider signs in.
const ADDRESS = 'owner@gmail.com';
const FAKE_BROWSER = path.join(__dirname, '..', '..', 'gmail', 'fake_browser.py');

async function startFakeMail(program = process.env.TOLVA_FAKE_MAIL) {
  if (!program) throw new Error('TOLVA_FAKE_MAIL is not set');
  logStep('starting the fake mail provider');
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const [port, controlPort] = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('fake mail did not start; stderr:\n' + stderr)), 120000);
    child.stdout.on('data', (d) => {
      out += d;
      const ready = /FAKE_MAIL_READY (\d+) (\d+)\n/.exec(out);
      if (ready) { clearTimeout(timer); resolve([Number(ready[1]), Number(ready[2])]); }
    });
    child.on('exit', () => { clearTimeout(timer); reject(new Error('fake mail exited; stderr:\n' + stderr)); });
  });
  const base = 'http://127.0.0.1:' + controlPort + '/__fake';
  async function control(method, route, body) {
    const res = await fetch(base + route, {
      method, headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    assert.equal(res.status, 200, 'fake mail control ' + route);
    return route === '/authority' ? res.text() : res.json();
  }
  const folder = tempDir('tolva-fake-mail-');
  const authority = path.join(folder, 'authority.pem');
  fs.writeFileSync(authority, await control('GET', '/authority'));
  await control('POST', '/client', { client_id: CLIENT_ID, client_secret: CLIENT_SECRET });
  return {
    port,
    authority,
    seed: () => control('POST', '/seed'),
    // {resource, attachments}: one more stored message.
    addMessage: (message) => control('POST', '/message', message),
    // {route, status, body, delay_ms, cut_after, times}
    fault: (fault) => control('POST', '/fault', fault),
    clearFaults: () => control('POST', '/clear_faults'),
    // Whether each refresh hands out a new refresh token and retires the one it was given.
    rotate: (on) => control('POST', '/rotate', { rotate: on }),
    // Every request the provider received: {method, path, target, body}.
    requests: () => control('GET', '/requests'),
    // The raw messages the provider received by send, decoded.
    sent: () => control('GET', '/sent'),
    stderr: () => stderr,
    async stop() {
      logStep('ending the fake mail provider');
      child.stdin.end();
      const end = await exited;
      fs.rmSync(folder, { recursive: true, force: true });
      return end;
    },
  };
}

// What to start the test build with: {app, env, cleanup}. The environment puts the fake browser first on
// PATH as xdg-open and names the fake provider for both the program and the browser.
function loopbackMailApp(mail) {
  const app = process.env.TOLVA_LOOPBACK_MAIL_APP;
  if (!app) throw new Error('TOLVA_LOOPBACK_MAIL_APP is not set');
  const data = dataHomeWithCompleteCore();
  const gmail = path.join(data, 'home.brask.tolva.free', 'gmail');
  fs.mkdirSync(gmail, { mode: 0o700 });
  fs.chmodSync(gmail, 0o700);
  fs.writeFileSync(path.join(gmail, 'google-desktop-client.json'),
    JSON.stringify({ installed: { client_id: CLIENT_ID, client_secret: CLIENT_SECRET } }), { mode: 0o600 });
  const bin = tempDir('tolva-fake-browser-');
  fs.chmodSync(bin, 0o755);
  fs.copyFileSync(FAKE_BROWSER, path.join(bin, 'xdg-open'));
  fs.chmodSync(path.join(bin, 'xdg-open'), 0o755);
  return {
    app,
    env: {
      XDG_DATA_HOME: data,
      PATH: bin + ':' + process.env.PATH,
      FAKE_MAIL_PORT: String(mail.port),
      FAKE_MAIL_CA: mail.authority,
      FAKE_BROWSER_LOG: path.join(bin, 'browser.log'),
    },
    cleanup() {
      fs.rmSync(data, { recursive: true, force: true });
      fs.rmSync(bin, { recursive: true, force: true });
    },
  };
}

// URL-safe base64 without padding, as the provider carries message bodies.
function base64url(text) { return Buffer.from(text, 'utf8').toString('base64url'); }

module.exports = { startFakeMail, loopbackMailApp, base64url, ADDRESS };

// Waits until the page has taken in every native answer it asked for (the page must run
// probeNativeCalls): the mail window reads one request at a time and ignores a click while it reads.
async function mailQuiet(page) {
  await page.waitForFunction(() => window.__nativeProbe.open() === 0, null, { timeout: 20000 });
}

// On a page opened with onboarding held and probeNativeCalls: opens local mail and connects the fake
// provider's account through the account panel, then waits until the window shows `messages` rows and
// has nothing more to read.
async function connectInPage(page, messages) {
  await page.waitForSelector('#btn-open-local-mail:not([disabled])', { timeout: 20000 });
  await page.click('#btn-open-local-mail');
  await page.waitForSelector('#view-local-mail:not([hidden]) #tolva-transmit');
  // The panel connects only while the mail view reads nothing.
  await mailQuiet(page);
  await page.fill('#transmit-connections input[name=address]', ADDRESS);
  await page.fill('#transmit-connections input[name=name]', 'Home');
  await page.click('#transmit-connections button[type=submit]');
  await page.waitForSelector('#transmit-connections li[data-account]', { timeout: 120000 });
  await page.waitForFunction((n) => document.querySelectorAll('#tolva-transmit .mail-row').length === n, messages,
    { timeout: 20000 });
  await mailQuiet(page);
}

module.exports.connectInPage = connectInPage;
module.exports.mailQuiet = mailQuiet;

// Reads a raw message with Python's standard e-mail parser, an independent reader of the format:
// {headers: {name: decoded value}, body: the decoded text of the message or its first text part,
// attachments: [{filename, content_type, size}]}.
function parseMessage(raw) {
  const script = [
    'import email, email.policy, json, sys',
    'm = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)',
    'part = m.get_body(preferencelist=("plain",))',
    'out = {"headers": {k: str(v) for k, v in m.items()}, "body": part.get_content() if part else None,',
    '       "attachments": [{"filename": a.get_filename(), "content_type": a.get_content_type(),',
    '                        "size": len(a.get_content())} for a in m.iter_attachments()]}',
    'json.dump(out, sys.stdout)',
  ].join('\n');
  const done = require('node:child_process').spawnSync('python3', ['-c', script], { input: Buffer.from(raw, 'utf8') });
  if (done.status !== 0) throw new Error('python could not read the message: ' + done.stderr);
  return JSON.parse(done.stdout.toString('utf8'));
}

module.exports.parseMessage = parseMessage;

// For a test file of the mail window: before its tests starts the fake provider (seeded, plus `messages`),
// the test build of the program through the bridge (its environment plus `env`) and a browser; after
// them stops all three (the app must end cleanly). Tests reach them as `.mail`, `.setup`, `.bridge` and
// `.browser`.
function useMailWindow(test, { messages = [], env = {} } = {}) {
  const { startBridge, launchBrowser, stopCleanly, endEach } = require('./harness');
  const w = { mail: null, setup: null, bridge: null, browser: null };
  test.before(async () => {
    w.mail = await startFakeMail();
    await w.mail.seed();
    for (const m of messages) await w.mail.addMessage(m);
    w.setup = loopbackMailApp(w.mail);
    Object.assign(w.setup.env, env);
    w.bridge = await startBridge({ app: w.setup.app, env: w.setup.env });
    w.browser = await launchBrowser();
  });
  test.after(() => endEach(
    () => w.browser && w.browser.close(),
    () => stopCleanly(w.bridge),
    () => w.setup && w.setup.cleanup(),
    () => w.mail && w.mail.stop(),
  ));
  return w;
}

module.exports.useMailWindow = useMailWindow;

// Waits until the mail window's status line reads `text` and the page has taken in every native answer.
async function waitStatus(page, text) {
  await page.waitForFunction((want) => {
    const el = document.querySelector('[data-testid=transmit-status]');
    return el && el.textContent === want;
  }, text, { timeout: 20000 });
  await mailQuiet(page);
}

module.exports.waitStatus = waitStatus;
