// The permanent routing and consent panel on "routing-panel": shows the current consent and route, lets
// the owner choose or revoke, and asks for a choice when the composer needs one ("tolva:routing-choice"
// with the thread id). It reads the route again after every journal cycle, online or offline.
// Global: TolvaRoutingPanel.
(function (root) {
  'use strict';

  var LABELS = {
    NONE: 'Ask every time', ONCE: 'Once \u00b7 next send', THIS_THREAD: 'This thread', FOREVER: 'Forever',
    LOCAL_PRIVATE: 'Local / private', CONSENT_HOLD: 'Consent on hold'
  };
  var CHOICES = ['ONCE', 'THIS_THREAD', 'FOREVER', 'LOCAL_PRIVATE'];
  var el = null;
  var line = null;
  var route = null;
  var choices = null;
  var pending = null;
  var busy = false;

  var bus = root.TolvaBus;
  function session() { return bus.ask('tolva:route-session'); }

  function render(state) {
    if (!el) return;
    if (!session()) { line.textContent = 'Routing is unavailable.'; return; }
    if (!state || !state.ok) { line.textContent = LABELS.CONSENT_HOLD; route.textContent = ''; return; }
    line.textContent = LABELS[state.consent] || state.consent;
    route.textContent = state.route ? state.route.brain + ' \u00b7 ' + state.route.model_id : 'No House route';
    var tc = state.threadConsent;
    if (tc && tc.state === 'ROUTE_CHANGED') line.textContent = 'The model route changed. Choose again for this thread.';
    if (tc && tc.state === 'GRANT_PENDING') line.textContent = 'Cancel pending consent';
  }

  function mount(target) {
    el = target;
    var make = bus.need('TolvaDom').el;
    el.textContent = '';
    line = make('p', { className: 'routing-consent' });
    route = make('p', { className: 'muted routing-route', skip: true });
    choices = make('div', { className: 'routing-choices', hidden: true }, CHOICES.map(function (c) {
      return make('button', { type: 'button', className: 'ghost', attrs: { 'data-choice': c }, text: LABELS[c], on: { click: function () { choose(c); } } });
    }));
    choices.appendChild(make('button', { type: 'button', className: 'ghost', text: 'Not now', on: { click: function () { settle(null); } } }));
    el.append(make('h3', { text: 'Model routing' }), line, route, choices);
    render(null);
  }

  function settle(value) {
    choices.hidden = true;
    var p = pending;
    pending = null;
    if (p) p.resolve(value);
  }

  function choose(choice) {
    var s = session();
    if (!s || busy) return;
    busy = true;
    var thread = pending ? pending.thread : null;
    s.choose(choice, thread).then(function (r) {
      busy = false;
      settle(r && r.ok ? choice : null);
      refresh(thread);
    });
  }

  function refresh(threadId) {
    var s = session();
    if (!s || busy) { render(s ? s.last() : null); return Promise.resolve(null); }
    return s.refresh(threadId).then(function (st) { render(st); return st; });
  }

  // Asks the owner for a consent choice for this thread; resolves with the choice or null.
  function ask(threadId) {
    if (!el || !session()) return Promise.resolve(null);
    if (pending) pending.resolve(null);
    return new Promise(function (resolve) {
      pending = { resolve: resolve, thread: threadId };
      choices.hidden = false;
      line.textContent = 'Choose how Tolva may send this message.';
    });
  }

  root.TolvaRoutingPanel = Object.freeze({ LABELS: LABELS, mount: mount, refresh: refresh, ask: ask });

  if (typeof document === 'undefined') return;
  bus.answer('tolva:routing-choice', ask);
  bus.on('tolva:journal-answered', function () { refresh(bus.ask('tolva:thread-selected')); });
  function boot() {
    var target = document.getElementById('routing-panel');
    if (target) mount(target);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(typeof window !== 'undefined' ? window : globalThis);
