'use strict';
// Motion costs nothing while nothing happens: the presence orb breathes a few times when something
// changes and then rests (no animation runs for ever), a hidden window stops it at once, the system's
// reduced-motion setting keeps it still over a stored level, and the particle face of core setup is drawn
// once and stays still; at rest, on the first screen and after setup with the
// modules, nothing wakes the page more than once a simulated minute but the world clocks, drawn every 15 s
// on the quarter minutes of the wall clock.

const test = require('node:test');
const assert = require('node:assert/strict');
const { useBridgeAndBrowser } = require('./support/harness');
const { openPage } = require('./support/page');
const { eventually } = require('./support/poll');

const app = useBridgeAndBrowser(test);

// The page's animations: how many run, and how many of them would never end.
const animations = () => {
  const all = document.getAnimations();
  return {
    running: all.filter((a) => a.playState === 'running').length,
    endless: all.filter((a) => a.effect.getComputedTiming().iterations === Infinity).length,
  };
};

test('the orb rests until something happens, breathes a few times, and stops in a hidden window', async () => {
  const cases = [
    { name: 'calm', stored: 'calm', reduce: 'no-preference', motion: 'calm', stirs: true },
    { name: 'alive', stored: 'alive', reduce: 'no-preference', motion: 'alive', stirs: true },
    { name: 'still', stored: 'still', reduce: 'no-preference', motion: 'still', stirs: false },
    { name: 'reduced motion over a stored alive', stored: 'alive', reduce: 'reduce', motion: 'still', stirs: false },
  ];
  for (const c of cases) {
    const { page, errors } = await openPage(app.browser, app.bridge, {
      query: 'preview=q59&context=tolva',
      before: async (p) => {
        await p.emulateMedia({ reducedMotion: c.reduce });
        await p.addInitScript((m) => localStorage.setItem('tolva.motion', m), c.stored);
      },
    });
    await page.click('#first-contact-continue');
    await page.waitForSelector('#view-realm:not([hidden])');
    assert.equal(await page.getAttribute('#presence-orb', 'data-motion'), c.motion, c.name);
    assert.equal(await page.evaluate(() => localStorage.getItem('tolva.motion')), c.stored, c.name + ': the stored level stays');
    // Whatever the page did while opening, the orb rests once it is done: nothing runs for ever.
    await page.evaluate(() => document.getElementById('presence-orb').dispatchEvent(new Event('animationend')));
    assert.deepEqual(await page.evaluate(animations), { running: 0, endless: 0 }, c.name + ': at rest');

    // Something happens: a few breaths, never an endless one.
    await page.evaluate(() => window.TolvaCalm.stir());
    const stirred = await page.evaluate(animations);
    assert.deepEqual(stirred, { running: c.stirs ? 1 : 0, endless: 0 }, c.name + ': stirred');

    // The window is hidden: the orb stops at once.
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    assert.deepEqual(await page.evaluate(animations), { running: 0, endless: 0 }, c.name + ': hidden');
    await page.evaluate(() => window.TolvaCalm.stir());
    assert.deepEqual(await page.evaluate(animations), { running: 0, endless: 0 }, c.name + ': no stirring while hidden');
    assert.deepEqual(errors, [], c.name);
    await page.close();
  }
});

test('the particle face is drawn once and asks for no frames: in view, out of it and back', async () => {
  const { page } = await openPage(app.browser, app.bridge, {
    before: async (p) => {
      await p.clock.install();
      // Counts the frames each document asks for.
      await p.addInitScript(() => {
        const raf = window.requestAnimationFrame;
        window.__frameRequests = 0;
        window.requestAnimationFrame = function (cb) { window.__frameRequests++; return raf.call(window, cb); };
      });
    },
  });
  await page.waitForSelector('#tolva-core-root[data-open="true"] .core-face');
  let frame = null;
  await eventually(async () => {
    frame = page.frames().find((f) => f.url().endsWith('/tolva-core-face.html'));
    return !!frame && (await frame.evaluate(() => document.readyState)) === 'complete';
  }, 'the face has loaded');
  // The field is on the canvas: some of its pixels are lit.
  const lit = await frame.evaluate(() => {
    const c = document.getElementById('tolva-face');
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 3; i < data.length; i += 4) if (data[i] > 0) n++;
    return n;
  });
  assert.ok(lit > 400, 'the field is drawn (' + lit + ' lit pixels)');
  const coreRoot = (hidden) => page.evaluate((h) => { document.getElementById('tolva-core-root').hidden = h; }, hidden);
  await page.clock.runFor(4000);
  await coreRoot(true);
  await page.clock.runFor(4000);
  await coreRoot(false);
  await page.clock.runFor(10000);
  assert.equal(await frame.evaluate(() => window.__frameRequests), 0, 'no frame was asked for');
  await page.close();
});

