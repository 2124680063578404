// A month calendar on the Home panel with today marked; weeks start on Monday. The month's name follows
// the page's language.
// Global: TolvaCalendar.
(function (root) {
  'use strict';
  function weeks(year, month) {
    var first = new Date(year, month, 1);
    var lead = (first.getDay() + 6) % 7;
    var days = new Date(year, month + 1, 0).getDate();
    var cells = [];
    for (var i = 0; i < lead; i++) cells.push(null);
    for (var d = 1; d <= days; d++) cells.push(d);
    while (cells.length % 7) cells.push(null);
    var out = [];
    for (var w = 0; w < cells.length; w += 7) out.push(cells.slice(w, w + 7));
    return out;
  }
  function render(el, now) {
    var n = now || new Date();
    var Dom = root.TolvaBus.need('TolvaDom');
    el.textContent = '';
    var h = Dom.el('h3', { skip: true, text: root.TolvaI18n.dateTime({ year: 'numeric', month: 'long' }).format(n) });
    var table = Dom.el('table', { className: 'calendar', skip: true }, weeks(n.getFullYear(), n.getMonth()).map(function (week) {
      return Dom.el('tr', null, week.map(function (d) {
        var td = Dom.el('td', { text: d === null ? '' : String(d) });
        if (d === n.getDate()) td.className = 'today';
        return td;
      }));
    }));
    el.append(h, table);
  }
  root.TolvaCalendar = Object.freeze({ weeks: weeks, render: render });
  function boot() {
    var el = document.getElementById('tolva-calendar');
    if (!el) return;
    render(el);
    root.TolvaBus.on('tolva:language', function () { render(el); });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
