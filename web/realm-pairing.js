// Pairing with a House and local mail without one. The pairing view asks a House who it is, shows its
// identity to compare, starts pairing, shows the approval code (for the House on this computer it opens
// the approval app, otherwise it copies the code) and polls every 2 s until the House approved. Before
// pairing, local mail opens the mail board alone once this computer's setup is COMPLETE; its entry is
// looked at again whenever the pairing state moves (a pairing begun or ended, the realm entered, an alarm).
// Answers "tolva:show-pairing" (status), "tolva:pairing-resume" (app state), "tolva:house-url" (app
// state), "tolva:local-mail-check" (app state or null) and "tolva:local-mail-open".
(function (root) {
  'use strict';

  var bus = root.TolvaBus;
  var D = bus.need('TolvaDom');
  var UI = bus.need('BraskTolvaUI');
  var N = bus.need('TolvaRealmNative');
  var Modal = bus.need('TolvaModal');
  var PAIR_POLL_MS = 2000;
  var COULD_NOT_CHECK = 'Tolva couldn\'t check the House. Try again.';

  var pendingUrl = null;
  var pendingFp = null;
  // A request on its way keeps its button in reach (a disabled button drops the focus to the page body):
  // these flags refuse a second press instead.
  var asking = false;
  var pairing = false;
  var pairTimer = null;
  // Whether the problem shown is about the address as typed: only such a line ends with the next input.
  var addressProblem = false;
  // Every look at the local mail entry, and every move of the pairing state, outdates the looks before it.
  var localMailTurn = 0;
  // Local mail is offered only to the channel this page runs in, never in preview mode.
  var channel = null;

  function conn(label, bad) { bus.emit('tolva:conn', { label: label, bad: bad }); }
  function problem(t, aboutAddress) {
    addressProblem = !!(t && aboutAddress);
    D.showText('pair-problem', t);
  }
  function addressChanged() { if (addressProblem) problem(''); }
  // Whether an answer that takes `part` away may move the focus: only when the focus was on the button that
  // asked, inside that part or nowhere; a focus the owner took elsewhere meanwhile stays there.
  function focusGoesWith(part, asker) {
    var at = document.activeElement;
    return !at || at === document.body || at === asker || part.contains(at);
  }
  // What the approval hand-over answered shows beside the button that asked for it.
  function approvalProblem(t) { return D.showText('pair-approval-problem', t); }

  // -- Local mail without a House

  function putBoardBack() {
    var board = D.byId('transmit-board');
    var home = D.byId('transmit-home');
    if (board && home && board.parentNode !== home) home.appendChild(board);
  }

  function setLocalMail(on) {
    var entry = D.byId('local-mail-entry');
    var button = D.byId('btn-open-local-mail');
    if (entry) entry.hidden = !on;
    if (button) button.disabled = !on;
    return on;
  }

  // Answers whether the entry is on. A look outdated meanwhile leaves the entry as the later one set it.
  function checkLocalMail(appState) {
    var turn = ++localMailTurn;
    function set(on) {
      if (turn !== localMailTurn) return false;
      return setLocalMail(on);
    }
    if (N.preview) return Promise.resolve(set(false));
    var stateP = appState ? Promise.resolve(appState) : N.nativeInvoke('app_state', {});
    return stateP.then(function (st) {
      if (!channel || !st || !st.client || st.client.channel !== channel || st.conn !== 'Unpaired') return set(false);
      return N.nativeInvoke('tolva_core_request', { request: { action: 'status' } }).then(function (a) {
        var core = a && a.ok === true && a.core && typeof a.core === 'object' ? a.core : null;
        return set(!!(core && core.schema === 'TOLVA_CORE_ONBOARDING_V1' && core.phase === 'COMPLETE' && core.complete === true));
      });
    }).then(null, function () { return set(false); });
  }

  // The device is known to be past Unpaired (a pairing began, the realm opens, an alarm): no need to ask.
  function closeLocalMail() {
    ++localMailTurn;
    setLocalMail(false);
  }

  function openLocalMail() {
    var button = D.byId('btn-open-local-mail');
    if (N.preview || !button || button.disabled) return false;
    var board = D.byId('transmit-board');
    var slot = D.byId('local-mail-slot');
    if (board && slot) slot.appendChild(board);
    D.setText('local-mail-title', 'Local Mail · House not paired');
    bus.emit('tolva:show-view', { id: 'view-local-mail' });
    bus.emit('tolva:live-mail-selected');
    return true;
  }

  // -- Pairing

  function showPairing(status) {
    putBoardBack();
    bus.emit('tolva:show-view', { id: 'view-pair' });
    conn(status || 'Not paired', false);
    D.setText('pair-status', status || 'Not paired');
  }

  function stopPairing() {
    if (pairTimer) { clearTimeout(pairTimer); pairTimer = null; }
  }

  function showCode(code, url) {
    D.byId('pair-who').hidden = true;
    D.byId('pair-wait').hidden = false;
    approvalProblem('');
    D.setText('pair-code', code || '');
    var local = N.isLocalHouse(url);
    D.byId('pair-approval-hint').hidden = !local;
    D.byId('pair-remote-hint').hidden = local;
    D.setText('pair-wait-title', 'Waiting for approval');
    D.setText('pair-status', 'Waiting for approval');
    conn('Waiting for approval', false);
  }

  function ask() {
    if (asking) return;
    var url = (D.byId('house-url').value || '').trim();
    problem('');
    if (!url) {
      problem('Enter your House address, or choose “Use the House on this computer”.', true);
      return;
    }
    asking = true;
    var btn = D.byId('btn-ask');
    D.busy(btn, true);
    btn.textContent = 'Asking the House…';
    D.byId('pair-who').hidden = true;
    N.invoke('ask_house', { url: url }).then(function (a) {
      if (a && a.ok === true && typeof a.fingerprint === 'string') {
        pendingUrl = url;
        pendingFp = a.fingerprint;
        D.setText('who-id', String(a.house_id || ''));
        D.setText('who-fp', a.fingerprint);
        D.byId('pair-who').hidden = false;
        return;
      }
      var err = N.errorOf(a);
      if (a && a.conn === 'Offline') problem('No House answered at that address.', true);
      else if (err === 'CORE_SETUP_INCOMPLETE') problem('Finish this computer\'s setup before checking the House.');
      else if (err === 'TWIN_LOCAL_HOUSE_REQUIRED') problem('Tolva pairs only with the House on this computer. Choose \u201cUse the House on this computer\u201d and ask again.', true);
      else problem(err || COULD_NOT_CHECK);
    }, function () {
      // A rejection's text is the transport's, not a House answer: the owner gets the plain line.
      problem(COULD_NOT_CHECK);
    }).then(function () {
      asking = false;
      D.busy(btn, false);
      btn.textContent = 'Ask the House who it is';
    });
  }

  function pair() {
    if (pairing || !pendingUrl || !pendingFp) return;
    var url = pendingUrl;
    var btn = D.byId('btn-pair');
    problem('');
    pairing = true;
    D.busy(btn, true);
    N.invoke('pair', { url: url, fingerprint: pendingFp }).then(function (a) {
      if (a && a.ok === true) {
        closeLocalMail();
        // The button pressed is hidden with its section: a focus it held goes to the line with the code.
        var moves = focusGoesWith(D.byId('pair-who'), btn);
        showCode(typeof a.approval_code === 'string' ? a.approval_code : '', url);
        if (moves) Modal.focusOn(D.byId('pair-code-row'));
        waitForApproval();
      } else {
        problem(N.errorOf(a) || 'Pairing did not start. Try again.');
      }
    }, function (e) {
      problem(N.rejection(e, 'Pairing did not start. Try again.'));
    }).then(function () {
      pairing = false;
      D.busy(btn, false);
    });
  }

  function copyCode() {
    var code = D.byId('pair-code').textContent || '';
    approvalProblem('');
    if (!/^\d{6}$/.test(code)) { approvalProblem('Ask the House for a fresh six-digit code.'); return; }
    var url = pendingUrl || D.byId('house-url').value;
    if (!N.isLocalHouse(url)) {
      toClipboard(code);
      return;
    }
    N.invoke('open_ulmar_approval', {}).then(function (a) {
      if (!a || a.ok !== true) showApprovalError(N.errorOf(a) || 'The approval window could not open.', code);
    }, function (e) {
      approvalProblem(N.rejection(e, 'The approval window could not open.'));
    });
  }

  function toClipboard(code) {
    var done = function () { D.setText('pair-status', 'Code copied. Enter it in the House approval app.'); };
    if (root.navigator.clipboard) root.navigator.clipboard.writeText(code).then(done, function () {});
  }

  // The hand-over finds no approval program beside Tolva: the House then runs elsewhere behind its local
  // address (or without its app here), so the code goes to the clipboard as for a House elsewhere, and the
  // line says where to enter it, with the hand-over's own words as a small detail.
  var NOT_INSTALLED = 'ULMAR\'s local approval app is not installed on this device.';

  // The program's start failure carries the system's own words after a fixed start: the sentence is the
  // owner's, the system's words stay beside it as a small detail.
  var COULD_NOT_START = /^ULMAR approval could not open: ([\s\S]*)$/;
  function showApprovalError(text, code) {
    if (text === NOT_INSTALLED) {
      D.byId('pair-approval-hint').hidden = true;
      var missing = approvalProblem('The House approval app is not on this computer. Enter the code shown above in the House approval app where your House runs.');
      if (missing) missing.append(' ', D.el('span', { className: 'code-detail', text: text }));
      toClipboard(code);
      return;
    }
    var start = COULD_NOT_START.exec(text);
    if (!start) { approvalProblem(text); return; }
    var line = approvalProblem('The House approval app could not start on this computer.');
    if (line && start[1]) line.append(' ', D.el('span', { className: 'code-detail', skip: true, text: start[1] }));
  }

  function waitForApproval() {
    stopPairing();
    N.invoke('poll_pairing', {}).then(function (a) {
      if (a && a.ok === true && a.conn === 'Connected') { bus.ask('tolva:enter-realm', null); return; }
      if (!a || a.ok !== true) {
        var err = N.errorOf(a);
        endWait(err.indexOf('PAIRING_EXPIRED') >= 0
          ? 'This code expired. Ask the House who it is to start a fresh pairing.' : err || 'Pairing stopped.');
        return;
      }
      pairTimer = setTimeout(waitForApproval, PAIR_POLL_MS);
    }, function (e) {
      endWait(N.rejection(e, 'Pairing stopped.'));
    });
  }

  // The wait is over without a pairing: its section goes, the status says so, and a focus inside it (or
  // nowhere) follows to the line that says why instead of falling to the page body. A refused pairing
  // leaves the device unpaired again, so the local mail entry is looked at anew.
  function endWait(text) {
    var wait = D.byId('pair-wait');
    var moves = focusGoesWith(wait, null);
    wait.hidden = true;
    D.setText('pair-status', 'Not paired');
    conn('Not paired', false);
    problem(text);
    if (moves) Modal.focusOn(D.byId('pair-problem'));
    checkLocalMail(null);
  }

  // A pairing that began before this page: its code is shown again and the wait goes on.
  function resume(st) {
    showPairing('Not paired');
    if (typeof st.approval_code === 'string' && st.approval_code) {
      pendingUrl = st.house_url;
      showCode(st.approval_code, st.house_url);
      waitForApproval();
      return;
    }
    D.setText('pair-status', 'Pairing needs a fresh code');
    conn('Pairing needs a fresh code', true);
    problem('This request began before Tolva could restore the code. Ask the House again to start a fresh pairing.');
  }

  bus.on('tolva:alarm', function () {
    stopPairing();
    closeLocalMail();
  });
  bus.on('tolva:realm-entering', function () {
    stopPairing();
    closeLocalMail();
    putBoardBack();
  });
  bus.answer('tolva:show-pairing', showPairing);
  bus.answer('tolva:pairing-resume', resume);
  bus.answer('tolva:house-url', function (st) {
    if (typeof st.house_url === 'string' && st.house_url) D.byId('house-url').value = st.house_url;
  });
  bus.answer('tolva:local-mail-check', checkLocalMail);
  bus.answer('tolva:local-mail-open', openLocalMail);

  function mount() {
    channel = N.preview ? null : UI.channelWord();
    document.documentElement.setAttribute('data-tolva-channel', channel || 'none');
    D.byId('pair-ask').addEventListener('submit', function (e) { e.preventDefault(); ask(); });
    D.byId('btn-local-house').addEventListener('click', function () { D.byId('house-url').value = N.LOCAL_HOUSE; addressChanged(); });
    // A problem about the address as it was ends with the next input, or the browser's own refusal of it;
    // why the House refused a pairing, or that its code expired, stays until the owner asks again.
    D.byId('house-url').addEventListener('input', addressChanged);
    D.byId('house-url').addEventListener('invalid', addressChanged);
    D.byId('btn-pair').addEventListener('click', pair);
    D.byId('btn-copy-code').addEventListener('click', copyCode);
    D.byId('btn-open-local-mail').addEventListener('click', openLocalMail);
    D.byId('btn-local-mail-pair').addEventListener('click', function () { showPairing('Not paired'); });
    D.byId('btn-repair').addEventListener('click', function () { showPairing('Not paired'); });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', mount); else mount();
})(window);
