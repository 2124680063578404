'use strict';
// An X display of its own for a test: Xvfb picks a free display number and reports it.

const { spawn } = require('node:child_process');
const { withoutDesktop } = require('./session');

// Answers { display: ":N", process, stop }; `stop()` ends the server and answers once it is gone.
function startXvfb() {
  return new Promise((resolve, reject) => {
    // The server ends with this process too, should it end without `stop()` (a test killed at its time
    // limit); the programs on its display end with it.
    const xvfb = spawn('setpriv', ['--pdeathsig', 'TERM', '--',
      'Xvfb', '-displayfd', '3', '-screen', '0', '1440x900x24', '-nolisten', 'tcp'], {
      env: withoutDesktop(),
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    const exited = new Promise((done) => xvfb.on('exit', done));
    const stop = async () => {
      if (xvfb.exitCode === null && xvfb.signalCode === null) xvfb.kill('SIGTERM');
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
        resolve({ display: ':' + out.trim(), process: xvfb, stop });
      }
    });
    xvfb.on('exit', (code) => { clearTimeout(timer); reject(new Error('Xvfb exited with ' + code)); });
  });
}

module.exports = { startXvfb };
