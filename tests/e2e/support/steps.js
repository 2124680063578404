'use strict';
// The fixtures' steps, told on standard error as each begins: node's test runner passes a test file's
// output on as it comes, and ctest keeps it, so a test ended by its time limit shows the step it was in.

function logStep(text) {
  process.stderr.write(`[${process.uptime().toFixed(1)} s] ${text}\n`);
}

module.exports = { logStep };
