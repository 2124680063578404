// The particle face: a slow field of points drawn on a canvas, used inside the core setup frame.
// Global: TolvaHomeFace.
(function (root) {
  'use strict';
  function points(count, seed) {
    var s = seed || 7;
    function rnd() { s = (s * 16807) % 2147483647; return (s - 1) / 2147483646; }
    var out = [];
    for (var i = 0; i < count; i++) {
      var a = rnd() * Math.PI * 2;
      var r = Math.sqrt(rnd());
      out.push({ x: Math.cos(a) * r, y: Math.sin(a) * r * 1.15, p: rnd() * Math.PI * 2 });
    }
    return out;
  }
  function draw(canvas, t) {
    var ctx = canvas.getContext && canvas.getContext('2d');
    if (!ctx) return;
    var w = canvas.width, h = canvas.height;
    ctx.clearRect(0, 0, w, h);
    var field = canvas.__tolvaField || (canvas.__tolvaField = points(420, 11));
    field.forEach(function (pt) {
      var glow = 0.35 + 0.35 * Math.sin(pt.p + t / 900);
      ctx.fillStyle = 'rgba(126, 200, 255,' + glow.toFixed(3) + ')';
      ctx.fillRect(w / 2 + pt.x * w * 0.38, h / 2 + pt.y * h * 0.34, 2, 2);
    });
  }
  // The field shimmers for a short spell each time it comes into view, then rests on a still frame; out
  // of view, in a hidden window or with reduced motion it draws no frames at all.
  var SPELL_MS = 8000;
  function start(canvas) {
    var reduce = root.matchMedia && root.matchMedia('(prefers-reduced-motion: reduce)');
    var inView = false;
    var frameId = 0;
    var spellEnds = 0;
    function running() { return frameId !== 0; }
    function stop() { if (running()) root.cancelAnimationFrame(frameId); frameId = 0; }
    function frame(t) {
      frameId = 0;
      draw(canvas, t);
      if (Date.now() < spellEnds && inView && document.visibilityState !== 'hidden') frameId = root.requestAnimationFrame(frame);
    }
    // A spell starts only when the field comes into view or the window is shown again: an observer that
    // reports the same state again (as one engine does while the frame sits still) must not renew it, or
    // the field would shimmer for ever.
    var shown = false;
    function wake() {
      var now = inView && document.visibilityState !== 'hidden';
      var appearing = now && !shown;
      shown = now;
      if (!now) { stop(); return; }
      if (!appearing) return;
      if (reduce && reduce.matches) { stop(); draw(canvas, 0); return; }
      spellEnds = Date.now() + SPELL_MS;
      if (!running()) frameId = root.requestAnimationFrame(frame);
    }
    document.addEventListener('visibilitychange', wake);
    if (root.IntersectionObserver) {
      new root.IntersectionObserver(function (entries) {
        inView = entries[entries.length - 1].isIntersecting;
        wake();
      }).observe(canvas);
    } else {
      inView = true;
      wake();
    }
  }
  root.TolvaHomeFace = Object.freeze({ SPELL_MS: SPELL_MS, points: points, draw: draw, start: start });
  function boot() { var c = document.getElementById('tolva-face'); if (c) start(c); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
