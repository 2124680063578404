// The review card for built-in modules added after setup: previews the additions (at most 32) and
// records the owner's review. Each addition reads as core setup shows a module: its name and version, and
// what its permissions let it do, or, when they are the ones already reviewed, that they stay the same.
// Reloads on "tolva-modules-changed" unless a request is in flight or one finished less than 2 s ago.
// Global: TolvaModuleReview.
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
    // `changed`: the module ids of the additions whose permissions the owner has not reviewed.
    function render(additions, changed) {
      el.textContent = '';
      el.hidden = !additions.length;
      if (!additions.length) return;
      var Dom = root.TolvaBus.need('TolvaDom');
      var pieces = root.TolvaBus.need('TolvaCoreSetup').bundledPieces;
      var h = Dom.el('h3', { text: 'New built-in modules' });
      var ul = Dom.el('ul', null, additions.map(function (a) {
        return Dom.el('li', { attrs: { 'data-module-id': String(a.module_id) } }, pieces(a, Dom, changed.indexOf(a.module_id) < 0));
      }));
      var ok = Dom.el('button', { type: 'button', text: 'I reviewed these modules' });
      // The review on its way, the button says so and keeps the focus; a second press records nothing.
      ok.addEventListener('click', function () {
        if (ok.getAttribute('aria-disabled') === 'true') return;
        Dom.busy(ok, true);
        request({ action: 'review_additions', acknowledged: true, reviewed: additions }).then(function (a) {
          Dom.busy(ok, false);
          if (a && a.ok === true) { shown = null; gone(); }
        });
      });
      el.append(h, ul, ok);
    }
    // Reviewed, the card goes: a focus in it goes on to the next control of its panel, else the panel's
    // heading.
    function gone() {
      var Modal = root.TolvaBus.need('TolvaModal');
      var held = el.contains(document.activeElement);
      render([], []);
      if (!held) return;
      var panel = el.closest('.panel') || document.body;
      if (!Modal.focusOn(Modal.controlAfter(el, panel))) Modal.focusOn(panel.querySelector('h2'));
    }
    // Read again at every "tolva-modules-changed", which the weather card's requests raise every ten
    // minutes: the card is drawn again only when the additions differ from those it shows, so that its
    // button keeps the focus.
    var shown = null;
    function reload() {
      if (!shouldReload()) return;
      request({ action: 'preview_additions' }).then(function (a) {
        var core = a && a.ok === true && a.core ? a.core : null;
        var adds = core && Array.isArray(core.additions) ? core.additions : [];
        var next = adds.length <= MAX_ADDITIONS ? adds : [];
        var changed = core && Array.isArray(core.permission_changes) ? core.permission_changes : adds.map(function (x) { return x.module_id; });
        var key = JSON.stringify([next, changed]);
        if (key === shown) return;
        shown = key;
        render(next, changed);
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
