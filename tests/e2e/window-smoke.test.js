'use strict';
// The native window under Xvfb: the GTK app starts in a temporary home, its window titled "Tolva · Free"
// shows the page, the page's first command is answered, and __tolvaNativeChannel is "free" and cannot be
// overwritten. The desktop knows the program as "brask-tolva-free" / "Brask.Tolva Free" and every window
// has the embedded 32 x 32 RGBA icon by default. The app's window probe (TOLVA_WINDOW_PROBE) records what the page shows and a snapshot,
// which is kept in the test output folder. Without a display the app stops with its start-up failure line.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, outputPath } = require('./support/harness');

function startXvfb() {
  return new Promise((resolve, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1440x900x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    let out = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not report a display')), 15000);
    xvfb.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve({ display: ':' + out.trim(), process: xvfb });
      }
    });
    xvfb.on('exit', (code) => { clearTimeout(timer); reject(new Error('Xvfb exited with ' + code)); });
  });
}

test('the GTK window shows the page and answers its first command', async () => {
  const xvfb = await startXvfb();
  const home = tempDir('tolva-window-home-');
  const probe = tempDir('tolva-window-probe-');
  try {
    const app = spawn(process.env.TOLVA_APP, [], {
      env: {
        ...process.env,
        DISPLAY: xvfb.display,
        HOME: home,
        XDG_DATA_HOME: path.join(home, 'data'),
        TOLVA_WINDOW_PROBE: probe,
        // GTK and WebKit keep process-lifetime allocations that the leak checker would report.
        ASAN_OPTIONS: 'detect_leaks=0:abort_on_error=1',
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stderr = '';
    app.stderr.on('data', (d) => { stderr += d; });
    const exit = await new Promise((resolve) => app.on('exit', (code, signal) => resolve({ code, signal })));
    assert.deepEqual(exit, { code: 0, signal: null }, stderr);

    const report = JSON.parse(fs.readFileSync(path.join(probe, 'probe.json'), 'utf8'));
    fs.copyFileSync(path.join(probe, 'window.png'), outputPath('window-smoke.png'));
    fs.writeFileSync(outputPath('window-smoke.json'), JSON.stringify(report, null, 2));

    assert.equal(report.window_title, 'Tolva · Free');
    assert.equal(report.program_name, 'brask-tolva-free');
    assert.equal(report.application_name, 'Brask.Tolva Free');
    assert.deepEqual(report.default_icon, { width: 32, height: 32, has_alpha: true });
    assert.ok(!stderr.includes('window icon'), stderr);
    assert.equal(report.snapshot, true);
    assert.ok(report.answered.length >= 1, 'the page called at least one command and got its answer');
    // A hostile page script: its call with another key runs nothing, and it can neither leave the
    // embedded page nor open a window.
    assert.equal(report.page.wrong_key, 'refused: forbidden');
    assert.equal(report.page.opened, false);
    assert.equal(report.page.href, 'tolva://localhost/index.html');
    assert.equal(report.page.bridge, 'object');
    assert.equal(report.page.channel, 'free');
    assert.equal(report.page.channel_after, 'free');
    assert.equal(report.page.writable, false);
    assert.equal(report.page.configurable, false);
    assert.ok(report.page.text.length > 0, 'the page shows something');
    // The data folder is created private.
    const mode = fs.statSync(path.join(home, 'data', 'home.brask.tolva.free')).mode & 0o777;
    assert.equal(mode, 0o700);
  } finally {
    xvfb.process.kill('SIGTERM');
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(probe, { recursive: true, force: true });
  }
});

test('without a display the app stops with the start-up failure line and status 1', async () => {
  const home = tempDir('tolva-nodisplay-home-');
  try {
    const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), NO_AT_BRIDGE: '1' };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const app = spawn(process.env.TOLVA_APP, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    app.stderr.on('data', (d) => { stderr += d; });
    const exit = await new Promise((resolve) => app.on('exit', (code, signal) => resolve({ code, signal })));
    assert.deepEqual(exit, { code: 1, signal: null }, stderr);
    const lines = stderr.split('\n').filter((l) => l.includes('failed to start') || l.includes('cannot open a display'));
    assert.deepEqual(lines, ['BRASK.TOLVA failed to start: cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)']);
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});
