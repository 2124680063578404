// The review card for built-in modules added after setup: previews the additions (at most 32) and
// records the owner's review. Reloads on "tolva-modules-changed" unless a request is in flight or one
// finished less than 2 s ago. Global: TolvaModuleReview.
(function (root) {
  'use strict';
  var MAX_ADDITIONS = 32;
  var QUIET_MS = 2000;
  var inFlight = false;
  var finishedAt = 0;

  function shouldReload(now) { return !inFlight && (now || Date.now()) - finishedAt >= QUIET_MS; }

  function mount(el, invoke) {
    function request(req) {
      inFlight = true;
      return invoke('tolva_core_request', { request: req }).then(function (a) {
        inFlight = false;
        finishedAt = Date.now();
        return a;
      }, function () {
        inFlight = false;
        finishedAt = Date.now();
        return null;
      });
    }
    function render(additions) {
      el.textContent = '';
      el.hidden = !additions.length;
      if (!additions.length) return;
      var Dom = root.TolvaBus.need('TolvaDom');
      var h = Dom.el('h3', { text: 'New built-in modules' });
      var ul = Dom.el('ul', null, additions.map(function (a) {
        return Dom.el('li', { skip: true, text: String(a.module_id) + (Array.isArray(a.permissions) ? ' \u00b7 ' + a.permissions.join(', ') : '') });
      }));
      var ok = Dom.el('button', { type: 'button', text: 'I reviewed these modules' });
      ok.addEventListener('click', function () {
        request({ action: 'review_additions', acknowledged: true, reviewed: additions }).then(function (a) {
          if (a && a.ok === true) render([]);
        });
      });
      el.append(h, ul, ok);
    }
    // Read again at every "tolva-modules-changed", which the weather card's requests raise every ten
    // minutes: the card is drawn again only when the additions differ from those it shows, so that its
    // button keeps the focus.
    var shown = null;
    function reload() {
      if (!shouldReload()) return;
      request({ action: 'preview_additions' }).then(function (a) {
        var adds = a && a.ok === true && a.core && Array.isArray(a.core.additions) ? a.core.additions : [];
        var next = adds.length <= MAX_ADDITIONS ? adds : [];
        var key = JSON.stringify(next);
        if (key === shown) return;
        shown = key;
        render(next);
      });
    }
    return reload;
  }

  root.TolvaModuleReview = Object.freeze({ MAX_ADDITIONS: MAX_ADDITIONS, QUIET_MS: QUIET_MS, shouldReload: shouldReload, mount: mount });
  function boot() {
    var el = document.getElementById('module-review');
    var P = root.TolvaBus.need('TolvaPreview');
    if (!el || !P || P.active) return;
    var reload = mount(el, P.nativeInvoke);
    // Additions exist only after setup is complete; the card looks once the realm opens.
    var looked = false;
    new MutationObserver(function () {
      if (looked || document.documentElement.getAttribute('data-view') !== 'view-realm') return;
      looked = true;
      reload();
      P.listen('tolva-modules-changed', reload).then(null, function () {});
    }).observe(document.documentElement, { attributes: true, attributeFilter: ['data-view'] });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
