'use strict';
// The core setup face shimmers for one spell each time it comes into view, and an observer that reports
// the same state again (WebKit does while the frame sits still) does not renew the spell.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

test('a repeated in-view report does not renew the face\'s spell', () => {
  let now = 0;
  let frames = [];
  let report = null;
  const window = {
    requestAnimationFrame: (f) => { frames.push(f); return frames.length; },
    cancelAnimationFrame: () => {},
    IntersectionObserver: function (callback) { report = callback; this.observe = () => {}; },
  };
  const document = { readyState: 'loading', visibilityState: 'visible', addEventListener() {} };
  loadPage(['tolva-home-face.js'], { window, document, Date: { now: () => now } });
  const canvas = {};
  window.TolvaHomeFace.start(canvas);
  // Runs the frames asked for, moving the clock on 100 ms per frame, until none is asked or `until`.
  const run = (until) => {
    let drawn = 0;
    while (frames.length && now < until) {
      const next = frames;
      frames = [];
      now += 100;
      next.forEach((f) => f(now));
      drawn += next.length;
      report([{ isIntersecting: true }]);
    }
    return drawn;
  };
  report([{ isIntersecting: true }]);
  assert.ok(run(60000) > 0, 'it shimmers when it comes into view');
  assert.ok(now <= window.TolvaHomeFace.SPELL_MS + 200, 'and stops after one spell, at ' + now + ' ms');
  assert.equal(frames.length, 0);
  report([{ isIntersecting: false }]);
  report([{ isIntersecting: true }]);
  assert.equal(frames.length, 1, 'back in view it starts a new spell');
});
