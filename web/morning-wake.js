// The morning summary on the Today panel: a greeting for the time of day and what waits for the owner,
// with a way to the decisions. It opens when the realm opens with a READY workspace
// ("tolva:workspace-ready") and then follows the page's own decisions ("tolva:activity"), so that it never
// contradicts the counts beside it. Global: TolvaMorningWake.
(function (root) {
  'use strict';
  var workspace = null;

  function greeting(hour) {
    if (hour >= 5 && hour < 12) return 'Good morning';
    if (hour >= 12 && hour < 18) return 'Good afternoon';
    return 'Good evening';
  }

  function waitingLine(n) {
    return n === 1 ? '1 decision waits for you.' : n > 1 ? root.TolvaI18n.fill('{count} decisions wait for you.', { count: n })
      : 'Nothing waits for you.';
  }

  // The decisions waiting: the decision pane's, once it has read them; until then the workspace's count.
  function waiting(snapshot) {
    var items = snapshot && snapshot.proposals && Array.isArray(snapshot.proposals.items) ? snapshot.proposals.items : null;
    if (items && snapshot.proposals.status === 'ready') return items.length;
    return workspace && typeof workspace.needs_you === 'number' ? workspace.needs_you : 0;
  }

  function render(snapshot, now) {
    var el = document.getElementById('morning-wake');
    if (!el || !workspace) return;
    var Dom = root.TolvaBus.need('TolvaDom');
    var n = waiting(snapshot);
    var hello = greeting((now || new Date()).getHours());
    var key = hello + '|' + n + '|' + (document.documentElement.getAttribute('lang') || '');
    if (el.getAttribute('data-shown') === key) return;
    el.setAttribute('data-shown', key);
    // Only what changed is written: the Review button, which may hold the focus, stays.
    Dom.sync(el, Dom.el('div', null, [Dom.el('h3', { text: hello }), Dom.el('p', { text: waitingLine(n) }),
      n > 0 ? Dom.el('button', { type: 'button', className: 'ghost', text: 'Review decisions', on: {
        click: function () { root.TolvaBus.emit('tolva:show-decisions'); }
      } }) : null]));
  }

  function start(ws) {
    workspace = ws || null;
    var el = document.getElementById('morning-wake');
    if (el) el.removeAttribute('data-shown');
    render(root.TolvaBus.answered('tolva:proposals') ? { proposals: root.TolvaBus.ask('tolva:proposals') } : null);
  }

  root.TolvaMorningWake = Object.freeze({ start: start, greeting: greeting, waitingLine: waitingLine });
  root.TolvaBus.on('tolva:workspace-ready', function (d) { start(d.workspace); });
  root.TolvaBus.on('tolva:activity', function (snapshot) { render(snapshot); });
  root.TolvaBus.mounted('morning-wake');
})(window);
