'use strict';
// Starts the built app with the browser bridge in a temporary home, and Debian's chromium with a fresh
// profile. Both are real processes; each test file owns its own.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startSession, withoutDesktop, homeIn, removeFolder } = require('./session');
const { logStep } = require('./steps');

const APP = process.env.TOLVA_APP;
const OUTPUT = process.env.TOLVA_TEST_OUTPUT || path.join(os.tmpdir(), 'tolva-test-output');

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), prefix));
}

// Starts `brask-tolva-free --bridge 0` (plus --bridge-window LABEL for each extra label) and waits for
// its announcement lines. `app` runs another path of the program (a link beside other files); `port`
// null starts it without a port (the bridge's default address); `uid` runs it as that user and group
// (through setpriv, which execs it: the pid stays the program's), in a home that user owns.
async function startBridge({ windows = [], env = {}, app = APP, port = 0, uid = null } = {}) {
  if (!app) throw new Error('TOLVA_APP is not set');
  const home = tempDir('tolva-home-');
  logStep(`starting the app ${app} in ${home}`);
  let args = port === null ? ['--bridge'] : ['--bridge', String(port)];
  for (const label of windows) args.push('--bridge-window', label);
  if (uid !== null) {
    fs.chownSync(home, uid, uid);
    args = [`--reuid=${uid}`, `--regid=${uid}`, '--clear-groups', '--', app, ...args];
    app = 'setpriv';
  }
  // Every folder the app derives from the environment lies in the temporary home, and nothing of the
  // caller's own records store, House transport configuration or desktop session (its keyring) leaks in.
  const inherited = withoutDesktop();
  delete inherited.TOLVA_LOCAL_RECORDS_STORE;
  const child = spawn(app, args, {
    env: { ...inherited, ...homeIn(home), ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  const announced = await new Promise((resolve, reject) => {
    // Bounded only against a hang: a loaded machine may take long to start the program.
    let out = '';
    const want = 1 + windows.length;
    const timer = setTimeout(() => reject(new Error('no bridge announcement; stderr:\n' + stderr)), 120000);
    child.stdout.on('data', (d) => {
      out += d;
      const lines = out.split('\n').filter((l) => l.startsWith('TOLVA_BRIDGE'));
      if (lines.length >= want) {
        clearTimeout(timer);
        resolve(lines);
      }
    });
    child.on('exit', () => {
      clearTimeout(timer);
      reject(new Error('app exited before announcing; stderr:\n' + stderr));
    });
  });

  const main = /^TOLVA_BRIDGE (http:\/\/127\.0\.0\.1:(\d+))\/index\.html#key=([0-9a-f]{64})$/.exec(announced[0]);
  if (!main) throw new Error('unexpected announcement: ' + announced[0]);
  const keys = { main: main[3] };
  for (const line of announced.slice(1)) {
    const m = /^TOLVA_BRIDGE_WINDOW (\S+) ([0-9a-f]{64})$/.exec(line);
    if (!m) throw new Error('unexpected window line: ' + line);
    keys[m[1]] = m[2];
  }

  return {
    url: announced[0].slice('TOLVA_BRIDGE '.length),
    origin: main[1],
    keys,
    home,
    pid: child.pid,
    // Resolves with { code, signal } when the app ends, however it ends.
    exited,
    stderr: () => stderr,
    // Calls a command over the protocol directly: { status, outcome, value }.
    async call(command, args, key = keys.main) {
      const headers = { 'Content-Type': 'application/json' };
      if (key !== null) headers['X-Tolva-Key'] = key;
      const res = await fetch(main[1] + '/ipc/' + encodeURIComponent(command), {
        method: 'POST', headers, body: JSON.stringify(args === undefined ? {} : args),
      });
      const text = await res.text();
      return {
        status: res.status,
        outcome: res.headers.get('x-tolva-outcome'),
        value: res.status === 200 ? JSON.parse(text) : undefined,
      };
    },
    // Stops the app with SIGTERM; it must end cleanly (sanitizer reports end it otherwise).
    async stop() {
      logStep(`ending the app ${child.pid}`);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const result = await exited;
      fs.rmSync(home, { recursive: true, force: true });
      return result;
    },
  };
}

// Chromium runs in a session of its own (support/session.js), ended with it.
async function launchBrowser() {
  const profile = tempDir('tolva-chromium-');
  let session = null;
  let context = null;
  const end = () => endEach(
    () => logStep('ending the browser'),
    () => context && context.close(),
    () => session && session.end(),
    () => removeFolder(profile),
  );
  try {
    session = await startSession(profile);
    logStep('starting the browser');
    context = await chromium.launchPersistentContext(path.join(profile, 'profile'), {
      executablePath: '/usr/bin/chromium',
      headless: true,
      // Its own crash reports and caches go to the session's home, not to the home of whoever runs the tests.
      env: session.env(),
      args: [
        '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ],
    });
  } catch (e) {
    await end();
    throw e;
  }
  // Waits in the page are bounded only to keep a fault from hanging the run: they end as soon as what they
  // wait for shows, so the bound sits far above what anything takes on a busy machine.
  context.setDefaultTimeout(120000);
  return { context, close: end };
}

function outputPath(name) {
  fs.mkdirSync(OUTPUT, { recursive: true });
  return path.join(OUTPUT, name);
}

// Runs every step of a teardown in order, each also when one before it failed, so that a test ends all it
// started (a process left running would keep node waiting on its pipes), then fails with the first failure.
async function endEach(...steps) {
  let failure = null;
  for (const step of steps) {
    try {
      await step();
    } catch (e) {
      failure = failure || e;
    }
  }
  if (failure) throw failure;
}

// Stops a started app (if any) and requires a clean end: sanitizer reports and crashes end it otherwise.
async function stopCleanly(bridge) {
  if (!bridge) return;
  const exit = await bridge.stop();
  assert.deepEqual(exit, { code: 0, signal: null }, 'the app must end cleanly; stderr:\n' + bridge.stderr());
}

// For a test file that needs the app and a browser throughout: starts both before its tests and stops
// both after them (the app must end cleanly). Tests reach them as `app.bridge` and `app.browser`.
function useBridgeAndBrowser(test, options) {
  const app = { bridge: null, browser: null };
  test.before(async () => {
    app.bridge = await startBridge(options);
    app.browser = await launchBrowser();
  });
  test.after(() => endEach(
    () => app.browser && app.browser.close(),
    () => stopCleanly(app.bridge),
  ));
  return app;
}

module.exports = { startBridge, launchBrowser, outputPath, tempDir, stopCleanly, endEach, useBridgeAndBrowser };
