// The presence motion preference (still, calm or alive), kept under "tolva.motion"; clicking the orb
// moves to the next, and so does "tolva:motion" {level}. While the system asks for reduced motion the
// orb is still whatever was stored (and the style sheet never animates it); the stored level stays for
// when the system setting is lifted.
// The orb does not breathe for ever: it stirs for a few breaths when something happens (a journal batch
// with events, an exchange, a new level) and rests otherwise, and a hidden window stops it at once, so
// an idle page draws nothing. Global: TolvaCalm.
(function (root) {
  'use strict';
  var KEY = 'tolva.motion';
  var ORDER = ['still', 'calm', 'alive'];
  var reduce = root.matchMedia ? root.matchMedia('(prefers-reduced-motion: reduce)') : null;
  function next(m) { return ORDER[(ORDER.indexOf(m) + 1) % ORDER.length]; }
  function orb() { return document.getElementById('presence-orb'); }

  function rest() {
    var o = orb();
    if (o) o.removeAttribute('data-stirring');
  }

  // A few breaths (the style sheet's finite count), restarted when already stirring.
  function stir() {
    var o = orb();
    if (!o) return;
    o.removeAttribute('data-stirring');
    if (document.visibilityState === 'hidden' || o.getAttribute('data-motion') === 'still') return;
    void o.offsetWidth;  // a fresh animation, not the tail of the last one
    o.setAttribute('data-stirring', 'true');
  }

  function set(m) {
    var o = orb();
    if (!o || ORDER.indexOf(m) < 0) return;
    o.setAttribute('data-motion', m);
    try { root.localStorage.setItem(KEY, m); } catch (e) { /* storage may be off */ }
    stir();
  }

  function boot() {
    var o = orb();
    if (!o) return;
    var stored = null;
    try { stored = root.localStorage.getItem(KEY); } catch (e) { /* storage may be off */ }
    if (reduce && reduce.matches) o.setAttribute('data-motion', 'still');
    else if (ORDER.indexOf(stored) >= 0) o.setAttribute('data-motion', stored);
    o.addEventListener('click', function () { set(next(o.getAttribute('data-motion') || 'calm')); });
    o.addEventListener('animationend', rest);
    document.addEventListener('visibilitychange', function () { if (document.visibilityState === 'hidden') rest(); });
    if (reduce && reduce.addEventListener) {
      reduce.addEventListener('change', function () { if (reduce.matches) { o.setAttribute('data-motion', 'still'); rest(); } });
    }
  }

  root.TolvaBus.on('tolva:motion', function (d) { set(d.level); });
  root.TolvaBus.on('tolva:journal-batch', function (d) { if (d.events && d.events.length) stir(); });
  root.TolvaBus.on('tolva:exchange-begin', stir);
  root.TolvaBus.mounted('tolva-calm');
  root.TolvaCalm = Object.freeze({ KEY: KEY, ORDER: ORDER, next: next, set: set, stir: stir });
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
