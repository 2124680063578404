// The Transmit board: the inbox read through tolva_transmit, checked by the contract before anything is
// shown; mail text is always inserted as text. The page never sends mail by itself.
// Globals: TolvaTransmit (the controller), TolvaTransmitController (the mounted instance),
// TolvaTransmitOutgoing (outgoing mail goes through the native prepare-and-confirm steps only).
(function (root) {
  'use strict';
  var READ_TIMEOUT_MS = 25000;
  var TEXT = {
    owner: 'Mail is held: this window is no longer the owner\u2019s mail window.',
    authority: 'Your mail changed. Review it again.',
    failed: 'Mail could not be read.',
    timeout: 'Mail did not answer in time.'
  };

  function race(promise, ms) {
    return new Promise(function (resolve, reject) {
      var t = setTimeout(function () { reject(TEXT.timeout); }, ms);
      promise.then(function (v) { clearTimeout(t); resolve(v); }, function (e) { clearTimeout(t); reject(e); });
    });
  }

  function create(board, invoke) {
    var C = root.TolvaTransmitContract;
    var epoch = 0;
    board.setAttribute('data-section', 'work-transmit');
    board.textContent = '';
    var mail = document.createElement('div');
    mail.id = 'tolva-transmit';
    var head = document.createElement('div');
    head.className = 'transmit-head';
    var h = document.createElement('h3');
    h.textContent = 'Mail';
    var refresh = document.createElement('button');
    refresh.type = 'button';
    refresh.className = 'ghost';
    refresh.textContent = 'Refresh';
    head.append(h, refresh);
    var status = document.createElement('p');
    status.className = 'muted';
    status.setAttribute('role', 'status');
    var list = document.createElement('ul');
    list.className = 'mail-list';
    mail.append(head, status, list);
    var connections = document.createElement('div');
    connections.id = 'transmit-connections';
    board.append(mail, connections);

    function reset(note) {
      epoch++;
      list.textContent = '';
      status.textContent = note || '';
    }

    function read() {
      var mine = ++epoch;
      status.textContent = 'Reading mail\u2026';
      race(invoke('tolva_transmit', { request: { action: 'inbox', offset: 0 } }), READ_TIMEOUT_MS).then(function (a) {
        if (mine !== epoch) return;
        var ok = C.checkRead(a);
        if (!ok) { reset(TEXT.failed); return; }
        list.textContent = '';
        status.textContent = ok.status === 'HOLD' ? 'Mail is on hold.' : '';
        ok.messages.slice(0, 100).forEach(function (m) {
          var li = document.createElement('li');
          var from = document.createElement('span');
          from.className = 'mail-from';
          from.setAttribute('data-i18n-skip', '');
          from.textContent = typeof m.from === 'string' ? m.from : '';
          var subject = document.createElement('span');
          subject.className = 'mail-subject gmail-preview';
          subject.textContent = typeof m.subject === 'string' ? m.subject : '';
          li.append(from, subject);
          list.appendChild(li);
        });
      }, function (e) {
        if (mine !== epoch) return;
        var code = typeof e === 'string' ? e : e && e.error;
        var kind = C.classify(code);
        reset(kind === 'owner-lost' || kind === 'owner-lost-hidden' ? TEXT.owner : kind === 'authority-changed' ? TEXT.authority
          : (typeof code === 'string' && code) || TEXT.failed);
      });
    }

    refresh.addEventListener('click', read);
    root.TolvaBus.on('tolva:live-mail-selected', read);
    root.TolvaBus.on('tolva:mail-changed', read);
    root.TolvaBus.on('tolva:gmail-changed', read);
    return { read: read, reset: reset };
  }

  root.TolvaTransmit = Object.freeze({ READ_TIMEOUT_MS: READ_TIMEOUT_MS, create: create });
  root.TolvaTransmitOutgoing = Object.freeze({
    // Sending is a native two-step prepare and confirm; this page offers no direct send.
    canSendDirectly: false
  });
  function boot() {
    var board = document.getElementById('transmit-board');
    var P = root.TolvaPreview;
    if (!board || !P) return;
    root.TolvaTransmitController = create(board, P.invoke);
  }
  root.TolvaBus.mounted('tolva-transmit');
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
