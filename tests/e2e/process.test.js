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

// The threads of a process, one per thread name, the main thread first.
function threadsByName(pid) {
  const byName = new Map();
  const tids = fs.readdirSync(`/proc/${pid}/task`).map(Number).sort((a, b) => a - b);
  for (const tid of tids) {
    const name = fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
    const key = tid === pid ? '(main)' : name;
    if (!byName.has(key)) byName.set(key, tid);
  }
  return byName;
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
  // The threads a running bridge has once it answered a call.
  const probe = await startBridge();
  assert.equal((await probe.call('brask_kill_ready', {})).status, 200);
  const threads = [...threadsByName(probe.pid).keys()];
  assert.ok(threads.length >= 3, threads.join(', '));
  assert.deepEqual(await probe.stop(), { code: 0, signal: null }, probe.stderr());

  for (const signal of ['SIGTERM', 'SIGINT']) {
    for (const name of threads) {
      const bridge = await startBridge();
      // A call first, so that the command threads exist too.
      assert.equal((await bridge.call('brask_kill_ready', {})).status, 200);
      const tid = threadsByName(bridge.pid).get(name);
      if (tid === undefined) {
        await bridge.stop();
        continue;
      }
      signalThread(bridge.pid, tid, signal);
      const exit = await bridge.exited;
      assert.deepEqual(exit, { code: 0, signal: null }, `${signal} to thread ${name}: ${bridge.stderr()}`);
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
