'use strict';
// Every modal opens inside the visible area below the top bar and scrolls inside itself: core setup (at
// its first step and with the taller machine summary) and onboarding, at 1280 x 720 and in smaller
// windows where the top bar wraps to more lines. A screenshot of each size is kept in the test output.

const test = require('node:test');
const assert = require('node:assert/strict');
const { useBridgeAndBrowser } = require('./support/harness');
const { openPage, shot } = require('./support/page');

const app = useBridgeAndBrowser(test);

// Where the top bar ends, the window's size and each open modal's box, in page pixels.
function measure() {
  const bar = document.getElementById('topbar').getBoundingClientRect();
  const modals = [...document.querySelectorAll('.modal-root:not([hidden]) .modal')].map((m) => {
    const r = m.getBoundingClientRect();
    return { name: m.className, top: r.top, bottom: r.bottom, left: r.left, right: r.right };
  });
  return { barBottom: bar.bottom, width: innerWidth, height: innerHeight, modals };
}

function assertInside(box, where) {
  assert.ok(box.modals.length > 0, where + ': a modal is open');
  for (const m of box.modals) {
    const at = `${where}, ${m.name}: ${JSON.stringify(m)} in ${JSON.stringify({ ...box, modals: undefined })}`;
    assert.ok(m.top >= box.barBottom, at + ': its top is below the top bar');
    assert.ok(m.bottom <= box.height, at + ': its bottom is inside the window');
    assert.ok(m.left >= 0 && m.right <= box.width, at + ': it is inside the window sideways');
  }
}

test('every modal stays inside the visible area below the top bar', async () => {
  const sizes = [
    { name: '1280x720', width: 1280, height: 720 },
    { name: '1024x600', width: 1024, height: 600 },
    { name: '800x480', width: 800, height: 480 },
  ];
  for (const size of sizes) {
    const { page, errors } = await openPage(app.browser, app.bridge);
    await page.setViewportSize({ width: size.width, height: size.height });
    // The first page meets the first step; the setup state it moves on is the app's, so later pages
    // open at the machine summary.
    await page.waitForSelector('#tolva-core-root[data-open="true"] .core-setup[data-phase]');
    assertInside(await page.evaluate(measure), size.name + ', core setup');
    if (await page.getAttribute('.core-setup', 'data-phase') === 'WELCOME') await page.click('#core-check-machine');
    await page.waitForSelector('#tolva-core-root .core-setup[data-phase="DEVICE_CHECKED"]');
    assertInside(await page.evaluate(measure), size.name + ', core setup with the machine summary');
    await shot(page, `page-modal-core-setup-${size.name}.png`);
    // Its last button can be reached by scrolling inside the modal.
    await page.click('#core-configure', { trial: true });

    await page.click('#tolva-onboarding-open');
    await page.waitForSelector('#tolva-onboarding-root:not([hidden]) .modal');
    assertInside(await page.evaluate(measure), size.name + ', core setup and onboarding');
    await shot(page, `page-modal-onboarding-${size.name}.png`);
    assert.deepEqual(errors.filter((e) => !/Failed to load resource/.test(e)), [], size.name);
    await page.close();
  }
});
