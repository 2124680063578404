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
      projection.items.forEach(function (item) {
        var li = document.createElement('li');
        var title = document.createElement('span');
        title.setAttribute('data-i18n-skip', '');
        title.textContent = item.summary;
        var b = document.createElement('button');
        b.type = 'button';
        b.className = 'ghost';
        b.textContent = 'Review';
        b.addEventListener('click', function () { options.review(item.id, false); });
        li.append(title, b);
        list.appendChild(li);
      });
    });
  }
  root.TolvaNeedsRail = Object.freeze({ attach: attach });
})(window);
