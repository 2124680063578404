'use strict';
// The core setup face draws its field once and asks for no frames after it: a moving field kept the
// window busy long after the page had settled.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

test('the face draws its field once and asks for no frames', () => {
  let frames = 0;
  let observers = 0;
  const window = {
    requestAnimationFrame: () => ++frames,
    IntersectionObserver: function () { observers++; this.observe = () => {}; },
  };
  const document = { readyState: 'loading', visibilityState: 'visible', addEventListener() {} };
  loadPage(['tolva-home-face.js'], { window, document });
  let dots = 0;
  const ctx = { clearRect() {}, fillRect() { dots++; } };
  window.TolvaHomeFace.start({ width: 320, height: 320, getContext: () => ctx });
  assert.equal(dots, 420, 'the whole field is drawn at once');
  assert.equal(frames, 0, 'no frame is asked for');
  assert.equal(observers, 0, 'nothing watches for it to come into view');
});
