'use strict';
// The window's own engine, WebKitGTK, for the checks where engines differ: Debian's WebKitWebDriver drives
// its MiniBrowser on an Xvfb display of its own, spoken to over the W3C WebDriver protocol with node's
// fetch. Keys go through WebDriver's actions, which the engine takes as the window takes a key from the X
// server (no event is made up in the page), so a page sees them as the app's window does.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const { tempDir, endEach } = require('./harness');
const { startXvfb } = require('./xvfb');
const { startSession, removeFolder } = require('./session');
const { eventually } = require('./poll');
const { logStep } = require('./steps');

const DRIVER = '/usr/bin/WebKitWebDriver';
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

// WebDriver's code points for the keys the tests press; any other key is its own character.
const KEYS = {
  Tab: '\uE004', Enter: '\uE007', Escape: '\uE00C', Space: '\uE00D', Backspace: '\uE003',
  Shift: '\uE008', Control: '\uE009', Alt: '\uE00A',
  ArrowLeft: '\uE012', ArrowUp: '\uE013', ArrowRight: '\uE014', ArrowDown: '\uE015', Home: '\uE011', End: '\uE010',
  PageUp: '\uE00E', PageDown: '\uE00F',
};

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// One WebDriver command: answers its value, or fails with the driver's error.
async function command(base, method, route, body) {
  const res = await fetch(base + route, {
    method, headers: { 'Content-Type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await res.json();
  if (res.status !== 200) throw new Error(`WebDriver ${method} ${route}: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

// Starts Xvfb, a session of its own (tests/e2e/support/session.js), the driver and one MiniBrowser session.
// Answers the session's commands, Playwright's way where there is one.
async function launchWebKit() {
  const xvfb = await startXvfb();
  const home = tempDir('tolva-webkit-');
  let session = null;
  let driver = null;
  let stderr = '';
  // Ends the browser, the driver and everything of the session, waits until they are gone, and only then
  // removes the home folder.
  const close = () => endEach(
    () => logStep('ending WebKitWebDriver and its browser'),
    () => session && session.end(),
    // Nothing may keep node waiting on the driver's pipe.
    () => driver && driver.stderr.destroy(),
    () => xvfb.stop(),
    () => removeFolder(home),
  );
  let webdriver;
  try {
    session = await startSession(home);
    const port = await freePort();
    logStep(`starting WebKitWebDriver on port ${port}`);
    driver = spawn(DRIVER, [`--port=${port}`], {
      env: session.env({ DISPLAY: xvfb.display }),
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    driver.stderr.on('data', (d) => { stderr += d; });
    const base = `http://127.0.0.1:${port}`;
    await eventually(async () => {
      if (driver.exitCode !== null) assert.fail('WebKitWebDriver ended: ' + stderr);
      try { return (await command(base, 'GET', '/status')).ready === true; } catch { return false; }
    }, () => 'WebKitWebDriver did not answer: ' + stderr);
    logStep('starting MiniBrowser');
    const started = await command(base, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] } } },
    });
    webdriver = `${base}/session/${started.sessionId}`;
  } catch (e) {
    await close();
    throw e;
  }
  const call = (method, route, body) => command(webdriver, method, route, body);

  // Runs fn(arg) in the page and answers its value (a promise is waited for).
  const evaluate = (fn, arg) => call('POST', '/execute/sync',
    { script: `return (${fn}).apply(null, arguments)`, args: arg === undefined ? [] : [arg] });

  // Presses one key or a chord such as "Shift+Tab": keys down in order, then up in reverse.
  async function press(chord) {
    const keys = chord.split('+').map((k) => KEYS[k] || k);
    const actions = keys.map((value) => ({ type: 'keyDown', value }))
      .concat(keys.slice().reverse().map((value) => ({ type: 'keyUp', value })));
    await call('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await call('DELETE', '/actions');
  }

  return {
    stderr: () => stderr,
    goto: (url) => call('POST', '/url', { url }),
    reload: () => call('POST', '/refresh', {}),
    // A PNG of what the page shows, kept at `file`.
    screenshot: async (file) => fs.writeFileSync(file, Buffer.from(await call('GET', '/screenshot'), 'base64')),
    evaluate,
    // Waits until fn(arg) in the page answers a true value; `what` says what was waited for.
    waitFor: (fn, arg, what) => eventually(async () => !!(await evaluate(fn, arg)), what),
    press,
    async type(text) {
      for (const ch of text) await press(ch);
    },
    // Turns the mouse wheel over the point (x, y) of the window by (deltaX, deltaY) pixels, as a person's
    // wheel does: the engine scrolls what lies under the point.
    async wheel(x, y, deltaX, deltaY) {
      const actions = [{ type: 'scroll', x, y, deltaX, deltaY, duration: 0, origin: 'viewport' }];
      await call('POST', '/actions', { actions: [{ type: 'wheel', id: 'wheel', actions }] });
      await call('DELETE', '/actions');
    },
    // Presses and lets go the mouse's main button over the point (x, y) of the window, as a person's click.
    async click(x, y) {
      const actions = [{ type: 'pointerMove', x, y, origin: 'viewport', duration: 0 },
        { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }];
      await call('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }] });
      await call('DELETE', '/actions');
    },
    // The page's own size (the window's inner size, as the app's window has it), whatever the browser's
    // own bar takes. With `atOnce`, answers as soon as the window was told, as a person's next move after a
    // resize may come before the page has its new size.
    async setViewport(width, height, { atOnce = false } = {}) {
      const inner = await evaluate(() => [window.innerWidth, window.innerHeight]);
      const rect = await call('GET', '/window/rect');
      await call('POST', '/window/rect', { width: rect.width + width - inner[0], height: rect.height + height - inner[1] });
      if (atOnce) return;
      let now = inner;
      await eventually(async () => {
        now = await evaluate(() => [window.innerWidth, window.innerHeight]);
        return now[0] === width && now[1] === height;
      }, () => `the page is ${now.join('x')}, not ${width}x${height}`);
    },
    close: () => endEach(() => call('DELETE', ''), close),
  };
}

module.exports = { launchWebKit };
