// Home activity: the reminders and to-dos of the home board counted by kind.
// Global: TolvaHomeActivity.
(function (root) {
  'use strict';
  function count(items) {
    var out = {};
    (items || []).forEach(function (i) { out[i.kind] = (out[i.kind] || 0) + 1; });
    return out;
  }
  function render(items) {
    var el = document.getElementById('tolva-home-activity');
    if (!el) return;
    var c = count(items);
    el.textContent = Object.keys(c).length ? Object.keys(c).map(function (k) { return k + ': ' + c[k]; }).join(' \u00b7 ') : '';
  }
  root.TolvaHomeActivity = Object.freeze({ count: count, render: render });
})(window);
