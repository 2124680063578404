// The weather glance in the top bar: the weather module's place and conditions when the owner turned
// it on, read every ten minutes. Global: TolvaProfileWeather.
(function (root) {
  'use strict';
  var REFRESH_MS = 600000;
  function glance(answer) {
    if (!answer || typeof answer !== 'object' || answer.enabled !== true) return '';
    var parts = [];
    if (answer.place && typeof answer.place.label === 'string' && answer.place.label) parts.push(answer.place.label);
    var t = answer.snapshot && typeof answer.snapshot.temp === 'number' ? answer.snapshot.temp : null;
    if (t !== null) parts.push(Math.round(t) + '\u00b0');
    return parts.join(' ');
  }
  // Read every ten minutes: only a line that changed is written.
  function read(el, invoke) {
    var keepText = root.TolvaBus.need('TolvaDom').keepText;
    invoke('tolva_weather', { request: { action: 'state' } }).then(function (a) {
      keepText(el, glance(a));
    }, function () { keepText(el, ''); });
  }
  root.TolvaProfileWeather = Object.freeze({ glance: glance });
  function boot() {
    var el = document.getElementById('topline-weather');
    var P = root.TolvaBus.need('TolvaPreview');
    if (!el || !P || P.active) return;
    // The owner's name for the place, in its own direction.
    el.setAttribute('data-i18n-skip', '');
    el.setAttribute('dir', 'auto');
    // Weather waits for a paired, set-up desktop: the realm view is its only place.
    var started = false;
    var start = function () {
      if (started || document.documentElement.getAttribute('data-view') !== 'view-realm') return;
      started = true;
      read(el, P.invoke);
      setInterval(function () { read(el, P.invoke); }, REFRESH_MS);
    };
    new MutationObserver(start).observe(document.documentElement, { attributes: true, attributeFilter: ['data-view'] });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
