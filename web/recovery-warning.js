// The House protection warning: shown when the start-up's local client state reports a protection
// status ("tolva:protection-status") that the owner has not acknowledged. It answers
// "tolva:recovery-pending". Global: TolvaRecoveryWarning.
(function (root) {
  'use strict';
  var status = null;
  var acknowledged = false;
  root.TolvaRecoveryWarning = Object.freeze({
    set: function (s) {
      status = s && s.encryption_root === 'present' ? s : null;
      var el = document.getElementById('recovery-warning');
      if (el) {
        el.hidden = !status || acknowledged;
        el.textContent = status ? 'Your House protects its data with a recovery key. Keep it somewhere safe.' : '';
      }
    },
    needsAcknowledgement: function () { return !!status && !acknowledged; },
    acknowledge: function () { acknowledged = true; this.set(status); }
  });
  root.TolvaBus.on('tolva:protection-status', function (s) { root.TolvaRecoveryWarning.set(s); });
  root.TolvaBus.answer('tolva:recovery-pending', function () { return root.TolvaRecoveryWarning.needsAcknowledgement(); });
})(window);
