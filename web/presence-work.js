// What Tolva is working on, in one line for the presence: open decisions and drafts waiting.
// Global: TolvaPresenceWork.
(function (root) {
  'use strict';
  function describe(openDecisions, drafts) {
    var parts = [];
    if (openDecisions > 0) parts.push(openDecisions === 1 ? '1 decision waits for you' : openDecisions + ' decisions wait for you');
    if (drafts > 0) parts.push(drafts === 1 ? '1 draft on this desktop' : drafts + ' drafts on this desktop');
    return parts.length ? parts.join(' \u00b7 ') : 'Nothing waiting';
  }
  root.TolvaPresenceWork = Object.freeze({ describe: describe });
})(window);
