// Where the boards of each context mount: a small registry so feature scripts find their element by
// board name rather than by a hard-coded id. Global: TolvaBoardMounts.
(function (root) {
  'use strict';
  var MOUNTS = Object.freeze({
    'today.summary': 'morning-wake', 'today.activity': 'today-activity', 'home.board': 'home-board',
    'home.calendar': 'tolva-calendar', 'work.transmit': 'transmit-board', 'work.board': 'work-board',
    'life.records': 'records-archive', 'life.modules': 'module-registry', 'life.family': 'brask-family'
  });
  root.TolvaBoardMounts = Object.freeze({
    MOUNTS: MOUNTS,
    element: function (name) { return Object.prototype.hasOwnProperty.call(MOUNTS, name) ? document.getElementById(MOUNTS[name]) : null; }
  });
})(window);
