// Onboarding of local preferences in "tolva-onboarding-root" (store schema brask.tolva.onboarding.v1): a
// short walk over the store's screens, each "Next" or "Back" saving what the owner changed on the screen
// and moving the stored screen on, and "Finish" on the review screen completing it. Once it is complete
// (Preferences), moving without a change saves nothing, since any save clears completion; Close (and
// Escape) keeps what was changed on the screen shown, as Next would, only while the walk has never been
// completed, and afterwards leaves the store as it is. Every change carries the generation of the state
// shown; an answer older than it is ignored. After completion an 8 s settle count-down closes the surface
// (also when the page is reopened within those 8 s). Global: TolvaOnboarding.
(function (root) {
  'use strict';
  var SETTLE_S = 8;
  var SCHEMA = 'brask.tolva.onboarding.v1';
  var PROFILE_ACK = 'READ_SELECTED_LOCAL_PROFILE_SOURCES';
  var open = false;
  // Whether this page has seen the walk completed. Close then saves nothing: a save would turn the walk
  // back to not completed, and it would open by itself at every start until finished again.
  var wasCompleted = false;

  // The screens of the walk, in order. Each field names its preference, its control and its choices.
  var WALK = [
    { phase: 'machine', sub: 'identity', title: 'This computer', fields: [] },
    { phase: 'tolva', sub: 'meet', title: 'Meet your assistant', fields: [
      { key: 'tolva_name', label: 'Assistant name', max: 24 },
      { key: 'pronouns', label: 'Pronouns', choices: [['THEY', 'They'], ['SHE', 'She'], ['HE', 'He']] }] },
    { phase: 'you', sub: 'main', title: 'About you', fields: [
      { key: 'user_name', label: 'Your name', max: 80 },
      { key: 'location', label: 'Where you live', max: 100 }] },
    { phase: 'you', sub: 'profile', title: 'Your local profile', fields: [
      { key: 'profile_permission', label: 'Let Tolva read files you choose on this computer',
        choices: [['UNSET', 'Decide later'], ['ALLOW', 'Allow'], ['DENY', 'Do not allow']] }] },
    { phase: 'intelligence', sub: 'I-00', title: 'Thinking', fields: [
      { key: 'thinking', label: 'Where Tolva thinks', choices: [['', 'Not chosen yet'], ['LOCAL', 'On this computer'],
        ['ONLINE', 'Online'], ['BOTH', 'Both']] },
      { key: 'route', label: 'Choosing a model', choices: [['TOLVA_CHOOSES', 'Tolva chooses'], ['LOCAL_FIRST', 'Local first'],
        ['ONLINE_FIRST', 'Online first'], ['ASK_BEFORE_SWITCHING', 'Ask before switching']] }] },
    { phase: 'trust', sub: 'main', title: 'Trust', fields: [
      { key: 'trust', label: 'Before Tolva acts', choices: [['ASK', 'Ask me'], ['PREAPPROVED', 'Act on what I approved'],
        ['HAND_OFF', 'Hand off to me']] }] },
    { phase: 'welcome', sub: 'review', title: 'Review', fields: [] }
  ];

  var SUMMARY_LABELS = { tolva_name: 'Assistant', user_name: 'Your name', location: 'Where you live',
    profile_permission: 'Local profile', trust: 'Trust' };

  function fieldOf(key) {
    for (var i = 0; i < WALK.length; i++) {
      for (var j = 0; j < WALK[i].fields.length; j++) if (WALK[i].fields[j].key === key) return WALK[i].fields[j];
    }
    return null;
  }

  // The label of a stored choice, or null when the value is none of the field's choices.
  function choiceLabel(field, value) {
    var v = value === null || value === undefined ? '' : value;
    for (var i = 0; i < field.choices.length; i++) if (field.choices[i][0] === v) return field.choices[i][1];
    return null;
  }

  // A refused change or read, as a line in `status`: the store's code as a detail under a sentence.
  function sayError(status, e) {
    root.TolvaOwnerWords.show(status, typeof e === 'string' && e ? e : 'Onboarding is unavailable.');
    status.focus();
  }

  // An answer of the store, or null: {ok: true, data: a state of the schema with a whole generation}.
  function stateOf(answer) {
    if (!answer || typeof answer !== 'object' || answer.ok !== true) return null;
    var d = answer.data;
    if (!d || typeof d !== 'object' || d.schema !== SCHEMA || typeof d.generation !== 'number' ||
        !Number.isSafeInteger(d.generation) || !d.preferences || typeof d.preferences !== 'object') return null;
    return d;
  }

  // Whether an answer may replace the shown state: a valid state whose generation is not older.
  function accepts(shown, answer) {
    var next = stateOf(answer);
    if (!next) return false;
    return !shown || next.generation >= shown.generation;
  }

  // The seconds of the settle count-down still to run for a state completed at `completedAtMs`.
  function settleLeft(completedAtMs, nowMs) {
    if (typeof completedAtMs !== 'number') return 0;
    var left = SETTLE_S * 1000 - (nowMs - completedAtMs);
    return left > 0 ? Math.ceil(left / 1000) : 0;
  }

  function show(rootEl, options) {
    if (open || !rootEl) return false;
    open = true;
    var invoke = options.invoke;
    var now = options.now || Date.now;
    var state = null;
    var index = 0;
    var busy = false;
    var settleTimer = null;
    rootEl.hidden = false;
    rootEl.textContent = '';
    var Dom = root.TolvaBus.need('TolvaDom');
    var el = Dom.el;
    var heading = el('h1', { text: 'Make Tolva yours', id: 'onboarding-title', attrs: { tabindex: '-1' } });
    var step = el('p', { className: 'muted onboarding-step' });
    var body = el('div', { className: 'onboarding-body' });
    var status = el('p', { className: 'muted', id: 'onboarding-status', attrs: { role: 'status', tabindex: '-1' } });
    var close = el('button', { type: 'button', className: 'ghost onboarding-close', text: 'Close', on: { click: closeKeeping } });
    var panel = el('div', { className: 'modal onboarding', attrs: { role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'onboarding-title' } }, [
      heading, step, body, status, close
    ]);
    rootEl.appendChild(panel);
    // The dialog holds the keyboard from its title on; Escape closes it as Close does; closed, it gives the
    // focus back to what opened it.
    var Modal = root.TolvaBus.need('TolvaModal');
    var held = Modal.hold(panel, { heading: heading, opener: options.opener, close: closeKeeping });
    // A screen moved to puts the focus on its first control, or on its line when it has none (the
    // settle count-down).
    function moved() {
      render();
      held.focus(Modal.firstControl(body) || body.firstChild);
    }
    // The controls of the screen shown, whose changes Close keeps.
    var shownControls = [];

    // Closes the walk and keeps what the owner changed on the screen shown, as Next would (so a name given
    // and then closed is not asked again); with nothing changed nothing is saved. A walk that was completed
    // closes as it is. A refused save keeps the walk open with the reason, the owner's input still in place.
    function closeKeeping() {
      if (!open || busy) return;
      var prefs = state && !wasCompleted ? changes(shownControls, state.preferences) : {};
      if (!Object.keys(prefs).length) { finish(); return; }
      busy = true;
      status.textContent = '';
      invoke('tolva_onboarding', { request: { op: 'save', expected_generation: state.generation,
        phase: WALK[index].phase, sub: WALK[index].sub, preferences: prefs } }).then(function (a) {
        busy = false;
        take(a);
        var after = prefs.profile_permission !== undefined ? followProfile(prefs.profile_permission) : Promise.resolve();
        return after.then(finish);
      }, function (e) {
        busy = false;
        sayError(status, e);
      });
    }

    function finish() {
      if (!open) return;
      open = false;
      if (settleTimer) clearTimeout(settleTimer);
      rootEl.hidden = true;
      rootEl.textContent = '';
      if (options.done) options.done(state);
      // After the done hook, which may open another view: the focus goes where the page then stands.
      held.release();
    }

    function take(answer) {
      if (!accepts(state, answer)) return false;
      state = stateOf(answer);
      if (state.completed === true) wasCompleted = true;
      return true;
    }

    function settle() {
      body.textContent = '';
      step.textContent = '';
      var p = el('p', { id: 'onboarding-settle' });
      body.appendChild(p);
      var tick = function () {
        var left = settleLeft(state.completed_at_ms, now());
        if (!open) return;
        if (left <= 0) { finish(); return; }
        // Looked at four times a second; the line changes once a second.
        Dom.keepText(p, root.TolvaI18n.fill('Your preferences are saved on this computer. Closing in {seconds} s.', { seconds: left }));
        settleTimer = setTimeout(tick, 250);
      };
      tick();
    }

    function control(field, prefs) {
      var id = 'onboarding-' + field.key.replace(/_/g, '-');
      var value = prefs[field.key];
      var input;
      if (field.choices) {
        input = el('select', { id: id }, field.choices.map(function (c) {
          return el('option', { value: c[0], text: c[1] });
        }));
        input.value = value === null || value === undefined ? '' : String(value);
      } else {
        input = el('input', { id: id, type: 'text', value: typeof value === 'string' ? value : '' });
        input.setAttribute('data-max', String(field.max));
      }
      return { field: field, input: input, wrap: el('label', { className: 'field' }, [el('span', { text: field.label }), input]) };
    }

    // The preferences the owner changed on a screen, as typed (the store decides what it accepts). Only
    // these are saved: a save clears completion, so looking through the screens must not save.
    function changes(controls, prefs) {
      var out = {};
      controls.forEach(function (c) {
        var v = c.input.value;
        var value = c.field.key === 'thinking' && v === '' ? null : v;
        var stored = prefs[c.field.key] === undefined ? null : prefs[c.field.key];
        if (value !== stored && !(value === '' && stored === null)) out[c.field.key] = value;
      });
      return out;
    }

    // A stored choice as the owner picked it on its screen; owner text as written.
    function summary(prefs) {
      var rows = ['tolva_name', 'user_name', 'location', 'profile_permission', 'trust'];
      return el('dl', { className: 'onboarding-summary' }, rows.reduce(function (list, key) {
        var field = fieldOf(key);
        var value = prefs[key];
        var label = field.choices ? choiceLabel(field, value) : null;
        var shown = label !== null ? el('dd', { text: label })
          : typeof value === 'string' && value ? el('dd', { written: true, text: value }) : el('dd', { className: 'muted', text: 'Not given' });
        list.push(el('dt', { text: SUMMARY_LABELS[key] }), shown);
        return list;
      }, []));
    }

    // The local profile follows the owner's choice on the profile screen.
    function followProfile(permission) {
      if (permission !== 'ALLOW' && permission !== 'DENY') return Promise.resolve();
      return invoke('tolva_local_profile', { request: { op: 'get' } }).then(function (a) {
        var doc = a && a.ok === true && a.data && typeof a.data.generation === 'number' ? a.data : null;
        if (!doc || doc.permission === permission) return;
        var request = permission === 'ALLOW'
          ? { op: 'allow', expected_generation: doc.generation, acknowledgement: PROFILE_ACK }
          : { op: 'deny', expected_generation: doc.generation };
        return invoke('tolva_local_profile', { request: request });
      }).then(null, function (e) {
        root.TolvaOwnerWords.show(status, typeof e === 'string' && e ? e : 'Local profile not changed.', 'Local profile not changed.');
      });
    }

    // Moves to another screen. A completed onboarding that the owner only looks through stays completed:
    // the move is the page's own and nothing is saved.
    function go(target, controls) {
      if (busy || !state) return;
      var prefs = changes(controls, state.preferences);
      if (state.completed === true && !Object.keys(prefs).length) {
        status.textContent = '';
        index = target;
        moved();
        return;
      }
      save(target, prefs);
    }

    function save(target, prefs) {
      busy = true;
      status.textContent = '';
      invoke('tolva_onboarding', { request: { op: 'save', expected_generation: state.generation,
        phase: WALK[target].phase, sub: WALK[target].sub, preferences: prefs } }).then(function (a) {
        busy = false;
        if (!take(a)) return;
        var after = prefs.profile_permission !== undefined ? followProfile(prefs.profile_permission) : Promise.resolve();
        return after.then(function () { index = target; moved(); });
      }, function (e) {
        busy = false;
        sayError(status, e);
      });
    }

    function complete() {
      if (busy || !state) return;
      busy = true;
      status.textContent = '';
      invoke('tolva_onboarding', { request: { op: 'complete', expected_generation: state.generation,
        acknowledgement: 'LOCAL_PREFERENCES_ONLY' } }).then(function (a) {
        busy = false;
        if (take(a)) moved();
      }, function (e) {
        busy = false;
        sayError(status, e);
      });
    }

    function render() {
      body.textContent = '';
      shownControls = [];
      if (!state) return;
      if (state.completed === true && settleLeft(state.completed_at_ms, now()) > 0) { settle(); return; }
      var screen = WALK[index];
      var prefs = state.preferences;
      step.textContent = root.TolvaI18n.fill('Step {n} of {total} · {title}', { n: index + 1, total: WALK.length, title: screen.title });
      panel.setAttribute('data-screen', screen.phase + '/' + screen.sub);
      var controls = screen.fields.map(function (f) { return control(f, prefs); });
      shownControls = controls;
      controls.forEach(function (c) { body.appendChild(c.wrap); });
      if (screen.phase === 'machine') {
        var line = el('p', { id: 'onboarding-machine', text: 'Checking this computer…' });
        body.appendChild(line);
        invoke('tolva_core_request', { request: { action: 'status' } }).then(function (a) {
          var done = a && a.ok === true && a.core && a.core.complete === true;
          // Preferences may be opened while the setup window is still open: the line says where to go.
          line.textContent = done ? 'This computer is set up. Your preferences stay on it.'
            : 'Setting up this computer is not finished yet. Finish it in the setup window; your preferences stay on this computer meanwhile.';
        }, function () { line.textContent = 'This computer could not be checked.'; });
      }
      if (screen.phase === 'welcome') {
        body.appendChild(summary(prefs));
        body.appendChild(el('p', { className: 'muted', text: state.completed === true
          ? 'Onboarding is complete. Nothing is connected and no authority is granted.'
          : 'These preferences stay on this computer. Nothing is connected and no authority is granted.' }));
      }
      var nav = el('div', { className: 'onboarding-nav' });
      if (index > 0) {
        nav.appendChild(el('button', { type: 'button', className: 'ghost', id: 'onboarding-back', text: 'Back',
          on: { click: function () { go(index - 1, controls); } } }));
      }
      if (index < WALK.length - 1) {
        nav.appendChild(el('button', { type: 'button', id: 'onboarding-next', text: 'Next',
          on: { click: function () { go(index + 1, controls); } } }));
      } else if (state.completed !== true) {
        nav.appendChild(el('button', { type: 'button', id: 'onboarding-finish', text: 'Finish', on: { click: complete } }));
      }
      body.appendChild(nav);
    }

    invoke('tolva_onboarding', { request: { op: 'get' } }).then(function (a) {
      if (!take(a)) { status.textContent = 'Onboarding is unavailable.'; held.focus(status); return; }
      // Opened again, the walk starts at its first screen; where the owner stopped is kept in the store.
      index = 0;
      render();
    }, function (e) { sayError(status, e); });
    return true;
  }

  root.TolvaOnboarding = Object.freeze({
    SETTLE_S: SETTLE_S, SCHEMA: SCHEMA, WALK: WALK, open: show, accepts: accepts, stateOf: stateOf,
    settleLeft: settleLeft, isOpen: function () { return open; }
  });

  function boot() {
    var button = document.getElementById('tolva-onboarding-open');
    var P = root.TolvaBus.need('TolvaPreview');
    if (!button) return;
    if (!P || P.active) { button.hidden = true; return; }
    button.addEventListener('click', function () {
      root.TolvaBus.emit('tolva:onboarding-request', { opener: button });
    });
  }
  if (typeof document !== 'undefined') {
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
  }
})(typeof window !== 'undefined' ? window : globalThis);
