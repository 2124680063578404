// The module list and lifecycle controls in "module-registry". Each listing is handed to the page's
// module lifecycle (TolvaModuleLifecycle), which mounts the modules that may run and quiets the others.
// Reloads on "tolva-modules-changed". Global: TolvaModuleRegistry.
(function (root) {
  'use strict';
  var STATES = ['READY', 'ACTIVE', 'QUIET', 'DISCONNECTED', 'REINSTALL'];
  var Dom = root.TolvaBus.need('TolvaDom');
  var Lifecycle = root.TolvaModuleLifecycle;

  // The owner's next steps for a module in this state, [label, target state]: only the steps the
  // registry takes from it. A started module whose service is not running (health other than RUNNING,
  // for instance after the program restarted: Tolva starts no module on its own) can only be restarted
  // (or, when quiet, resumed) until then.
  function actionsFor(row) {
    var running = row.health === undefined || row.health === 'RUNNING';
    switch (row.state) {
      case 'HOLD':
      case 'VERIFIED': return [];
      case 'READY': return [['Restart', 'READY']];
      case 'ACTIVE': return running ? [['Quiet', 'QUIET'], ['Restart', 'READY']] : [['Restart', 'READY']];
      case 'QUIET': return [['Resume', 'READY'], ['Disconnect', 'DISCONNECTED']];
      case 'DISCONNECTED': return [['Reinstall', 'REINSTALL']];
      default: return [['Start', 'READY']];
    }
  }

  var HEALTH_WORDS = {
    HOLD: 'Its service is not running. Restart it to run it again.'
  };
  // A started module that Tolva closed with: it waits for the owner's step, named by its button.
  var START_AGAIN = {
    READY: 'Choose Restart to run it again.',
    ACTIVE: 'Choose Restart to run it again.',
    QUIET: 'Choose Resume to run it again.'
  };

  // The module's row in words: its name, its state, and what keeps it from running.
  function describe(row) {
    var W = root.TolvaOwnerWords;
    var name = W.moduleName(row.module_id);
    var words = { name: name || row.module_id, named: !!name,
      state: W.moduleRowState(row), note: null, code: null };
    var started = row.state === 'READY' || row.state === 'ACTIVE' || row.state === 'QUIET';
    if (row.state === 'HOLD' && typeof row.hold_reason === 'string') {
      words.note = W.sentence(row.hold_reason, 'This module is on hold.');
      words.code = W.isCode(row.hold_reason) ? row.hold_reason : null;
    } else if (typeof row.dependency_error === 'string') {
      words.note = 'A module it needs is not running.';
      words.code = W.isCode(row.dependency_error) ? row.dependency_error : null;
    } else if (W.stoppedWhenClosed(row)) {
      words.note = START_AGAIN[row.state];
    } else if (started && HEALTH_WORDS[row.health]) {
      words.note = HEALTH_WORDS[row.health];
    }
    if (row.hash_verified === false) words.note = 'Its files could not be verified.';
    return words;
  }

  function rowLine(row) {
    var w = describe(row);
    var line = Dom.el('span', { className: 'module-words' }, [
      Dom.el('strong', { className: 'module-name', written: !w.named, text: w.name }),
      Dom.el('span', { className: 'module-state', text: w.state })
    ]);
    if (w.note) {
      var note = Dom.el('span', { className: 'muted module-why', text: w.note });
      if (w.code) note.append(' ', Dom.el('span', { className: 'code-detail', skip: true, text: w.code }));
      line.append(note);
    }
    return line;
  }

  var ROOT_NOTE = 'Module services do not run for the root user, so Tolva cannot start this module. Start Tolva as your own user.';

  // What the owner must know about a module beyond its state: that a module with a service cannot run
  // while Tolva runs as root. Answers [sentence, code or ''] pairs.
  function notesFor(row, runsAsRoot) {
    var notes = [];
    var service = !!(row.entrypoints && row.entrypoints.service);
    if (runsAsRoot && service) notes.push([ROOT_NOTE, '']);
    return notes;
  }

  // Where a module's card would stand on a page ([data-tolva-module-slot]) while the module stopped when
  // Tolva closed: a line that says so and the same first step the list offers. A module that may show its
  // card again takes the line away before it mounts.
  var CARD_STATES = { READY: true, ACTIVE: true };
  function showStoppedCards(rows, step) {
    var W = root.TolvaOwnerWords;
    (Array.isArray(rows) ? rows : []).forEach(function (row) {
      if (!row || !Lifecycle.validId(row.module_id)) return;
      var stopped = W.stoppedWhenClosed(row) && CARD_STATES[row.state] === true;
      document.querySelectorAll('[data-tolva-module-slot="' + row.module_id + '"]').forEach(function (slot) {
        var old = slot.querySelector(':scope > .module-stopped');
        if (!stopped) {
          if (!old) return;
          // The module is back: a focus on the line that stood in its place goes to where it shows again.
          var held = old.contains(document.activeElement);
          old.remove();
          if (held) root.TolvaBus.need('TolvaModal').focusOn(slot);
          return;
        }
        var action = actionsFor(row)[0];
        var name = W.moduleName(row.module_id);
        var problem = Dom.el('p', { className: 'problem module-stopped-problem', attrs: { role: 'alert' } });
        problem.hidden = true;
        // Its step on its way, the button says so and keeps the focus; a second press takes no second step.
        var button = Dom.el('button', { type: 'button', text: action[0], attrs: { 'data-key': action[1] }, on: { click: function () {
          if (button.getAttribute('aria-disabled') === 'true') return;
          Dom.busy(button, true);
          problem.hidden = true;
          step(row, action[1]).then(function () { Dom.busy(button, false); }, function (e) {
            Dom.busy(button, false);
            root.TolvaOwnerWords.show(problem, e, 'The module could not take this step.');
            problem.hidden = false;
          });
        } } });
        var card = Dom.el('div', { className: 'module-stopped', attrs: { 'data-module-id': row.module_id } }, [
          Dom.el('p', { className: 'module-stopped-line', text: root.TolvaI18n.fill('{module} stopped when Tolva closed.',
            { module: name || row.module_id }) }),
          Dom.el('p', { className: 'muted', text: START_AGAIN[row.state] }),
          button, problem
        ]);
        // The list is read again at every "tolva-modules-changed": a card already shown changes only
        // what differs, and its button keeps the focus.
        if (old) Dom.sync(old, card);
        else slot.prepend(card);
      });
    });
  }

  function mount(el, invoke) {
    var Modal = root.TolvaBus.need('TolvaModal');
    var ticket = 0;
    var runsAsRoot = false;
    // What the list shows, drawn again with a step's answer.
    var shownRows = [];
    var shownNote = '';
    // A step of the list on its way: every button says so, and a press takes no second step.
    var working = false;
    // One lifecycle step of a module; rejects with the owner's words for a refusal.
    function step(row, target) {
      return invoke('tolva_module_transition', { moduleId: row.module_id, state: target }).then(null, function (e) {
        if (runsAsRoot && e === 'MODULE_SERVICE_SPAWN_FAILED') e = ROOT_NOTE;
        throw typeof e === 'string' && e ? e : 'Module transition failed.';
      });
    }
    function press(moduleId, target) {
      if (working) return;
      working = true;
      render(shownRows, shownNote);
      step({ module_id: moduleId }, target).then(function () {
        working = false;
        render(shownRows, '');
      }, function (e) {
        working = false;
        render(shownRows, e);
      });
    }
    // The list is read again at every "tolva-modules-changed", which the weather card's requests raise
    // every ten minutes: it is drawn apart and brought into the page changing only what differs, a
    // module's row kept by its id and its buttons by their step (a button acts on its row's module and
    // its step alone). The focus stays on the button that acted, or, when the module's new state has
    // none, goes to the next control of the list.
    function render(rows, note) {
      shownRows = rows;
      shownNote = note;
      var place = Modal.focusPlace(el);
      var fresh = Dom.el('div');
      draw(fresh, rows, note);
      Dom.sync(el, fresh);
      if (place.ours && !place.back()) Modal.focusOn(el.querySelector('h3'));
    }
    function draw(into, rows, note) {
      into.appendChild(Dom.el('h3', { text: 'Modules' }));
      if (note) into.appendChild(Dom.el('p', { className: 'muted module-note', attrs: { role: 'status' } },
        root.TolvaOwnerWords.parts(note, 'The module could not take this step.')));
      var ul = Dom.el('ul', { className: 'module-list' });
      var shown = rows.filter(function (row) { return row && Lifecycle.validId(row.module_id); });
      if (!shown.length && !note) into.appendChild(Dom.el('p', { className: 'muted', text: 'No modules are installed.' }));
      shown.forEach(function (row) {
        var li = Dom.el('li', { className: 'module-row' }, [rowLine(row)]);
        li.setAttribute('data-key', row.module_id);
        li.setAttribute('data-module-id', row.module_id);
        li.setAttribute('data-module-state', String(row.state || ''));
        notesFor(row, runsAsRoot).forEach(function (n) {
          var p = Dom.el('p', { className: 'muted module-row-note', text: n[0] });
          if (n[1]) p.appendChild(Dom.el('code', { className: 'module-code code-detail', text: ' ' + n[1] }));
          li.appendChild(p);
        });
        actionsFor(row).forEach(function (action) {
          li.appendChild(Dom.busy(Dom.el('button', {
            type: 'button', className: 'ghost', text: action[0], attrs: { 'data-key': action[1] },
            on: { click: function () { press(row.module_id, action[1]); } }
          }), working));
        });
        ul.appendChild(li);
      });
      into.appendChild(ul);
    }
    function reload() {
      var mine = ++ticket;
      invoke('tolva_modules_list', {}).then(function (a) {
        if (mine !== ticket) return;
        var rows = a && Array.isArray(a.modules) ? a.modules : [];
        runsAsRoot = !!(a && a.runs_as_root === true);
        render(rows, a && typeof a.error === 'string' ? a.error : '');
        showStoppedCards(rows, step);
        Lifecycle.sync(rows);
      }, function (e) {
        if (mine === ticket) render([], typeof e === 'string' ? e : 'Module registry request failed.');
      });
    }
    reload();
    return reload;
  }

  root.TolvaModuleRegistry = Object.freeze({ STATES: STATES, actionsFor: actionsFor, describe: describe, notesFor: notesFor,
    mount: mount });
  function boot() {
    var el = document.getElementById('module-registry');
    var P = root.TolvaBus.need('TolvaPreview');
    if (!el || !P || P.active) return;
    var reload = mount(el, P.invoke);
    P.listen('tolva-modules-changed', reload).then(null, function () {});
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
