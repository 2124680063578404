// Onboarding of local preferences in "tolva-onboarding-root" (store schema brask.tolva.onboarding.v1).
// Every change carries the generation of the state shown; an answer older than it is ignored. After
// completion an 8 s settle count-down closes the surface. Global: TolvaOnboarding.
(function (root) {
  'use strict';
  var SETTLE_S = 8;
  var open = false;

  function errorText(e) { return typeof e === 'string' ? e : e && typeof e.error === 'string' ? e.error : 'Onboarding is unavailable.'; }

  function show(rootEl, options) {
    if (open) return false;
    open = true;
    var invoke = options.invoke;
    var state = null;
    rootEl.hidden = false;
    rootEl.textContent = '';
    var Dom = root.TolvaBus.need('TolvaDom');
    var body = Dom.el('div');
    var status = Dom.el('p', { className: 'muted', attrs: { role: 'status' } });
    var close = Dom.el('button', { type: 'button', className: 'ghost onboarding-close', text: 'Close', on: { click: finish } });
    var panel = Dom.el('div', { className: 'modal onboarding', attrs: { role: 'dialog', 'aria-modal': 'true' } }, [
      Dom.el('h1', { text: 'Make Tolva yours' }), body, status, close
    ]);
    rootEl.appendChild(panel);

    function finish() {
      if (!open) return;
      open = false;
      rootEl.hidden = true;
      rootEl.textContent = '';
      if (options.done) options.done(state);
    }

    function accept(answer) {
      if (!answer || typeof answer !== 'object' || typeof answer.generation !== 'number') return false;
      if (state && answer.generation < state.generation) return false;
      state = answer;
      return true;
    }

    function render() {
      body.textContent = '';
      if (!state) return;
      if (state.completed === true) {
        var left = SETTLE_S;
        var p = Dom.el('p');
        body.appendChild(p);
        var tick = function () {
          p.textContent = 'Your preferences are saved. Closing in ' + left + ' s.';
          if (left-- <= 0) { finish(); return; }
          setTimeout(tick, 1000);
        };
        tick();
        return;
      }
      var prefs = state.preferences && typeof state.preferences === 'object' ? state.preferences : {};
      var input = Dom.el('input', { type: 'text', maxLength: 64, value: typeof prefs.owner_name === 'string' ? prefs.owner_name : '' });
      var label = Dom.el('label', { className: 'field' }, [Dom.el('span', { text: 'What should Tolva call you?' }), input]);
      var save = Dom.el('button', { type: 'button', text: 'Save and finish' });
      save.addEventListener('click', function () {
        save.disabled = true;
        var next = Object.assign({}, prefs, { owner_name: input.value.trim() });
        invoke('tolva_onboarding', { request: { op: 'save', expected_generation: state.generation, phase: state.phase,
          sub: state.sub, preferences: next } }).then(function (a) {
          accept(a);
          return invoke('tolva_onboarding', { request: { op: 'complete', expected_generation: state.generation,
            acknowledgement: 'LOCAL_PREFERENCES_ONLY' } });
        }).then(function (a) { accept(a); render(); }, function (e) {
          status.textContent = errorText(e);
          save.disabled = false;
        });
      });
      body.append(label, save);
    }

    invoke('tolva_onboarding', { request: { op: 'get' } }).then(function (a) {
      if (accept(a)) render();
      else status.textContent = 'Onboarding is unavailable.';
    }, function (e) { status.textContent = errorText(e); });
    return true;
  }

  root.TolvaOnboarding = Object.freeze({ SETTLE_S: SETTLE_S, open: show, isOpen: function () { return open; } });

  function boot() {
    var button = document.getElementById('tolva-onboarding-open');
    var P = root.TolvaBus.need('TolvaPreview');
    if (!button) return;
    if (!P || P.active) { button.hidden = true; return; }
    button.addEventListener('click', function () {
      show(document.getElementById('tolva-onboarding-root'), { invoke: P.nativeInvoke });
    });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
