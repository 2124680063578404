// The needs rail: the same projection of open proposals as the decision pane, as a count and a list
// with a Review button that focuses the proposal. Global: TolvaNeedsRail.
(function (root) {
  'use strict';
  function attach(pane, options) {
    // The pane tells of every other projection of the queue: only what differs is written, and a
    // proposal's row (with its Review button, which may hold the focus) is kept by its id.
    pane.onChange(function (projection) {
      var Dom = root.TolvaBus.need('TolvaDom');
      var count = document.getElementById('needs-count');
      var list = document.getElementById('proposals');
      var bell = document.getElementById('bell-count');
      var n = projection.items.length;
      if (count) Dom.keepText(count, String(n));
      if (bell) { Dom.keepText(bell, String(n)); Dom.keepAttribute(bell, 'hidden', n === 0 ? '' : null); }
      if (!list) return;
      Dom.sync(list, Dom.el('ul', null, projection.items.map(function (item) {
        return Dom.el('li', { attrs: { 'data-key': item.id } }, [
          Dom.el('span', { written: true, text: item.summary }),
          Dom.el('button', { type: 'button', className: 'ghost', text: 'Review', on: { click: function () { options.review(item.id, false); } } })
        ]);
      })));
    });
  }
  root.TolvaNeedsRail = Object.freeze({ attach: attach });
})(window);
