// Resizes the left pane by dragging its edge or with the arrow keys (240 to 480 pixels).
// Global: TolvaPaneResize.
(function (root) {
  'use strict';
  var MIN = 240, MAX = 480;
  function clamp(w) { return Math.max(MIN, Math.min(MAX, Math.round(w))); }
  function set(w) { document.documentElement.style.setProperty('--left-pane', clamp(w) + 'px'); }
  function mount(handle) {
    var startX = 0, startW = 0, dragging = false;
    handle.addEventListener('pointerdown', function (e) {
      var pane = document.getElementById('left-pane');
      dragging = true;
      startX = e.clientX;
      startW = pane ? pane.getBoundingClientRect().width : 300;
      handle.setPointerCapture(e.pointerId);
    });
    handle.addEventListener('pointermove', function (e) {
      if (!dragging) return;
      var rtl = document.documentElement.getAttribute('dir') === 'rtl';
      set(startW + (rtl ? startX - e.clientX : e.clientX - startX));
    });
    handle.addEventListener('pointerup', function () { dragging = false; });
    handle.addEventListener('keydown', function (e) {
      var pane = document.getElementById('left-pane');
      var w = pane ? pane.getBoundingClientRect().width : 300;
      if (e.key === 'ArrowLeft') set(w - 16);
      if (e.key === 'ArrowRight') set(w + 16);
    });
  }
  root.TolvaPaneResize = Object.freeze({ MIN: MIN, MAX: MAX, clamp: clamp });
  function boot() { var h = document.getElementById('pane-resize'); if (h) mount(h); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
