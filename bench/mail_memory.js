#!/usr/bin/env node
'use strict';
// The program's memory over a long run of mail operations, measured by hand (not in CI), in bridge mode and
// in the window: an account connected through the fake browser, then inbox reads. Every read reads the
// account's record from the keyring, refreshes the access token at the fake mail provider, which rotates
// the refresh token, and writes the new record back.
// - In bridge mode: the test build of the free program that reaches the fake provider
//   (brask-tolva-free-loopback-mail), the reads made through the bridge.
// - In the window: the same Gmail state in the program's GTK window on an X display of its own
//   (tolva-window-mail-app, the window benchmark's window start), the reads made by a script that runs in
//   its page on SIGWINCH, through the window's own command transport.
// The program keeps its credentials in the desktop keyring of a private session (tests/support/
// private_keyring: the script starts itself again inside one), as the shipped program does; the baseline is
// the same program and reads with its credentials held in memory. Printed for each place: what the
// program's malloc holds in use (gdb has the program print its malloc statistics) after a warm-up and after
// 100, 300 and 1,000 more reads, what each read kept of it, the resident memory, and the desktop keyring's
// figure over the baseline's. The program runs without the allocators' caches, whose filling over thousands
// of reads would count as in use, and each count is the lowest over a few reads from there, so that work on
// its way at one count is not taken for kept (tests/support/kept_memory.hpp says both).
//
//     node bench/mail_memory.js [BUILD [READS]]
// BUILD: a build folder with the tests and the benchmarks, by default build/bench; READS: the counts to
// measure at, by default 100,300,1000.

const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const build = path.resolve(process.argv[2] || path.join(root, 'build', 'bench'));
if (!process.env.TOLVA_TEST_KEYRING_SESSION) {
  const session = path.join(root, 'tests', 'support', 'private_keyring');
  const done = spawnSync('sh', [session, process.execPath, __filename, build, ...process.argv.slice(3)],
    { stdio: 'inherit' });
  process.exit(done.status === null ? 1 : done.status);
}
process.env.TOLVA_LOOPBACK_MAIL_APP = path.join(build, 'brask-tolva-free-loopback-mail');
process.env.TOLVA_FAKE_MAIL = path.join(build, 'fake_mail_server');
const WINDOW_APP = path.join(build, 'tolva-window-mail-app');

const support = path.join(root, 'tests', 'e2e', 'support');
const { startFakeMail, loopbackMailApp, ADDRESS } = require(path.join(support, 'fake_mail'));
const { startBridge, stopCleanly, endEach, tempDir } = require(path.join(support, 'harness'));
const { eventually } = require(path.join(support, 'poll'));
const { withoutDesktop, homeIn, askThenKill } = require(path.join(support, 'session'));
const { startXvfb } = require(path.join(support, 'xvfb'));

const WARM_UP = 50;
const MARKS = (process.argv[3] || '100,300,1000').split(',').map(Number);
// The environment that starts the program without glibc's per-thread caches and GLib's slice magazines
// (tests/support/kept_memory.hpp's kAllocatorCachesOff).
const ALLOCATOR_CACHES_OFF = { GLIBC_TUNABLES: 'glibc.malloc.tcache_count=0', G_SLICE: 'always-malloc' };
// The reads whose lowest count makes one count.
const FLOOR_READS = 5;
// Each count is taken after each of the reads WARM_UP + mark + i (i below FLOOR_READS), after the warm-up
// (mark 0) and at each mark.
const COUNTS = [0, ...MARKS].flatMap((mark) => Array.from({ length: FLOOR_READS }, (_, i) => WARM_UP + mark + i));

function residentKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmRSS:\s+(\d+) kB$/m.exec(status)[1]);
}

// What the program's malloc holds in use, in all its arenas: gdb stops the program for a moment and has it
// print its malloc statistics to its standard error, which `stderr()` answers.
async function inUseBytes(pid, stderr) {
  const before = stderr().length;
  const done = spawnSync('gdb', ['-p', String(pid), '-batch', '-nx', '-ex', 'call (void) malloc_stats()'],
    { encoding: 'utf8' });
  if (done.status !== 0) throw new Error('gdb could not ask for the malloc statistics: ' + done.stderr);
  let total = null;
  await eventually(() => {
    const m = /Total \(incl\. mmap\):\s*\nsystem bytes\s*=\s*\d+\s*\nin use bytes\s*=\s*(\d+)/.exec(stderr().slice(before));
    if (m) total = Number(m[1]);
    return total !== null;
  }, 'the program never printed its malloc statistics');
  return total;
}

