// The realm's frame: which view shows, the connection line in the top bar, the alarm view, and which
// context panel is open (the tabs, the left navigation and the address's #/tolva). Other parts ask for
// these with events: "tolva:show-view" {id}, "tolva:conn" {label, bad, good}, "tolva:alarm" {title, body},
// "tolva:show-context" {name, start}; "tolva:onboarding" {open} keeps the decisions out of reach while
// onboarding is open. It answers "tolva:frame" with {conn, context}. A view or panel that goes while it
// holds the focus hands it to the heading of what shows, as a closed dialog does.
(function (root) {
  'use strict';

  var bus = root.TolvaBus;
  var D = bus.need('TolvaDom');
  var P = bus.need('TolvaPreview');
  var Modal = bus.need('TolvaModal');
  var Place = bus.need('TolvaPlace');
  var CONTEXTS = ['today', 'home', 'work', 'life', 'tolva'];
  var VIEWS = ['view-local-mail', 'view-first-contact', 'view-pair', 'view-alarm', 'view-realm'];

  var conn = '';
  var context = 'today';
  var onboardingOpen = false;

  // Whether taking `el` away leaves the focus on the page body: it is shown and holds the focus, or the
  // focus has already fallen from it (Continue is disabled while it checks the House).
  function dropsFocus(el) {
    var at = document.activeElement;
    return !!el && el.getClientRects().length > 0 && (!at || at === document.body || el.contains(at));
  }

  // Hands the focus to the heading of what shows once this turn's drawing is done (the realm's panel shows
  // just after its view), unless something took the focus meanwhile. The view stays where the owner last
  // read in what shows (TolvaPlace), not at the heading.
  function handOver() {
    root.queueMicrotask(function () {
      var at = document.activeElement;
      if (!at || at === document.body || !at.getClientRects().length) Modal.focusOn(Modal.mainHeading(), true);
    });
  }

  function showView(id) {
    var drops = VIEWS.some(function (v) { return v !== id && dropsFocus(D.byId(v)); });
    Place.leaving();
    VIEWS.forEach(function (v) {
      var e = D.byId(v);
      if (!e) return;
      var on = v === id;
      e.hidden = !on;
      if (on) e.removeAttribute('inert'); else e.setAttribute('inert', '');
    });
    var pane = D.byId('decision-pane');
    if (pane) { if (id === 'view-realm' && !onboardingOpen) pane.removeAttribute('inert'); else pane.setAttribute('inert', ''); }
    document.documentElement.setAttribute('data-view', id);
    if (drops) handOver();
  }

  // `good` marks a House that answers; every other line reads neutral or, when `bad`, as trouble.
  function setConn(label, bad, good) {
    conn = label;
    var e = D.byId('conn');
    if (!e) return;
    // Told again at every turn of the journal: an unchanged line is left as it stands.
    D.keepText(e, label);
    D.keepAttribute(e, 'data-source', label);
    D.keepAttribute(e, 'data-bad', bad ? 'true' : 'false');
    D.keepAttribute(e, 'data-tone', bad ? 'bad' : good ? 'good' : 'neutral');
  }

  function alarm(title, body) {
    D.setText('alarm-title', title);
    D.setText('alarm-body', body);
    showView('view-alarm');
    setConn(title, true);
  }

  function showContext(name) {
    if (CONTEXTS.indexOf(name) < 0) name = 'today';
    var drops = name !== context && dropsFocus(D.byId('panel-' + context));
    Place.leaving();
    context = name;
    CONTEXTS.forEach(function (c) {
      var panel = D.byId('panel-' + c);
      if (panel) panel.hidden = c !== name;
      var tab = D.byId('context-' + c);
      if (tab) tab.setAttribute('aria-pressed', c === name ? 'true' : 'false');
    });
    Array.prototype.forEach.call(document.querySelectorAll('#left-nav [data-context]'), function (b) {
      b.setAttribute('aria-pressed', b.getAttribute('data-context') === name ? 'true' : 'false');
    });
    if (drops) handOver();
  }

  function contextFromHash() {
    var h = root.location.hash || '';
    if (h === '#/tolva') return 'tolva';
    if (h === '#/tolva/today') return 'today';
    return null;
  }

  bus.on('tolva:show-view', function (d) { showView(d.id); });
  bus.on('tolva:conn', function (d) { setConn(d.label, d.bad, d.good); });
  bus.on('tolva:alarm', function (d) { alarm(d.title, d.body); });
  // The realm opens on the context asked for, else the address's, the preview's or the one shown last.
  bus.on('tolva:show-context', function (d) {
    showContext(d.start ? d.name || contextFromHash() || P.context || context || 'today' : d.name);
  });
  bus.on('tolva:onboarding', function (d) { onboardingOpen = !!d.open; });
  bus.answer('tolva:frame', function () { return { conn: conn, context: context }; });

  function mount() {
    Array.prototype.forEach.call(document.querySelectorAll('[data-context]'), function (b) {
      if (b.tagName !== 'BUTTON') return;
      b.addEventListener('click', function () { showContext(b.getAttribute('data-context')); });
    });
    root.addEventListener('hashchange', function () {
      var c = contextFromHash();
      if (c && !D.byId('view-realm').hidden) showContext(c);
    });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', mount); else mount();
})(window);
