// Marks the document wide or narrow so the style sheets can lay out the three panes or stack them.
// Global: TolvaWideContext.
(function (root) {
  'use strict';
  var WIDE_MIN = 1280;
  function widthClass(width) { return width >= WIDE_MIN ? 'wide' : width >= 960 ? 'regular' : 'narrow'; }
  function apply() {
    document.documentElement.setAttribute('data-width', widthClass(root.innerWidth || 0));
  }
  root.TolvaWideContext = Object.freeze({ WIDE_MIN: WIDE_MIN, widthClass: widthClass, apply: apply });
  root.addEventListener('resize', apply);
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', apply); else apply();
})(window);
