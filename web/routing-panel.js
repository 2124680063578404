// The permanent routing and consent panel on "routing-panel": shows the current consent and route, lets
// the owner choose or revoke, and asks for a choice when the composer needs one ("tolva:routing-choice"
// with the thread id). It reads the route again after every journal cycle, online or offline, and lists
// the House receipts of the latest routing answer that carried any.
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
  var receipts = null;
  var pending = null;
  var busy = false;

  var bus = root.TolvaBus;
  function session() { return bus.ask('tolva:route-session'); }

  // Drawn again after every journal cycle: only what changed is written.
  function render(state) {
    if (!el) return;
    var D = bus.need('TolvaDom');
    if (!session()) { D.keepText(line, 'Routing is unavailable.'); return; }
    if (!state || !state.ok) { D.keepText(line, LABELS.CONSENT_HOLD); D.keepText(route, ''); return; }
    // An armed override decides the next send, whatever consent stands.
    var shown = state.override === 'ONCE' || state.override === 'LOCAL_PRIVATE' ? state.override : state.consent;
    var tc = state.threadConsent;
    D.keepText(line, tc && tc.state === 'GRANT_PENDING' ? 'Cancel pending consent'
      : tc && tc.state === 'ROUTE_CHANGED' ? 'The model route changed. Choose again for this thread.' : LABELS[shown] || shown);
    D.keepAttribute(el, 'data-consent', shown);
    // The route's names are shown as written; the page's own words when there is none are translated.
    D.keepAttribute(route, 'data-i18n-skip', state.route ? '' : null);
    D.keepAttribute(route, 'dir', state.route ? 'auto' : null);
    D.keepText(route, state.route ? state.route.brain + ' \u00b7 ' + state.route.model_id : 'No House route');
    renderReceipts();
  }

  // The receipts of the latest answer that carried House receipts, in the House's journal order. The
  // panel is drawn after every journal cycle; the list only when another answer brought receipts.
  var receiptsShown;
  function renderReceipts() {
    var s = session();
    var kept = s ? s.receipts() : [];
    var answer = kept.length ? kept[kept.length - 1] : null;
    if (answer === receiptsShown) return;
    receiptsShown = answer;
    var latest = answer ? answer.house_receipts : [];
    var D = bus.need('TolvaDom');
    D.keepAttribute(receipts, 'hidden', latest.length ? null : '');
    D.sync(receipts, D.el('ul', null, latest.map(function (r) {
      if (!r || typeof r.receipt_type !== 'string') return null;
      return D.el('li', { className: 'routing-receipt', attrs: { 'data-receipt-type': r.receipt_type },
        text: r.receipt_type + (typeof r.journal_seq === 'number' ? ' \u00b7 #' + r.journal_seq : '') });
    })));
  }

  function mount(target) {
    el = target;
    var make = bus.need('TolvaDom').el;
    el.textContent = '';
    line = make('p', { className: 'routing-consent' });
    route = make('p', { className: 'muted routing-route' });
    choices = make('div', { className: 'routing-choices', hidden: true }, CHOICES.map(function (c) {
      return make('button', { type: 'button', className: 'ghost', attrs: { 'data-choice': c }, text: LABELS[c], on: { click: function () { choose(c); } } });
    }));
    choices.appendChild(make('button', { type: 'button', className: 'ghost', text: 'Not now', on: { click: function () { settle(null); } } }));
    receipts = make('ul', { className: 'muted routing-receipts', hidden: true, attrs: { 'aria-label': 'House receipts' } });
    receiptsShown = undefined;
    el.append(make('h3', { text: 'Model routing' }), line, route, choices, receipts);
    render(null);
  }

  // The choices go once answered; a focus on them goes back to the composer, whose message they were for.
  function settle(value) {
    var ours = choices.contains(document.activeElement);
    choices.hidden = true;
    if (ours) bus.need('TolvaModal').focusOn(document.getElementById('input'));
    var p = pending;
    pending = null;
    if (p) p.resolve(value);
  }

  // One choice on its way at a time; its buttons say so while a slow House holds it up.
  function choosing(on) {
    busy = on;
    Array.prototype.forEach.call(choices.querySelectorAll('[data-choice]'), function (b) { bus.need('TolvaDom').busy(b, on); });
  }

  function choose(choice) {
    var s = session();
    if (!s || busy) return;
    choosing(true);
    var thread = pending ? pending.thread : null;
    var stillThread = function () { return bus.ask('tolva:thread-selected') === thread; };
    s.choose(choice, thread, stillThread).then(function (r) {
      choosing(false);
      settle(r && r.ok ? choice : null);
      refresh(thread).then(function () { if (r && !r.ok && r.notice) line.textContent = r.notice; });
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
