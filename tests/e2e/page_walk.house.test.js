'use strict';
// The whole walk on a fresh profile against a fake House on 127.0.0.1:7433: core setup to COMPLETE, the
// pairing view, ask, pair and approval, the realm with the journal's thread and its messages, a saved
// draft in the drafts list, and a proposal in the decision pane declined with NOT NOW.
//
// It needs a fake House program that listens on 127.0.0.1:7433, approves pairing, serves a journal with
// messages and one open proposal, and accepts decisions: TOLVA_FAKE_HOUSE names it (it prints one line
// "READY" when listening), and the House commands must be wired into the dispatcher. Until both hold,
// the test is skipped with the reason.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { spawn } = require('node:child_process');
const { startBridge, launchBrowser } = require('./support/harness');
const { openPage, shot } = require('./page_helpers');

function startFakeHouse(program) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, ['--port', '7433', '--auto-approve', '--journal', 'page-walk'], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    const timer = setTimeout(() => reject(new Error('the fake House did not report READY')), 15000);
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('READY\n')) { clearTimeout(timer); resolve(child); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error('the fake House exited with ' + code)); });
  });
}

test('fresh profile to the realm: setup, pairing, thread, draft and a declined proposal', async (t) => {
  const program = process.env.TOLVA_FAKE_HOUSE;
  if (!program || !fs.existsSync(program)) {
    t.skip('waits for a fake House program on 127.0.0.1:7433 (TOLVA_FAKE_HOUSE)');
    return;
  }
  const bridge = await startBridge();
  const probe = await bridge.call('app_state', {});
  if (!probe.value || typeof probe.value.conn !== 'string') {
    await bridge.stop();
    t.skip('waits for app_state and the House commands to be wired into the dispatcher');
    return;
  }
  const house = await startFakeHouse(program);
  const browser = await launchBrowser();
  try {
    const { page, calls, names } = await openPage(browser, bridge);

    // Core setup to COMPLETE.
    await page.waitForSelector('#core-check-machine');
    await page.click('#core-check-machine');
    await page.click('#core-configure');
    await page.click('#core-prepare');
    await page.check('#core-ack');
    await page.click('#core-accept');
    await page.click('#core-complete');
    await page.waitForSelector('#tolva-core-root[data-open="false"]', { state: 'attached' });
    await page.waitForSelector('#view-pair:not([hidden])');
    await shot(page, 'page-walk-pairing.png');

    // Ask, pair, approval.
    await page.click('#btn-local-house');
    await page.click('#btn-ask');
    await page.waitForSelector('#pair-who:not([hidden])');
    assert.match(await page.textContent('#who-fp'), /^[0-9a-f]{4}(-[0-9a-f]{4}){3}$/);
    await page.click('#btn-pair');
    await page.waitForSelector('#pair-wait:not([hidden])');
    assert.match(await page.textContent('#pair-code'), /^\d{6}$/);
    await shot(page, 'page-walk-waiting.png');

    // First contact, then the realm with the journal's thread and its messages.
    await page.waitForSelector('#first-contact-continue', { timeout: 20000 });
    await page.click('#first-contact-continue');
    await page.waitForSelector('#view-realm:not([hidden])');
    await page.waitForSelector('#thread-list button[data-thread-id]');
    await page.click('#context-tolva');
    await page.waitForSelector('#thread .msg-body');
    assert.ok((await page.locator('#thread .msg').count()) >= 1);
    await shot(page, 'page-walk-realm.png');

    // A saved draft appears in the drafts list.
    await page.fill('#input', 'Please check the <b>boiler</b>');
    await page.click('#btn-send');
    await page.waitForSelector('#drafts .draft');
    assert.equal(await page.textContent('#drafts .draft .draft-text'), 'Please check the <b>boiler</b>');
    assert.ok(names().includes('save_draft'));

    // A proposal in the decision pane; NOT NOW sends a refusal.
    await page.waitForSelector('.decision-card .decision-decline', { timeout: 20000 });
    await page.click('.decision-card .decision-decline');
    await page.waitForFunction(() => document.querySelector('.decision-result').textContent.length > 0);
    const decide = calls.filter((c) => c.name === 'approval_decide').map((c) => JSON.parse(c.body));
    assert.equal(decide.length, 1);
    assert.equal(decide[0].approve, false);
    await shot(page, 'page-walk-decision.png');
    await page.close();
  } finally {
    await browser.close();
    house.kill('SIGTERM');
    await bridge.stop();
  }
});
