// The answer contract of the Transmit mail reads: what a read answer must hold before it is shown, and
// how refusal codes read (loss of the owner, a change of mail authority). Global: TolvaTransmitContract.
(function (root) {
  'use strict';
  var SCHEMA = 'TOLVA_TRANSMIT_MAIL_V1';
  var STATUSES = ['READY', 'PARTIAL', 'HOLD'];
  var OWNER_LOST = ['TRANSMIT_NATIVE_PROFILE_CHANGED', 'TRANSMIT_NATIVE_PROFILE_UNAVAILABLE',
    'TRANSMIT_OWNER_WINDOW_CHANGED', 'TRANSMIT_SETUP_REQUIRED', 'TRANSMIT_MAIN_WINDOW_REQUIRED'];
  var AUTHORITY_CHANGED = ['TRANSMIT_SOURCE_CHANGED', 'TRANSMIT_LOCAL_GMAIL_SOURCE_CHANGED', 'TRANSMIT_STALE_READ'];

  function classify(code) {
    if (code === 'TRANSMIT_WINDOW_HIDDEN') return 'owner-lost-hidden';
    if (OWNER_LOST.indexOf(code) >= 0) return 'owner-lost';
    if (AUTHORITY_CHANGED.indexOf(code) >= 0) return 'authority-changed';
    return 'failure';
  }

  // The answer when it may be shown, else null; a doubtful answer is never partly shown.
  function checkRead(answer) {
    if (!answer || typeof answer !== 'object' || Array.isArray(answer)) return null;
    if (answer.schema !== SCHEMA || answer.ok !== true || STATUSES.indexOf(answer.status) < 0) return null;
    if (!Array.isArray(answer.messages)) return null;
    for (var i = 0; i < answer.messages.length; i++) {
      var m = answer.messages[i];
      if (!m || typeof m !== 'object' || typeof m.id !== 'string') return null;
    }
    return answer;
  }

  root.TolvaTransmitContract = Object.freeze({ SCHEMA: SCHEMA, classify: classify, checkRead: checkRead });
})(window);
