// Open proposals: mounts the decision pane with the needs rail beside it, reads the House's proposals
// again after every accepted journal batch (an answer for an earlier realm is dropped), and opens the
// approval window for a proposal. It answers "tolva:proposals" (the pane's projection) and
// "tolva:review-proposal" {id, fromMorning}; "tolva:show-decisions" brings the pane into view (the bell and
// the morning summary ask for it).
(function (root) {
  'use strict';

  var bus = root.TolvaBus;
  var D = bus.need('TolvaDom');
  var N = bus.need('TolvaRealmNative');
  var Pane = bus.need('TolvaApprovalPane');
  var NeedsRail = bus.need('TolvaNeedsRail');
  var Modal = bus.need('TolvaModal');

  var realmGen = 0;
  var pane = null;

  function refreshApprovals(gen) {
    if (!pane) return;
    var mine = pane;
    var token = mine.beginRead();
    N.invoke('approval_state', {}).then(function (a) {
      if (gen !== realmGen || Pane.current() !== mine) return;
      mine.apply(token, a);
    }, function () {
      if (gen !== realmGen || Pane.current() !== mine) return;
      mine.fail(token);
    });
  }

  function reviewProposal(proposalId, fromMorning) {
    var args = typeof proposalId === 'string' ? { proposalId: proposalId } : {};
    return N.invoke('open_mirell_approval', args).then(function (a) {
      if (!a || a.ok !== true) throw N.errorOf(a);
    }).then(null, function () {
      var line = fromMorning ? 'Could not open Mirell. Your decisions are unchanged.' : 'Approval window unavailable';
      D.setText('delivery-status', line);
      return line;
    });
  }

  // The decisions in view: the activity rail unfolded, the pane scrolled to, its first card focused.
  function showDecisions() {
    var el = D.byId('decision-pane');
    if (!el || D.byId('view-realm').hidden) return;
    var W = root.TolvaWideWorkspace;
    if (W && W.folded()) W.unfold();
    bus.need('TolvaPlace').reveal(el, 'start');
    var first = el.querySelector('.decision-card button, .decision-card');
    Modal.focusOn(first || el);
  }

  // The bell leads to the decisions; outside the realm it has none to show and says so.
  function followView(id) {
    var bell = D.byId('bell');
    if (!bell) return;
    var realm = id === 'view-realm';
    bell.disabled = !realm;
    bell.title = realm ? 'Show the decisions waiting for you' : 'Decisions show here once your House is paired.';
  }

  bus.on('tolva:show-decisions', showDecisions);
  bus.on('tolva:show-view', function (d) { followView(d.id); });
  bus.on('tolva:realm-entering', function (d) { realmGen = d.gen; });
  bus.on('tolva:journal-batch', function (d) { refreshApprovals(d.gen); });
  bus.answer('tolva:proposals', function () { return pane ? pane.projection() : null; });
  bus.answer('tolva:review-proposal', function (d) { return reviewProposal(d.id, d.fromMorning); });

  function mount() {
    var el = D.byId('decision-pane');
    if (!el) return;
    pane = Pane.mount(el, { invoke: N.invoke });
    var bell = D.byId('bell');
    if (bell) bell.addEventListener('click', showDecisions);
    followView(document.documentElement.getAttribute('data-view'));
    NeedsRail.attach(pane, { review: reviewProposal });
    pane.onChange(function () { bus.emit('tolva:activity-changed'); });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', mount); else mount();
})(window);
