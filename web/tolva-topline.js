// The top line's world clock: local time in hours and minutes, refreshed when the minute turns.
// Global: TolvaTopline.
(function (root) {
  'use strict';
  function label(d) { return d.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' }); }
  function tick() {
    var el = document.getElementById('topline-clock');
    if (el) el.textContent = label(new Date());
  }
  root.TolvaTopline = Object.freeze({ label: label, tick: tick });
  function untilNextMinute() { return 60000 - (Date.now() % 60000) + 5; }
  function boot() {
    tick();
    setTimeout(function again() { tick(); setTimeout(again, untilNextMinute()); }, untilNextMinute());
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
