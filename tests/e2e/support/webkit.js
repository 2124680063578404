'use strict';
// The window's own engine, WebKitGTK, for the checks where engines differ: Debian's WebKitWebDriver drives
// its MiniBrowser on an Xvfb display of its own, spoken to over the W3C WebDriver protocol with node's
// fetch. Keys go through WebDriver's actions, which the engine takes as the window takes a key from the X
// server (no event is made up in the page), so a page sees them as the app's window does.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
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

// The living processes below `root` as [{ pid, name }] (the name of the program each runs), from /proc;
// one that ended and is not yet reaped counts as gone.
function processesBelow(root) {
  const parentOf = new Map();
  const nameOf = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;  // gone meanwhile
    }
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const close = stat.lastIndexOf(')');
    const [state, ppid] = stat.slice(close + 2).split(' ');
    if (state === 'Z') continue;
    parentOf.set(Number(entry), Number(ppid));
    nameOf.set(Number(entry), stat.slice(stat.indexOf('(') + 1, close));
  }
  const found = [root];
  for (let i = 0; i < found.length; i++) {
    for (const [pid, ppid] of parentOf) if (ppid === found[i]) found.push(pid);
  }
  const programOf = (pid) => {
    try {
      return path.basename(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0]) || nameOf.get(pid);
    } catch {
      return nameOf.get(pid);  // gone meanwhile
    }
  };
  return found.slice(1).map((pid) => ({ pid, name: programOf(pid) }));
}

// What MiniBrowser said of its web process on standard error ("WebProcess CRASHED"), line by line.
const engineReports = (stderr) => stderr.split('\n')
  .map((line) => /\(MiniBrowser:\d+\): [A-Za-z-]+ \*\*: [\d:.]+: (.*WebProcess.*)$/.exec(line))
  .filter(Boolean).map((m) => m[1].trim());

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

  // The engine's processes seen so far (MiniBrowser, its web and network processes), by pid, taken again
  // after each start of a page: a page's web process may change with the page.
  const seen = new Map();
  const look = () => {
    for (const p of processesBelow(driver.pid)) seen.set(p.pid, p.name);
  };
  look();
  // How the engine lost its page, when it did: the driver or a process of the engine ended, and what
  // MiniBrowser reported of it; null when the engine still holds the page (the failure is the page's).
  // A web process that crashes mid-command leaves the driver answering "Could not parse script result", and
  // every command after it "invalid session id".
  async function engineLoss(failure) {
    const driverEnded = () => driver.exitCode !== null || driver.signalCode !== null;
    const living = () => new Set(processesBelow(driver.pid).map((p) => p.pid));
    const ended = () => {
      const alive = living();
      return [...seen].filter(([pid]) => !alive.has(pid)).map(([pid, name]) => `${name} ${pid} ended`);
    };
    // MiniBrowser reports a crash once it learns of it, which may be after the driver's answer.
    const driverSaysCrash = /page crash/.test(failure);
    if (!driverEnded() && (ended().length > 0 || driverSaysCrash)) {
      try {
        await eventually(() => engineReports(stderr).length > 0 || driverEnded(), 'a report of the engine',
          { limitMs: 5000 });
      } catch {
        // nothing reported: what ended says the rest
      }
    }
    const lost = ended();
    if (driverEnded()) lost.unshift(`WebKitWebDriver ended (${driver.signalCode || 'status ' + driver.exitCode})`);
    const reports = engineReports(stderr).map((r) => `MiniBrowser reported "${r}"`);
    const browserEnded = lost.some((l) => l.startsWith('MiniBrowser '));
    if (reports.length === 0 && !driverEnded() && !browserEnded && !driverSaysCrash) return null;
    return [...lost, ...reports].join('; ') || 'the driver ended the session';
  }

  // A WebDriver command; a failure after which the engine no longer holds the page says so first, so that
  // nobody takes it for a fault of the page.
  let lostPage = false;
  async function call(method, route, body) {
    try {
      return await command(webdriver, method, route, body);
    } catch (e) {
      const loss = await engineLoss(e.message);
      if (!loss) throw e;
      lostPage = true;
      throw new Error(`the window's engine lost its page: ${loss}; ${e.message}`);
    }
  }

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
    goto: async (url) => {
      await call('POST', '/url', { url });
      look();
    },
    reload: async () => {
      await call('POST', '/refresh', {});
      look();
    },
    // The engine's living processes, as [{ pid, name }].
    processes: () => processesBelow(driver.pid),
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
    // A session whose page the engine lost has nothing left to end but its processes.
    close: () => endEach(() => !lostPage && call('DELETE', ''), close),
  };
}

module.exports = { launchWebKit };