// The program in bridge mode: { pid, stderr, connect(), readTo(count), stop() }.
async function inBridge(setup, env) {
  const bridge = await startBridge({ app: setup.app, env });
  async function answered(command, request) {
    const answer = await bridge.call(command, { request });
    if (answer.outcome !== 'resolve') throw new Error(`${command} ${request.action}: ${JSON.stringify(answer)}`);
    return answer.value;
  }
  let account = null;
  let done = 0;
  return {
    pid: bridge.pid,
    stderr: bridge.stderr,
    async connect() {
      await answered('tolva_gmail', { action: 'connect', address: ADDRESS, name: 'Home', category: 'PERSONAL' });
      await eventually(async () => {
        const state = await answered('tolva_gmail', { action: 'state' });
        account = (state.accounts || []).find((a) => a.address === ADDRESS);
        return !!account;
      }, 'the account never connected');
    },
    async readTo(count) {
      for (; done < count; done++) await answered('tolva_transmit', { action: 'inbox', account_id: account.id, offset: 0 });
    },
    stop: () => stopCleanly(bridge),
  };
}

// Runs in the window's page at each SIGWINCH and answers through the window's command "bench_probe": once
// at once (its stage), and once more when a read run it started ends ("read", or "error"). It connects the
// account, waits until the account is listed, then each time reads on to the next count of `plan`.
function pageProbe(plan, address) {
  const invoke = window.__tolvaShellTransport.invoke;
  const report = (o) => invoke('bench_probe', o);
  const s = window.__mailMemory || (window.__mailMemory = { stage: 'new', done: 0, step: 0 });
  if (s.busy) return report({ stage: 'busy' });
  const call = (command, request) => invoke(command, { request });
  const failed = (e) => { s.busy = false; report({ stage: 'error', error: JSON.stringify(e) || String(e) }); };
  s.busy = true;
  if (s.stage === 'new') {
    return call('tolva_gmail', { action: 'connect', address, name: 'Home', category: 'PERSONAL' }).then(() => {
      s.busy = false;
      s.stage = 'connecting';
      report({ stage: s.stage });
    }, failed);
  }
  if (s.stage === 'connecting') {
    return call('tolva_gmail', { action: 'state' }).then((state) => {
      s.busy = false;
      const found = (state.accounts || []).find((a) => a.address === address);
      if (found) { s.account = found.id; s.stage = 'connected'; }
      report({ stage: s.stage });
    }, failed);
  }
  const target = plan[s.step++];
  report({ stage: 'reading', to: target });
  const next = () => {
    if (s.done >= target) { s.busy = false; return report({ stage: 'read', reads: s.done }); }
    return call('tolva_transmit', { action: 'inbox', account_id: s.account, offset: 0 }).then(() => { s.done++; next(); }, failed);
  };
  return next();
}

