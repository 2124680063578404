'use strict';
// An X display of its own for a test: Xvfb picks a free display number and reports it.

const { spawn } = require('node:child_process');

// Answers { display: ":N", process }; the caller ends the process.
function startXvfb() {
  return new Promise((resolve, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1440x900x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    let out = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not report a display')), 15000);
    xvfb.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve({ display: ':' + out.trim(), process: xvfb });
      }
    });
    xvfb.on('exit', (code) => { clearTimeout(timer); reject(new Error('Xvfb exited with ' + code)); });
  });
}

module.exports = { startXvfb };
