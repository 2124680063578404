// Tolva's presence: what the orb says from the journal's evidence (a message waiting for an answer, a
// fresh answer), from every accepted journal batch. Evidence expires after a minute. Global: TolvaPresence.
(function (root) {
  'use strict';
  var EXPIRE_MS = 60000;
  var evidence = [];
  function line() {
    var last = evidence[evidence.length - 1];
    if (!last) return 'Tolva is here.';
    if (last.kind === 'asked') return 'Tolva is thinking\u2026';
    return 'Tolva answered.';
  }
  function render() {
    var el = document.getElementById('presence-line');
    if (el) el.textContent = line();
    var orb = document.getElementById('presence-orb');
    if (orb) {
      root.TolvaBus.need('TolvaConsciousness').apply(orb, orb.getAttribute('data-motion'), evidence.some(function (e) { return e.kind === 'asked'; }));
    }
  }
  root.TolvaPresence = Object.freeze({
    EXPIRE_MS: EXPIRE_MS,
    take: function (event, now) {
      var t = now || Date.now();
      if (!event) return;
      if (event.type === 'user.message.committed') evidence.push({ kind: 'asked', at: t });
      else if (event.type === 'tolva.response.committed') {
        evidence = evidence.filter(function (e) { return e.kind !== 'asked'; });
        evidence.push({ kind: 'answered', at: t });
      }
    },
    sweep: function (now) {
      var t = now || Date.now();
      evidence = evidence.filter(function (e) { return t - e.at < EXPIRE_MS; });
      render();
    },
    line: line
  });
  root.TolvaBus.on('tolva:journal-batch', function (d) {
    d.events.forEach(function (e) { if (e && typeof e === 'object') root.TolvaPresence.take(e); });
    root.TolvaPresence.sweep();
  });
  root.TolvaBus.mounted('tolva-presence');
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', render); else render();
})(window);
