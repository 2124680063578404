// The morning summary on the Today panel: what the House holds for the owner when the realm opens with a
// READY workspace ("tolva:workspace-ready"), with a way into the decisions. Global: TolvaMorningWake.
(function (root) {
  'use strict';
  function start(workspace) {
    var el = document.getElementById('morning-wake');
    if (!el || !workspace) return;
    var Dom = root.TolvaBus.need('TolvaDom');
    el.textContent = '';
    el.append(Dom.el('h3', { text: 'Good morning' }), Dom.el('p', {
      text: workspace.needs_you === 1 ? '1 decision waits for you.' :
        workspace.needs_you > 1 ? root.TolvaI18n.fill('{count} decisions wait for you.', { count: workspace.needs_you }) : 'Nothing waits for you.'
    }));
    if (workspace.needs_you > 0) {
      var b = Dom.el('button', { type: 'button', className: 'ghost', text: 'Review decisions' });
      var line = Dom.el('p', { className: 'muted' });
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
