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

  // The conversation search is as wide as its placeholder in the page's language, so it shows whole.
  var measure = null;
  function sizeSearch() {
    var input = document.getElementById('global-search');
    if (!input || !input.getClientRects().length) return;
    var s = root.getComputedStyle(input);
    var ctx = measure || (measure = document.createElement('canvas').getContext('2d'));
    if (!ctx) return;
    ctx.font = [s.fontStyle, s.fontWeight, s.fontSize, s.fontFamily].join(' ');
    var room = Math.ceil(ctx.measureText(input.placeholder || '').width) + parseFloat(s.paddingLeft) +
      parseFloat(s.paddingRight) + parseFloat(s.borderLeftWidth) + parseFloat(s.borderRightWidth) + 8;
    var width = Math.max(180, room) + 'px';
    if (input.style.width !== width) input.style.width = width;
  }

  // The top bar keeps one row with the House status whole. When its items do not fit, it sheds, one step
  // at a time, what the page also shows elsewhere (tolva-layout.css): the weather glance (the Home weather
  // card), the wordmark's letters (the mark stays), the language's name (its flag stays), the clock (the
  // Home world clocks), then the conversation search (the left pane has its own). Where even that is too
  // wide (the contexts and the controls at the end in a narrow window, in some languages), it sheds its one
  // row: the end group wraps to a row of its own, so the page never grows wider than the window.
  var SHED = ['weather', 'wordmark', 'language', 'clock', 'search', 'one-row'];
  var ITEMS = '#topbar > *, #topbar .topbar-end > *';
  var fitting = false;
  // The bar's width and each item's width when it was last fitted. A change that leaves them as they were
  // (the clock turning a minute in tabular digits, a status word of the same width) needs no new fitting,
  // which would lay out the whole page for each item it sheds.
  var fitted = null;
  function widths(bar) {
    var items = bar.querySelectorAll(ITEMS);
    var out = [bar.clientWidth];
    for (var i = 0; i < items.length; i++) out.push(Math.round(items[i].getBoundingClientRect().width));
    return out.join(' ');
  }
  // Whether an item of the bar reaches into its end padding or past it, on either side; with `edge`, only
  // past the bar's own edge, into or beyond the window's.
  function overflows(bar, edge) {
    var box = bar.getBoundingClientRect();
    var s = root.getComputedStyle(bar);
    var start = box.left + (edge ? 0 : parseFloat(s.paddingLeft)) - 1;
    var end = box.right - (edge ? 0 : parseFloat(s.paddingRight)) + 1;
    var items = bar.querySelectorAll(ITEMS);
    for (var i = 0; i < items.length; i++) {
      var r = items[i].getBoundingClientRect();
      if (r.width && (r.left < start || r.right > end)) return true;
    }
    return bar.scrollWidth > bar.clientWidth + 1;
  }
  function fitTopBar() {
    var bar = document.getElementById('topbar');
    if (!bar || fitting) return;
    fitting = true;
    sizeSearch();
    if (fitted === widths(bar) && !overflows(bar)) {
      fitting = false;
      return;
    }
    var html = document.documentElement;
    var shed = [];
    html.setAttribute('data-topbar-shed', '');
    // The one row goes only where an item would pass the bar's edge: one reaching into its padding alone
    // still shows whole in the window.
    while (shed.length < SHED.length && overflows(bar, SHED[shed.length] === 'one-row')) {
      shed.push(SHED[shed.length]);
      html.setAttribute('data-topbar-shed', shed.join(' '));
    }
    fitted = widths(bar);
    fitting = false;
  }
  function followItems() {
    var bar = document.getElementById('topbar');
    if (!bar || !root.MutationObserver) return;
    new root.MutationObserver(fitTopBar).observe(bar, { subtree: true, childList: true, characterData: true, attributes: true,
      attributeFilter: ['placeholder', 'hidden', 'class', 'style'] });
    new root.MutationObserver(fitTopBar).observe(document.documentElement, { attributes: true,
      attributeFilter: ['data-view', 'data-width', 'data-tolva-lang', 'data-tolva-dir', 'data-left-pane'] });
    if (document.fonts && document.fonts.ready) document.fonts.ready.then(fitTopBar);
  }

  function boot() { apply(); followTopBar(); followItems(); fitTopBar(); }
  root.TolvaWideContext = Object.freeze({ WIDE_MIN: WIDE_MIN, widthClass: widthClass, apply: apply, fitTopBar: fitTopBar });
  root.addEventListener('resize', function () { apply(); fitTopBar(); });
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
