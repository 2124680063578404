'use strict';
// An X display of its own for a test: Xvfb picks a free display number and reports it.

const { spawn } = require('node:child_process');
const { withoutDesktop, askThenKill } = require('./session');
const { logStep } = require('./steps');

// Answers { display: ":N", process, stop }; `stop()` ends the server and answers once it is gone, or fails
// naming it when it does not end (asked, then killed, like a session: support/session.js).
function startXvfb() {
  logStep('starting Xvfb');
  return new Promise((resolve, reject) => {
    // The server ends with this process too, should it end without `stop()` (a test killed at its time
    // limit); the programs on its display end with it. It does not reset when its last client leaves: a
    // program that connects during a reset is refused ("unable to open display").
    const xvfb = spawn('setpriv', ['--pdeathsig', 'TERM', '--',
      'Xvfb', '-displayfd', '3', '-screen', '0', '1440x900x24', '-nolisten', 'tcp', '-noreset'], {
      env: withoutDesktop(),
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    const exited = new Promise((done) => xvfb.on('exit', done));
    let display = null;
    const stop = async () => {
      logStep(`ending Xvfb ${display}`);
      const running = () => xvfb.exitCode === null && xvfb.signalCode === null;
      await askThenKill((sig) => { if (running()) xvfb.kill(sig); },
        () => running() && `Xvfb ${display} (pid ${xvfb.pid})`);
      await exited;
      // Nothing may keep node waiting on the server's pipes.
      xvfb.stdio[2].destroy();
      xvfb.stdio[3].destroy();
    };
    let out = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not report a display')), 15000);
    xvfb.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        clearTimeout(timer);
        display = ':' + out.trim();
        resolve({ display, process: xvfb, stop });
      }
    });
    xvfb.on('exit', (code) => { clearTimeout(timer); reject(new Error('Xvfb exited with ' + code)); });
  });
}

module.exports = { startXvfb };
