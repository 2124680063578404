// Marks the document wide or narrow so the style sheets can lay out the three panes or stack them, and
// gives them the top bar's height (--topbar-height), below which the modal roots open: the bar wraps to
// more lines in a narrow window. Global: TolvaWideContext.
(function (root) {
  'use strict';
  var WIDE_MIN = 1280;
  function widthClass(width) { return width >= WIDE_MIN ? 'wide' : width >= 960 ? 'regular' : 'narrow'; }
  function apply() {
    document.documentElement.setAttribute('data-width', widthClass(root.innerWidth || 0));
  }
  function followTopBar() {
    var bar = document.getElementById('topbar');
    if (!bar) return;
    var set = function () {
      document.documentElement.style.setProperty('--topbar-height', Math.ceil(bar.getBoundingClientRect().height) + 'px');
    };
    set();
    if (root.ResizeObserver) new root.ResizeObserver(set).observe(bar);
    else root.addEventListener('resize', set);
  }
  function boot() { apply(); followTopBar(); }
  root.TolvaWideContext = Object.freeze({ WIDE_MIN: WIDE_MIN, widthClass: widthClass, apply: apply });
  root.addEventListener('resize', apply);
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
