// One exchange with the assistant: from a delivered turn until Tolva's committed answer arrives (or two
// minutes pass). While it runs the journal is polled quickly and no new send is queued. It begins on
// "tolva:exchange-begin" {draftId}, ends on "tolva:exchange-reset", when the House goes offline or when
// a journal batch brings the answer, and answers "tolva:exchange-active". Global: TolvaExchangeCycle.
(function (root) {
  'use strict';
  var LIMIT_MS = 120000;
  var current = null;
  function render() {
    var el = document.getElementById('exchange-cycle');
    if (el) el.textContent = current ? 'Tolva is answering\u2026' : '';
  }
  var api = Object.freeze({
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
  root.TolvaExchangeCycle = api;
  var bus = root.TolvaBus;
  bus.on('tolva:exchange-begin', function (d) { api.begin(d.draftId); });
  bus.on('tolva:exchange-reset', function () { api.reset(); });
  bus.on('tolva:house-offline', function () { api.reset(); });
  bus.on('tolva:journal-batch', function (d) { api.settle(d.events); });
  bus.answer('tolva:exchange-active', function () { return api.active(); });
})(window);
