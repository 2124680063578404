// Keyboard movement through the conversation list: arrow keys move between threads, Home and End jump.
// Global: TolvaConversationNavigator.
(function (root) {
  'use strict';
  function buttons(list) { return Array.prototype.slice.call(list.querySelectorAll('button[data-thread-id]')); }
  function step(list, current, key) {
    var all = buttons(list);
    var at = all.indexOf(current);
    if (!all.length) return null;
    if (key === 'ArrowDown') return all[Math.min(all.length - 1, at + 1)];
    if (key === 'ArrowUp') return all[Math.max(0, at - 1)];
    if (key === 'Home') return all[0];
    if (key === 'End') return all[all.length - 1];
    return null;
  }
  function mount(list) {
    list.addEventListener('keydown', function (e) {
      var next = step(list, document.activeElement, e.key);
      if (next) { e.preventDefault(); next.focus(); }
    });
  }
  root.TolvaConversationNavigator = Object.freeze({ step: step, mount: mount });
  function boot() { var l = document.getElementById('thread-list'); if (l) mount(l); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
