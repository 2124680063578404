// The Home panel's activity: the home board's reminders, to-dos, alerts and projects counted by kind
// (the board itself lists them by name). It repaints from the main controller's "tolva:activity"
// snapshot. Global: TolvaHomeActivity.
(function (root) {
  'use strict';

  var KINDS = Object.freeze(['reminders', 'todos', 'alerts', 'projects']);
  var TEXT = Object.freeze({
    title: 'Home activity',
    empty: 'Nothing planned at home yet.',
    reminders: 'Reminders',
    todos: 'To-dos',
    alerts: 'Alerts',
    projects: 'Projects'
  });

  // Counts per kind in board order; kinds the board does not know are left out.
  function count(items) {
    var out = {};
    KINDS.forEach(function (k) { out[k] = 0; });
    (items || []).forEach(function (i) {
      if (i && Object.prototype.hasOwnProperty.call(out, i.kind)) out[i.kind]++;
    });
    return out;
  }

  // The kinds the board holds, each with its count; empty kinds are not shown.
  function view(items) {
    var c = count(items);
    return KINDS.filter(function (k) { return c[k] > 0; }).map(function (k) { return { kind: k, label: TEXT[k], value: c[k] }; });
  }

  function render(target, stats) {
    if (!target) return;
    // The boxes are drawn like the day's activity.
    var today = root.TolvaBus.need('TolvaTodayActivity');
    var el = root.TolvaBus.need('TolvaDom').el;
    target.textContent = '';
    target.appendChild(el('h3', { text: TEXT.title }));
    if (!stats.length) { target.appendChild(el('p', { className: 'muted', text: TEXT.empty })); return; }
    target.appendChild(today.statsRow(stats, 'data-kind', 'kind'));
  }

  var shown = null;
  function take(snapshot) {
    var M = root.TolvaBus.need('TolvaBoardMounts');
    var target = M ? M.element('home.activity') : null;
    if (!target || !snapshot || !Array.isArray(snapshot.home)) return;
    var v = view(snapshot.home);
    var key = JSON.stringify(v);
    if (key === shown && target.firstChild) return;
    shown = key;
    // Drawn apart and then brought into the panel, changing only what differs.
    var Dom = root.TolvaBus.need('TolvaDom');
    var fresh = Dom.el('div');
    render(fresh, v);
    Dom.sync(target, fresh);
  }

  root.TolvaHomeActivity = Object.freeze({ KINDS: KINDS, TEXT: TEXT, count: count, view: view, render: render });

  if (typeof document === 'undefined' || !root.addEventListener) return;
  root.TolvaBus.on('tolva:activity', take);
  root.TolvaBus.mounted('tolva-home-activity');
})(typeof window !== 'undefined' ? window : globalThis);