// Runs in every document before its own scripts, under the page clock: notes each timer and frame
// callback the document runs, with the line that asked for it (and, in __wokeAt, the time it ran).
function noteWakeUps() {
  window.__wakeUps = [];
  window.__wokeAt = [];
  for (const name of ['setTimeout', 'setInterval', 'requestAnimationFrame']) {
    const original = window[name];
    window[name] = function (callback, ...rest) {
      if (typeof callback !== 'function') return original.call(window, callback, ...rest);
      const asker = (new Error().stack || '').split('\n').slice(2, 3).join('').trim();
      return original.call(window, function () {
        window.__wakeUps.push(name + ' ' + asker);
        window.__wokeAt.push([name + ' ' + asker, Date.now()]);
        return callback.apply(this, arguments);
      }, ...rest);
    };
  }
}

// The callbacks every document of the page ran while the page clock moved on by `ms`, counted by the
// line that asked for them.
async function wakeUpsIn(page, ms) {
  const seen = () => Promise.all(page.frames().map((f) => f.evaluate(() => window.__wakeUps.slice()).catch(() => [])));
  const before = await seen();
  await page.clock.runFor(ms);
  const after = await seen();
  const counts = {};
  after.forEach((list, i) => list.slice((before[i] || []).length).forEach((w) => { counts[w] = (counts[w] || 0) + 1; }));
  return counts;
}

test('at rest the page wakes at most once a minute for anything it shows but the world clocks, which redraw every 15 s: the first screen, and after setup with the modules', async () => {
  const { page, errors } = await openPage(app.browser, app.bridge, {
    before: async (p) => {
      await p.clock.install();
      await p.addInitScript(noteWakeUps);
    },
  });
  await page.waitForSelector('#tolva-core-root[data-open="true"] #core-check-machine');
  // What the page does as it opens (the first answers) is over within a simulated minute; the next one is
  // the page at rest.
  await page.clock.runFor(60000);
  const first = await wakeUpsIn(page, 60000);
  for (const [asker, n] of Object.entries(first)) assert.ok(n <= 1, 'the first screen: ' + asker + ' ran ' + n + ' times');

  // Core setup to COMPLETE starts both built-in modules; their cards mount in the Home panel.
  await page.click('#core-check-machine');
  await page.click('#core-configure');
  await page.click('#core-prepare');
  await page.check('#core-ack');
  await page.click('#core-accept');
  await page.click('#core-complete');
  await eventually(async () => (await page.locator('#panel-home .tl-clocks').count()) > 0, 'the world clocks mount');
  // From here only the test moves the clock, so each timer runs at the time it asked for.
  await page.clock.pauseAt(await page.evaluate(() => Date.now()) + 1000);
  await page.clock.runFor(60000);
  const later = await wakeUpsIn(page, 60000);
  const clocks = Object.keys(later).filter((asker) => /tolva\.clocks\/payload\/clocks\.js/.test(asker));
  assert.equal(clocks.length, 1, 'the world clocks keep one timer: ' + JSON.stringify(later));
  assert.equal(later[clocks[0]], 4, 'the world clocks redraw every 15 s');
  // ...on the quarter minutes (a few milliseconds past each), so that a minute turns in the clocks as it
  // turns in the top bar's clock.
  const clockTimes = (await page.evaluate(() => window.__wokeAt)).filter(([asker]) => asker === clocks[0]).slice(-4);
  assert.deepEqual(clockTimes.map(([, at]) => at % 15000), [5, 5, 5, 5], 'the world clocks redraw on the quarter minutes');
  for (const [asker, n] of Object.entries(later)) {
    if (asker !== clocks[0]) assert.ok(n <= 1, 'after setup: ' + asker + ' ran ' + n + ' times');
  }
  assert.deepEqual(errors.filter((e) => !e.includes('status of 4')), []);
  await page.close();
});
