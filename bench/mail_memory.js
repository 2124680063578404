#!/usr/bin/env node
'use strict';
// The program's memory over a long run of mail operations, measured by hand (not in CI): the test build of
// the free program that reaches the fake mail provider (brask-tolva-free-loopback-mail) in bridge mode, an
// account connected through the fake browser, then inbox reads through the bridge. Every read reads the
// account's record from the keyring, refreshes the access token at the provider, which rotates the refresh
// token, and writes the new record back. The program keeps its credentials in the desktop keyring of a
// private session (tests/support/private_keyring: the script starts itself again inside one), as the
// shipped program does; the baseline is the same program and reads with its credentials held in memory.
// Printed for each: what the program's malloc holds in use after a warm-up and after 100, 300 and 1,000 more
// reads (gdb asks the program for its malloc statistics), what each read kept, the resident memory, and the
// desktop keyring's figure over the baseline's.
//
//     node bench/mail_memory.js [BUILD [READS]]
// BUILD: a build folder with the tests, by default build/bench; READS: the counts to measure at, by default
// 100,300,1000.

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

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

const support = path.join(root, 'tests', 'e2e', 'support');
const { startFakeMail, loopbackMailApp, ADDRESS } = require(path.join(support, 'fake_mail'));
const { startBridge, stopCleanly, endEach } = require(path.join(support, 'harness'));
const { eventually } = require(path.join(support, 'poll'));

const WARM_UP = 50;
const MARKS = (process.argv[3] || '100,300,1000').split(',').map(Number);

function residentKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmRSS:\s+(\d+) kB$/m.exec(status)[1]);
}

// What the program's malloc holds in use, in all its arenas: gdb stops the program for a moment and has it
// print its malloc statistics to its standard error, which the bridge's start keeps.
async function inUseBytes(bridge) {
  const before = bridge.stderr().length;
  const done = spawnSync('gdb', ['-p', String(bridge.pid), '-batch', '-nx', '-ex', 'call (void) malloc_stats()'],
    { encoding: 'utf8' });
  if (done.status !== 0) throw new Error('gdb could not ask for the malloc statistics: ' + done.stderr);
  let total = null;
  await eventually(() => {
    const m = /Total \(incl\. mmap\):\s*\nsystem bytes\s*=\s*\d+\s*\nin use bytes\s*=\s*(\d+)/.exec(bridge.stderr().slice(before));
    if (m) total = Number(m[1]);
    return total !== null;
  }, 'the program never printed its malloc statistics');
  return total;
}

async function answered(bridge, command, request) {
  const answer = await bridge.call(command, { request });
  if (answer.outcome !== 'resolve') throw new Error(`${command} ${request.action}: ${JSON.stringify(answer)}`);
  return answer.value;
}

// Resident memory after the warm-up and at each mark, with the program's credentials in `keyring`.
async function measure(keyring) {
  let mail = null;
  let setup = null;
  let bridge = null;
  try {
    mail = await startFakeMail();
    await mail.seed();
    setup = loopbackMailApp(mail);
    const env = { ...setup.env };
    if (keyring === 'desktop') {
      // The private session's bus, which the bridge's start leaves out of the program's environment.
      Object.assign(env, { FAKE_MAIL_KEYRING: 'desktop', DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS });
    }
    bridge = await startBridge({ app: setup.app, env });
    await answered(bridge, 'tolva_gmail', { action: 'connect', address: ADDRESS, name: 'Home', category: 'PERSONAL' });
    let account = null;
    await eventually(async () => {
      const state = await answered(bridge, 'tolva_gmail', { action: 'state' });
      account = (state.accounts || []).find((a) => a.address === ADDRESS);
      return !!account;
    }, () => 'the account never connected');
    await mail.rotate(true);
    const read = () => answered(bridge, 'tolva_transmit', { action: 'inbox', account_id: account.id, offset: 0 });
    for (let i = 0; i < WARM_UP; i++) await read();
    const marks = [{ reads: 0, kib: residentKiB(bridge.pid), bytes: await inUseBytes(bridge) }];
    let done = 0;
    for (const mark of MARKS) {
      for (; done < mark; done++) await read();
      marks.push({ reads: mark, kib: residentKiB(bridge.pid), bytes: await inUseBytes(bridge) });
    }
    return marks;
  } finally {
    await endEach(
      () => bridge && stopCleanly(bridge),
      () => setup && setup.cleanup(),
      () => mail && mail.stop(),
    );
  }
}

async function main() {
  const ours = await measure('desktop');
  const base = await measure('memory');
  const kept = (marks, i) => (marks[i].bytes - marks[0].bytes) / marks[i].reads;
  console.log(`after ${WARM_UP} reads to warm up, then after each count of reads more: the bytes malloc holds in use,`);
  console.log('what each read kept of them, and the resident memory');
  const head = (name) => name.padEnd(40);
  console.log(`reads   ${head('desktop keyring')}${head('memory keyring (baseline)')}in use, ratio`);
  for (let i = 1; i < ours.length; i++) {
    const cell = (marks) => `${marks[i].bytes} B, ${kept(marks, i).toFixed(0)} B a read, ${marks[i].kib} KiB`.padEnd(40);
    console.log(`${String(ours[i].reads).padEnd(8)}${cell(ours)}${cell(base)}${(ours[i].bytes / base[i].bytes).toFixed(2)}x`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
