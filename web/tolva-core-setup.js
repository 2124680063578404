// First-run core setup in "tolva-core-root": the owner walks WELCOME, DEVICE_CHECKED, ARRAY_REVIEWED,
// DISCLOSURES_ACCEPTED and COMPLETE. Every step is one tolva_core_request; the native side decides.
// Global: TolvaCoreSetup.
(function (root) {
  'use strict';

  var SCHEMA = 'TOLVA_CORE_ONBOARDING_V1';
  var PHASES = ['WELCOME', 'DEVICE_CHECKED', 'ARRAY_REVIEWED', 'DISCLOSURES_ACCEPTED', 'COMPLETE'];
  var STANDARD_SELECTION = { product: 'APP', segment: 'PERSONAL', tier: 'starter' };
  var WORKSPACE_MAX_AGE_MS = 15000;
  var CODE_LINES = {
    CORE_OWNER_WINDOW_REQUIRED: 'Setup can only run in the main Tolva window.',
    CORE_REQUEST_INVALID: 'Tolva sent a setup step this computer did not accept.',
    CORE_PRODUCT_SELECTION_UNAVAILABLE: 'That product plan is not available in this installation.',
    CORE_PHASE_REQUIRED: 'Finish the earlier setup step first.',
    CORE_PHASE_LOCKED: 'This choice was fixed by an earlier step.',
    CORE_ARRAY_INVALID: 'The device plan is not valid.',
    CORE_DISCLOSURES_REQUIRED: 'Please read and accept the disclosures to continue.',
    CORE_BUNDLE_VERIFICATION_REQUIRED: 'The built-in modules must be verified first.',
    CORE_BUNDLED_REVIEW_CHANGED: 'The built-in modules changed since you reviewed them. Verify them again.',
    CORE_BUNDLED_REVIEW_LOCKED: 'The built-in modules changed after you accepted the disclosures.',
    CORE_BUNDLED_PREVIEW_CHANGED: 'The module additions changed. Review them again.',
    CORE_OFFER_INVALID: 'That offer is not valid.',
    CORE_DIAGNOSTIC_CONSENT_REQUIRED: 'That offer needs your diagnostic consent.',
    CORE_STATE_CUSTODY: 'The setup folder is not private to you. Repair its permissions.',
    CORE_STATE_STORAGE: 'The setup state could not be stored.',
    CORE_STATE_CORRUPT: 'The setup state is damaged.',
    CORE_BUSY: 'Setup is busy. Try again in a moment.',
    CORE_REQUEST_FAILED: 'Setup could not complete this step.'
  };

  // The core projection when the answer is well formed, else null.
  function coreOf(answer) {
    if (!answer || typeof answer !== 'object' || answer.ok !== true) return null;
    var core = answer.core;
    if (!core || typeof core !== 'object' || core.schema !== SCHEMA) return null;
    if (PHASES.indexOf(core.phase) < 0 || typeof core.complete !== 'boolean') return null;
    return core;
  }

  // The owner's line for a refusal: its own sentence, else a plain one; a code never stands alone.
  function lineFor(codeOrText) {
    var t = typeof codeOrText === 'string' ? codeOrText : codeOrText && codeOrText.error;
    if (typeof t !== 'string' || !t) return CODE_LINES.CORE_REQUEST_FAILED;
    return CODE_LINES[t] || root.TolvaOwnerWords.sentence(t, CODE_LINES.CORE_REQUEST_FAILED);
  }

  // The screens of setup as the step indicator names them. The verification of the built-in modules and
  // the disclosures share a phase; "Done" is the last screen, before the surface closes.
  var STEPS = ['Welcome', 'This computer', 'Modules', 'Disclosures', 'Done'];
  function stepOf(core) {
    switch (core.phase) {
      case 'WELCOME': return 0;
      case 'DEVICE_CHECKED': return 1;
      case 'ARRAY_REVIEWED': return Array.isArray(core.bundled) && core.bundled.length ? 3 : 2;
      case 'DISCLOSURES_ACCEPTED': return 4;
      default: return STEPS.length;
    }
  }

  // A built-in module as the owner reviews it: its name and version, and what its permissions let it do.
  function bundledLine(b) {
    var W = root.TolvaOwnerWords;
    var perms = Array.isArray(b.permissions) ? b.permissions : [];
    return (W.moduleName(b.module_id) || String(b.module_id)) + ' ' + String(b.module_version || '') +
      (perms.length ? ' \u00b7 ' + perms.map(function (p) { return W.permission(p) || String(p); }).join(', ') : '');
  }

  // The same line as pieces: the name and each permission are texts the language layer translates on their
  // own, and the permissions' separators are the language's; the id, version and middle dot stay as written.
  // An update whose permissions stayed as the owner reviewed them (samePermissions) says so instead of
  // listing them again.
  function bundledPieces(b, Dom, samePermissions) {
    var W = root.TolvaOwnerWords;
    var perms = Array.isArray(b.permissions) ? b.permissions : [];
    var name = W.moduleName(b.module_id);
    var pieces = [Dom.el('span', { written: !name, text: name || String(b.module_id) }), ' ' + String(b.module_version || '')];
    if (samePermissions) {
      pieces.push(' \u00b7 ', Dom.el('span', { text: 'keeps the same permissions' }));
    } else if (perms.length) {
      pieces.push(' \u00b7 ', Dom.list('span', null, perms.map(function (p) {
        var said = W.permission(p);
        return Dom.el('span', { written: !said, text: said || String(p) });
      })));
    }
    return pieces;
  }

  function mount(rootEl, options) {
    var invoke = options.invoke;
    var hooks = [];
    var core = null;
    var busy = false;
    var ticket = 0;
    var workspaceLine = null;
    var workspaceTimer = null;

    var Dom = root.TolvaBus.need('TolvaDom');
    var Modal = root.TolvaBus.need('TolvaModal');
    var Place = root.TolvaBus.need('TolvaPlace');
    var held = null;
    var el = Dom.el;
    // The dialog follows its foot (TolvaPlace), where a step's buttons are.
    var panel = el('div', { className: 'modal core-setup', attrs: {
      role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'core-setup-title', 'data-place-start': 'foot'
    } });
    var title = el('h1', { text: 'Set up Tolva on this computer', id: 'core-setup-title', attrs: { tabindex: '-1' } });
    var steps = el('ol', { className: 'core-steps' });
    var body = el('div', { className: 'core-body' });
    var problem = el('p', { className: 'problem', id: 'core-problem', attrs: { role: 'alert', tabindex: '-1' }, hidden: true });
    var house = el('p', { className: 'muted core-house', hidden: true });
    var face = el('iframe', {
      className: 'core-face', src: 'tolva-core-face.html', title: 'Tolva', attrs: { 'aria-hidden': 'true', tabindex: '-1' }
    });
    panel.append(face, title, steps, body, problem, house);
    rootEl.textContent = '';
    rootEl.appendChild(panel);

    STEPS.forEach(function (n, i) {
      steps.appendChild(el('li', { text: n, attrs: { 'data-step': String(i) } }));
    });

    // Open, the dialog holds the keyboard, with its title in focus. Preferences stay reachable above it:
    // the owner may set them while this computer is being set up.
    function show(open) {
      rootEl.hidden = !open;
      rootEl.setAttribute('data-open', open ? 'true' : 'false');
      if (open && !held) held = Modal.hold(panel, { heading: title, allow: ['tolva-onboarding-open'] });
      if (!open && held) { held.release(); held = null; }
    }

    function request(req) {
      if (busy) return Promise.resolve(null);
      busy = true;
      problem.hidden = true;
      var mine = ++ticket;
      panel.setAttribute('aria-busy', 'true');
      return invoke('tolva_core_request', { request: req }).then(function (answer) {
        if (mine !== ticket) return null;
        var next = coreOf(answer);
        if (!next) {
          failed(answer);
          return null;
        }
        core = next;
        render();
        return next;
      }, function (e) {
        if (mine !== ticket) return null;
        failed(e);
        return null;
      }).then(function (v) {
        busy = false;
        panel.removeAttribute('aria-busy');
        return v;
      });
    }

    // A refused step keeps the surface where it was; with no core known yet it offers a retry. The line
    // stands right after the control that asked, brought into view with the dialog's foot: in a short
    // window the end of the dialog may lie below what shows.
    function failed(answerOrCode) {
      var code = typeof answerOrCode === 'string' ? answerOrCode : answerOrCode && answerOrCode.error;
      problem.textContent = '';
      problem.append(lineFor(answerOrCode));
      if (root.TolvaOwnerWords.isCode(code)) problem.append(' ', el('span', { className: 'code-detail', skip: true, text: code }));
      problem.hidden = false;
      if (!core) {
        show(true);
        putProblemBack();
        body.textContent = '';
        body.append(button('core-retry', 'Try again', function () { api.refresh(); }));
      } else if (asking && body.contains(asking)) {
        asking.after(problem);
      }
      keepAboveBar();
      if (held) held.focus(problem);
    }

    // A step's buttons stay at the foot of the dialog (.core-actions is sticky), over what scrolls beneath
    // them. Nothing of the step may stay hidden under them: when a step is drawn or a problem line comes
    // into the bar, the dialog starts again at its foot, where the bar stands below all of the step; the
    // dialog is a place of its own that follows its foot (TolvaPlace), so whenever the step's size changes
    // (another language, another window size) it stays at its foot where the owner left it there, and a
    // dialog the owner scrolled up to read keeps the row read. A scroll padding as tall as the bar makes a
    // control brought into view by the keyboard stop above the bar too.
    function keepAboveBar() {
      var bar = body.querySelector('.core-actions');
      panel.style.scrollPaddingBottom = bar ? bar.offsetHeight + 'px' : '';
      if (!rootEl.hidden) Place.forget(panel);
    }

    function putProblemBack() { if (problem.parentNode !== panel) panel.insertBefore(problem, house); }

    // The control whose click sent the last step.
    var asking = null;
    function button(id, text, onClick) {
      return el('button', { text: text, type: 'button', id: id, on: { click: function (ev) {
        if (busy) return;
        asking = ev.currentTarget;
        onClick();
      } } });
    }

    // A step's buttons, in one row that stays at the foot of the dialog while what is above it scrolls: in
    // a short window the step's main button is in view from the start.
    function actions() {
      return el('div', { className: 'core-actions' }, Array.prototype.slice.call(arguments));
    }

    // The system as its owner knows it: on Linux the distribution's own name ("Debian GNU/Linux 12
    // (bookworm)"); a bare version number goes after the system's kind.
    function systemName(m) {
      if (typeof m.os_version === 'string' && /[A-Za-z]/.test(m.os_version)) return m.os_version;
      return [m.os, m.os_version].filter(Boolean).join(' ');
    }

    // The labels and the words for "nothing there" are the page's and go through the language layer; what
    // the computer reported (its system, processor and display names) is shown as it came.
    // The display system by its name as written ("x11" is X11, "wayland" Wayland).
    function displayName(backend) { return String(backend).charAt(0).toUpperCase() + String(backend).slice(1); }
    function machineSummary(m) {
      var dl = el('dl', { className: 'core-machine' });
      var shown = m.display_available && m.display_backend && m.display_backend !== 'none';
      var rows = [
        ['Operating system', systemName(m), true],
        ['Processor', [m.cpu_model, m.logical_cpus ? '×' + m.logical_cpus : ''].filter(Boolean).join(' '), true],
        ['Memory', typeof m.memory_bytes === 'number' ? root.TolvaI18n.fill('{size} GiB', { size: (m.memory_bytes / 1073741824).toFixed(1) }) : '', false],
        ['Display', shown ? displayName(m.display_backend) : m.display_available ? 'Available' : 'None found', !!shown],
        ['Graphics processors', Array.isArray(m.gpus) && m.gpus.length ? String(m.gpus.length) : 'None found', false]
      ];
      rows.forEach(function (r) {
        dl.append(el('dt', { text: r[0] }), el('dd', { written: r[2] && !!r[1], text: r[1] || '\u2014' }));
      });
      return dl;
    }

    function render() {
      var now = stepOf(core);
      Array.prototype.forEach.call(steps.children, function (li) {
        var at = Number(li.getAttribute('data-step'));
        li.setAttribute('data-state', at < now ? 'done' : at === now ? 'current' : 'todo');
        if (at === now) li.setAttribute('aria-current', 'step'); else li.removeAttribute('aria-current');
      });
      panel.setAttribute('data-phase', core.phase);
      putProblemBack();
      body.textContent = '';
      if (core.phase === 'WELCOME') {
        body.append(
          el('p', { text: 'Tolva keeps your private work on this computer. First it looks at this computer to plan what it can run here.' }),
          actions(button('core-check-machine', 'Check this computer', function () { request({ action: 'check_machine' }); })));
      } else if (core.phase === 'DEVICE_CHECKED') {
        body.append(el('p', { text: 'This is what Tolva found on this computer.' }));
        if (core.machine) body.append(machineSummary(core.machine));
        body.append(
          el('p', { text: 'Plan: this computer only, with the personal starter plan.' }),
          actions(button('core-refresh-machine', 'Check again', function () { request({ action: 'refresh_machine' }); }),
            button('core-configure', 'Use this plan', function () {
              request({ action: 'configure_array', mode: 'LOCAL_ONLY', devices: [], selection: STANDARD_SELECTION });
            })));
      } else if (core.phase === 'ARRAY_REVIEWED') {
        var bundled = Array.isArray(core.bundled) ? core.bundled : [];
        body.append(el('p', { text: 'Tolva comes with built-in modules. Verify them before you go on.' }));
        var list = el('ul', { className: 'core-bundled' }, bundled.map(function (b) {
          return el('li', null, bundledPieces(b, Dom));
        }));
        body.append(list);
        if (!bundled.length) {
          body.append(actions(button('core-prepare', 'Verify built-in modules', function () { request({ action: 'prepare_bundled' }); })));
        } else {
          var check = el('input', { type: 'checkbox', id: 'core-ack' });
          var box = el('label', { className: 'core-ack' }, [check]);
          box.append(el('span', { text: 'I understand that Tolva keeps my data on this computer, talks only to my own House, and sends nothing to a model without my consent.' }));
          var accept = button('core-accept', 'Accept and continue', function () {
            request({ action: 'accept_disclosures', acknowledged: check.checked === true });
          });
          body.append(box, actions(accept));
        }
      } else if (core.phase === 'DISCLOSURES_ACCEPTED') {
        body.append(
          el('p', { text: 'Everything is ready.' }),
          actions(button('core-complete', 'Finish setup', function () {
            request({ action: 'complete' }).then(function (c) { if (c && c.complete) readyModules(); });
          })));
      } else {
        body.append(el('p', { text: 'Setup is complete.' }));
      }
      if (core.complete) {
        show(false);
        var list2 = hooks.slice();
        hooks = [];
        list2.forEach(function (f) { try { f(core); } catch (e) { /* the hook's own fault */ } });
      } else {
        // A step drawn in an open dialog puts the focus on its first control; a dialog just opened has
        // its title in focus.
        var stepped = !!held;
        show(true);
        keepAboveBar();
        if (stepped) held.focus(Modal.firstControl(body));
      }
    }

    // Built-in modules that are installed but not yet ready are moved to READY; the module host judges.
    function readyModules() {
      invoke('tolva_modules_list', {}).then(function (answer) {
        var rows = answer && Array.isArray(answer.modules) ? answer.modules : [];
        rows.forEach(function (row) {
          var id = row && typeof row.module_id === 'string' ? row.module_id : null;
          var state = row && (row.lifecycle_state || row.state);
          if (!id || !/^tolva\.[a-z][a-z0-9.-]*$/.test(id)) return;
          if (state === 'READY' || state === 'ACTIVE' || state === 'QUIET') return;
          invoke('tolva_module_transition', { moduleId: id, state: 'READY' }).then(null, function () {});
        });
      }, function () {});
    }

    var api = {
      element: rootEl,
      refresh: function () { return request({ action: 'status' }); },
      core: function () { return core; },
      // Runs once when the core is complete (at once when it already is).
      onComplete: function (f) {
        if (core && core.complete) f(core);
        else hooks.push(f);
      },
      // A House workspace glimpse; one older than 15 s is not shown here, and a shown one goes when it
      // turns 15 s old.
      setWorkspace: function (summary, receivedAtMs, nowMs) {
        var age = (nowMs === undefined ? Date.now() : nowMs) - receivedAtMs;
        if (workspaceTimer) { clearTimeout(workspaceTimer); workspaceTimer = null; }
        workspaceLine = age <= WORKSPACE_MAX_AGE_MS ? summary : null;
        house.hidden = !workspaceLine;
        house.textContent = workspaceLine || '';
        if (workspaceLine) {
          workspaceTimer = setTimeout(function () { api.setWorkspace(summary, receivedAtMs); }, WORKSPACE_MAX_AGE_MS - age + 1);
        }
        return !!workspaceLine;
      }
    };
    root.TolvaBus.on('tolva:workspace-applied', function (d) {
      api.setWorkspace(root.TolvaI18n.fill('Your House workspace: {availability}', { availability: d.workspace.availability }), Date.now());
    });
    show(false);
    api.refresh();
    return api;
  }

  root.TolvaCoreSetup = Object.freeze({
    SCHEMA: SCHEMA, PHASES: PHASES, STEPS: STEPS, CODE_LINES: CODE_LINES, coreOf: coreOf, lineFor: lineFor, stepOf: stepOf,
    bundledLine: bundledLine, bundledPieces: bundledPieces, mount: mount
  });
})(typeof window !== 'undefined' ? window : globalThis);
