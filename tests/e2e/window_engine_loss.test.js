'use strict';
// The window's engine (support/webkit.js) losing its page: a browser test whose engine's process ended
// under it (a crash of the web process's compositor on a loaded machine, the memory killer) fails naming the
// process that ended and what MiniBrowser reported, so that nobody takes it for a fault of the page; a
// fault of the page stays the page's.

const test = require('node:test');
const assert = require('node:assert/strict');
const { launchWebKit } = require('./support/webkit');

const PAGE = 'data:text/html,<p id="p">here</p>';
const LOST = "the window's engine lost its page: ";

// A MiniBrowser session on PAGE, handed to `body`, and ended after it whatever happened.
async function withPage(body) {
  const webkit = await launchWebKit();
  try {
    await webkit.goto(PAGE);
    assert.equal(await webkit.evaluate(() => document.getElementById('p').textContent), 'here');
    await body(webkit);
  } finally {
    await webkit.close();
  }
}

const kill = (processes, signal) => {
  for (const p of processes) process.kill(p.pid, signal);
};

test('a command after the engine lost its page names the process that ended', async (t) => {
  const kCases = [
    // SIGABRT stands for a crash: the web process handles a SIGSEGV sent to it and goes on.
    { name: 'its web process crashed', program: 'WebKitWebProcess', signal: 'SIGABRT', reported: true },
    { name: 'its web process was killed', program: 'WebKitWebProcess', signal: 'SIGKILL', reported: true },
    { name: 'the browser was killed', program: 'MiniBrowser', signal: 'SIGKILL', reported: false },
  ];
  for (const c of kCases) {
    await t.test(c.name, () => withPage(async (webkit) => {
      const targets = webkit.processes().filter((p) => p.name === c.program);
      assert.ok(targets.length > 0, `no ${c.program} among ${JSON.stringify(webkit.processes())}`);
      kill(targets, c.signal);
      await assert.rejects(webkit.evaluate(() => document.title), (e) => {
        assert.ok(e.message.startsWith(LOST), e.message);
        assert.ok(targets.some((t) => e.message.includes(`${c.program} ${t.pid} ended`)), e.message);
        if (c.reported) assert.match(e.message, /MiniBrowser reported "WebProcess CRASHED"/);
        return true;
      });
    }));
  }
});

test("a script that fails in the page is the page's failure", () => withPage(async (webkit) => {
  await assert.rejects(webkit.evaluate(() => { throw new Error('the page failed'); }), (e) => {
    assert.ok(!e.message.startsWith(LOST), e.message);
    assert.match(e.message, /the page failed/);
    return true;
  });
  // The page is still there.
  assert.equal(await webkit.evaluate(() => document.getElementById('p').textContent), 'here');
}));
