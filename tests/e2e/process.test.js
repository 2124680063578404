'use strict';
// The program as a process: how it ends. SIGTERM and SIGINT end it through its clean stop (status 0),
// whichever of its threads the signal reaches; a start-up that cannot build the application prints
// "BRASK.TOLVA failed to start: " and the reason, and exits with status 1.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { startBridge, tempDir } = require('./support/harness');

// Sends `signal` to one thread of a process (tgkill), which a plain kill cannot choose.
function signalThread(pid, tid, signal) {
  const number = { SIGTERM: 15, SIGINT: 2 }[signal];
  const script = 'import ctypes,sys; libc=ctypes.CDLL(None, use_errno=True); ' +
    'sys.exit(0 if libc.syscall(234, int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])) == 0 else 1)';
  const done = spawnSync('python3', ['-c', script, String(pid), String(tid), String(number)]);
  assert.equal(done.status, 0, 'tgkill ' + pid + ' ' + tid + ': ' + done.stderr);
}

// Threads of a running process to signal: the main thread, the oldest other thread and the newest one
// (the threads are unnamed, so they are told apart by when they started).
function threadsToSignal(pid) {
  const others = fs.readdirSync(`/proc/${pid}/task`).map(Number).filter((t) => t !== pid).sort((a, b) => a - b);
  return new Map([['main', pid], ['oldest other', others[0]], ['newest other', others[others.length - 1]]]);
}

// Runs the program to its end: { code, signal, stderr }.
function runToEnd(args, env) {
  return new Promise((resolve) => {
    const home = tempDir('tolva-process-home-');
    const child = spawn(process.env.TOLVA_APP, args, {
      env: { ...env, HOME: home, XDG_DATA_HOME: path.join(home, 'data') },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('exit', (code, signal) => {
      fs.rmSync(home, { recursive: true, force: true });
      resolve({ code, signal, stderr });
    });
  });
}

test('SIGTERM and SIGINT end the bridge cleanly, on whichever thread they arrive', async () => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    for (const which of ['main', 'oldest other', 'newest other']) {
      const bridge = await startBridge();
      // A call first, so that the command threads exist too.
      assert.equal((await bridge.call('brask_kill_ready', {})).status, 200);
      const tid = threadsToSignal(bridge.pid).get(which);
      assert.ok(tid, which);
      signalThread(bridge.pid, tid, signal);
      const exit = await Promise.race([bridge.exited,
        new Promise((resolve) => setTimeout(() => resolve('still running after 20 s'), 20000).unref())]);
      assert.deepEqual(exit, { code: 0, signal: null }, `${signal} to the ${which} thread: ${bridge.stderr()}`);
      await bridge.stop();
    }
  }
});

test('a start-up that cannot build the application says that it failed to start', async () => {
  const env = { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const noDisplay = await runToEnd([], env);
  assert.deepEqual({ code: noDisplay.code, signal: noDisplay.signal }, { code: 1, signal: null });
  assert.equal(noDisplay.stderr,
    'BRASK.TOLVA failed to start: cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)\n');

  // A running copy of the program holds the bridge's port: the second copy must not share it.
  const first = await startBridge();
  try {
    const port = new URL(first.origin).port;
    const second = await runToEnd(['--bridge', port], env);
    assert.deepEqual({ code: second.code, signal: second.signal }, { code: 1, signal: null });
    assert.equal(second.stderr,
      `BRASK.TOLVA failed to start: BRIDGE_LISTEN_FAILED: cannot listen on 127.0.0.1:${port}\n`);
    const still = await first.call('app_state', {});
    assert.equal(still.status, 200);
  } finally {
    await first.stop();
  }

  // Another program holds the bridge's port.
  const holder = net.createServer();
  await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
  const port = holder.address().port;
  try {
    const taken = await runToEnd(['--bridge', String(port)], env);
    assert.deepEqual({ code: taken.code, signal: taken.signal }, { code: 1, signal: null });
    assert.equal(taken.stderr,
      `BRASK.TOLVA failed to start: BRIDGE_LISTEN_FAILED: cannot listen on 127.0.0.1:${port}\n`);
  } finally {
    holder.close();
  }
});
