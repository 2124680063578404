'use strict';
// The native window under Xvfb.
//
// The window probe (a test-only program that runs the application in its GTK window exactly as the program
// does and drives it through GTK and WebKit) checks that the window titled "Tolva · Free" shows the page,
// that the page's first command is answered, that __tolvaNativeChannel is "free" and cannot be overwritten,
// that the desktop knows the program as "brask-tolva-free" / "Brask.Tolva Free" with the embedded 32 x 32
// RGBA icon, and what becomes of a hostile page script: a call with another key, leaving the page, opening
// a window and an inline script; then it closes the main window, whose Destroyed event must end the mail
// window's lifetime and the mail session. Its snapshot is kept in the test output folder.
//
// The shipped program itself is checked from outside, through the X server: its window, class and icon,
// and that SIGTERM ends it cleanly. Each window runs in a session of its own (support/session.js), so
// nothing it asks the desktop for is started, and nothing of it is left once it ended.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, outputPath, endEach } = require('./support/harness');
const { startXvfb } = require('./support/xvfb');
const { startSession, removeFolder } = require('./support/session');
const { eventually } = require('./support/poll');
const { logStep } = require('./support/steps');

// Starts `program` in its window on `display`, with a session of its own whose folder is its home;
// { child, exited, stderr, home, session, end }. `end()` ends the program if it still runs, then the session,
// and removes the home.
async function startWindow(program, args, display) {
  const home = tempDir('tolva-window-home-');
  const session = await startSession(home);
  logStep(`starting ${program}`);
  const child = spawn(program, args, {
    env: session.env({
      DISPLAY: display,
      // GTK and WebKit keep process-lifetime allocations that the leak checker would report.
      ASAN_OPTIONS: 'detect_leaks=0:abort_on_error=1',
    }),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const end = () => endEach(
    () => {
      logStep(`ending ${program}`);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      return exited;
    },
    () => session.end(),
    () => removeFolder(home),
  );
  return { child, exited, home, session, end, stderr: () => stderr };
}

// One X property of a window as xprop prints it.
function xprop(display, id, property) {
  return execFileSync('xprop', ['-display', display, '-id', id, property], { encoding: 'utf8' });
}

// The id of the top-level window titled `title`, when there is one.
function windowTitled(display, title) {
  const tree = execFileSync('xwininfo', ['-display', display, '-root', '-tree'], { encoding: 'utf8' });
  const line = tree.split('\n').find((l) => l.includes('"' + title + '"'));
  return line ? line.trim().split(/\s+/)[0] : null;
}

let xvfb;
test.before(async () => { xvfb = await startXvfb(); });
test.after(async () => { if (xvfb) await xvfb.stop(); });

test('the GTK window shows the page, answers its first command and withstands a hostile script', async () => {
  const probe = tempDir('tolva-window-probe-');
  const app = await startWindow(process.env.TOLVA_WINDOW_PROBE_APP, [probe], xvfb.display);
  try {
    assert.deepEqual(await app.exited, { code: 0, signal: null }, app.stderr());

    const report = JSON.parse(fs.readFileSync(path.join(probe, 'probe.json'), 'utf8'));
    fs.copyFileSync(path.join(probe, 'window.png'), outputPath('window-smoke.png'));
    fs.writeFileSync(outputPath('window-smoke.json'), JSON.stringify(report, null, 2));

    assert.equal(report.window_title, 'Tolva · Free');
    assert.equal(report.program_name, 'brask-tolva-free');
    assert.equal(report.application_name, 'Brask.Tolva Free');
    assert.deepEqual(report.default_icon, { width: 32, height: 32, has_alpha: true });
    assert.ok(!app.stderr().includes('window icon'), app.stderr());
    assert.equal(report.snapshot, true);
    assert.ok(report.answered.length >= 1, 'the page called at least one command and got its answer');
    // A hostile page script: its call with another key runs nothing, it can neither leave the embedded
    // page nor open a window, and the content security policy blocks its inline script.
    assert.equal(report.page.wrong_key, 'refused: forbidden');
    assert.equal(report.page.opened, false);
    assert.equal(report.page.href, 'tolva://localhost/index.html');
    assert.equal(report.page.inline_ran, false);
    assert.match(report.page.violation, /^script-src/);
    assert.equal(report.page.bridge, 'object');
    assert.equal(report.page.channel, 'free');
    assert.equal(report.page.channel_after, 'free');
    assert.equal(report.page.writable, false);
    assert.equal(report.page.configurable, false);
    assert.ok(report.page.text.length > 0, 'the page shows something');
    // Closing the main window ends its lifetime and the mail session, once, before the application ends.
    assert.equal(report.main_visible_before_destroy, true);
    assert.deepEqual(report.mail_before_destroy, { epoch: 0, generation: 0 });
    assert.deepEqual(report.mail_after_destroy, { epoch: 1, generation: 1 });
    assert.equal(report.main_exists_after_destroy, false);
    // The data folder is created private.
    const mode = fs.statSync(path.join(app.home, 'data', 'home.brask.tolva.free')).mode & 0o777;
    assert.equal(mode, 0o700);
    // Its web processes end once they see the program gone.
    await eventually(() => app.session.running().length === 0,
      () => 'the window left running: ' + JSON.stringify(app.session.running()));
  } finally {
    await app.end();
    fs.rmSync(probe, { recursive: true, force: true });
  }
});

test('the shipped program shows its window to the desktop and ends cleanly on SIGTERM', async () => {
  const app = await startWindow(process.env.TOLVA_APP, [], xvfb.display);
  try {
    let id = null;
    await eventually(() => {
      id = app.child.exitCode === null && windowTitled(xvfb.display, 'Tolva · Free');
      return id;
    }, () => 'the window titled "Tolva · Free"; stderr: ' + app.stderr());
    assert.match(xprop(xvfb.display, id, 'WM_CLASS'), /= "brask-tolva-free", "Brask-tolva-free"$/m);
    assert.match(xprop(xvfb.display, id, '_NET_WM_NAME'), /= "Tolva · Free"$/m);
    assert.match(xprop(xvfb.display, id, '_NET_WM_ICON'), /Icon \(32 x 32\):/);
    assert.equal(Number(/= (\d+)$/m.exec(xprop(xvfb.display, id, '_NET_WM_PID'))[1]), app.child.pid);

    app.child.kill('SIGTERM');
    await eventually(() => app.child.exitCode !== null || app.child.signalCode !== null,
      () => 'the program still runs after SIGTERM; stderr: ' + app.stderr());
    assert.deepEqual(await app.exited, { code: 0, signal: null }, app.stderr());
    // Its web processes end once they see the program gone.
    await eventually(() => app.session.running().length === 0,
      () => 'the window left running: ' + JSON.stringify(app.session.running()));
  } finally {
    await app.end();
  }
});
