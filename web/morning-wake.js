// The morning summary on the Today panel: what the House holds for the owner when the realm opens with a
// READY workspace ("tolva:workspace-ready"), with a way into the decisions. Global: TolvaMorningWake.
(function (root) {
  'use strict';
  function start(workspace) {
    var el = document.getElementById('morning-wake');
    if (!el || !workspace) return;
    el.textContent = '';
    var h = document.createElement('h3');
    h.textContent = 'Good morning';
    var needs = document.createElement('p');
    needs.textContent = workspace.needs_you === 1 ? '1 decision waits for you.' :
      workspace.needs_you > 1 ? workspace.needs_you + ' decisions wait for you.' : 'Nothing waits for you.';
    el.append(h, needs);
    if (workspace.needs_you > 0) {
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'ghost';
      b.textContent = 'Review decisions';
      var line = document.createElement('p');
      line.className = 'muted';
      b.addEventListener('click', function () {
        root.TolvaBus.ask('tolva:review-proposal', { id: null, fromMorning: true }).then(function (problem) { if (problem) line.textContent = problem; });
      });
      el.append(b, line);
    }
  }
  root.TolvaMorningWake = Object.freeze({ start: start });
  root.TolvaBus.on('tolva:workspace-ready', function (d) { start(d.workspace); });
  root.TolvaBus.mounted('morning-wake');
})(window);
