// The top line's world clock: local time in the page's language and its clock, refreshed every 30 s and
// at a change of language. Global: TolvaTopline.
(function (root) {
  'use strict';
  function label(d) { return root.TolvaI18n.dateTime({ hour: '2-digit', minute: '2-digit' }).format(d); }
  function tick() {
    var el = document.getElementById('topline-clock');
    if (el) el.textContent = label(new Date());
  }
  root.TolvaTopline = Object.freeze({ label: label, tick: tick });
  function boot() { tick(); setInterval(tick, 30000); root.TolvaBus.on('tolva:language', tick); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
