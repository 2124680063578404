// The outgoing side of the Transmit window: compose, reply and forward, attachments held natively, the
// review of the exact message and its two-step send (a native prepare answers the preview and a
// confirmation token; only the owner's confirm within its expiry sends), the receipt, the outgoing
// history, saved drafts and earlier drafts. The page never sends by itself and never resends: once a
// confirm has been asked, that editor can never be sent again, whatever the answer. Everything shown
// is inserted as text. Mounted by the read controller (tolva-transmit.js), which hands it the current
// read answer. Global: TolvaTransmitOutgoing.
(function (root) {
  'use strict';

  function codeOf(e) { return typeof e === 'string' ? e : e && typeof e.error === 'string' ? e.error : ''; }

  function sha256Hex(bytes) {
    return root.crypto.subtle.digest('SHA-256', bytes).then(function (d) {
      return Array.from(new Uint8Array(d)).map(function (b) { return b.toString(16).padStart(2, '0'); }).join('');
    });
  }

  function toBase64(bytes) {
    var parts = [];
    for (var i = 0; i < bytes.length; i += 0x8000) parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    return root.btoa(parts.join(''));
  }

  // `reader` is the read controller's view of the mail: data() answers the current read answer (or null),
  // account() the account the owner chose to read (or null for all) and idle() whether no read or account
  // change is pending.
  function create(host, invoke, reader) {
    var bus = root.TolvaBus;
    var Dom = bus.need('TolvaDom');
    var Modal = bus.need('TolvaModal');
    var C = bus.need('TolvaTransmitContract');
    var O = bus.need('TolvaTransmitOutgoingContract');
    var T = O.TEXT;
    var epoch = 0;
    // {kind, account_id, address, source (the message replied to or forwarded), suffix (a forward's
    // forwarded block), to, cc, bcc, subject, body, blobs, replaces (the saved operation), locked}
    var editor = null;
    var review = null;     // checkPrepare's review plus the ticket it was made under
    var outcome = null;    // {receipt, text}
    var history = null;
    var drafts = null;
    var legacy = null;
    var importReview = null;
    var ownerHeld = false;
    var expiryTimer = null;
    var links = [];
    var shownEditor = null;  // the editor whose fields the form holds now
    // Each editor opened gets its own number: its fields are drawn anew only for another editor.
    var editors = 0;
    // Requests on their way, one at a time each: their controls say they are busy and a second press
    // sends nothing. `importing` holds the ids of the source attachments being attached.
    var preparing = false;
    var importing = {};
    var listing = null;  // the list whose read is on its way
    var listAsk = 0;
    var preparingImport = false;
    var confirmingImport = false;

    var notice = Dom.el('p', { className: 'muted', attrs: { role: 'status', 'data-testid': 'outgoing-status' } });
    var composeButton = Dom.el('button', { type: 'button', className: 'ghost', text: 'New message' });
    var historyButton = Dom.el('button', { type: 'button', className: 'ghost', text: 'Outgoing history' });
    var draftsButton = Dom.el('button', { type: 'button', className: 'ghost', text: 'Saved drafts' });
    var legacyButton = Dom.el('button', { type: 'button', className: 'ghost', text: 'Earlier drafts' });
    var editorBox = Dom.el('form', { className: 'outgoing-editor', attrs: { 'data-testid': 'outgoing-editor' } });
    var reviewBox = Dom.el('section', { className: 'outgoing-review', attrs: { 'data-testid': 'outgoing-review' } });
    var outcomeBox = Dom.el('section', { className: 'outgoing-outcome', attrs: { 'data-testid': 'outgoing-outcome' } });
    var listBox = Dom.el('section', { className: 'outgoing-lists', attrs: { 'data-testid': 'outgoing-lists' } });
    // While the owner is held the view's body is hidden; its buttons stay to open it again.
    var body = Dom.el('div', { className: 'outgoing-body', attrs: { 'data-testid': 'outgoing-body' } },
      [editorBox, reviewBox, outcomeBox, listBox]);
    var heading = Dom.el('h4', { text: 'Outgoing mail' });
    host.append(Dom.el('div', { className: 'outgoing-head' }, [heading, composeButton,
      historyButton, draftsButton, legacyButton]), notice, body);

    // Draws a part of the view again, brought into the page changing only what differs (TolvaDom.sync):
    // the focus stays on the control that holds it (or `acted`, the control whose press this answers,
    // when nothing does), or, once that is gone or disabled, goes to the next control that stood after
    // it, else to the view's heading.
    function drawn(acted, draw) {
      var place = Modal.focusPlace(host, acted);
      draw();
      if (place.ours && !place.back()) Modal.focusOn(heading);
    }

    function say(text) { notice.textContent = text || ''; }

    function available() {
      var data = reader.data();
      return !!data && data.source === 'LOCAL_GMAIL' && data.outgoing_available === true && reader.idle();
    }

    function accounts() {
      var data = reader.data();
      return (data ? data.inventory : []).filter(function (e) {
        return (e.status === 'READY' || e.status === 'PARTIAL') && typeof e.address === 'string';
      });
    }

    // -- Calling the native side: not raced against a timer; owner loss invalidates before the failure shows.

    function call(request) {
      return invoke('tolva_transmit', { request: request }).then(function (a) {
        if (a && a.ok === false) throw a;
        return a;
      });
    }

    // A failed call: answers true when it was a loss of the owner (already handled).
    function lost(e) {
      var kind = C.classify(codeOf(e));
      if (kind !== 'owner-lost' && kind !== 'owner-lost-hidden') return false;
      invalidate(kind);
      return true;
    }

    function failedWith(text) { return function (e) { lost(e); say(text); }; }

    // -- Invalidation

    function invalidate(kind) {
      var shown = !!(editor || review || importReview);
      readEditor();
      epoch++;
      review = null;
      importReview = null;
      clearTimeout(expiryTimer);
      if (editor) editor.blobs.forEach(function (b) { if (!b.resumed) b.stale = true; });
      if (kind === 'owner-lost' || kind === 'owner-lost-hidden') {
        ownerHeld = true;
        history = null;
        drafts = null;
        legacy = null;
        if (kind === 'owner-lost') { editor = null; outcome = null; }
        body.hidden = true;
      }
      render();
      if (shown) say(T.invalidated);
    }

    // While the owner is held, the view opens again only after an outgoing_status that passes.
    function reopen() {
      if (!ownerHeld) return Promise.resolve(true);
      var mine = epoch;
      return call({ action: 'outgoing_status' }).then(function (a) {
        if (mine !== epoch || !O.checkStatus(a)) { say(T.failed); return false; }
        ownerHeld = false;
        body.hidden = false;
        return true;
      }, function (e) { lost(e); say(T.failed); return false; });
    }

    // -- The editor

    function open(kind, message) {
      if (!available()) { say(T.composeNeedsMail); return; }
      reopen().then(function (ok) {
        if (!ok) return;
        var own = accounts();
        // A reply or forward is sent from its message's account; a new message from the account read.
        var from = message ? message.account_id : reader.account && reader.account();
        var account = from ? own.filter(function (e) { return e.account_id === from; })[0] : own[0];
        if (!account) { say(T.failed); return; }
        editor = { kind: kind, account_id: account.account_id, address: account.address, source: message || null,
          suffix: kind === 'FORWARD' ? O.forwardSuffix(message) : '', to: [], cc: [], bcc: [], subject: '', body: '',
          blobs: [], replaces: null, locked: false, serial: ++editors };
        say('');
        if (kind === 'REPLY') editor.to = [message.recipient];
        if (kind !== 'COMPOSE') {
          var subject = O.defaultSubject(kind, message.subject);
          editor.subject = subject.subject;
          if (subject.shortened) say(T.shortened);
        }
        review = null;
        outcome = null;
        render();
      });
    }

    function replyAllowed(m) {
      return !!m && m.content_kind === 'GMAIL_FULL_TEXT' && reader.data().source === 'LOCAL_GMAIL' &&
        m.reply_eligible === true && O.addressOk(m.recipient);
    }

    // Takes what the owner typed into the editor it belongs to.
    function readEditor() {
      if (!editor || editor.locked || shownEditor !== editor) return;
      var f = editorBox.elements;
      if (editor.kind !== 'REPLY') {
        editor.to = O.splitRecipients(f.to.value);
        editor.cc = O.splitRecipients(f.cc.value);
        editor.bcc = O.splitRecipients(f.bcc.value);
      }
      editor.subject = f.subject.value;
      editor.body = f.body.value;
    }

    function changeAccount(id) {
      var account = accounts().filter(function (e) { return e.account_id === id; })[0];
      if (!editor || !account) return;
      editor.account_id = account.account_id;
      editor.address = account.address;
      // Nothing held or prepared under the other account carries over.
      editor.replaces = null;
      editor.blobs.forEach(function (b) { b.stale = true; });
      dropReview();
      render();
    }

    function dropReview() {
      review = null;
      clearTimeout(expiryTimer);
      renderReview();
    }

    function attachFiles(files) {
      if (!editor || editor.locked) return;
      var data = reader.data();
      Array.from(files).forEach(function (file) {
        var item = { filename: file.name, mime_type: file.type || 'application/octet-stream', size: file.size };
        if (O.fileProblem(item, editor.blobs, C.fileNameOk)) { say(T.failed); return; }
        var mine = epoch;
        var held = editor;
        file.arrayBuffer().then(function (buffer) {
          var bytes = new Uint8Array(buffer);
          return sha256Hex(bytes).then(function (digest) {
            item.sha256 = digest;
            var request = { action: 'outgoing_blob', account_id: held.account_id, generation: data.generation,
              filename: item.filename, mime_type: item.mime_type, data_base64: toBase64(bytes) };
            return call(request).then(function (a) {
              if (mine !== epoch || held !== editor) return;
              var blob = O.checkBlob(a, request, item);
              if (!blob) { say(T.failed); return; }
              addBlob(blob);
            });
          });
        }).then(null, failedWith(T.failed));
      });
    }

    function importAttachment(m, attachment) {
      if (!editor || editor.locked || !attachment.read_available || importing[attachment.id]) return;
      var item = { filename: attachment.filename, mime_type: attachment.mime_type, size: attachment.size };
      if (O.fileProblem(item, editor.blobs, C.fileNameOk)) { say(T.failed); return; }
      var request = { action: 'outgoing_blob_import', account_id: editor.account_id, generation: reader.data().generation,
        id: m.id, source_revision: m.source_revision, attachment_id: attachment.id, attachment_revision: attachment.source_revision };
      var mine = epoch;
      var held = editor;
      importing[attachment.id] = true;
      renderEditor();
      function settle() {
        delete importing[attachment.id];
        renderEditor();
      }
      call(request).then(function (a) {
        settle();
        if (mine !== epoch || held !== editor) return;
        var blob = O.checkBlob(a, request, item);
        if (!blob) { say(T.failed); return; }
        addBlob(blob);
      }, function (e) {
        settle();
        failedWith(T.failed)(e);
      });
    }

    function addBlob(blob) {
      readEditor();
      editor.blobs.push({ blob_id: blob.blob_id, filename: blob.filename, mime_type: blob.mime_type, size: blob.size,
        sha256: blob.sha256, stale: false, resumed: false });
      dropReview();
      render();
    }

    // -- Prepare (Keep draft, Review message) and confirm

    // A draft refused as written hands the focus to the field at fault.
    function prepare(keep) {
      readEditor();
      var data = reader.data();
      if (!editor || editor.locked || !available() || preparing) return;
      var problem = O.draftProblem(editor);
      if (problem || !accounts().some(function (e) { return e.account_id === editor.account_id; })) {
        say(T.failed);
        Modal.focusOn(fieldAtFault(problem));
        return;
      }
      var draft = { kind: editor.kind, to: editor.to, cc: editor.cc, bcc: editor.bcc, subject: editor.subject,
        body: editor.body, blob_ids: editor.blobs.map(function (b) { return b.blob_id; }) };
      var request = { action: 'outgoing_prepare', account_id: editor.account_id, generation: data.generation, draft: draft };
      if (editor.replaces) request.resume_operation_id = editor.replaces;
      else if (editor.source) request.source = { id: editor.source.id, source_revision: editor.source.source_revision };
      var want = O.expectedPreview(editor, editor.address, editor.suffix);
      var mine = epoch;
      var held = editor;
      dropReview();
      preparing = true;
      renderEditor();
      function settle() {
        preparing = false;
        renderEditor();
      }
      call(request).then(function (a) {
        settle();
        if (mine !== epoch || held !== editor) return;
        var made = O.checkPrepare(a, request, want, Date.now());
        if (!made) { say(T.failed); return; }
        var replaced = editor.replaces;
        // The stored blobs of the operation just prepared carry over to the next review of this editor.
        editor.replaces = made.operation_id;
        editor.blobs.forEach(function (b) { b.resumed = true; });
        if (replaced) abandon(editor.account_id, replaced);
        if (keep) { say(T.kept); render(); return; }
        made.ticket = epoch;
        review = made;
        say(T.review);
        renderReview();
        clearTimeout(expiryTimer);
        expiryTimer = setTimeout(renderReview, Math.max(0, made.expires_at * 1000 - Date.now()));
      }, function (e) {
        settle();
        failedWith(T.failed)(e);
      });
    }

    // The field a draft's problem is about: a list holding an address it cannot take (else To), the
    // subject or the message, else the editor's first field.
    function fieldAtFault(problem) {
      var f = editorBox.elements;
      if (problem && /recipient/.test(problem)) {
        return ['to', 'cc', 'bcc'].map(function (n) { return f[n]; }).filter(function (e) {
          return O.splitRecipients(e.value).some(function (a) { return !O.addressOk(a); });
        })[0] || f.to;
      }
      if (problem === 'subject' || problem === 'body') return f[problem];
      return Modal.firstControl(editorBox);
    }

    function abandon(accountId, operationId) {
      var request = { action: 'outgoing_abandon', account_id: accountId, operation_id: operationId };
      var mine = epoch;
      call(request).then(function (a) {
        if (mine === epoch && O.checkAbandon(a, request)) say(T.abandoned);
      }, function (e) { lost(e); });
    }

    function sendable(r) {
      var data = reader.data();
      return !!r && !!editor && !editor.locked && r === review && r.ticket === epoch && Date.now() / 1000 < r.expires_at &&
        !!data && data.generation === r.generation && editor.account_id === r.account_id;
    }

    function confirm() {
      var r = review;
      if (!sendable(r)) return;
      var started = epoch;
      var held = editor;
      // From here on the effect may happen: this editor is never offered for sending again.
      held.locked = true;
      review = null;
      clearTimeout(expiryTimer);
      render();
      var request = { action: 'outgoing_confirm', account_id: r.account_id, generation: r.generation,
        operation_id: r.operation_id, preview_sha256: r.preview_sha256, confirm_token: r.confirm_token };
      call(request).then(function (a) {
        var receipt = O.checkConfirm(a, request);
        if (!receipt) throw 'TRANSMIT_OUTGOING_RECEIPT_UNREADABLE';
        showOutcome({ receipt: receipt, text: O.outcomeText(receipt) }, started);
      }).then(null, function (e) {
        lost(e);
        showOutcome({ receipt: null, text: T.unknownCall }, started);
      });
    }

    function showOutcome(result, started) {
      if (editor === null && ownerHeld) return;  // a definitive owner loss dropped the outcome
      outcome = result;
      renderOutcome();
      say(started === epoch ? result.text : T.epochMoved);
    }

    // -- History, saved drafts, earlier drafts

    function showList(action, check) {
      if (!available() && !ownerHeld) { say(T.listsNeedMail); return; }
      // The same list pressed again while on its way reads nothing more; another list asked meanwhile is
      // read and shown, and the answer of the earlier ask is dropped: the owner's last press holds.
      if (listing === action) return;
      var ask = ++listAsk;
      listing = action;
      renderButtons();
      function settle() {
        if (ask !== listAsk) return;
        listing = null;
        renderButtons();
      }
      reopen().then(function (ok) {
        renderButtons();
        if (!ok) return null;
        var mine = epoch;
        return call({ action: action }).then(function (a) {
          if (mine !== epoch || ask !== listAsk) return;
          var rows = check(a);
          if (!rows) { say(T.failed); return; }
          history = action === 'outgoing_status' ? rows : null;
          drafts = action === 'outgoing_drafts' ? rows : null;
          legacy = action === 'outgoing_legacy_drafts' ? rows : null;
          importReview = null;
          renderLists();
        }, function (e) {
          if (ask !== listAsk) return;
          if (lost(e)) { say(T.failed); return; }
          if (action === 'outgoing_legacy_drafts' && codeOf(e) === 'TRANSMIT_LEGACY_IMPORT_REQUIRED') {
            legacy = null;
            importReview = null;
            renderImport();
            return;
          }
          say(T.failed);
        });
      }).then(settle, settle);
    }

    function prepareImport() {
      if (preparingImport || confirmingImport) return;
      var mine = epoch;
      preparingImport = true;
      renderImport();
      call({ action: 'outgoing_legacy_recovery_prepare' }).then(function (a) {
        preparingImport = false;
        if (mine !== epoch) return;
        var r = O.checkRecovery(a, Date.now());
        if (!r) { renderImport(); say(T.failed); return; }
        importReview = r;
        renderImport();
      }, function (e) {
        preparingImport = false;
        if (mine === epoch) renderImport();
        failedWith(T.failed)(e);
      });
    }

    // The import asked, its review is spent: its button stays, busy, until the answer.
    function confirmImport() {
      var r = importReview;
      if (!r || confirmingImport || Date.now() / 1000 >= r.expires_at) return;
      importReview = null;
      confirmingImport = true;
      renderImport(r);
      var mine = epoch;
      call({ action: 'outgoing_legacy_recovery_confirm', handle: r.handle, sha256: r.sha256, confirm_token: r.confirm_token })
        .then(function (a) {
          confirmingImport = false;
          if (mine !== epoch) return;
          if (!O.checkImported(a)) { renderImport(); say(T.failed); return; }
          showList('outgoing_legacy_drafts', O.checkLegacyDrafts);
        }, function (e) {
          confirmingImport = false;
          if (mine === epoch) renderImport();
          failedWith(T.failed)(e);
        });
    }

    function download(action, request, want, text) {
      var mine = epoch;
      call(request).then(function (a) {
        if (mine !== epoch) return;
        var got = O.checkExport(a, action, want);
        if (!got || (text !== null && !O.bytesAreText(got.bytes, text))) { say(T.failed); return; }
        return sha256Hex(got.bytes).then(function (digest) {
          if (mine !== epoch || digest !== got.export.sha256) { say(T.failed); return; }
          var url = root.URL.createObjectURL(new Blob([got.bytes], { type: 'application/octet-stream' }));
          links.push(url);
          var link = Dom.el('a', { attrs: { href: url, download: got.export.filename } });
          document.body.appendChild(link);
          link.click();
          link.remove();
          setTimeout(function () { root.URL.revokeObjectURL(url); links = links.filter(function (u) { return u !== url; }); }, 1000);
        });
      }, failedWith(T.failed));
    }

    // Reopens a saved draft in the editor while its account is still connected; the next prepare
    // replaces the saved operation.
    function editSaved(saved) {
      var account = accounts().filter(function (e) { return e.account_id === saved.account.id; })[0];
      if (!account || !available()) { say(T.failed); return; }
      var a = saved.authored;
      // A saved forward's preview holds its forwarded block after the authored body; the next one repeats it.
      if (saved.preview.body.slice(0, a.body.length) !== a.body) { say(T.failed); return; }
      editor = { kind: a.kind, account_id: account.account_id, address: account.address, source: null,
        suffix: a.kind === 'FORWARD' ? saved.preview.body.slice(a.body.length) : '',
        to: a.to.slice(), cc: a.cc.slice(), bcc: a.bcc.slice(), subject: a.subject, body: a.body,
        blobs: saved.preview.attachments.map(function (x) {
          return { blob_id: x.id, filename: x.filename, mime_type: x.media_type, size: x.size, sha256: x.sha256, stale: false, resumed: true };
        }), replaces: saved.operation_id, locked: false, serial: ++editors };
      review = null;
      outcome = null;
      render();
    }

    // -- Rendering

    function field(key, label, control) {
      return Dom.el('label', { className: 'outgoing-field', attrs: { 'data-key': key } }, [Dom.el('span', { text: label }), control]);
    }

    // The editor's fields are kept by their editor, so what the owner typed stays in them while the editor
    // is drawn again (a file attached, the account changed, the editor locked once sent).
    function renderEditor() {
      readEditor();
      shownEditor = editor;
      drawn(null, function () {
        Dom.sync(editorBox, Dom.el('form', null, editor ? [Dom.el('div', { className: 'outgoing-editor-fields',
          attrs: { 'data-key': 'editor ' + editor.serial } }, editorParts())] : []));
        // A kept choice of account follows the editor's.
        if (editor) editorBox.elements.from.value = editor.account_id;
      });
    }

    function editorParts() {
      var locked = editor.locked;
      var fixed = editor.kind !== 'COMPOSE';
      var from = Dom.el('select', { attrs: { name: 'from', 'aria-label': 'From' }, disabled: fixed || locked },
        accounts().map(function (e) {
          return Dom.el('option', { written: true, text: e.address, attrs: { value: e.account_id, 'data-key': e.account_id },
            selected: e.account_id === editor.account_id });
        }));
      from.addEventListener('change', function () { readEditor(); changeAccount(from.value); });
      function list(name, label, values) {
        return Dom.el('textarea', { attrs: { name: name, rows: '1', 'aria-label': label }, value: values.join(', '),
          readOnly: editor.kind === 'REPLY', disabled: locked });
      }
      var subject = Dom.el('input', { attrs: { type: 'text', name: 'subject', 'aria-label': 'Subject' }, value: editor.subject, disabled: locked });
      var body = Dom.el('textarea', { attrs: { name: 'body', rows: '8', 'aria-label': 'Message' }, value: editor.body, disabled: locked });
      var parts = [Dom.el('h5', { text: editor.kind === 'REPLY' ? 'Reply' : editor.kind === 'FORWARD' ? 'Forward' : 'New message' }),
        field('from', 'From', from), field('to', 'To', list('to', 'To', editor.to)), field('cc', 'Cc', list('cc', 'Cc', editor.cc)),
        field('bcc', 'Bcc', list('bcc', 'Bcc', editor.bcc)), field('subject', 'Subject', subject), field('body', 'Message', body)];
      if (editor.suffix) parts.push(Dom.el('pre', { className: 'outgoing-forwarded muted', written: true, text: editor.suffix.replace(/^\r\n\r\n/, '') }));
      parts.push(Dom.el('ul', { className: 'outgoing-blobs', attrs: { 'data-key': 'blobs' } }, editor.blobs.map(function (b) {
        return Dom.el('li', { attrs: { 'data-blob': b.blob_id, 'data-key': b.blob_id } }, [Dom.el('span', { written: true, text: b.filename }),
          Dom.el('span', { className: 'muted', text: ' ' + b.size + ' bytes' }),
          b.stale ? Dom.el('span', { className: 'warn', text: ' ' + T.stale }) : null,
          locked ? null : Dom.el('button', { type: 'button', className: 'ghost', text: 'Remove', on: { click: function () {
            readEditor();
            editor.blobs = editor.blobs.filter(function (x) { return x !== b; });
            dropReview();
            render();
          } } })]);
      })));
      if (!locked) {
        var file = Dom.el('input', { attrs: { type: 'file', name: 'attach', multiple: '', 'aria-label': 'Attach file' } });
        file.addEventListener('change', function () { readEditor(); attachFiles(file.files); file.value = ''; });
        parts.push(field('attach', 'Attach file', file));
        var source = editor.source;
        if (editor.kind === 'FORWARD' && source && Array.isArray(source.attachments)) {
          parts.push(Dom.el('div', { className: 'outgoing-source-attachments', attrs: { 'data-key': 'imports' } }, source.attachments.filter(function (x) {
            return x.read_available;
          }).map(function (x) {
            return Dom.busy(Dom.el('button', { type: 'button', className: 'ghost', text: root.TolvaI18n.fill('Attach {file}', { file: x.filename }),
              attrs: { 'data-import': x.id, 'data-key': x.id }, on: { click: function () { readEditor(); importAttachment(source, x); } } }),
            !!importing[x.id]);
          })));
        }
        parts.push(Dom.el('div', { className: 'outgoing-actions', attrs: { 'data-key': 'actions' } }, [
          Dom.busy(Dom.el('button', { type: 'button', className: 'ghost', text: 'Keep draft', attrs: { 'data-key': 'keep' },
            on: { click: function () { prepare(true); } } }), preparing),
          Dom.busy(Dom.el('button', { type: 'button', text: 'Review message', attrs: { 'data-key': 'review' },
            on: { click: function () { prepare(false); } } }), preparing)]));
      }
      return parts;
    }

    // Addresses (or one subject) as the mail holds them, each in its own direction, listed with the
    // language's separators.
    function addresses(tag, texts) {
      return Dom.list(tag, null, texts.map(function (t) { return Dom.el('span', { written: true, text: String(t) }); }));
    }
    function toArrow() { return Dom.el('span', { className: 'mail-to-arrow', text: '\u2192' }); }

    // Draws `box` again from `parts` (nothing: empty), keeping the focus as drawn() does.
    function drawBox(box, parts) {
      drawn(null, function () { Dom.sync(box, Dom.el(box.tagName, null, parts || [])); });
    }

    function renderReview() {
      if (!review) { drawBox(reviewBox); return; }
      var p = review.preview;
      var rows = [['From', [p.from]], ['To', p.to], ['Cc', p.cc], ['Bcc', p.bcc], ['Subject', [p.subject]]];
      drawBox(reviewBox, [Dom.el('h5', { text: T.review }),
        Dom.el('dl', null, rows.reduce(function (out, r) {
          return out.concat([Dom.el('dt', { text: r[0] }), addresses('dd', r[1])]);
        }, [])),
        Dom.el('pre', { className: 'outgoing-preview-body', written: true, text: p.body }),
        Dom.el('ul', { className: 'outgoing-preview-attachments' }, p.attachments.map(function (a) {
          return Dom.el('li', null, [Dom.el('span', { written: true, text: a.filename }), ' \u00b7 ',
            Dom.el('span', { skip: true, text: a.media_type }), ' \u00b7 ',
            Dom.el('span', { text: root.TolvaI18n.fill('{size} bytes', { size: a.size }) }),
            Dom.el('code', { className: 'muted', text: ' SHA-256 ' + a.sha256 })]);
        })),
        Dom.el('button', { type: 'button', text: 'Send this message', disabled: !sendable(review), attrs: { 'data-key': 'send' },
          on: { click: confirm } })]);
    }

    function renderOutcome() {
      if (!outcome) { drawBox(outcomeBox); return; }
      var r = outcome.receipt;
      drawBox(outcomeBox, [Dom.el('h5', { text: r && r.state === 'SENT' ? 'SENT' : 'UNKNOWN', attrs: { 'data-state': r ? r.state : 'UNKNOWN' } }),
        Dom.el('p', { text: outcome.text }),
        r ? Dom.el('p', { className: 'muted', text: root.TolvaI18n.fill('Operation {id}', { id: r.operation_id }) }) : null]);
    }

    // The offer to import earlier drafts, with the import's review once prepared (`spent`: the review
    // whose import is on its way).
    function renderImport(spent) {
      var r = importReview || spent;
      var parts = [Dom.busy(Dom.el('button', { type: 'button', className: 'ghost', text: T.importOffer, attrs: { 'data-key': 'offer' },
        on: { click: prepareImport } }), preparingImport || confirmingImport)];
      if (r) {
        parts.push(Dom.el('p', { text: root.TolvaI18n.fill('Earlier drafts to import: {count}', { count: r.count }) }),
          Dom.el('code', { className: 'muted', text: r.sha256 }),
          Dom.busy(Dom.el('button', { type: 'button', text: 'Import earlier drafts', attrs: { 'data-key': 'import' },
            on: { click: confirmImport } }), !!spent));
      }
      drawBox(listBox, parts);
    }

    // A row is kept by what it lists, and its buttons by what they do.
    function renderLists() {
      var parts = [];
      if (history) {
        parts.push(Dom.el('h5', { text: 'Outgoing history' }), history.length ? '' : Dom.el('p', { className: 'muted', text: T.noHistory }),
          Dom.el('ul', { className: 'outgoing-history', attrs: { 'data-key': 'history' } }, history.map(function (r) {
          return Dom.el('li', { attrs: { 'data-operation': r.operation_id, 'data-state': r.state, 'data-key': r.operation_id } }, [
            Dom.el('span', { written: true, text: r.account_address }), Dom.el('span', { text: ' ' + r.kind + ' ' + r.state }),
            r.reason ? Dom.el('span', { className: 'muted', text: ' ' + r.reason }) : null]);
        })));
      }
      if (drafts) {
        parts.push(Dom.el('h5', { text: 'Saved drafts' }), drafts.length ? '' : Dom.el('p', { className: 'muted', text: T.noDrafts }),
          Dom.el('ul', { className: 'outgoing-drafts', attrs: { 'data-key': 'drafts' } }, drafts.map(function (d) {
          return Dom.el('li', { attrs: { 'data-operation': d.operation_id, 'data-key': d.operation_id } }, [
            Dom.el('span', { written: true, text: d.preview.subject }), ' ', toArrow(), ' ', addresses('span', d.preview.to),
            Dom.el('button', { type: 'button', className: 'ghost', text: 'Download text', attrs: { 'data-key': 'text' }, on: { click: function () {
              download('outgoing_draft_export', { action: 'outgoing_draft_export', operation_id: d.operation_id, format: 'TEXT' },
                O.exportFor('draft', d.operation_id, 'TEXT'), d.authored.body);
            } } }),
            Dom.el('button', { type: 'button', className: 'ghost', text: 'Download e-mail', attrs: { 'data-key': 'eml' }, on: { click: function () {
              download('outgoing_draft_export', { action: 'outgoing_draft_export', operation_id: d.operation_id, format: 'EML' },
                O.exportFor('draft', d.operation_id, 'EML'), null);
            } } }),
            Dom.el('button', { type: 'button', className: 'ghost', text: 'Edit and review', attrs: { 'data-key': 'edit' },
              on: { click: function () { editSaved(d); } } })]);
        })));
      }
      if (legacy) {
        parts.push(Dom.el('h5', { text: 'Earlier drafts' }), legacy.length ? '' : Dom.el('p', { className: 'muted', text: T.noLegacy }),
          Dom.el('ul', { className: 'outgoing-legacy', attrs: { 'data-key': 'legacy' } }, legacy.map(function (v) {
          return Dom.el('li', { attrs: { 'data-draft': v.draft_id, 'data-key': v.draft_id } }, [
            Dom.el('span', { written: true, text: v.subject || '' }), ' ', toArrow(), ' ', Dom.el('span', { written: true, text: v.recipient || '' }),
            Dom.el('button', { type: 'button', className: 'ghost', text: 'Download text', attrs: { 'data-key': 'text' }, on: { click: function () {
              download('outgoing_legacy_export', { action: 'outgoing_legacy_export', draft_id: v.draft_id, format: 'TEXT' },
                O.exportFor('legacy', v.draft_id, 'TEXT'), v.text || '');
            } } }),
            Dom.el('button', { type: 'button', className: 'ghost', text: 'Download data', attrs: { 'data-key': 'json' }, on: { click: function () {
              download('outgoing_legacy_export', { action: 'outgoing_legacy_export', draft_id: v.draft_id, format: 'JSON' },
                O.exportFor('legacy', v.draft_id, 'JSON'), null);
            } } })]);
        })));
      }
      drawBox(listBox, parts);
    }

    // A button that cannot act stays pressable and says why in the line under the buttons when pressed;
    // its title says it before. A list on its way marks its button busy.
    function renderButtons() {
      var on = available();
      var lists = on || ownerHeld;
      composeButton.title = on ? '' : T.composeNeedsMail;
      [[historyButton, 'outgoing_status'], [draftsButton, 'outgoing_drafts'], [legacyButton, 'outgoing_legacy_drafts']]
        .forEach(function (entry) {
          entry[0].title = lists ? '' : T.listsNeedMail;
          Dom.busy(entry[0], listing === entry[1]);
        });
    }

    function render() {
      renderButtons();
      renderEditor();
      renderReview();
      renderOutcome();
      renderLists();
    }

    composeButton.addEventListener('click', function () { open('COMPOSE', null); });
    historyButton.addEventListener('click', function () { showList('outgoing_status', O.checkStatus); });
    draftsButton.addEventListener('click', function () { showList('outgoing_drafts', O.checkDrafts); });
    legacyButton.addEventListener('click', function () { showList('outgoing_legacy_drafts', O.checkLegacyDrafts); });
    editorBox.addEventListener('input', function () { if (review) { readEditor(); dropReview(); } });
    editorBox.addEventListener('submit', function (ev) { ev.preventDefault(); });
    bus.on('tolva:gmail-changed', function () { invalidate('changed'); });
    document.addEventListener('visibilitychange', function () { if (document.hidden) invalidate('owner-lost-hidden'); });
    render();

    return {
      // The read controller started or ended a read: availability follows it; the editor stays as typed.
      update: renderButtons,
      invalidate: invalidate,
      available: available,
      replyAllowed: replyAllowed,
      reply: function (m) { if (replyAllowed(m)) open('REPLY', m); },
      forward: function (m) { if (m && m.content_kind === 'GMAIL_FULL_TEXT') open('FORWARD', m); },
      compose: function () { open('COMPOSE', null); }
    };
  }

  root.TolvaTransmitOutgoing = Object.freeze({ create: create });
  root.TolvaBus.mounted('tolva-transmit-outgoing');
})(window);
