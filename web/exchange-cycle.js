// One exchange with the assistant: from a delivered turn until Tolva's committed answer arrives (or two
// minutes pass). While it runs the journal is polled quickly and no new send is queued.
// Global: TolvaExchangeCycle.
(function (root) {
  'use strict';
  var LIMIT_MS = 120000;
  var current = null;
  function render() {
    var el = document.getElementById('exchange-cycle');
    if (el) el.textContent = current ? 'Tolva is answering\u2026' : '';
  }
  root.TolvaExchangeCycle = Object.freeze({
    LIMIT_MS: LIMIT_MS,
    begin: function (draftId, now) { current = { id: draftId, at: now || Date.now() }; render(); },
    settle: function (events) {
      if (!current) return false;
      var answered = (events || []).some(function (e) { return e && e.type === 'tolva.response.committed'; });
      if (answered) { current = null; render(); }
      return answered;
    },
    reset: function () { current = null; render(); },
    active: function (now) {
      if (current && (now || Date.now()) - current.at > LIMIT_MS) { current = null; render(); }
      return !!current;
    }
  });
})(window);
