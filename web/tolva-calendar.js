// A month calendar on the Home panel with today marked; weeks start on Monday.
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
    el.textContent = '';
    var h = document.createElement('h3');
    h.setAttribute('data-i18n-skip', '');
    h.textContent = n.toLocaleDateString(undefined, { year: 'numeric', month: 'long' });
    var table = document.createElement('table');
    table.className = 'calendar';
    table.setAttribute('data-i18n-skip', '');
    weeks(n.getFullYear(), n.getMonth()).forEach(function (week) {
      var tr = document.createElement('tr');
      week.forEach(function (d) {
        var td = document.createElement('td');
        td.textContent = d === null ? '' : String(d);
        if (d === n.getDate()) td.className = 'today';
        tr.appendChild(td);
      });
      table.appendChild(tr);
    });
    el.append(h, table);
  }
  root.TolvaCalendar = Object.freeze({ weeks: weeks, render: render });
  function boot() { var el = document.getElementById('tolva-calendar'); if (el) render(el); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
