'use strict';
// The one bounded wait of the browser tests: asks `check` again and again (it may be async) until it
// holds, and fails the test naming `what` (a text, or a function that tells what was last seen) when it
// has not held within the time limit. Waits inside the page use Playwright's own waitForSelector /
// waitForFunction, which are bounded the same way. A check that holds ends the wait at once, so the bound
// only keeps a fault from hanging the run and sits far above what anything takes on a busy machine.

const assert = require('node:assert/strict');

const LIMIT_MS = 60000;
const EVERY_MS = 25;

async function eventually(check, what, { limitMs = LIMIT_MS, everyMs = EVERY_MS } = {}) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() >= deadline) assert.fail('timed out: ' + (typeof what === 'function' ? what() : what));
    await new Promise((resolve) => setTimeout(resolve, everyMs));
  }
}

module.exports = { eventually };
