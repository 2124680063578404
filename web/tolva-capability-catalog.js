// The capability catalog as the owner sees it: which permissions the installed modules hold, grouped
// by permission. Global: TolvaCapabilityCatalog.
(function (root) {
  'use strict';
  function group(rows) {
    var out = {};
    (rows || []).forEach(function (r) {
      var perms = r && r.manifest && Array.isArray(r.manifest.permissions) ? r.manifest.permissions
        : r && Array.isArray(r.permissions) ? r.permissions : [];
      perms.forEach(function (p) {
        if (typeof p !== 'string') return;
        (out[p] = out[p] || []).push(String(r.module_id));
      });
    });
    return out;
  }
  function render(el, grouped) {
    el.textContent = '';
    var h = document.createElement('h3');
    h.textContent = 'Capabilities';
    el.appendChild(h);
    var keys = Object.keys(grouped).sort();
    if (!keys.length) {
      var p = document.createElement('p');
      p.className = 'muted';
      p.textContent = 'No module holds a capability yet.';
      el.appendChild(p);
      return;
    }
    var dl = document.createElement('dl');
    dl.setAttribute('data-i18n-skip', '');
    keys.forEach(function (k) {
      var dt = document.createElement('dt');
      dt.textContent = k;
      var dd = document.createElement('dd');
      dd.textContent = grouped[k].join(', ');
      dl.append(dt, dd);
    });
    el.appendChild(dl);
  }
  root.TolvaCapabilityCatalog = Object.freeze({ group: group, render: render });
  function boot() {
    var el = document.getElementById('capability-catalog');
    var P = root.TolvaPreview;
    if (!el || !P || P.active) return;
    var load = function () {
      P.invoke('tolva_modules_list', {}).then(function (a) { render(el, group(a && a.modules)); }, function () { render(el, {}); });
    };
    load();
    P.listen('tolva-modules-changed', load).then(null, function () {});
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
