'use strict';
// The program's command line before anything starts: `--version` prints the product name and the
// build's project version (written once, in CMakeLists.txt) and exits without touching the home folder;
// `--help` prints the usage and what every option does on standard output and exits 0; an unknown option
// prints the usage, which names every option, on standard error.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir } = require('./support/harness');

const projectVersion = (() => {
  const cmake = fs.readFileSync(path.join(__dirname, '..', '..', 'CMakeLists.txt'), 'utf8');
  const m = /^project\(tolva VERSION (\d+\.\d+\.\d+)\b/m.exec(cmake);
  assert.ok(m, 'CMakeLists.txt names the project version');
  return m[1];
})();

function run(args) {
  const home = tempDir('tolva-version-home-');
  try {
    const result = spawnSync(process.env.TOLVA_APP, args, {
      env: {
        ...process.env,
        HOME: home,
        XDG_DATA_HOME: path.join(home, 'data'),
        XDG_STATE_HOME: path.join(home, 'state'),
        XDG_CACHE_HOME: path.join(home, 'cache'),
        XDG_CONFIG_HOME: path.join(home, 'config'),
        DISPLAY: '',
        WAYLAND_DISPLAY: '',
      },
      encoding: 'utf8',
      timeout: 60000,
    });
    return { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr,
             homeEntries: fs.readdirSync(home) };
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
}

test('--version prints the product and the project version, and nothing starts', () => {
  const got = run(['--version']);
  assert.deepEqual(got, {
    status: 0, signal: null, stdout: `Brask.Tolva Free ${projectVersion}\n`, stderr: '', homeEntries: [],
  });
});

const usage = 'usage: brask-tolva-free [--help] [--version] [--bridge [PORT]] [--bridge-window LABEL]...\n';

test('--help prints the usage and every option on standard output, and nothing starts', () => {
  for (const args of [['--help'], ['--bridge', '--help']]) {
    const got = run(args);
    assert.deepEqual({ status: got.status, signal: got.signal, stderr: got.stderr, homeEntries: got.homeEntries },
      { status: 0, signal: null, stderr: '', homeEntries: [] }, args.join(' '));
    assert.ok(got.stdout.startsWith(usage), got.stdout);
    for (const option of ['--help', '--version', '--bridge [PORT]', '--bridge-window LABEL']) {
      assert.match(got.stdout, new RegExp('^  ' + option.replace(/[[\]]/g, '\\$&') + ' ', 'm'), option);
    }
    assert.match(got.stdout, /17433/, 'the default bridge address is named');
  }
});

test('command lines that are refused print the usage', () => {
  const cases = [
    { name: 'unknown option', args: ['--helpme'], stderr: usage },
    { name: 'version spelled short', args: ['-v'], stderr: usage },
    { name: 'unknown option after --version', args: ['--version', '--verbose'], stderr: usage },
    { name: 'bridge window without the bridge', args: ['--bridge-window', 'other'], stderr: '--bridge-window needs --bridge\n' },
  ];
  for (const c of cases) {
    const got = run(c.args);
    assert.deepEqual(got, { status: 2, signal: null, stdout: '', stderr: c.stderr, homeEntries: [] }, c.name);
  }
});
