// The module observation view: every module with its state and how long ago it was observed, swept
// every second while the view is on screen (a hidden view wakes nobody, and is swept at once when shown
// again); reloads on "tolva-modules-changed". Global: TolvaModuleConstellation.
(function (root) {
  'use strict';
  var SWEEP_MS = 1000;
  var NO_EVENTS = 'Native module events unavailable; refresh manually.';
  function age(ms) {
    var fill = root.TolvaI18n.fill;
    return ms < 60000 ? fill('{n} s', { n: Math.floor(ms / 1000) }) : fill('{n} min', { n: Math.floor(ms / 60000) });
  }
  function mount(el, invoke, listen) {
    var rows = [];
    var seenAt = 0;
    var note = '';
    var Dom = root.TolvaBus.need('TolvaDom');
    var list = Dom.el('ul');
    var p = Dom.el('p', { className: 'muted' });
    el.textContent = '';
    el.append(Dom.el('h3', { text: 'Modules at work' }), p, list,
      Dom.el('button', { type: 'button', className: 'ghost', text: 'Refresh', on: { click: reload } }));
    var shown = null;  // the rows the list shows: the list is built again only for another answer
    function sweep() {
      var line = note || (seenAt ? root.TolvaI18n.fill('Observed {age} ago', { age: age(Date.now() - seenAt) }) : '');
      // An unchanged line (in whatever language it shows) costs the idle window no layout or paint.
      Dom.keepText(p, line);
      if (shown === rows) return;
      shown = rows;
      // Another answer (at every "tolva-modules-changed") changes only the rows that differ.
      Dom.sync(list, Dom.el('ul', null, rows.map(function (r) {
        var W = root.TolvaOwnerWords;
        var name = W.moduleName(r.module_id);
        return Dom.el('li', null, [Dom.el('span', { written: !name, text: name || r.module_id }),
          ' \u00b7 ', Dom.el('span', { text: W.moduleRowState(r) }),
          r.service_pid ? ' \u00b7 ' : null,
          r.service_pid ? Dom.el('span', { text: root.TolvaI18n.fill('service process {id}', { id: r.service_pid }) }) : null]);
      })));
    }
    function reload() {
      invoke('tolva_modules_list', {}).then(function (a) {
        rows = a && Array.isArray(a.modules) ? a.modules.filter(function (r) { return r && typeof r.module_id === 'string'; }) : [];
        seenAt = Date.now();
        sweep();
      }, function () { sweep(); });
    }
    listen('tolva-modules-changed', reload).then(null, function () { note = NO_EVENTS; sweep(); });
    var timer = null;
    function sweepWhileShown(shown) {
      if (shown === (timer !== null)) return;
      if (!shown) {
        clearInterval(timer);
        timer = null;
        return;
      }
      sweep();
      timer = setInterval(sweep, SWEEP_MS);
    }
    sweepWhileShown(true);
    // Without an intersection observer the view counts as always shown.
    if (typeof root.IntersectionObserver === 'function') {
      new root.IntersectionObserver(function (entries) {
        sweepWhileShown(entries[entries.length - 1].isIntersecting);
      }).observe(el);
    }
    reload();
  }
  root.TolvaModuleConstellation = Object.freeze({ SWEEP_MS: SWEEP_MS, NO_EVENTS: NO_EVENTS, age: age, mount: mount });
  function boot() {
    var el = document.getElementById('module-constellation');
    var P = root.TolvaBus.need('TolvaPreview');
    if (!el || !P || P.active) return;
    mount(el, P.invoke, P.listen);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
