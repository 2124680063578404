// Keyboard shortcuts: Alt+1 to Alt+5 choose a context, "/" focuses the conversation search; neither while
// a dialog holds the keyboard. And the one rule for every form of the page: the Enter of an input method
// that composes is its own (it takes the composed text), never a form's submission. Global: TolvaShortcuts.
(function (root) {
  'use strict';
  var CONTEXTS = ['today', 'home', 'work', 'life', 'tolva'];
  function contextFor(e) {
    if (!e.altKey || e.ctrlKey || e.metaKey) return null;
    var n = Number(e.key);
    return n >= 1 && n <= 5 ? CONTEXTS[n - 1] : null;
  }
  function typing(t) { return t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.isContentEditable); }
  var Modal = root.TolvaBus.need('TolvaModal');
  root.addEventListener('keydown', function (e) {
    if (Modal.holding()) return;
    var ctx = contextFor(e);
    if (ctx && !document.getElementById('view-realm').hidden) {
      e.preventDefault();
      root.TolvaBus.emit('tolva:show-context', { name: ctx });
      return;
    }
    if (e.key === '/' && !typing(e.target)) {
      var s = document.getElementById('thread-search');
      if (s && s.offsetParent) { e.preventDefault(); s.focus(); }
    }
  });
  // The browser submits a form by itself on Enter in one of its fields, asking no handler of the page: a
  // key the input method's is kept from that here, before any form of the page sees it, forms drawn later
  // included. The page's own Enter handlers ask Modal.composing themselves.
  root.addEventListener('keydown', function (e) {
    if (e.key === 'Enter' && Modal.composing(e) && e.target && e.target.tagName === 'INPUT' && e.target.form) e.preventDefault();
  }, true);
  root.TolvaShortcuts = Object.freeze({ contextFor: contextFor });
})(window);
