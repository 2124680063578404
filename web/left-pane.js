// The left pane: folds to a narrow strip and back; the navigation stays reachable.
// Global: TolvaLeftPane.
(function (root) {
  'use strict';
  function set(folded) { document.documentElement.setAttribute('data-left-pane', folded ? 'folded' : 'open'); }
  function folded() { return document.documentElement.getAttribute('data-left-pane') === 'folded'; }
  function boot() {
    var pane = document.getElementById('left-pane');
    if (!pane) return;
    var b = root.TolvaBus.need('TolvaDom').el('button', {
      type: 'button', className: 'ghost left-pane-toggle', attrs: { 'aria-label': 'Fold the left pane' }, text: '\u2039',
      on: { click: function () { set(!folded()); } }
    });
    pane.insertBefore(b, pane.firstChild);
    set(false);
  }
  root.TolvaLeftPane = Object.freeze({ fold: function () { set(true); }, unfold: function () { set(false); }, folded: folded });
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
