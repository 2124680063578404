// The top line's world clock: local time, refreshed every 30 s. Global: TolvaTopline.
(function (root) {
  'use strict';
  function label(d) { return d.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' }); }
  function tick() {
    var el = document.getElementById('topline-clock');
    if (el) el.textContent = label(new Date());
  }
  root.TolvaTopline = Object.freeze({ label: label, tick: tick });
  function boot() { tick(); setInterval(tick, 30000); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
