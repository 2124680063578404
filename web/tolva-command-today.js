// The Today command card: quick ways into the conversation and the decisions.
// Global: TolvaCommandToday.
(function (root) {
  'use strict';
  function mount(el) {
    el.textContent = '';
    var h = document.createElement('h3');
    h.textContent = 'Start here';
    var talk = document.createElement('button');
    talk.type = 'button';
    talk.textContent = 'Talk to Tolva';
    talk.addEventListener('click', function () {
      root.TolvaBus.emit('tolva:show-context', { name: 'tolva' });
      var input = document.getElementById('input');
      if (input && !input.disabled) input.focus();
    });
    var decide = document.createElement('button');
    decide.type = 'button';
    decide.className = 'ghost';
    decide.textContent = 'Open decisions';
    decide.addEventListener('click', function () {
      var pane = document.getElementById('decision-pane');
      if (pane) pane.scrollIntoView({ block: 'nearest' });
    });
    el.append(h, talk, decide);
  }
  root.TolvaCommandToday = Object.freeze({ mount: mount });
  function boot() { var el = document.getElementById('tolva-command-today'); if (el) mount(el); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
