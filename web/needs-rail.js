// The needs rail: the same projection of open proposals as the decision pane, as a count and a list
// with a Review button that focuses the proposal. Global: TolvaNeedsRail.
(function (root) {
  'use strict';
  function attach(pane, options) {
    pane.onChange(function (projection) {
      var count = document.getElementById('needs-count');
      var list = document.getElementById('proposals');
      var bell = document.getElementById('bell-count');
      var n = projection.items.length;
      if (count) count.textContent = String(n);
      if (bell) { bell.textContent = String(n); bell.hidden = n === 0; }
      if (!list) return;
      list.textContent = '';
      var Dom = root.TolvaBus.need('TolvaDom');
      projection.items.forEach(function (item) {
        list.appendChild(Dom.el('li', null, [
          Dom.el('span', { written: true, text: item.summary }),
          Dom.el('button', { type: 'button', className: 'ghost', text: 'Review', on: { click: function () { options.review(item.id, false); } } })
        ]));
      });
    });
  }
  root.TolvaNeedsRail = Object.freeze({ attach: attach });
})(window);
