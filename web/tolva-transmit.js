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
    accountForm: 'Enter a valid email address, an account name of up to 100 bytes, and an account category.',
    disconnectAsk: 'Disconnecting removes this local connection. It does not delete mail at Google.',
    accountFallback: 'Account request could not be completed.'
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

  function sha256Hex(bytes) {
    return root.crypto.subtle.digest('SHA-256', bytes).then(function (d) {
      return Array.from(new Uint8Array(d)).map(function (b) { return b.toString(16).padStart(2, '0'); }).join('');
    });
  }

  // The account panel: state, connect, cancel and disconnect through tolva_gmail. `reader` tells whether
  // the read controller is idle (connect and disconnect wait for it) and takes a loss of the owner that a
  // cancel reports.
  function createAccountPanel(host, invoke, Dom, bus, C, reader) {
    var state = null;
    var poll = null;
    var busy = false;
    // A sign-in waiting in the browser counts as one changing request until it ends.
    var flowPending = false;
    var list = Dom.el('ul', { className: 'gmail-accounts' });
    var note = Dom.el('p', { className: 'muted', attrs: { role: 'status', 'data-testid': 'gmail-status' } });
    var address = Dom.el('input', { attrs: { type: 'email', name: 'address', 'aria-label': 'Gmail address' } });
    var name = Dom.el('input', { attrs: { type: 'text', name: 'name', 'aria-label': 'Account name' } });
    var category = Dom.el('select', { attrs: { name: 'category', 'aria-label': 'Account category' } },
      ['PERSONAL', 'WORK', 'PRIVATE', 'OTHER'].map(function (c) { return Dom.el('option', { text: c, attrs: { value: c } }); }));
    var connect = Dom.el('button', { type: 'submit', text: 'Connect Gmail' });
    var form = Dom.el('form', { className: 'gmail-connect' }, [address, name, category, connect]);
    var cancel = Dom.el('button', { type: 'button', className: 'ghost', text: 'Cancel setup', hidden: true });
    host.append(Dom.el('h4', { text: 'Gmail accounts' }), note, list, cancel, form);

    function call(request) {
      busy = true;
      bus.emit('tolva:gmail-changed', { phase: 'started', own: true });
      return race(invoke('tolva_gmail', { request: request }), READ_TIMEOUT_MS).then(function (a) {
        busy = false;
        // A connect answers the account state with its sign-in flow: shown before this request settles, a
        // flow still waiting keeps the change pending until it ends.
        if (C.checkGmailState(a)) show(a);
        bus.emit('tolva:gmail-changed', { phase: 'settled', own: true });
        return a;
      }, function (e) {
        busy = false;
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
      list.textContent = '';
      answer.accounts.forEach(function (a) {
        var drop = Dom.el('button', { type: 'button', className: 'ghost', text: 'Disconnect',
          on: { click: function () { disconnect(a.id); } } });
        list.appendChild(Dom.el('li', { attrs: { 'data-account': a.id } },
          [Dom.el('span', { skip: true, text: a.address }), Dom.el('span', { className: 'muted', text: ' ' + a.state }), drop]));
      });
      var flow = answer.flow;
      note.textContent = flow && flow.message ? safeMessage(flow.message, '') : answer.message ? safeMessage(answer.message, '') : '';
      clearTimeout(poll);
      var waiting = !!flow && (flow.state === 'WAITING' || flow.state === 'CONNECTING');
      if (waiting !== flowPending) {
        flowPending = waiting;
        bus.emit('tolva:gmail-changed', { phase: waiting ? 'started' : 'settled', own: true });
      }
      cancel.hidden = !waiting;
      cancel.onclick = waiting ? function () { cancelFlow(flow.id); } : null;
      if (waiting) poll = setTimeout(refresh, POLL_MS);
    }

    function cancelFlow(id) {
      if (busy) return;
      clearTimeout(poll);
      call({ action: 'cancel', flow_id: id }).then(function (a) {
        var owner = C.checkGmailCancel(a);
        if (owner === 'HIDDEN') reader.ownerLost('owner-lost-hidden');
        else if (owner === 'WITHDRAWN') reader.ownerLost('owner-lost');
        else if (!owner) note.textContent = TEXT.accountFallback;
      }, failed).then(refresh);
    }

    function failed(e) {
      var code = codeOf(e);
      note.textContent = code === 'TIMEOUT' ? TEXT.accountTimeout : safeMessage(code, TEXT.accountFallback);
    }

    function refresh() {
      if (busy) return Promise.resolve();
      return race(invoke('tolva_gmail', { request: { action: 'state' } }), READ_TIMEOUT_MS).then(show, failed);
    }

    function disconnect(id) {
      if (busy || !reader.idle() || !root.confirm(TEXT.disconnectAsk)) return;
      call({ action: 'disconnect', account_id: id }).then(refresh, function (e) { failed(e); refresh(); });
    }

    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      var a = address.value.trim().toLowerCase();
      var n = name.value.trim();
      var ok = /^[a-z0-9.!#$%&'*+\-/=?^_`{|}~]{1,64}@[a-z0-9-]+(\.[a-z0-9-]+)+$/.test(a) && a.indexOf('..') < 0 &&
        n.length > 0 && new TextEncoder().encode(n).length <= 100 && !/[\u0000-\u001f\u007f]/.test(n);
      if (!ok) { note.textContent = TEXT.accountForm; return; }
      if (busy || !reader.idle()) return;
      call({ action: 'connect', address: a, name: n, category: category.value }).then(refresh, function (e) { failed(e); refresh(); });
    });

    return {
      refresh: refresh,
      ownerLost: function () {
        clearTimeout(poll);
        cancel.hidden = true;
        list.textContent = '';
        note.textContent = TEXT.accountOwner;
        if (flowPending) { flowPending = false; bus.emit('tolva:gmail-changed', { phase: 'settled', own: true }); }
      },
      state: function () { return state; }
    };
  }

  // The read controller: inbox and folder pages, search, messages and attachments.
  function create(board, invoke) {
    var C = root.TolvaBus.need('TolvaTransmitContract');
    var Dom = root.TolvaBus.need('TolvaDom');
    var bus = root.TolvaBus;
    var epoch = 0;
    var data = null;
    var scope = { folder: 'INBOX', q: '', cursor: null, history: [] };
    var selected = null;
    var links = [];
    var pending = 0;
    board.setAttribute('data-section', 'work-transmit');
    board.textContent = '';

    var refreshButton = Dom.el('button', { type: 'button', className: 'ghost', text: 'Refresh' });
    var folder = Dom.el('select', { attrs: { 'aria-label': 'Folder', name: 'folder' } });
    var search = Dom.el('input', { attrs: { type: 'search', name: 'q', 'aria-label': 'Search mail', maxlength: '2048' } });
    var searchForm = Dom.el('form', { className: 'transmit-search' }, [search, Dom.el('button', { type: 'submit', text: 'Search' })]);
    var status = Dom.el('p', { className: 'muted', attrs: { role: 'status', 'data-testid': 'transmit-status' } });
    var list = Dom.el('ul', { className: 'mail-list' });
    var previous = Dom.el('button', { type: 'button', className: 'ghost', text: 'Previous page' });
    var next = Dom.el('button', { type: 'button', className: 'ghost', text: 'Next page' });
    var reading = Dom.el('article', { className: 'mail-reading', attrs: { 'data-testid': 'mail-reading' } });
    var head = Dom.el('div', { className: 'transmit-head' }, [Dom.el('h3', { text: 'Mail' }), folder, refreshButton]);
    var connections = Dom.el('div', { id: 'transmit-connections' });
    var outgoingHost = Dom.el('div', { id: 'transmit-outgoing', className: 'transmit-outgoing' });
    board.append(Dom.el('div', { id: 'tolva-transmit' }, [head, searchForm, status, list,
      Dom.el('div', { className: 'mail-paging' }, [previous, next]), reading, outgoingHost]), connections);
    var panel = createAccountPanel(connections, invoke, Dom, bus, C, {
      idle: function () { return !busy; },
      ownerLost: function (kind) { ownerLost(kind); }
    });
    var busy = false;
    var outgoing = root.TolvaTransmitOutgoing.create(outgoingHost, invoke, {
      data: function () { return data; },
      idle: function () { return !busy && pending === 0; }
    });

    function revokeLinks() { links.forEach(function (u) { root.URL.revokeObjectURL(u); }); links = []; }

    // Every reset drops what is shown and the outgoing review made under it.
    function clear(note, ownerKind) {
      outgoing.invalidate(ownerKind || 'changed');
      epoch++;
      data = null;
      selected = null;
      list.textContent = '';
      reading.textContent = '';
      folder.textContent = '';
      previous.disabled = true;
      next.disabled = true;
      revokeLinks();
      status.textContent = note || '';
    }

    function ownerLost(kind) {
      clear(TEXT.owner, kind);
      scope = { folder: 'INBOX', q: '', cursor: null, history: [] };
      search.value = '';
      panel.ownerLost();
    }

    function refused(e, fallback) {
      var kind = C.classify(codeOf(e));
      if (kind === 'owner-lost' || kind === 'owner-lost-hidden') { ownerLost(kind); return; }
      clear(kind === 'authority-changed' ? TEXT.changed : fallback);
    }

    // Every read action goes through here, one at a time (callers refuse while busy): two reads in flight
    // together could each find the mail session moved by the other.
    function send(request) {
      busy = true;
      outgoing.update();
      function settle() { busy = false; outgoing.update(); }
      return race(invoke('tolva_transmit', { request: request }), READ_TIMEOUT_MS).then(function (a) {
        settle();
        if (a && a.ok === false) throw a;
        return a;
      }, function (e) { settle(); throw e; });
    }

    function pageRequest() {
      var r = { action: scope.q ? 'search' : 'inbox', folder: scope.folder };
      if (scope.q) r.q = scope.q;
      if (scope.cursor) { r.cursor = scope.cursor; r.generation = data && data.generation; }
      return r;
    }

    function showFolders() {
      folder.textContent = '';
      Object.keys(FOLDER_NAMES).forEach(function (id) {
        var o = Dom.el('option', { text: FOLDER_NAMES[id], attrs: { value: id } });
        if (id === scope.folder) o.selected = true;
        folder.appendChild(o);
      });
    }

    function showList(answer) {
      list.textContent = '';
      answer.messages.forEach(function (m) {
        var item = Dom.el('li', { className: 'mail-row', attrs: { 'data-id': m.id, tabindex: '0' },
          on: { click: function () { open(m.id); } } }, [
          Dom.el('span', { className: 'mail-from', skip: true, text: m.sender }),
          Dom.el('span', { className: 'mail-subject', skip: true, text: m.subject }),
          Dom.el('span', { className: 'mail-snippet muted', skip: true, text: m.content_kind === 'GMAIL_PREVIEW_SNIPPET' ? m.text : '' })
        ]);
        list.appendChild(item);
      });
      var p = answer.pagination || {};
      previous.disabled = scope.history.length === 0;
      next.disabled = !(p.has_more === true && typeof p.next_cursor === 'string');
    }

    // One read at a time: a read that overlapped another could find the mail session moved by it.
    function read() {
      if (pending > 0 || busy) return Promise.resolve();
      var request = pageRequest();
      var mine = ++epoch;
      status.textContent = TEXT.reading;
      return send(request).then(function (a) {
        if (mine !== epoch) return;
        if (!C.checkRead(a) || !C.checkAgainstRequest(a, request, Date.now())) { clear(TEXT.failed); return; }
        var changed = data && (data.generation !== a.generation || (data.outgoing_available === true && a.outgoing_available !== true));
        if (data && data.generation !== a.generation) scope.history = [];
        data = a;
        if (changed) outgoing.invalidate('changed');
        selected = null;
        reading.textContent = '';
        showFolders();
        showList(a);
        status.textContent = readNotice(a);
        outgoing.update();
      }, function (e) { if (mine === epoch) refused(e, TEXT.failed); });
    }

    function readNotice(a) {
      if (a.status === 'HOLD') return TEXT.hold;
      if (a.provider_paging_available === true) return TEXT.paged;
      var incomplete = a.status === 'PARTIAL' || a.inventory.some(function (e) {
        return !e.coverage.complete || (e.status !== 'READY' && e.status !== 'EMPTY');
      });
      return incomplete ? TEXT.partial : TEXT.cached;
    }

    function showMessage(m) {
      reading.textContent = '';
      var body = Dom.el('pre', { className: 'mail-text', skip: true, text: m.text });
      var parts = [Dom.el('h4', { className: 'mail-subject', skip: true, text: m.subject }),
        Dom.el('p', { className: 'mail-from muted', skip: true, text: m.sender }), body];
      if (Array.isArray(m.attachments) && m.attachments.length) {
        parts.push(Dom.el('ul', { className: 'mail-attachments' }, m.attachments.map(function (a) {
          return Dom.el('li', null, [Dom.el('button', { type: 'button', className: 'ghost', skip: true, text: a.filename,
            attrs: { 'data-attachment': a.id }, on: { click: function () { save(m, a); } } })]);
        })));
      }
      if (outgoing.available() && m.content_kind === 'GMAIL_FULL_TEXT') {
        parts.push(Dom.el('div', { className: 'mail-actions' }, [
          outgoing.replyAllowed(m) ? Dom.el('button', { type: 'button', className: 'ghost', text: 'Reply',
            on: { click: function () { outgoing.reply(m); } } }) : null,
          Dom.el('button', { type: 'button', className: 'ghost', text: 'Forward', on: { click: function () { outgoing.forward(m); } } })]));
      }
      parts.forEach(function (p) { reading.appendChild(p); });
    }

    function open(id) {
      if (!data || busy) return;
      var m = data.messages.filter(function (x) { return x.id === id; })[0];
      if (!m) return;
      selected = m;
      if (m.content_kind === 'GMAIL_FULL_TEXT') { showMessage(m); return; }
      var request = { action: 'message', account_id: m.account_id, id: m.id, generation: data.generation, source_revision: m.source_revision };
      var mine = epoch;
      status.textContent = TEXT.reading;
      send(request).then(function (a) {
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
        status.textContent = TEXT.fullLoaded;
      }, function (e) {
        if (mine !== epoch) return;
        var kind = C.classify(codeOf(e));
        if (kind === 'failure') status.textContent = TEXT.fullFailed; else refused(e, TEXT.fullFailed);
      });
    }

    function save(m, a) {
      if (!a.read_available || !data || busy) return;
      var request = { action: 'attachment', account_id: m.account_id, id: m.id, generation: data.generation,
        source_revision: m.source_revision, attachment_id: a.id, attachment_revision: a.source_revision };
      var mine = epoch;
      send(request).then(function (answer) {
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

    function restart() { scope.cursor = null; scope.history = []; return read(); }

    refreshButton.addEventListener('click', function () { panel.refresh(); restart(); });
    folder.addEventListener('change', function () { scope.folder = folder.value; restart(); });
    searchForm.addEventListener('submit', function (ev) {
      ev.preventDefault();
      scope.q = Array.from(search.value.trim()).slice(0, 2048).join('');
      restart();
    });
    next.addEventListener('click', function () {
      var p = data && data.pagination;
      if (!p || typeof p.next_cursor !== 'string') return;
      scope.history.push(scope.cursor);
      if (scope.history.length > HISTORY) scope.history.shift();
      scope.cursor = p.next_cursor;
      read();
    });
    previous.addEventListener('click', function () {
      if (!scope.history.length) return;
      scope.cursor = scope.history.pop();
      read();
    });
    bus.on('tolva:live-mail-selected', restart);
    bus.on('tolva:mail-changed', function () { clear(TEXT.changed); restart(); });
    // Account changes: nothing is read while one is pending; the last one to settle reads again.
    bus.on('tolva:gmail-changed', function (detail) {
      if (detail && detail.phase === 'started') { pending++; clear(TEXT.changed); return; }
      if (detail && detail.phase === 'settled') {
        pending = Math.max(0, pending - 1);
        if (pending === 0) restart();
      }
    });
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
