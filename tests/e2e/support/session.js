'use strict';
// A desktop session of a test's own, for every program that looks for one (a GTK or WebKit program, a
// browser): a runtime folder (0700) and a session bus of its own, and no accessibility bus. The bus's
// configuration (tests/support/session-bus.conf) activates no services, so nothing is started on demand.
// Without a session of its own, D-Bus starts a bus through the X display by itself, which starts the desktop
// portals, a keyring daemon and an accessibility bus; they outlive the test and the document portal mounts a
// file system in the test's folder. On a desktop the program would reach the owner's own session instead.
//
// Every process of the session carries the session's runtime folder in its environment; `end()` ends them
// all, waits until they are gone and checks that nothing is left mounted in the session's folder.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { eventually } = require('./poll');

const BUS_CONFIG = path.join(__dirname, '..', '..', 'support', 'session-bus.conf');

// What a desktop gives its programs, which a program of the session must not see: its bus, runtime folder,
// displays, accessibility bus and keyring.
const DESKTOP_VARIABLES = [
  'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR', 'DISPLAY', 'WAYLAND_DISPLAY', 'AT_SPI_BUS_ADDRESS',
  'GNOME_KEYRING_CONTROL', 'SESSION_MANAGER',
];

// `base` (by default this process's environment) without the desktop's session.
function withoutDesktop(base = process.env) {
  const env = { ...base };
  for (const name of DESKTOP_VARIABLES) delete env[name];
  return env;
}

// The processes whose environment holds `entry` (NAME=value), as [{ pid, args }]. A process that is gone,
// or a zombie (whose environment reads empty), is not listed.
function processesWith(entry) {
  const found = [];
  const want = Buffer.from(entry + '\0');
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let environ;
    try {
      environ = fs.readFileSync(`/proc/${name}/environ`);
    } catch {
      continue;
    }
    if (!Buffer.concat([Buffer.from('\0'), environ]).includes(Buffer.concat([Buffer.from('\0'), want]))) continue;
    let args = '';
    try {
      args = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').join(' ').trim();
    } catch {
      continue;
    }
    found.push({ pid: Number(name), args });
  }
  return found;
}

// The mount points at or below `folder`, from this process's view of the mounts.
function mountsUnder(folder) {
  const unescape = (p) => p.replace(/\\([0-7]{3})/g, (_, o) => String.fromCharCode(parseInt(o, 8)));
  return fs.readFileSync('/proc/self/mountinfo', 'utf8').split('\n').filter(Boolean)
    .map((line) => unescape(line.split(' ')[4]))
    .filter((point) => point === folder || point.startsWith(folder + '/'));
}

// The processes that hold something at or below `folder` open (a file, their working folder), as text.
function holdersOf(folder) {
  const held = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const links = [];
    try {
      links.push(fs.readlinkSync(`/proc/${name}/cwd`));
      for (const fd of fs.readdirSync(`/proc/${name}/fd`)) links.push(fs.readlinkSync(`/proc/${name}/fd/${fd}`));
    } catch {
      continue;
    }
    if (!links.some((l) => l === folder || l.startsWith(folder + '/'))) continue;
    let args = '';
    try { args = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').join(' ').trim(); } catch { /* gone */ }
    held.push(`${name} ${args}`);
  }
  return held;
}

// Removes `folder`; one that cannot be removed fails the test naming what is mounted in it and who holds it.
function removeFolder(folder) {
  const mounts = mountsUnder(folder);
  try {
    assert.deepEqual(mounts, [], `still mounted in ${folder}`);
    fs.rmSync(folder, { recursive: true, force: true });
  } catch (e) {
    const holders = holdersOf(folder);
    assert.fail(`${folder} could not be removed: ${e.message}; mounted: ${JSON.stringify(mounts)}; ` +
      `held by: ${JSON.stringify(holders)}`);
  }
}

// Starts the session's bus with its runtime folder in `folder` (a test's temporary folder, which the caller
// removes after `end()`). Answers { env, running, end }: `env(extra)` is this process's environment without
// the desktop's session, with the session's and `extra`; `end()` ends every process of the session.
async function startSession(folder) {
  const runtime = path.join(folder, 'runtime');
  fs.mkdirSync(runtime, { mode: 0o700 });
  fs.chmodSync(runtime, 0o700);
  const marker = `XDG_RUNTIME_DIR=${runtime}`;
  const own = {
    XDG_RUNTIME_DIR: runtime,
    NO_AT_BRIDGE: '1',
    // Where an accessibility bus is looked for anyway (the web view's own accessibility), it finds none.
    AT_SPI_BUS_ADDRESS: 'unix:path=' + path.join(runtime, 'no-accessibility-bus'),
  };
  // The bus ends with this process too, should it end without `end()` (a test killed at its time limit).
  const bus = spawn('setpriv', ['--pdeathsig', 'TERM', '--', 'dbus-daemon',
    '--config-file=' + BUS_CONFIG, '--address=unix:path=' + path.join(runtime, 'bus'),
    '--nofork', '--nopidfile', '--print-address=1',
  ], { env: { ...withoutDesktop(), ...own }, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  bus.stderr.on('data', (d) => { stderr += d; });
  let out = '';
  bus.stdout.on('data', (d) => { out += d; });
  const exited = new Promise((resolve) => bus.on('exit', resolve));

  const end = async () => {
    const left = () => processesWith(marker);
    const signal = (sig) => {
      for (const p of left()) {
        try { process.kill(p.pid, sig); } catch { /* already gone */ }
      }
    };
    signal('SIGTERM');
    try {
      await eventually(() => left().length === 0, () => 'the session still runs ' + JSON.stringify(left()),
        { limitMs: 20000 });
    } catch {
      // A process that ignores the request to end is ended.
      signal('SIGKILL');
      await eventually(() => left().length === 0, () => 'the session still runs ' + JSON.stringify(left()));
    }
    await exited;
    // Nothing of the session may keep node waiting on a pipe.
    bus.stdout.destroy();
    bus.stderr.destroy();
    assert.deepEqual(mountsUnder(folder), [], 'nothing of the session stays mounted');
  };

  try {
    await eventually(() => {
      if (bus.exitCode !== null) assert.fail('the session bus ended: ' + stderr);
      return out.includes('\n');
    }, () => 'the session bus did not start: ' + stderr);
  } catch (e) {
    await end();
    throw e;
  }
  own.DBUS_SESSION_BUS_ADDRESS = out.split('\n')[0].trim();
  return {
    runtime,
    env: (extra = {}) => ({ ...withoutDesktop(), ...own, ...extra }),
    // The session's processes other than its bus, as [{ pid, args }].
    running: () => processesWith(marker).filter((p) => p.pid !== bus.pid),
    end,
  };
}

module.exports = { startSession, withoutDesktop, removeFolder, processesWith, mountsUnder };
