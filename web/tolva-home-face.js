// The particle face: a still field of points drawn on a canvas, used inside the core setup frame.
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
  // The field is drawn once and then stays as it is: a moving field kept the window's web process and its
  // compositor busy for seconds after every start, and nothing on the setup surface needs it to move.
  function start(canvas) { draw(canvas, 0); }
  root.TolvaHomeFace = Object.freeze({ points: points, draw: draw, start: start });
  function boot() { var c = document.getElementById('tolva-face'); if (c) start(c); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
