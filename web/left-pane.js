// The left pane: folds to a narrow strip and back; the navigation stays reachable.
// Global: TolvaLeftPane.
(function (root) {
  'use strict';
  var button = null;
  function folded() { return document.documentElement.getAttribute('data-left-pane') === 'folded'; }
  // The arrow points the way the pane moves: toward the window's edge it sits on to fold, away from it
  // to unfold. The pane sits on the left, or on the right in a right-to-left language. The button is
  // written left to right so that the arrow is never mirrored.
  function draw() {
    if (!button) return;
    var rtl = document.documentElement.getAttribute('dir') === 'rtl';
    var towardEdge = rtl ? '\u203a' : '\u2039';
    var away = rtl ? '\u2039' : '\u203a';
    button.textContent = folded() ? away : towardEdge;
    button.setAttribute('aria-label', folded() ? 'Unfold the side pane' : 'Fold the side pane');
    button.setAttribute('aria-expanded', folded() ? 'false' : 'true');
  }
  function set(fold) {
    document.documentElement.setAttribute('data-left-pane', fold ? 'folded' : 'open');
    draw();
  }
  function boot() {
    var pane = document.getElementById('left-pane');
    if (!pane) return;
    button = root.TolvaBus.need('TolvaDom').el('button', {
      type: 'button', className: 'ghost left-pane-toggle', attrs: { dir: 'ltr' },
      on: { click: function () { set(!folded()); } }
    });
    pane.insertBefore(button, pane.firstChild);
    set(false);
  }
  root.TolvaBus.on('tolva:language', draw);
  root.TolvaLeftPane = Object.freeze({ fold: function () { set(true); }, unfold: function () { set(false); }, folded: folded });
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
