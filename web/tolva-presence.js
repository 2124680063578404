// Tolva's presence: what the orb says from the journal's evidence (a message waiting for an answer, a
// fresh answer), from every accepted journal batch. Evidence expires after a minute. Global: TolvaPresence.
(function (root) {
  'use strict';
  var EXPIRE_MS = 60000;
  var evidence = [];
  var offline = false;
  // Thinking only while an exchange runs: a message of the journal's history that no answer followed is
  // not a question Tolva is working on. While the House is offline Tolva cannot answer, and says so.
  function thinking() {
    var bus = root.TolvaBus;
    return !offline && bus.answered('tolva:exchange-active') && !!bus.ask('tolva:exchange-active');
  }
  function line() {
    var last = evidence[evidence.length - 1];
    if (offline) return 'Your House is offline. Tolva answers again once it is back.';
    if (thinking() && (!last || last.kind === 'asked')) return 'Tolva is thinking\u2026';
    if (last && last.kind === 'answered') return 'Tolva answered.';
    return 'Tolva is here.';
  }
  function render() {
    var el = document.getElementById('presence-line');
    // Drawn at every turn of the journal: an unchanged line is left as it stands.
    if (el) root.TolvaBus.need('TolvaDom').keepText(el, line());
    var orb = document.getElementById('presence-orb');
    if (orb) {
      root.TolvaBus.need('TolvaConsciousness').apply(orb, orb.getAttribute('data-motion'), thinking());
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
  root.TolvaBus.on('tolva:house-offline', function () { offline = true; render(); });
  root.TolvaBus.on('tolva:house-online', function () { offline = false; render(); });
  // The exchange's own listeners run after this script's: the line is drawn once they have.
  function renderSoon() { Promise.resolve().then(render); }
  root.TolvaBus.on('tolva:exchange-begin', renderSoon);
  root.TolvaBus.on('tolva:exchange-reset', renderSoon);
  root.TolvaBus.mounted('tolva-presence');
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', render); else render();
})(window);
