// The presence body: how strongly the orb breathes for each motion preference.
// Global: TolvaConsciousness.
(function (root) {
  'use strict';
  var LEVELS = { still: 0, calm: 1, alive: 2 };
  function level(motion) { return Object.prototype.hasOwnProperty.call(LEVELS, motion) ? LEVELS[motion] : 1; }
  function apply(orb, motion, busy) {
    if (!orb) return;
    var breath = String(level(motion) * (busy ? 2 : 1));
    // Set at every turn of the journal; the same value is left as it stands.
    if (orb.style.getPropertyValue('--breath') !== breath) orb.style.setProperty('--breath', breath);
  }
  root.TolvaConsciousness = Object.freeze({ LEVELS: LEVELS, level: level, apply: apply });
})(window);
