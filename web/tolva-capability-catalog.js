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
    var Dom = root.TolvaBus.need('TolvaDom');
    el.textContent = '';
    el.appendChild(Dom.el('h3', { text: 'Capabilities' }));
    var keys = Object.keys(grouped).sort();
    if (!keys.length) {
      el.appendChild(Dom.el('p', { className: 'muted', text: 'No module holds a capability yet.' }));
      return;
    }
    // In the owner's words: what each permission lets a module do, and the modules by name.
    var W = root.TolvaOwnerWords;
    var dl = Dom.el('dl');
    keys.forEach(function (k) {
      var said = W.permission(k);
      // Each module its own element, so that each name is translated and joined with the language's comma.
      dl.append(Dom.el('dt', { written: !said, text: said || k }),
        Dom.list('dd', null, grouped[k].map(function (id) {
          var name = W.moduleName(id);
          return Dom.el('span', { written: !name, text: name || id });
        })));
    });
    el.appendChild(dl);
  }
  root.TolvaCapabilityCatalog = Object.freeze({ group: group, render: render });
  function boot() {
    var el = document.getElementById('capability-catalog');
    var P = root.TolvaBus.need('TolvaPreview');
    if (!el || !P || P.active) return;
    // Read again at every "tolva-modules-changed", which the weather card's requests raise every ten
    // minutes: drawn apart and brought into the page, changing only what differs.
    var show = function (grouped) {
      var Dom = root.TolvaBus.need('TolvaDom');
      var fresh = Dom.el('div');
      render(fresh, grouped);
      Dom.sync(el, fresh);
    };
    var load = function () {
      P.invoke('tolva_modules_list', {}).then(function (a) { show(group(a && a.modules)); }, function () { show({}); });
    };
    load();
    P.listen('tolva-modules-changed', load).then(null, function () {});
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
