// Directive words in the composer ("remind", "schedule", ...) that turn a message into a request the
// House may answer with a proposal; the composer shows a quiet hint. Global: TolvaDirectiveWords.
(function (root) {
  'use strict';
  var WORDS = ['remind', 'schedule', 'book', 'send', 'pay', 'order', 'cancel', 'call'];
  function detect(text) {
    var words = String(text || '').toLowerCase().match(/[a-z]+/g) || [];
    return WORDS.filter(function (w) { return words.indexOf(w) >= 0; });
  }
  function boot() {
    var input = document.getElementById('input');
    var status = document.getElementById('delivery-status');
    if (!input || !status) return;
    input.addEventListener('input', function () {
      var found = detect(input.value);
      input.setAttribute('data-directive', found.length ? found[0] : '');
    });
  }
  root.TolvaDirectiveWords = Object.freeze({ WORDS: WORDS, detect: detect });
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
