// The top line's world clock: local time in the page's language and its clock, refreshed when the minute
// turns and at a change of language. Global: TolvaTopline.
(function (root) {
  'use strict';
  function label(d) { return root.TolvaI18n.dateTime({ hour: '2-digit', minute: '2-digit' }).format(d); }
  // Writes only a changed line: the first tick after a change of language may find the same one.
  function tick() {
    var el = document.getElementById('topline-clock');
    if (el) root.TolvaBus.need('TolvaDom').keepText(el, label(new Date()));
  }
  root.TolvaTopline = Object.freeze({ label: label, tick: tick });
  function untilNextMinute() { return 60000 - (Date.now() % 60000) + 5; }
  function boot() {
    tick();
    setTimeout(function again() { tick(); setTimeout(again, untilNextMinute()); }, untilNextMinute());
    root.TolvaBus.on('tolva:language', tick);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
