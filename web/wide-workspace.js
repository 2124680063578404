// Lets the owner fold the activity rail away on narrow windows; the choice lasts for the session.
// Global: TolvaWideWorkspace.
(function (root) {
  'use strict';
  var folded = false;
  function set(value) {
    folded = !!value;
    document.documentElement.setAttribute('data-rail', folded ? 'folded' : 'open');
  }
  root.TolvaWideWorkspace = Object.freeze({ fold: function () { set(true); }, unfold: function () { set(false); },
    toggle: function () { set(!folded); }, folded: function () { return folded; } });
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', function () { set(false); }); else set(false);
})(window);
