'use strict';
// A desktop session of a test's own, for every program that looks for one (a GTK or WebKit program, a
// browser): a runtime folder (0700) and a session bus of its own, and no accessibility bus. The bus's
// configuration (tests/support/session-bus.conf) activates no services, so nothing is started on demand.
// Without a session of its own, D-Bus starts a bus through the X display by itself, which starts the desktop
// portals, a keyring daemon and an accessibility bus; they outlive the test and the document portal mounts a
// file system in the test's folder. On a desktop the program would reach the owner's own session instead.
//
// Every process of the session carries the session's runtime folder in its environment, and has its home
// and its XDG folders in the session's folder; `end()` ends them all, waits until they are gone and checks
// that nothing is left mounted in the session's folder.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { eventually } = require('./poll');
const { logStep } = require('./steps');

const BUS_CONFIG = path.join(__dirname, '..', '..', 'support', 'session-bus.conf');

// What a desktop gives its programs, which a program of the session must not see: its bus, runtime folder,
// displays, accessibility bus and keyring, and the folders its user's programs keep their files in.
const DESKTOP_VARIABLES = [
  'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR', 'DISPLAY', 'WAYLAND_DISPLAY', 'AT_SPI_BUS_ADDRESS',
  'GNOME_KEYRING_CONTROL', 'SESSION_MANAGER', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_STATE_HOME', 'XDG_CACHE_HOME',
];

// `base` (by default this process's environment) without the desktop's session.
function withoutDesktop(base = process.env) {
  const env = { ...base };
  for (const name of DESKTOP_VARIABLES) delete env[name];
  return env;
}

// A program's home in `home` (a test's temporary folder), with each of its XDG folders in it, so that
// nothing it writes reaches the folders of whoever runs the tests.
function homeIn(home) {
  return {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_STATE_HOME: path.join(home, 'state'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
  };
}

// Ends what `signal(name)` signals: asks it to end, and kills it when it has not ended 20 s later.
// `running()` answers what still runs (a true value) and names it: the failure says what was waited for.
async function askThenKill(signal, running) {
  const gone = () => !running();
  signal('SIGTERM');
  try {
    await eventually(gone, () => 'still running after SIGTERM: ' + running(), { limitMs: 20000 });
  } catch {
    // A process that ignores the request to end is ended.
    signal('SIGKILL');
    await eventually(gone, () => 'still running after SIGKILL: ' + running());
  }
}

// Whether a path is `folder` or lies below it.
const within = (folder) => (p) => p === folder || p.startsWith(folder + '/');

// The running processes for which `select(pid)` holds, as [{ pid, args }]; one that is gone meanwhile, or
// whose files are not ours to read, is left out.
function processes(select) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      if (!select(pid)) continue;
      const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ').trim();
      found.push({ pid: Number(pid), args });
    } catch {
      // gone, or another user's
    }
  }
  return found;
}

// The processes whose environment holds `entry` (NAME=value). A zombie's environment reads empty.
function processesWith(entry) {
  return processes((pid) => ('\0' + fs.readFileSync(`/proc/${pid}/environ`, 'utf8')).includes('\0' + entry + '\0'));
}

// The mount points at or below `folder`, from this process's view of the mounts.
function mountsUnder(folder) {
  const unescape = (p) => p.replace(/\\([0-7]{3})/g, (_, o) => String.fromCharCode(parseInt(o, 8)));
  return fs.readFileSync('/proc/self/mountinfo', 'utf8').split('\n').filter(Boolean)
    .map((line) => unescape(line.split(' ')[4]))
    .filter(within(folder));
}

// The processes that hold something at or below `folder` open (a file, their working folder), as text.
function holdersOf(folder) {
  const inside = within(folder);
  const links = (pid) => [`/proc/${pid}/cwd`, ...fs.readdirSync(`/proc/${pid}/fd`).map((fd) => `/proc/${pid}/fd/${fd}`)];
  return processes((pid) => links(pid).some((link) => inside(fs.readlinkSync(link)))).map((p) => `${p.pid} ${p.args}`);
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

// Starts the session's bus with its runtime folder and its programs' home in `folder` (a test's temporary
// folder, which the caller removes after `end()`). Answers { env, running, end }: `env(extra)` is this
// process's environment without the desktop's session, with the session's and `extra`; `end()` ends every
// process of the session.
async function startSession(folder) {
  logStep(`starting a session in ${folder}`);
  const runtime = path.join(folder, 'runtime');
  fs.mkdirSync(runtime, { mode: 0o700 });
  fs.chmodSync(runtime, 0o700);
  const marker = `XDG_RUNTIME_DIR=${runtime}`;
  const own = {
    ...homeIn(folder),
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
    logStep(`ending the session in ${folder}`);
    const left = () => processesWith(marker);
    await askThenKill((sig) => {
      for (const p of left()) {
        try { process.kill(p.pid, sig); } catch { /* already gone */ }
      }
    }, () => left().length > 0 && 'the session ' + JSON.stringify(left()));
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

module.exports = { startSession, withoutDesktop, homeIn, askThenKill, removeFolder, processesWith, mountsUnder };
