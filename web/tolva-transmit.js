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
    var C = root.TolvaBus.need('TolvaTransmitContract');
    var epoch = 0;
    board.setAttribute('data-section', 'work-transmit');
    board.textContent = '';
    var Dom = root.TolvaBus.need('TolvaDom');
    var refresh = Dom.el('button', { type: 'button', className: 'ghost', text: 'Refresh' });
    var status = Dom.el('p', { className: 'muted', attrs: { role: 'status' } });
    var list = Dom.el('ul', { className: 'mail-list' });
    var head = Dom.el('div', { className: 'transmit-head' }, [Dom.el('h3', { text: 'Mail' }), refresh]);
    board.append(Dom.el('div', { id: 'tolva-transmit' }, [head, status, list]), Dom.el('div', { id: 'transmit-connections' }));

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
          list.appendChild(Dom.el('li', null, [
            Dom.el('span', { className: 'mail-from', skip: true, text: typeof m.from === 'string' ? m.from : '' }),
            Dom.el('span', { className: 'mail-subject gmail-preview', text: typeof m.subject === 'string' ? m.subject : '' })
          ]));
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
    var P = root.TolvaBus.need('TolvaPreview');
    if (!board || !P) return;
    root.TolvaTransmitController = create(board, P.invoke);
  }
  root.TolvaBus.mounted('tolva-transmit');
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
