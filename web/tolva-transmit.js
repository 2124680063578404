// The Transmit board: the owner's Gmail read through tolva_transmit and the account panel over
// tolva_gmail. Every answer is checked against TolvaTransmitContract before anything of it is shown, and
// every sign that mail authority changed clears the screen. Mail text, HTML mail included, is only ever
// inserted as text: its markup is never parsed and its scripts never run. The page never sends mail by
// itself.
// Globals: TolvaTransmit (the read controller) and TolvaTransmitController (the mounted instance); it
// mounts the outgoing side (TolvaTransmitOutgoing, tolva-transmit-outgoing.js) below the reading pane.
(function (root) {
  'use strict';
  var READ_TIMEOUT_MS = 25000;
  var POLL_MS = 900;
  var HISTORY = 32;
  var FOLDER_NAMES = { INBOX: 'Inbox', ALL: 'All mail', SENT: 'Sent', STARRED: 'Starred', IMPORTANT: 'Important',
    ARCHIVE: 'Archive', PROVIDER_DRAFTS: 'Gmail drafts', SPAM: 'Spam', TRASH: 'Trash' };
  var TEXT = {
    reading: 'Reading your mail\u2026',
    paged: 'Gmail updated. This page is ready.',
    partial: 'Showing available mail. Some source coverage is incomplete.',
    cached: 'Available cached mail is ready.',
    hold: 'Mail connections need attention.',
    failed: 'Mail could not complete this request. Refresh your connections and try again.',
    owner: 'Native profile access changed. Refresh to verify access again.',
    changed: 'Mail connections changed. Refreshing the source view\u2026',
    fullLoaded: 'Full message text loaded.',
    fullFailed: 'The full message could not be read. Refresh the account and try again.',
    saved: 'Attachment handed to your downloads.',
    saveFailed: 'The attachment could not be saved. Refresh this message and try again.',
    accountTimeout: 'Account request timed out. Refresh account status before trying again.',
    accountOwner: 'Native profile access changed. Refresh account status to verify access.',
    accountForm: 'Enter a valid email address, an account name, and an account category.',
    // The native side counts the name's UTF-8 bytes (at most 100): told as the characters of this name
    // that fit, 100 in Latin letters, fewer in scripts that take more bytes per letter.
    nameTooLong: 'Keep the account name to {count} characters or fewer.',
    disconnectAsk: 'Disconnecting removes this local connection. It does not delete mail at Google.',
    accountFallback: 'Account request could not be completed.',
    accountChanged: 'Account connections changed. Refresh account status to check current connections.',
    keepOrDiscard: 'Keep or discard this reply before changing the mail view.',
    draftFailed: 'Mail could not complete this draft request. Refresh your connections and try again.',
    restored: 'Kept reply restored for its original account.',
    kept: 'Reply kept on this computer. Kept replies are never sent from here.',
    discarded: 'Reply discarded.',
    noneKept: 'No kept replies.',
    replyInput: 'Write a reply of up to 16,384 characters and a one-line subject of up to 512 characters.',
    replyNote: 'This reply is kept on this computer and is never sent from here.',
    draftReply: 'Draft reply',
    keptView: 'Kept replies',
    keptNeedsMail: 'Kept replies show once a Gmail account is connected and its mail is read.',
    searchNeedsAccount: 'Connect a Gmail account to search your mail.',
    // What an empty view holds, said in the list's place, and when the last read ended (with seconds, so
    // that a Refresh that finds the same mail still shows it ran).
    noMail: 'No mail to show.',
    inboxEmpty: 'Your inbox is empty.',
    folderEmpty: 'This folder is empty.',
    searchEmpty: 'No mail matches this search.',
    checkedAt: 'Checked at {time}',
    mailView: 'Back to mail'
  };

  function race(promise, ms) {
    return new Promise(function (resolve, reject) {
      var t = setTimeout(function () { reject('TIMEOUT'); }, ms);
      promise.then(function (v) { clearTimeout(t); resolve(v); }, function (e) { clearTimeout(t); reject(e); });
    });
  }

  function codeOf(e) { return typeof e === 'string' ? e : e && typeof e.error === 'string' ? e.error : ''; }

  // A native message shown to the owner: short, and nothing that looks like a link, a path or a secret.
  function safeMessage(text, fallback) {
    if (typeof text !== 'string' || new TextEncoder().encode(text).length > 1000) return fallback;
    if (/[a-z][a-z0-9+.-]*:\/\/|(^|\s)\/[^\s]|[A-Za-z]:\\|access_token|refresh_token|client_secret|Bearer /i.test(text)) return fallback;
    return text;
  }

  // How many leading characters of `text` fit in `bytes` bytes of UTF-8.
  function charactersThatFit(text, bytes) {
    var count = 0;
    var used = 0;
    var encoder = new TextEncoder();
    Array.from(text).some(function (c) {
      used += encoder.encode(c).length;
      if (used > bytes) return true;
      count++;
      return false;
    });
    return count;
  }

  function sha256Hex(bytes) {
    return root.crypto.subtle.digest('SHA-256', bytes).then(function (d) {
      return Array.from(new Uint8Array(d)).map(function (b) { return b.toString(16).padStart(2, '0'); }).join('');
    });
  }

  // The account panel: state, connect, cancel and disconnect through tolva_gmail. `reader` tells whether
  // the read controller is idle (connect and disconnect wait for it) and takes a loss of the owner that a
  // cancel reports.
  function createAccountPanel(host, invoke, Dom, bus, C, reader) {
    var Modal = bus.need('TolvaModal');
    var state = null;
    var poll = null;
    var busy = false;
    // A sign-in waiting in the browser counts as one changing request until it ends.
    var flowPending = false;
    var list = Dom.el('ul', { className: 'gmail-accounts' });
    var note = Dom.el('p', { className: 'muted', attrs: { role: 'status', 'data-testid': 'gmail-status' } });
    var address = Dom.el('input', { attrs: { type: 'email', name: 'address', placeholder: 'you@gmail.com' } });
    var name = Dom.el('input', { attrs: { type: 'text', name: 'name', placeholder: 'Home mail' } });
    var category = Dom.el('select', { attrs: { name: 'category' } }, [['PERSONAL', 'Personal'], ['WORK', 'Work'],
      ['PRIVATE', 'Private'], ['OTHER', 'Other']].map(function (c) { return Dom.el('option', { text: c[1], attrs: { value: c[0] } }); }));
    var connect = Dom.el('button', { type: 'submit', text: 'Connect Gmail' });
    function field(text, control) { return Dom.el('label', { className: 'field' }, [Dom.el('span', { text: text }), control]); }
    var form = Dom.el('form', { className: 'gmail-connect' }, [field('Gmail address', address), field('Account name', name),
      field('Kind of account', category), connect]);
    var cancel = Dom.el('button', { type: 'button', className: 'ghost', text: 'Cancel setup', hidden: true });
    var heading = Dom.el('h4', { text: 'Gmail accounts' });
    host.append(heading, note, list, cancel, form);

    // `acted`, the control pressed, says it is busy while the request is on its way.
    function call(request, acted) {
      busy = true;
      if (acted) Dom.busy(acted, true);
      function settle() {
        busy = false;
        if (acted) Dom.busy(acted, false);
      }
      bus.emit('tolva:gmail-changed', { phase: 'started', own: true });
      return race(invoke('tolva_gmail', { request: request }), READ_TIMEOUT_MS).then(function (a) {
        settle();
        // A connect answers the account state with its sign-in flow: shown before this request settles, a
        // flow still waiting keeps the change pending until it ends.
        if (C.checkGmailState(a)) show(a);
        bus.emit('tolva:gmail-changed', { phase: 'settled', own: true });
        return a;
      }, function (e) {
        settle();
        bus.emit('tolva:gmail-changed', { phase: 'settled', own: true });
        throw e;
      });
    }

    function show(answer) {
      if (!C.checkGmailState(answer)) {
        note.textContent = TEXT.accountFallback;
        return;
      }
      state = answer;
      // Asked again every few seconds while a sign-in waits: an account's row (and the focus on its
      // button) stays, keyed by the account, and only what changed is written. A row disconnected or a
      // Cancel setup hidden hands the focus to the next control of the panel.
      var place = Modal.focusPlace(host);
      Dom.sync(list, Dom.el('ul', null, answer.accounts.map(function (a) {
        var drop = Dom.el('button', { type: 'button', className: 'ghost', text: 'Disconnect',
          on: { click: function (ev) { disconnect(a.id, ev.currentTarget); } } });
        return Dom.el('li', { attrs: { 'data-account': a.id, 'data-key': a.id } },
          [Dom.el('span', { written: true, text: a.address }), Dom.el('span', { className: 'muted', text: ' ' + a.state }), drop]);
      })));
      var flow = answer.flow;
      Dom.keepText(note, flow && flow.message ? safeMessage(flow.message, '') : answer.message ? safeMessage(answer.message, '') : '');
      clearTimeout(poll);
      var waiting = !!flow && (flow.state === 'WAITING' || flow.state === 'CONNECTING');
      if (waiting !== flowPending) {
        flowPending = waiting;
        bus.emit('tolva:gmail-changed', { phase: waiting ? 'started' : 'settled', own: true });
      }
      Dom.keepAttribute(cancel, 'hidden', waiting ? null : '');
      if (place.ours && !place.back()) Modal.focusOn(heading);
      cancel.onclick = waiting ? function () { cancelFlow(flow.id); } : null;
      if (waiting) poll = setTimeout(refresh, POLL_MS);
      reader.accountsShown();
    }

    function cancelFlow(id) {
      if (busy) return;
      clearTimeout(poll);
      call({ action: 'cancel', flow_id: id }, cancel).then(function (a) {
        var owner = C.checkGmailCancel(a);
        if (owner === 'HIDDEN') reader.ownerLost('owner-lost-hidden');
        else if (owner === 'WITHDRAWN') reader.ownerLost('owner-lost');
        else if (!owner) note.textContent = TEXT.accountFallback;
      }, failed).then(refresh);
    }

    function failed(e) {
      var code = codeOf(e);
      // A code reads as the plain line, with the code as its detail.
      if (code === 'TIMEOUT') note.textContent = TEXT.accountTimeout;
      else root.TolvaOwnerWords.show(note, safeMessage(code, TEXT.accountFallback), TEXT.accountFallback);
    }

    function refresh() {
      if (busy) return Promise.resolve();
      return race(invoke('tolva_gmail', { request: { action: 'state' } }), READ_TIMEOUT_MS).then(show, failed);
    }

    function disconnect(id, acted) {
      if (busy || !reader.idle() || !root.confirm(TEXT.disconnectAsk)) return;
      call({ action: 'disconnect', account_id: id }, acted).then(refresh, function (e) { failed(e); refresh(); });
    }

    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      var a = address.value.trim().toLowerCase();
      var n = name.value.trim();
      var addressOk = /^[a-z0-9.!#$%&'*+\-/=?^_`{|}~]{1,64}@[a-z0-9-]+(\.[a-z0-9-]+)+$/.test(a) && a.indexOf('..') < 0;
      var nameOk = n.length > 0 && new TextEncoder().encode(n).length <= 100 && !/[\u0000-\u001f\u007f]/.test(n);
      if (!addressOk || !nameOk) {
        var fits = charactersThatFit(n, 100);
        note.textContent = fits < Array.from(n).length ? root.TolvaI18n.fill(TEXT.nameTooLong, { count: fits }) : TEXT.accountForm;
        // The focus goes to the field to correct.
        Modal.focusOn(addressOk ? name : address);
        return;
      }
      if (busy || !reader.idle()) return;
      call({ action: 'connect', address: a, name: n, category: category.value }, connect).then(refresh, function (e) { failed(e); refresh(); });
    });

    return {
      refresh: refresh,
      // Local mail opened: what the panel said before (an owner loss while setup was still running) may no
      // longer hold; it reads the account state again and says that.
      recheck: function () {
        if (busy) return Promise.resolve();
        note.textContent = '';
        return refresh();
      },
      ownerLost: function () {
        clearTimeout(poll);
        cancel.hidden = true;
        list.textContent = '';
        note.textContent = TEXT.accountOwner;
        // The read controller has dropped its count of pending changes with everything else.
        flowPending = false;
      },
      // A change that is not the panel's own: what it lists may be out of date.
      changed: function () { note.textContent = TEXT.accountChanged; },
      state: function () { return state; }
    };
  }

  // The read controller: inbox and folder pages (provider cursors or cached offsets), one account or all,
  // search, messages, attachments, and reply drafts kept on this computer (never sent from here).
  function create(board, invoke) {
    var C = root.TolvaBus.need('TolvaTransmitContract');
    var Dom = root.TolvaBus.need('TolvaDom');
    var Modal = root.TolvaBus.need('TolvaModal');
    var bus = root.TolvaBus;
    var epoch = 0;
    var data = null;
    var scope = freshScope();
    var view = 'mail';
    var selected = null;
    // The kept replies of the last drafts answer, and the reply being written: {binding, subject, text,
    // kept, dirty}. `binding` holds what the kept draft must repeat of the message it answers.
    var drafts = [];
    var editor = null;
    // Each reply editor opened gets its own number: its form is drawn anew only for another editor.
    var editors = 0;
    var links = [];
    var pending = 0;
    var busy = false;
    board.setAttribute('data-section', 'work-transmit');
    board.textContent = '';

    var refreshButton = Dom.el('button', { type: 'button', className: 'ghost', text: 'Refresh' });
    var account = Dom.el('select', { attrs: { 'aria-label': 'Account', name: 'account' } });
    var folder = Dom.el('select', { attrs: { 'aria-label': 'Folder', name: 'folder' }, hidden: true });
    var keptButton = Dom.el('button', { type: 'button', className: 'ghost', text: TEXT.keptView,
      attrs: { 'data-testid': 'transmit-view' } });
    var search = Dom.el('input', { attrs: { type: 'search', name: 'q', 'aria-label': 'Search mail', placeholder: 'Search mail', maxlength: '2048' } });
    var searchForm = Dom.el('form', { className: 'transmit-search' }, [search, Dom.el('button', { type: 'submit', text: 'Search' })]);
    var status = Dom.el('p', { className: 'muted', attrs: { role: 'status', 'data-testid': 'transmit-status' } });
    var checked = Dom.el('span', { className: 'muted transmit-checked', attrs: { 'data-testid': 'transmit-checked' } });
    var list = Dom.el('ul', { className: 'mail-list' });
    var empty = Dom.el('p', { className: 'muted mail-empty', hidden: true, attrs: { 'data-testid': 'mail-empty' } });
    var previous = Dom.el('button', { type: 'button', className: 'ghost', text: 'Previous page' });
    var pageLabel = Dom.el('span', { className: 'mail-page muted', attrs: { 'data-testid': 'mail-page' } });
    var next = Dom.el('button', { type: 'button', className: 'ghost', text: 'Next page' });
    var reading = Dom.el('article', { className: 'mail-reading', attrs: { 'data-testid': 'mail-reading' } });
    var heading = Dom.el('h3', { text: 'Mail' });
    var head = Dom.el('div', { className: 'transmit-head' }, [heading, account, folder, refreshButton, keptButton, checked]);
    var connections = Dom.el('div', { id: 'transmit-connections' });
    var outgoingHost = Dom.el('div', { id: 'transmit-outgoing', className: 'transmit-outgoing' });
    var windowBox = Dom.el('div', { id: 'tolva-transmit' }, [head, searchForm, status, list, empty,
      Dom.el('div', { className: 'mail-paging' }, [previous, pageLabel, next]), reading, outgoingHost]);
    board.append(windowBox, connections);
    var panel = createAccountPanel(connections, invoke, Dom, bus, C, {
      idle: function () { return !busy && !unsaved(); },
      ownerLost: function (kind) { ownerLost(kind); },
      accountsShown: function () { if (!data) showAccounts(); }
    });
    var outgoing = root.TolvaTransmitOutgoing.create(outgoingHost, invoke, {
      data: function () { return data; },
      account: function () { return scope.account; },
      idle: function () { return !busy && pending === 0; }
    });

    function freshScope() { return { account: null, folder: 'INBOX', q: '', offset: 0, cursor: null, history: [] }; }
    function unsaved() { return !!editor && editor.dirty; }
    function revokeLinks() { links.forEach(function (u) { root.URL.revokeObjectURL(u); }); links = []; }

    // Every reset drops what is shown, the reply being written and the outgoing review made under it.
    function clear(note, ownerKind) {
      outgoing.invalidate(ownerKind || 'changed');
      epoch++;
      data = null;
      selected = null;
      drafts = [];
      editor = null;
      view = 'mail';
      keptButton.textContent = TEXT.keptView;
      redraw(null, function () {
        Dom.sync(list, Dom.el('ul'));
        showEmpty('');
        drawReading([]);
        folder.textContent = '';
        folder.hidden = true;
        showAccounts();
        previous.disabled = true;
        next.disabled = true;
      });
      pageLabel.textContent = '';
      revokeLinks();
      status.textContent = note || '';
    }

    function ownerLost(kind) {
      pending = 0;
      busy = false;
      clear(TEXT.owner, kind);
      scope = freshScope();
      search.value = '';
      showAccounts();
      if (root.document && root.document.activeElement && board.contains(root.document.activeElement)) {
        root.document.activeElement.blur();
      }
      panel.ownerLost();
    }

    function refused(e, fallback) {
      var kind = C.classify(codeOf(e));
      if (kind === 'owner-lost' || kind === 'owner-lost-hidden') { ownerLost(kind); return; }
      // Nothing to read until Gmail is set up: the empty view, and the panel says why; a search the owner
      // asked for says it beside the search box.
      var none = scope.q ? TEXT.searchNeedsAccount : '';
      clear(kind === 'authority-changed' ? TEXT.changed : kind === 'not-configured' ? none : fallback);
      if (kind === 'not-configured' && !scope.q) showEmpty(TEXT.noMail);
    }

    // Draws the window's parts again after a press or a change, changing only what differs: the focus stays
    // on the control that holds it (or `acted`, the control whose press this answers, when nothing does),
    // or, once that is gone or disabled (Next on the last page), goes to the next control that stood after
    // it, else to the window's heading.
    function redraw(acted, draw) {
      var place = Modal.focusPlace(windowBox, acted);
      draw();
      if (place.ours && !place.back()) Modal.focusOn(heading);
    }

    // `row`: the key of the list's row of the message shown, where the view goes when the message closes
    // under the owner's eyes (TolvaPlace).
    function drawReading(parts, row) {
      Dom.sync(reading, Dom.el('article', null, parts));
      if (row) reading.setAttribute('data-place-near', row); else reading.removeAttribute('data-place-near');
    }

    // The reading pane drawn alone: a control of it that went (a discarded reply's) hands the focus to
    // the next control of the pane, else to the pane's first (the Draft reply that opens a reply again),
    // else to the list's.
    function showReading(parts, acted, row) {
      var place = Modal.focusPlace(reading, acted);
      drawReading(parts, row);
      if (place.ours && !place.back()) Modal.focusOn(Modal.firstControl(reading) || Modal.firstControl(list) || heading);
    }

    // The line in place of an empty list; an empty text hides it.
    function showEmpty(text) {
      empty.textContent = text;
      empty.hidden = !text;
    }

    // When the last read ended, whatever it found.
    function markChecked() {
      checked.textContent = root.TolvaI18n.fill(TEXT.checkedAt,
        { time: root.TolvaI18n.dateTime({ hour: '2-digit', minute: '2-digit', second: '2-digit' }).format(new Date()) });
    }

    // No account to search: known from the panel's state and the last answer, so nothing is asked.
    function noAccount() {
      var known = panel.state();
      return !!known && known.accounts.length === 0 && (!data || data.inventory.length === 0);
    }

    // A draft request's refusal: a held answer counts as a change of mail authority; a plain failure
    // leaves the owner's typed reply where it is.
    function draftRefused(e) {
      if (e === 'HELD') { clear(TEXT.changed); return; }
      var kind = C.classify(codeOf(e));
      if (kind === 'failure') status.textContent = TEXT.draftFailed; else refused(e, TEXT.draftFailed);
    }

    // Every read action goes through here, one at a time (callers refuse while busy): two reads in flight
    // together could each find the mail session moved by the other.
    // `acted`, the control pressed, says it is busy meanwhile; it keeps the focus.
    function send(request, acted) {
      busy = true;
      if (acted) Dom.busy(acted, true);
      outgoing.update();
      function settle() {
        busy = false;
        if (acted) Dom.busy(acted, false);
        outgoing.update();
      }
      return race(invoke('tolva_transmit', { request: request }), READ_TIMEOUT_MS).then(function (a) {
        settle();
        if (a && a.ok === false) throw a;
        if (a && a.status === 'HOLD' && /^draft/.test(request.action)) throw 'HELD';
        return a;
      }, function (e) { settle(); throw e; });
    }

    // The mail view may change only while nothing is read, no account change is pending and no reply
    // holds unsaved text (the owner is told to keep or discard it first).
    function canChange() {
      if (busy || pending > 0) return false;
      if (unsaved()) { status.textContent = TEXT.keepOrDiscard; return false; }
      return true;
    }

    function providerPaged() { return !!data && data.provider_paging_available === true; }

    function pageRequest() {
      var r = { action: scope.q ? 'search' : 'inbox' };
      if (scope.account) r.account_id = scope.account;
      if (scope.q) {
        r.q = scope.q;
        if ((data && data.provider_search_available === true) || scope.folder !== 'INBOX') r.folder = scope.folder;
      } else if (providerPaged() || scope.folder !== 'INBOX') {
        r.folder = scope.folder;
      } else {
        r.offset = scope.offset;
      }
      if (scope.cursor) { r.cursor = scope.cursor; r.generation = data && data.generation; }
      return r;
    }

    function showFolders() {
      folder.hidden = false;
      folder.textContent = '';
      Object.keys(FOLDER_NAMES).forEach(function (id) {
        var o = Dom.el('option', { text: FOLDER_NAMES[id], attrs: { value: id } });
        if (id === scope.folder) o.selected = true;
        folder.appendChild(o);
      });
    }

    // The account choice: the current answer's accounts, or before any answer the panel's.
    function showAccounts() {
      var choices = data ? data.inventory.map(function (e) { return { id: e.account_id, label: e.address || e.account_id }; })
        : ((panel && panel.state() && panel.state().accounts) || []).map(function (a) { return { id: a.id, label: a.address }; });
      account.textContent = '';
      account.appendChild(Dom.el('option', { text: 'All accounts', attrs: { value: '' } }));
      choices.forEach(function (c) {
        var o = Dom.el('option', { written: true, text: c.label, attrs: { value: c.id } });
        if (c.id === scope.account) o.selected = true;
        account.appendChild(o);
      });
      account.value = scope.account || '';
      // Before any account there is nothing to choose between.
      account.hidden = !choices.length;
      keptButton.disabled = !data;
      keptButton.title = data ? '' : TEXT.keptNeedsMail;
    }

    function showPaging(answer) {
      var p = answer.pagination || {};
      if (p.provider_paged === true) {
        previous.disabled = scope.history.length === 0;
        next.disabled = !(p.has_more === true && typeof p.next_cursor === 'string');
        pageLabel.textContent = root.TolvaI18n.fill('Page {n}', { n: p.page_index + 1 });
      } else if (typeof p.offset === 'number') {
        previous.disabled = scope.offset === 0;
        next.disabled = typeof p.next_offset !== 'number';
        pageLabel.textContent = root.TolvaI18n.fill('Page {n}', { n: scope.offset / 40 + 1 });
      } else {
        previous.disabled = true;
        next.disabled = true;
        pageLabel.textContent = '';
      }
    }

    // A row is kept by its message's id, and opens that message as the answer of its press holds it.
    function showList(answer) {
      showEmpty(answer.messages.length ? '' : scope.q ? TEXT.searchEmpty : scope.folder === 'INBOX' ? TEXT.inboxEmpty : TEXT.folderEmpty);
      Dom.sync(list, Dom.el('ul', null, answer.messages.map(function (m) {
        return Dom.el('li', { className: 'mail-row', attrs: { 'data-id': m.id, 'data-key': 'mail ' + m.id, tabindex: '0' },
          on: { click: function (ev) { open(m.id, ev.currentTarget); } } }, [
          Dom.el('span', { className: 'mail-from', written: true, text: m.sender }),
          Dom.el('span', { className: 'mail-subject', written: true, text: m.subject }),
          Dom.el('span', { className: 'mail-snippet muted', written: true, text: m.content_kind === 'GMAIL_PREVIEW_SNIPPET' ? m.text : '' })
        ]);
      })));
      showPaging(answer);
    }

    // Takes a read answer for `request` as the current data, when both its checks pass.
    function accept(a, request) {
      if (!C.checkRead(a) || !C.checkAgainstRequest(a, request, Date.now())) return false;
      var changed = data && (data.generation !== a.generation || (data.outgoing_available === true && a.outgoing_available !== true));
      if (data && data.generation !== a.generation) { scope.history = []; drafts = []; }
      data = a;
      if (changed) outgoing.invalidate('changed');
      return true;
    }

    // One read at a time: a read that overlapped another could find the mail session moved by it.
    function read(acted) {
      if (!canChange()) return Promise.resolve();
      var request = pageRequest();
      var mine = ++epoch;
      status.textContent = TEXT.reading;
      return send(request, acted).then(function (a) {
        if (mine !== epoch) return;
        markChecked();
        if (!accept(a, request)) { clear(TEXT.failed); return; }
        selected = null;
        editor = null;
        view = 'mail';
        keptButton.textContent = TEXT.keptView;
        redraw(acted, function () {
          drawReading([]);
          showFolders();
          showAccounts();
          showList(a);
        });
        status.textContent = readNotice(a);
        outgoing.update();
      }, function (e) {
        if (mine !== epoch) return;
        markChecked();
        refused(e, TEXT.failed);
      });
    }

    function readNotice(a) {
      if (a.status === 'HOLD') return TEXT.hold;
      if (a.provider_paging_available === true) return TEXT.paged;
      var incomplete = a.status === 'PARTIAL' || a.inventory.some(function (e) {
        return !e.coverage.complete || (e.status !== 'READY' && e.status !== 'EMPTY');
      });
      return incomplete ? TEXT.partial : TEXT.cached;
    }

    function replyEligible(m) {
      return m.content_kind === 'GMAIL_FULL_TEXT' && m.reply_eligible === true && typeof m.recipient === 'string' && m.recipient !== '';
    }

    // A control that acts on the message is kept by what of the message it acts on.
    function showMessage(m, acted) {
      var mk = m.id + ' ' + m.source_revision + ' ' + m.content_kind;
      var parts = [Dom.el('h4', { className: 'mail-subject', written: true, text: m.subject }),
        Dom.el('p', { className: 'mail-from muted', written: true, text: m.sender }),
        Dom.el('pre', { className: 'mail-text', written: true, text: m.text })];
      if (Array.isArray(m.attachments) && m.attachments.length) {
        parts.push(Dom.el('ul', { className: 'mail-attachments' }, m.attachments.map(function (a) {
          return Dom.el('li', { attrs: { 'data-key': a.id + ' ' + a.source_revision + ' ' + mk } }, [Dom.el('button', {
            type: 'button', className: 'ghost', written: true, text: a.filename,
            attrs: { 'data-attachment': a.id }, on: { click: function (ev) { save(m, a, ev.currentTarget); } } })]);
        })));
      }
      var actions = [];
      if (replyEligible(m) && !(editor && editor.binding.id === m.id)) {
        actions.push(Dom.el('button', { type: 'button', className: 'ghost', text: TEXT.draftReply,
          attrs: { 'data-testid': 'draft-reply', 'data-key': 'draft-reply ' + mk }, on: { click: function (ev) { openReply(m, ev.currentTarget); } } }));
      }
      if (outgoing.available() && m.content_kind === 'GMAIL_FULL_TEXT') {
        if (outgoing.replyAllowed(m)) {
          actions.push(Dom.el('button', { type: 'button', className: 'ghost', text: 'Reply', attrs: { 'data-key': 'reply ' + mk },
            on: { click: function () { outgoing.reply(m); } } }));
        }
        actions.push(Dom.el('button', { type: 'button', className: 'ghost', text: 'Forward', attrs: { 'data-key': 'forward ' + mk },
          on: { click: function () { outgoing.forward(m); } } }));
      }
      if (actions.length) parts.push(Dom.el('div', { className: 'mail-actions' }, actions));
      if (editor && editor.binding.id === m.id) parts.push(editorView());
      showReading(parts, acted, 'mail ' + m.id);
    }

    // The message the owner opened comes into view: its heading at the view's top, or whole where it fits.
    function opened() { root.TolvaBus.need('TolvaPlace').reveal(reading); }

    function open(id, acted) {
      if (!data || busy || view !== 'mail') return;
      if (unsaved() && !(editor.binding.id === id)) { status.textContent = TEXT.keepOrDiscard; return; }
      var m = data.messages.filter(function (x) { return x.id === id; })[0];
      if (!m) return;
      if (editor && editor.binding.id !== id) editor = null;
      selected = m;
      if (m.content_kind === 'GMAIL_FULL_TEXT') { showMessage(m); opened(); return; }
      var request = { action: 'message', account_id: m.account_id, id: m.id, generation: data.generation, source_revision: m.source_revision };
      var mine = epoch;
      status.textContent = TEXT.reading;
      send(request, acted).then(function (a) {
        if (mine !== epoch) return;
        var full = C.checkRead(a) && C.checkAgainstRequest(a, request, Date.now()) && a.messages.length === 1 && a.messages[0];
        var still = data.messages.filter(function (x) { return x.id === id && x.source_revision === m.source_revision; })[0];
        if (!full || full.id !== id || full.account_id !== m.account_id || full.content_kind !== 'GMAIL_FULL_TEXT' || !still) {
          status.textContent = TEXT.fullFailed;
          return;
        }
        if (a.generation !== data.generation) { clear(TEXT.changed); return; }
        data.messages[data.messages.indexOf(still)] = full;
        selected = full;
        showMessage(full);
        opened();
        status.textContent = TEXT.fullLoaded;
      }, function (e) {
        if (mine !== epoch) return;
        var kind = C.classify(codeOf(e));
        if (kind === 'failure') status.textContent = TEXT.fullFailed; else refused(e, TEXT.fullFailed);
      });
    }

    function save(m, a, acted) {
      if (!a.read_available || !data || busy) return;
      var request = { action: 'attachment', account_id: m.account_id, id: m.id, generation: data.generation,
        source_revision: m.source_revision, attachment_id: a.id, attachment_revision: a.source_revision };
      var mine = epoch;
      send(request, acted).then(function (answer) {
        if (mine !== epoch) return;
        var bytes = C.checkAttachment(answer, request, a, data.generation);
        if (!bytes) { status.textContent = TEXT.saveFailed; return; }
        return sha256Hex(bytes).then(function (digest) {
          if (mine !== epoch || digest !== answer.attachment.sha256.toLowerCase()) { status.textContent = TEXT.saveFailed; return; }
          var url = root.URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
          links.push(url);
          var link = Dom.el('a', { attrs: { href: url, download: a.filename } });
          document.body.appendChild(link);
          link.click();
          link.remove();
          setTimeout(function () { root.URL.revokeObjectURL(url); links = links.filter(function (u) { return u !== url; }); }, 1000);
          status.textContent = TEXT.saved;
        });
      }, function (e) {
        if (mine !== epoch) return;
        var kind = C.classify(codeOf(e));
        if (kind === 'failure') status.textContent = TEXT.saveFailed; else refused(e, TEXT.saveFailed);
      });
    }

    // Reply drafts. Opening a reply reads the kept ones first: a kept reply of this message comes back,
    // else a new one starts with "Re: " and the source's subject.
    // The reply opened takes the focus from its button, which goes.
    function openReply(m, acted) {
      if (!data || busy || pending > 0 || !replyEligible(m)) return;
      var mine = epoch;
      var generation = data.generation;
      send({ action: 'drafts' }, acted).then(function (a) {
        if (mine !== epoch) return;
        var kept = C.checkDrafts(a, data);
        if (!kept || data.generation !== generation) { status.textContent = TEXT.draftFailed; return; }
        drafts = kept;
        var mineKept = kept.filter(function (d) { return d.id === m.id; })[0];
        editor = mineKept ? fromDraft(mineKept)
          : { binding: C.draftBinding(m, generation), subject: C.replySubject(m.subject), text: '', kept: false, dirty: false,
            serial: ++editors };
        var place = Modal.focusPlace(reading, acted);
        showMessage(selected && selected.id === m.id ? selected : m);
        if (place.ours) Modal.focusOn(Modal.firstControl(reading.querySelector('[data-testid=reply-editor]')));
        status.textContent = mineKept ? TEXT.restored : '';
      }, function (e) { if (mine === epoch) draftRefused(e); });
    }

    function fromDraft(d) {
      return { binding: C.draftBinding(d), subject: d.subject, text: d.text, kept: true, dirty: false, serial: ++editors };
    }

    function editorView() {
      var subject = Dom.el('input', { attrs: { type: 'text', name: 'reply-subject', 'aria-label': 'Reply subject' } });
      var text = Dom.el('textarea', { attrs: { name: 'reply-text', rows: '8', 'aria-label': 'Reply text' } });
      subject.value = editor.subject;
      text.value = editor.text;
      subject.addEventListener('input', function () { editor.subject = subject.value; editor.dirty = true; });
      text.addEventListener('input', function () { editor.text = text.value; editor.dirty = true; });
      var keepButton = Dom.el('button', { type: 'submit', text: 'Keep draft' });
      // Kept by its editor: what the owner typed stays in its fields while the pane is drawn again.
      return Dom.el('form', { className: 'reply-draft', attrs: { 'data-testid': 'reply-editor', 'data-key': 'editor ' + editor.serial },
        on: { submit: function (ev) { ev.preventDefault(); keep(ev.currentTarget, keepButton); } } }, [
        Dom.el('p', { className: 'muted', text: TEXT.replyNote }),
        Dom.el('p', { className: 'reply-to', text: root.TolvaI18n.fill('To: {address}', { address: editor.binding.recipient }) }),
        subject, text,
        Dom.el('div', { className: 'mail-actions' }, [
          keepButton,
          Dom.el('button', { type: 'button', className: 'ghost', text: 'Discard reply',
            on: { click: function (ev) { discard(ev.currentTarget); } } })])]);
    }

    // Shows the reply again where it belongs: under its message, or alone in the kept replies view.
    function showEditorAgain(acted) {
      if (view === 'drafts') {
        showDraftList();
        showReading(editor ? [editorView()] : [], acted);
      } else if (selected) {
        showMessage(selected, acted);
      } else {
        showReading([], acted);
      }
    }

    // A reply refused as written hands the focus to the field at fault.
    function keep(form, acted) {
      if (!editor || !data || busy || pending > 0) return;
      if (!C.replyInputOk(editor.subject, editor.text)) {
        status.textContent = TEXT.replyInput;
        Modal.focusOn(form.elements[C.replyInputOk(editor.subject, 'x') ? 'reply-text' : 'reply-subject']);
        return;
      }
      var b = editor.binding;
      var request = { action: 'draft_save', id: b.id, generation: b.generation, source_revision: b.source_revision,
        text: editor.text, subject: editor.subject };
      var mine = epoch;
      var writing = editor;
      send(request, acted).then(function (a) {
        if (mine !== epoch || editor !== writing) return;
        var d = C.checkSavedDraft(a, request, b, data);
        if (!d) { status.textContent = TEXT.draftFailed; return; }
        // Typing that went on while the save ran is still unsaved.
        writing.kept = true;
        writing.dirty = writing.text !== request.text || writing.subject !== request.subject;
        drafts = drafts.filter(function (x) { return x.id !== d.id; }).concat([d]);
        if (view === 'drafts') showDraftList();
        status.textContent = TEXT.kept;
      }, function (e) { if (mine === epoch) draftRefused(e); });
    }

    function discard(acted) {
      if (!editor || busy || pending > 0) return;
      var id = editor.binding.id;
      if (!editor.kept) {
        editor = null;
        showEditorAgain(acted);
        status.textContent = TEXT.discarded;
        return;
      }
      var mine = epoch;
      var dropping = editor;
      send({ action: 'draft_discard', id: id }, acted).then(function (a) {
        if (mine !== epoch) return;
        if (!C.checkDiscarded(a)) { status.textContent = TEXT.draftFailed; return; }
        drafts = drafts.filter(function (x) { return x.id !== id; });
        if (editor === dropping) editor = null;
        showEditorAgain(acted);
        status.textContent = TEXT.discarded;
      }, function (e) { if (mine === epoch) draftRefused(e); });
    }

    // A row is kept by its reply's id, and opens the reply as the list holds it when pressed.
    function showDraftList() {
      showEmpty('');
      Dom.sync(list, Dom.el('ul', null, drafts.map(function (d) {
        var id = d.id;
        return Dom.el('li', { className: 'mail-row draft-row', attrs: { 'data-id': id, 'data-key': 'draft ' + id, tabindex: '0' },
          on: { click: function (ev) {
            var now = drafts.filter(function (x) { return x.id === id; })[0];
            if (now) openKept(now, ev.currentTarget);
          } } }, [
          Dom.el('span', { className: 'mail-from', written: true, text: d.recipient }),
          Dom.el('span', { className: 'mail-subject', written: true, text: d.subject })
        ]);
      })));
      previous.disabled = true;
      next.disabled = true;
      pageLabel.textContent = '';
    }

    // The kept replies view: every reply kept for the mail this answer can read.
    function showKept(acted) {
      if (!data || !canChange()) return;
      var mine = epoch;
      var shown = data;
      status.textContent = TEXT.reading;
      send({ action: 'drafts' }, acted).then(function (a) {
        if (mine !== epoch) return;
        var kept = C.checkDrafts(a, shown);
        if (!kept || data !== shown) { status.textContent = TEXT.draftFailed; return; }
        drafts = kept;
        view = 'drafts';
        keptButton.textContent = TEXT.mailView;
        selected = null;
        editor = null;
        redraw(acted, function () {
          drawReading([]);
          showDraftList();
        });
        status.textContent = kept.length ? '' : TEXT.noneKept;
      }, function (e) { if (mine === epoch) draftRefused(e); });
    }

    // Opens a kept reply. While the mail answer is held, its account is read again first and the reply
    // opens only if that account reads again under the same generation.
    function openKept(d, acted) {
      if (!data || busy || pending > 0) return;
      if (unsaved() && editor.binding.id !== d.id) { status.textContent = TEXT.keepOrDiscard; return; }
      function show() {
        editor = fromDraft(d);
        showReading([editorView()]);
        status.textContent = TEXT.restored;
      }
      if (data.status !== 'HOLD') { show(); return; }
      var request = { action: 'inbox', account_id: d.account_id, offset: 0 };
      var mine = epoch;
      send(request, acted).then(function (a) {
        if (mine !== epoch) return;
        var fresh = C.checkRead(a) && a.status !== 'HOLD' && a.generation === d.generation;
        if (!fresh || !accept(a, request)) { status.textContent = TEXT.draftFailed; return; }
        show();
      }, function (e) { if (mine === epoch) draftRefused(e); });
    }

    function restart(acted) {
      scope.cursor = null;
      scope.history = [];
      scope.offset = 0;
      return read(acted);
    }

    // A change of scope (account, folder, search) starts again at its first page.
    function changeScope(apply, acted) {
      if (!canChange()) { showAccounts(); if (data) showFolders(); return; }
      apply();
      restart(acted);
    }

    refreshButton.addEventListener('click', function () {
      if (!canChange()) return;
      panel.refresh();
      restart(refreshButton);
    });
    keptButton.addEventListener('click', function () {
      if (view === 'drafts') { if (canChange()) { view = 'mail'; restart(keptButton); } } else showKept(keptButton);
    });
    account.addEventListener('change', function () {
      var value = account.value;
      changeScope(function () { scope.account = value || null; }, account);
    });
    folder.addEventListener('change', function () {
      var value = folder.value;
      changeScope(function () { scope.folder = value; }, folder);
    });
    searchForm.addEventListener('submit', function (ev) {
      ev.preventDefault();
      var q = Array.from(search.value.trim()).slice(0, 2048).join('');
      if (q && noAccount()) { status.textContent = TEXT.searchNeedsAccount; return; }
      changeScope(function () { scope.q = q; }, ev.submitter || searchForm.querySelector('[type="submit"]'));
    });
    next.addEventListener('click', function () {
      var p = data && data.pagination;
      if (!p || view !== 'mail' || !canChange()) return;
      if (p.provider_paged === true) {
        if (typeof p.next_cursor !== 'string') return;
        scope.history.push(scope.cursor);
        if (scope.history.length > HISTORY) scope.history.shift();
        scope.cursor = p.next_cursor;
      } else {
        if (typeof p.next_offset !== 'number') return;
        scope.offset = p.next_offset;
      }
      read(next);
    });
    previous.addEventListener('click', function () {
      var p = data && data.pagination;
      if (!p || view !== 'mail' || !canChange()) return;
      if (p.provider_paged === true) {
        if (!scope.history.length) return;
        scope.cursor = scope.history.pop();
      } else {
        if (scope.offset === 0) return;
        scope.offset = Math.max(0, scope.offset - 40);
      }
      read(previous);
    });
    bus.on('tolva:live-mail-selected', function () { panel.recheck(); restart(); });

    // Account and mail changes: every one drops what is shown; "started" and "settled" phases are counted
    // and nothing is read while one is pending; the last to settle reads again.
    function changed(detail) {
      var phase = detail && detail.phase;
      if (phase === 'started') pending++;
      else if (phase === 'settled') pending = Math.max(0, pending - 1);
      clear(TEXT.changed);
      scope.account = null;
      showAccounts();
      if (!(detail && detail.own)) panel.changed();
      if (pending === 0 && phase !== 'started') restart();
    }
    bus.on('tolva:gmail-changed', changed);
    bus.on('tolva:mail-changed', changed);
    panel.refresh();
    restart();
    return { read: restart, reset: clear, open: open };
  }

  root.TolvaTransmit = Object.freeze({ READ_TIMEOUT_MS: READ_TIMEOUT_MS, create: create, safeMessage: safeMessage });
  function boot() {
    var board = document.getElementById('transmit-board');
    var P = root.TolvaBus.need('TolvaPreview');
    if (!board || !P) return;
    root.TolvaTransmitController = create(board, P.invoke);
  }
  root.TolvaBus.mounted('tolva-transmit');
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
