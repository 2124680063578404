// The response vocabulary: the short words the page uses for journal event kinds.
// Global: TolvaResponse.
(function (root) {
  'use strict';
  var WORDS = {
    'user.message.committed': 'You',
    'tolva.response.committed': 'Tolva',
    'desktop.route.consent': 'Consent recorded'
  };
  function label(type) {
    if (typeof type !== 'string') return 'Event';
    if (WORDS[type]) return WORDS[type];
    if (type.indexOf('mirell.') === 0) return 'Decision';
    return 'Event';
  }
  root.TolvaResponse = Object.freeze({ WORDS: WORDS, label: label });
})(window);
