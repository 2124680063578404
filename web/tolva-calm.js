// The presence motion preference (still, calm or alive), kept under "tolva.motion"; clicking the orb
// moves to the next, and so does "tolva:motion" {level}. A system request for reduced motion starts it
// still; a stored preference is then restored. Global: TolvaCalm.
(function (root) {
  'use strict';
  var KEY = 'tolva.motion';
  var ORDER = ['still', 'calm', 'alive'];
  function next(m) { return ORDER[(ORDER.indexOf(m) + 1) % ORDER.length]; }
  function set(m) {
    var orb = document.getElementById('presence-orb');
    if (!orb || ORDER.indexOf(m) < 0) return;
    orb.setAttribute('data-motion', m);
    try { root.localStorage.setItem(KEY, m); } catch (e) { /* storage may be off */ }
  }
  function boot() {
    var orb = document.getElementById('presence-orb');
    if (!orb) return;
    if (root.matchMedia && root.matchMedia('(prefers-reduced-motion: reduce)').matches) orb.setAttribute('data-motion', 'still');
    orb.addEventListener('click', function () { set(next(orb.getAttribute('data-motion') || 'calm')); });
    var stored = null;
    try { stored = root.localStorage.getItem(KEY); } catch (e) { /* storage may be off */ }
    if (ORDER.indexOf(stored) >= 0) orb.setAttribute('data-motion', stored);
  }
  root.TolvaBus.on('tolva:motion', function (d) { set(d.level); });
  root.TolvaBus.mounted('tolva-calm');
  root.TolvaCalm = Object.freeze({ KEY: KEY, ORDER: ORDER, next: next, set: set });
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
