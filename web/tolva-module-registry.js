// The module list and lifecycle controls in "module-registry". Each listing is handed to the page's
// module lifecycle (TolvaModuleLifecycle), which mounts the modules that may run and quiets the others.
// Reloads on "tolva-modules-changed". Global: TolvaModuleRegistry.
(function (root) {
  'use strict';
  var STATES = ['READY', 'ACTIVE', 'QUIET', 'DISCONNECTED', 'REINSTALL'];
  var Dom = root.TolvaBus.need('TolvaDom');
  var Lifecycle = root.TolvaModuleLifecycle;

  // The owner's next steps for a module in this state: [label, target state].
  function actionsFor(row) {
    switch (row.state) {
      case 'HOLD': return [];
      case 'READY':
      case 'ACTIVE': return [['Quiet', 'QUIET'], ['Restart', 'READY']];
      case 'QUIET': return [['Resume', 'READY'], ['Disconnect', 'DISCONNECTED']];
      case 'DISCONNECTED': return [['Reinstall', 'REINSTALL']];
      default: return [['Start', 'READY']];
    }
  }

  function describe(row) {
    var parts = [row.module_id, String(row.state || '')];
    if (row.state === 'HOLD' && typeof row.hold_reason === 'string') parts.push(row.hold_reason);
    if (row.hash_verified === false) parts.push('not verified');
    return parts.join(' \u00b7 ');
  }

  var ROOT_NOTE = 'Module services do not run for the root user, so Tolva cannot start this module. Start Tolva as your own user.';
  var FILES_CHANGED = /^(MODULE_FILE_|MANIFEST_|CORE_BUNDLED_REVIEW_CHANGED$|CORE_BUNDLE_VERIFICATION_FAILED$)/;

  // What the owner must know about a module beyond its state: why a module that ran when Tolva last
  // closed did not start again (the host's `start_error`, its code kept as a small detail), and that a
  // module with a service cannot run while Tolva runs as root. Answers [sentence, code or ''].
  function notesFor(row, runsAsRoot) {
    var notes = [];
    var failed = typeof row.start_error === 'string' ? row.start_error : '';
    var service = !!(row.entrypoints && row.entrypoints.service);
    if (failed && !(runsAsRoot && failed === 'MODULE_SERVICE_SPAWN_FAILED')) {
      notes.push([FILES_CHANGED.test(failed)
        ? 'This module’s files changed since you reviewed them, so Tolva did not start it again.'
        : 'This module was running when Tolva last closed but did not start again. Restart tries again.', failed]);
    }
    if (runsAsRoot && service) notes.push([ROOT_NOTE, '']);
    return notes;
  }

  function mount(el, invoke) {
    var ticket = 0;
    var runsAsRoot = false;
    function render(rows, note) {
      el.textContent = '';
      el.appendChild(Dom.el('h3', { text: 'Modules' }));
      if (note) el.appendChild(Dom.el('p', { className: 'muted module-note', text: note }));
      var ul = Dom.el('ul', { className: 'module-list' });
      rows.forEach(function (row) {
        if (!row || !Lifecycle.validId(row.module_id)) return;
        var li = Dom.el('li', { className: 'module-row' }, [Dom.el('span', { skip: true, text: describe(row) })]);
        li.setAttribute('data-module-id', row.module_id);
        li.setAttribute('data-module-state', String(row.state || ''));
        notesFor(row, runsAsRoot).forEach(function (n) {
          var p = Dom.el('p', { className: 'muted module-row-note', text: n[0] });
          if (n[1]) p.appendChild(Dom.el('code', { className: 'module-code', text: ' ' + n[1] }));
          li.appendChild(p);
        });
        actionsFor(row).forEach(function (action) {
          li.appendChild(Dom.el('button', {
            type: 'button', className: 'ghost', text: action[0],
            on: {
              click: function () {
                invoke('tolva_module_transition', { moduleId: row.module_id, state: action[1] }).then(null, function (e) {
                  if (runsAsRoot && e === 'MODULE_SERVICE_SPAWN_FAILED') e = ROOT_NOTE;
                  render(rows, typeof e === 'string' ? e : 'Module transition failed.');
                });
              }
            }
          }));
        });
        ul.appendChild(li);
      });
      el.appendChild(ul);
    }
    function reload() {
      var mine = ++ticket;
      invoke('tolva_modules_list', {}).then(function (a) {
        if (mine !== ticket) return;
        var rows = a && Array.isArray(a.modules) ? a.modules : [];
        runsAsRoot = !!(a && a.runs_as_root === true);
        render(rows, a && typeof a.error === 'string' ? a.error : '');
        Lifecycle.sync(rows);
      }, function (e) {
        if (mine === ticket) render([], typeof e === 'string' ? e : 'Module registry request failed.');
      });
    }
    reload();
    return reload;
  }

  root.TolvaModuleRegistry = Object.freeze({ STATES: STATES, actionsFor: actionsFor, notesFor: notesFor, mount: mount });
  function boot() {
    var el = document.getElementById('module-registry');
    var P = root.TolvaBus.need('TolvaPreview');
    if (!el || !P || P.active) return;
    var reload = mount(el, P.invoke);
    P.listen('tolva-modules-changed', reload).then(null, function () {});
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
