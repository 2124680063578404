// Home intelligence: a short reading of the House's state for the Home panel, from the connection line.
// Global: TolvaHomeIntelligence.
(function (root) {
  'use strict';
  function reading(conn) {
    if (conn === 'House ready' || conn === 'Synthetic preview') return 'Your House is listening.';
    if (conn === 'House offline') return 'Your House is offline. Drafts stay on this computer.';
    return 'Checking on your House.';
  }
  function boot() {
    var el = document.getElementById('tolva-home-intelligence');
    var conn = document.getElementById('conn');
    if (!el || !conn) return;
    // The connection line changes as the language layer translates it too: an unchanged reading is left
    // as it stands.
    var update = function () {
      root.TolvaBus.need('TolvaDom').keepText(el, reading(conn.getAttribute('data-source') || conn.textContent));
    };
    new MutationObserver(update).observe(conn, { childList: true, characterData: true, subtree: true });
    update();
  }
  root.TolvaHomeIntelligence = Object.freeze({ reading: reading });
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
