// The Today command card: quick ways into the conversation and the decisions.
// Global: TolvaCommandToday.
(function (root) {
  'use strict';
  function mount(el) {
    var Dom = root.TolvaBus.need('TolvaDom');
    el.textContent = '';
    var h = Dom.el('h3', { text: 'Start here' });
    var talk = Dom.el('button', { type: 'button', text: 'Talk to Tolva' });
    talk.addEventListener('click', function () {
      root.TolvaBus.emit('tolva:show-context', { name: 'tolva' });
      var input = document.getElementById('input');
      if (input && !input.disabled) input.focus();
    });
    var decide = Dom.el('button', { type: 'button', className: 'ghost', text: 'Open decisions' });
    decide.addEventListener('click', function () {
      var pane = document.getElementById('decision-pane');
      if (pane) root.TolvaBus.need('TolvaPlace').reveal(pane);
    });
    el.append(h, talk, decide);
  }
  root.TolvaCommandToday = Object.freeze({ mount: mount });
  function boot() { var el = document.getElementById('tolva-command-today'); if (el) mount(el); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
