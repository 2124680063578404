// Where the boards of each context mount: a small registry so feature scripts find their element by
// board name rather than by a hard-coded id. When the document is ready every board element present is
// tagged with its name (data-board), so styles and tests can address boards the same way.
// Global: TolvaBoardMounts.
(function (root) {
  'use strict';
  var MOUNTS = Object.freeze({
    'today.summary': 'morning-wake', 'today.activity': 'today-activity', 'today.command': 'tolva-command-today',
    'home.board': 'home-board', 'home.activity': 'tolva-home-activity', 'home.calendar': 'tolva-calendar',
    'work.transmit': 'transmit-board', 'work.board': 'work-board',
    'life.records': 'records-archive', 'life.modules': 'module-registry', 'life.family': 'brask-family',
    'conversation.thread': 'thread', 'rail.presence': 'presence'
  });

  function has(name) { return Object.prototype.hasOwnProperty.call(MOUNTS, name); }
  function idOf(name) { return has(name) ? MOUNTS[name] : null; }
  function element(name) {
    if (!has(name) || typeof document === 'undefined') return null;
    return document.getElementById(MOUNTS[name]);
  }

  // Tags the boards present; returns the names whose element is missing from this document.
  function tagAll() {
    var missing = [];
    Object.keys(MOUNTS).forEach(function (name) {
      var el = element(name);
      if (el) el.setAttribute('data-board', name);
      else missing.push(name);
    });
    return missing;
  }

  root.TolvaBoardMounts = Object.freeze({ MOUNTS: MOUNTS, has: has, idOf: idOf, element: element, tagAll: tagAll });

  if (typeof document === 'undefined') return;
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', tagAll);
  else tagAll();
})(typeof window !== 'undefined' ? window : globalThis);
