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
    el.textContent = '';
    var h = document.createElement('h3');
    h.textContent = 'Local profile';
    var p = document.createElement('p');
    p.className = 'muted';
    p.textContent = note || (state ? 'Facts you allowed Tolva to read on this computer.' : 'Loading local profile\u2026');
    el.append(h, p);
    var facts = state && Array.isArray(state.facts) ? state.facts : [];
    if (facts.length) {
      var ul = document.createElement('ul');
      facts.slice(0, 50).forEach(function (f) {
        var li = document.createElement('li');
        li.setAttribute('data-i18n-skip', '');
        li.textContent = f && typeof f === 'object' ? String(f.label || f.key || '') + ': ' + String(f.value || '') : String(f);
        ul.appendChild(li);
      });
      el.appendChild(ul);
    }
  }

  function request(req) {
    var P = root.TolvaPreview;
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
    var P = root.TolvaPreview;
    if (!el || !P || P.active) return;
    render();
    request({ op: 'get' });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
