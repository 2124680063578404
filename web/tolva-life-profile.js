// The owner-approved local profile readings: one request at a time, every change carries the shown
// generation, an older answer is ignored. Global: TolvaLifeProfile.
(function (root) {
  'use strict';
  var REFUSED = 'Native profile data was not accepted.';
  var state = null;
  var busy = false;
  var el = null;

  function accept(a) {
    if (!a || typeof a !== 'object' || typeof a.generation !== 'number') return false;
    if (state && a.generation < state.generation) return false;
    state = a;
    return true;
  }

  function render(note) {
    if (!el) return;
    var Dom = root.TolvaBus.need('TolvaDom');
    el.textContent = '';
    el.append(Dom.el('h3', { text: 'Local profile' }), Dom.el('p', {
      className: 'muted', text: note || (state ? 'Facts you allowed Tolva to read on this computer.' : 'Loading local profile\u2026')
    }));
    var facts = state && Array.isArray(state.facts) ? state.facts : [];
    if (facts.length) {
      el.appendChild(Dom.el('ul', null, facts.slice(0, 50).map(function (f) {
        return Dom.el('li', {
          skip: true, text: f && typeof f === 'object' ? String(f.label || f.key || '') + ': ' + String(f.value || '') : String(f)
        });
      })));
    }
  }

  function request(req) {
    var P = root.TolvaBus.need('TolvaPreview');
    if (busy || !P || P.active) return Promise.resolve(null);
    if (req.op !== 'get') {
      if (!state) return Promise.resolve(null);
      req.expected_generation = state.generation;
    }
    busy = true;
    return P.nativeInvoke('tolva_local_profile', { request: req }).then(function (a) {
      busy = false;
      if (!accept(a) && !state) render(REFUSED); else render();
      return state;
    }, function (e) {
      busy = false;
      render(typeof e === 'string' && e ? e : REFUSED);
      return null;
    });
  }

  root.TolvaLifeProfile = Object.freeze({
    REFUSED: REFUSED, request: request, refresh: function () { return request({ op: 'get' }); }
  });
  // Onboarding may have changed the profile.
  root.TolvaBus.on('tolva:onboarding-done', function () { root.TolvaLifeProfile.refresh(); });
  root.TolvaBus.mounted('tolva-life-profile');
  function boot() {
    el = document.getElementById('life-profile');
    var P = root.TolvaBus.need('TolvaPreview');
    if (!el || !P || P.active) return;
    render();
    request({ op: 'get' });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
