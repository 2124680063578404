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
const { startBridge, tempDir, stopCleanly } = require('./support/harness');
const { eventually } = require('./support/poll');
const { homeIn } = require('./support/session');

const BUNDLE = 'home.brask.tolva.free';

// Sends `signal` to one thread of a process (tgkill), which a plain kill cannot choose.
function signalThread(pid, tid, signal) {
  const number = { SIGTERM: 15, SIGINT: 2 }[signal];
  const script = 'import ctypes,sys; libc=ctypes.CDLL(None, use_errno=True); ' +
    'sys.exit(0 if libc.syscall(234, int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])) == 0 else 1)';
  const done = spawnSync('python3', ['-c', script, String(pid), String(tid), String(number)]);
  assert.equal(done.status, 0, 'tgkill ' + pid + ' ' + tid + ': ' + done.stderr);
}

// Threads of a running process to signal: the main thread, the oldest other thread and the newest one
// (told apart by when they started).
function threadsToSignal(pid) {
  const others = fs.readdirSync(`/proc/${pid}/task`).map(Number).filter((t) => t !== pid).sort((a, b) => a - b);
  return new Map([['main', pid], ['oldest other', others[0]], ['newest other', others[others.length - 1]]]);
}

// Runs the program to its end: { code, signal, stderr }.
function runToEnd(args, env) {
  return new Promise((resolve) => {
    const home = tempDir('tolva-process-home-');
    const child = spawn(process.env.TOLVA_APP, args, {
      env: { ...env, ...homeIn(home) },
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

// Runs the program as a user of its own under a task limit of `limit` threads, until it announces its
// address (then it is stopped with SIGTERM) or ends by itself: { started, code, signal, stderr }.
function runAtTaskLimit(uid, limit) {
  return new Promise((resolve) => {
    const home = tempDir('tolva-process-home-');
    fs.chownSync(home, uid, uid);
    const env = { ...process.env, ...homeIn(home), ASAN_OPTIONS: 'detect_leaks=0' };
    delete env.TOLVA_LOCAL_RECORDS_STORE;
    const child = spawn('setpriv', [`--reuid=${uid}`, `--regid=${uid}`, '--clear-groups', '--',
      'prlimit', `--nproc=${limit}:${limit}`, '--', process.env.TOLVA_APP, '--bridge', '0'],
    { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    let started = false;
    child.stdout.on('data', (d) => {
      stdout += d;
      if (!started && stdout.includes('TOLVA_BRIDGE ')) {
        started = true;
        child.kill('SIGTERM');
      }
    });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('exit', (code, signal) => {
      fs.rmSync(home, { recursive: true, force: true });
      resolve({ started, code, signal, stderr });
    });
  });
}

// Every thread start-up needs is refused in turn: the program is run under a task limit one thread
// higher each time, from one thread up to the first run that starts. A run refused a thread must end by
// itself with a failure status and one line that says why, never abort; the run that starts stops cleanly.
test('a start-up refused a thread ends with a line that says so and a failure status', async (t) => {
  if (process.getuid() !== 0) {
    t.skip('needs root to run the program as a user of its own');
    return;
  }
  const uid = 3000000 + (process.pid % 100000);
  const kRefusalLines = [
    'unable to create thread with 8MiB stack\n',
    'BRASK.TOLVA failed to start: cannot watch for stop signals: cannot start a thread: Resource temporarily unavailable\n',
    'BRASK.TOLVA failed to start: BRIDGE_LISTEN_FAILED: the server on 127.0.0.1:PORT did not start\n',
  ];
  const refusals = new Set();
  for (let limit = 1; ; limit++) {
    assert.ok(limit <= 200, 'the program never started');
    const run = await runAtTaskLimit(uid, limit);
    if (run.started) {
      assert.deepEqual({ code: run.code, signal: run.signal }, { code: 0, signal: null },
        `limit ${limit}: ${run.stderr}`);
      break;
    }
    assert.equal(run.signal, null, `limit ${limit}: ended by ${run.signal}: ${run.stderr}`);
    assert.notEqual(run.code, 0, `limit ${limit}: ${run.stderr}`);
    const line = run.stderr.replace(/127\.0\.0\.1:\d+/, '127.0.0.1:PORT');
    assert.ok(kRefusalLines.includes(line), `limit ${limit}: ${run.stderr}`);
    refusals.add(line);
  }
  // The stop-signal watcher takes the slot the joined context thread left, so it is refused only when
  // that thread's task has not yet gone; the others are refused in every sweep.
  assert.ok(refusals.has(kRefusalLines[0]) && refusals.has(kRefusalLines[2]), [...refusals].join(''));
});

// A task limit counts every thread of a user. The program, run as a user of its own, is held a few threads
// above what it runs when idle; a burst of calls then needs more threads than it may start. It must live,
// answer each call (200, or 503 for a call it had no thread for) and answer the next call as before.
test('a burst of calls past the task limit is answered 200 or 503 and the program lives', async (t) => {
  if (process.getuid() !== 0) {
    t.skip('needs root to run the program as a user of its own');
    return;
  }
  // No other process of this user may share the count.
  const uid = 3000000 + (process.pid % 100000);
  const bridge = await startBridge({ uid });
  try {
    assert.equal((await bridge.call('app_state', {})).status, 200);
    const threads = fs.readdirSync(`/proc/${bridge.pid}/task`).length;
    const limit = threads + 8;
    // Set by the same user: changing another user's limits needs a capability root may lack here.
    const set = spawnSync('setpriv', [`--reuid=${uid}`, `--regid=${uid}`, '--clear-groups', '--',
      'prlimit', '--pid', String(bridge.pid), `--nproc=${limit}:${limit}`]);
    assert.equal(set.status, 0, 'prlimit: ' + set.stderr);

    const burst = await Promise.all(Array.from({ length: 400 }, () => bridge.call('app_state', {})
      .then((answer) => answer.status, (error) => String(error))));
    const counts = {};
    for (const status of burst) counts[status] = (counts[status] || 0) + 1;
    for (const status of Object.keys(counts)) {
      assert.ok(status === '200' || status === '503', `answers ${JSON.stringify(counts)}; stderr:\n${bridge.stderr()}`);
    }
    assert.ok(counts['503'] > 0, `the limit held no call back: ${JSON.stringify(counts)}`);
    const after = await bridge.call('app_state', {});
    assert.equal(after.status, 200);
    assert.equal(after.outcome, 'resolve');
  } finally {
    await stopCleanly(bridge);
  }
});

// Drafts saved in a steady loop while the program is told to stop. A save whose write had begun is
// finished and answered before the program ends; one that had not begun is answered 503 and writes
// nothing. So every draft in drafts.json was answered as saved, and no draft answered as saved is missing.
test('SIGTERM during saves answers every stored draft as saved', async () => {
  for (let round = 0; round < 3; round++) {
    const bridge = await startBridge();
    const answers = new Map();
    let saved = 0;
    const loop = async (worker) => {
      for (let i = 0; ; i++) {
        const text = `draft ${round}.${worker}.${i}`;
        let answer;
        try {
          answer = await bridge.call('save_draft', { text });
        } catch (error) {
          answers.set(text, { error: String(error) });
          return;
        }
        answers.set(text, answer);
        if (answer.status !== 200) return;
        saved++;
      }
    };
    const loops = Array.from({ length: 8 }, (_, worker) => loop(worker));
    await eventually(() => saved >= 40, 'drafts saved before the stop');
    process.kill(bridge.pid, 'SIGTERM');
    const exit = await bridge.exited;
    await Promise.all(loops);
    assert.deepEqual(exit, { code: 0, signal: null }, bridge.stderr());
    const stored = JSON.parse(fs.readFileSync(path.join(bridge.home, 'data', BUNDLE, 'drafts.json'), 'utf8'))
      .map((draft) => draft.text);
    await bridge.stop();
    const storedSet = new Set(stored);
    for (const text of stored) {
      const answer = answers.get(text);
      assert.ok(answer && answer.status === 200 && answer.outcome === 'resolve' && answer.value.ok === true,
        `round ${round}: "${text}" is stored but was answered ${JSON.stringify(answer)}`);
    }
    for (const [text, answer] of answers) {
      if (answer.status === 200 && answer.value && answer.value.ok === true) {
        assert.ok(storedSet.has(text), `round ${round}: "${text}" was answered as saved but is not stored`);
      } else {
        assert.ok(answer.status === 503 || answer.error, `round ${round}: "${text}" answered ${JSON.stringify(answer)}`);
      }
    }
  }
});
