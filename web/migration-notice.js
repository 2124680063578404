// The lite channel's notice about moving the owner's data from the free channel: shown when the start-up
// parked the move (it is never resumed by itself) or stopped it with a reason it retries at the next
// start. The start-up hands the state over as the read-only `__tolvaMigrationNotice` {status, reason};
// without it nothing is shown. Global: TolvaMigrationNotice.
(function (root) {
  'use strict';
  var LEADS = {
    RECOVERY_REQUIRED: 'Moving your data from Tolva Free is parked and needs your attention. Nothing more is moved until it is resolved. Reason: {reason}',
    IN_PROGRESS: 'Moving your data from Tolva Free is not finished. It continues at the next start. Reason: {reason}'
  };

  function text(notice) {
    if (!notice || typeof notice !== 'object') return '';
    if (typeof notice.status !== 'string' || typeof notice.reason !== 'string') return '';
    if (!Object.prototype.hasOwnProperty.call(LEADS, notice.status)) return '';
    return root.TolvaI18n.fill(LEADS[notice.status], { reason: notice.reason || 'not recorded' });
  }

  function mount() {
    var el = document.getElementById('migration-notice');
    if (!el) return;
    var shown = text(root.__tolvaMigrationNotice);
    el.textContent = shown;
    el.hidden = shown === '';
    if (shown) el.setAttribute('data-status', root.__tolvaMigrationNotice.status);
  }

  root.TolvaMigrationNotice = Object.freeze({ text: text, mount: mount });
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', mount);
  else mount();
})(window);
