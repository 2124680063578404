// Keyboard shortcuts: Alt+1 to Alt+5 choose a context, "/" focuses the conversation search; neither while
// a dialog holds the keyboard. Global: TolvaShortcuts.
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
  root.TolvaShortcuts = Object.freeze({ contextFor: contextFor });
})(window);