// The program in its window: { pid, stderr, connect(), readTo(count), stop() }.
async function inWindow(setup, env) {
  const xvfb = await startXvfb();
  const home = tempDir('tolva-window-mail-');
  const probe = path.join(home, 'probe.js');
  const plan = COUNTS;
  fs.writeFileSync(probe, `(${pageProbe.toString()})(${JSON.stringify(plan)}, ${JSON.stringify(ADDRESS)})`);
  const child = spawn(WINDOW_APP, ['--probe-script', probe], {
    env: {
      ...withoutDesktop(), ...homeIn(home), ...env, DISPLAY: xvfb.display,
      XDG_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
      // No accessibility bus, and the renderer the program picks for itself, as the window benchmark runs it.
      NO_AT_BRIDGE: '1', AT_SPI_BUS_ADDRESS: 'unix:path=' + path.join(home, 'no-accessibility-bus'),
      WEBKIT_DISABLE_DMABUF_RENDERER: '1',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const reports = [];
  let out = '';
  child.stdout.on('data', (d) => {
    out += d;
    let at;
    while ((at = out.indexOf('\n')) >= 0) {
      const line = out.slice(0, at);
      out = out.slice(at + 1);
      if (line.startsWith('TOLVA_PROBE ')) reports.push(JSON.parse(line.slice('TOLVA_PROBE '.length)));
    }
  });
  const running = () => child.exitCode === null && child.signalCode === null;
  let seen = 0;
  const nextReport = async (what) => {
    await eventually(() => reports.length > seen || !running(), what, { limitMs: 600000 });
    if (reports.length <= seen) throw new Error('the window ended; its errors:\n' + stderr);
    const report = reports[seen++];
    if (report.stage === 'error') throw new Error('the page: ' + report.error);
    return report;
  };
  // Runs the probe once; answers its first report (a page not yet there answers nothing: asked again).
  const probeOnce = async () => {
    for (;;) {
      child.kill('SIGWINCH');
      try {
        return await eventually(() => reports.length > seen, 'no answer', { limitMs: 2000 }).then(() => nextReport());
      } catch (e) {
        if (!running()) throw new Error('the window ended; its errors:\n' + stderr);
      }
    }
  };
  let stage = null;
  return {
    pid: child.pid,
    stderr: () => stderr,
    async connect() {
      while (stage !== 'connected') {
        stage = (await probeOnce()).stage;
        if (stage !== 'connected') await new Promise((resolve) => setTimeout(resolve, 300));
      }
    },
    async readTo(count) {
      const started = await probeOnce();
      if (started.stage !== 'reading' || started.to !== count) throw new Error('the page: ' + JSON.stringify(started));
      const read = await nextReport(`the page's reads up to ${count}`);
      if (read.stage !== 'read' || read.reads !== count) throw new Error('the page: ' + JSON.stringify(read));
    },
    async stop() {
      await endEach(
        () => askThenKill((sig) => { if (running()) child.kill(sig); }, () => running() && `the window ${child.pid}`),
        () => xvfb.stop(),
        () => fs.rmSync(home, { recursive: true, force: true }),
      );
    },
  };
}

// The program's memory after the warm-up and at each mark, in `place`, with its credentials in `keyring`.
async function measure(place, keyring) {
  let mail = null;
  let setup = null;
  let program = null;
  try {
    mail = await startFakeMail();
    await mail.seed();
    setup = loopbackMailApp(mail);
    const env = { ...setup.env, ...ALLOCATOR_CACHES_OFF };
    // The private session's bus, which the program's start leaves out of its environment otherwise.
    if (keyring === 'desktop') Object.assign(env, { FAKE_MAIL_KEYRING: 'desktop', DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS });
    program = await (place === 'window' ? inWindow : inBridge)(setup, env);
    await program.connect();
    await mail.rotate(true);
    // The lowest count after each read from WARM_UP + `reads` on.
    const at = async (reads) => {
      let bytes = Infinity;
      for (let i = 0; i < FLOOR_READS; i++) {
        await program.readTo(WARM_UP + reads + i);
        bytes = Math.min(bytes, await inUseBytes(program.pid, program.stderr));
      }
      return { reads, kib: residentKiB(program.pid), bytes };
    };
    const marks = [];
    for (const mark of [0, ...MARKS]) marks.push(await at(mark));
    return marks;
  } finally {
    await endEach(
      () => program && program.stop(),
      () => setup && setup.cleanup(),
      () => mail && mail.stop(),
    );
  }
}

async function main() {
  console.log(`after ${WARM_UP} reads to warm up, then after each count of reads more: the bytes malloc holds in use`);
  console.log(`(the lowest over ${FLOOR_READS} reads, without the allocators' caches), what each read kept of them, and`);
  console.log('the resident memory');
  for (const place of ['bridge', 'window']) {
    const ours = await measure(place, 'desktop');
    const base = await measure(place, 'memory');
    const kept = (marks, i) => (marks[i].bytes - marks[0].bytes) / marks[i].reads;
    const head = (name) => name.padEnd(40);
    console.log();
    console.log(`in ${place === 'window' ? 'the window' : 'bridge mode'}`);
    console.log(`reads   ${head('desktop keyring')}${head('memory keyring (baseline)')}in use, ratio`);
    for (let i = 1; i < ours.length; i++) {
      const cell = (marks) => `${marks[i].bytes} B, ${kept(marks, i).toFixed(0)} B a read, ${marks[i].kib} KiB`.padEnd(40);
      console.log(`${String(ours[i].reads).padEnd(8)}${cell(ours)}${cell(base)}${(ours[i].bytes / base[i].bytes).toFixed(2)}x`);
    }
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
