// The local records archive (RECORDS): an index of finalized conversations and a bounded reader. Every
// argument is checked here before a native call, and every answer is checked before it is shown.
// Global: TolvaRecordsArchive.
(function (root) {
  'use strict';

  var TEXT = {
    badPage: 'Invalid RECORDS index page.',
    badRead: 'Invalid bounded RECORDS read.',
    unavailable: 'RECORDS archive unavailable.',
    private: 'This RECORDS page holds a private or redacted row and is not shown.'
  };
  var ID = /^recc1-[0-9a-f]{64}$/;
  var MAX_OFFSET = 20971520;
  var MIN_READ = 4;
  var MAX_READ = 262144;
  var DEFAULT_LIMIT = 20;
  var DEFAULT_READ = 65536;
  var UTC = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?Z$/;

  function isInt(v) { return typeof v === 'number' && Number.isInteger(v); }

  // null when the page values are acceptable, else the refusal text.
  function checkList(limit, after) {
    if (!isInt(limit) || limit < 1 || limit > 100) return TEXT.badPage;
    if (after !== null && after !== undefined && !(typeof after === 'string' && ID.test(after))) return TEXT.badPage;
    return null;
  }
  function checkRead(conversationId, offset, limit) {
    if (typeof conversationId !== 'string' || !ID.test(conversationId)) return TEXT.badRead;
    if (!isInt(offset) || offset < 0 || offset > MAX_OFFSET) return TEXT.badRead;
    if (!isInt(limit) || limit < MIN_READ || limit > MAX_READ) return TEXT.badRead;
    return null;
  }

  function hiddenRow(row) {
    if (!row || typeof row !== 'object') return true;
    if (row.redacted === true || row.visibility === 'PRIVATE') return true;
    if ('privacy_scope' in row && row.privacy_scope !== 'OWNER_VISIBLE' && row.privacy_scope !== 'HOUSE_VISIBLE') return true;
    return false;
  }

  function checkRows(answer, max) {
    if (!answer || typeof answer !== 'object' || !Array.isArray(answer.conversations)) return null;
    if (max !== undefined && answer.conversations.length > max) return null;
    var seen = Object.create(null);
    for (var i = 0; i < answer.conversations.length; i++) {
      var row = answer.conversations[i];
      if (hiddenRow(row)) return 'private';
      if (typeof row.conversation_id !== 'string' || !ID.test(row.conversation_id) || seen[row.conversation_id]) return null;
      if (typeof row.start_utc !== 'string' || !UTC.test(row.start_utc)) return null;
      seen[row.conversation_id] = true;
    }
    return answer.conversations;
  }

  function checkPart(answer, id, offset, limit) {
    if (!answer || typeof answer !== 'object') return null;
    if (answer.conversation_id !== id || answer.offset !== offset || !isInt(answer.end_offset)) return null;
    if (typeof answer.text !== 'string' || typeof answer.eof !== 'boolean') return null;
    var bytes = typeof TextEncoder !== 'undefined' ? new TextEncoder().encode(answer.text).length : answer.text.length;
    if (bytes !== answer.end_offset - offset || bytes > limit) return null;
    if (answer.next_offset !== null && answer.next_offset !== answer.end_offset) return null;
    var sp = answer.source_pointer;
    if (!sp || sp.conversation_id !== id || typeof sp.sha256 !== 'string' || !/^[0-9a-f]{64}$/.test(sp.sha256)) return null;
    return answer;
  }

  function createClient(invoke) {
    function call(name, args, refusal) {
      if (refusal) return Promise.reject(refusal);
      if (!invoke) return Promise.reject(TEXT.unavailable);
      return invoke(name, args);
    }
    return {
      list: function (limit, after) {
        var l = limit === undefined ? DEFAULT_LIMIT : limit;
        var a = after === undefined ? null : after;
        return call('tolva_local_records_list', { limit: l, after: a }, checkList(l, a));
      },
      catalog: function () { return call('tolva_local_records_catalog', {}, null); },
      read: function (conversationId, offset, limit) {
        var o = offset === undefined ? 0 : offset;
        var l = limit === undefined ? DEFAULT_READ : limit;
        return call('tolva_local_records_read', { conversationId: conversationId, offset: o, limit: l },
          checkRead(conversationId, o, l));
      }
    };
  }

  // The reader's answer when no finished store is where it looks: what the owner can do, with the name
  // of the setting as a detail beside the sentence.
  var NO_STORE = 'RECORDS archive is unavailable. Configure an existing finalized local store.';
  var NO_STORE_WORDS = 'No records archive is set up on this computer yet. To read one, start Tolva with this setting naming the folder of a finished records store:';
  var STORE_SETTING = 'TOLVA_LOCAL_RECORDS_STORE';
  function showError(note, e) {
    var text = errorText(e);
    if (text !== NO_STORE) { note.textContent = text; return; }
    note.textContent = '';
    note.append(NO_STORE_WORDS, ' ', root.TolvaBus.need('TolvaDom').el('code', { className: 'code-detail', skip: true, text: STORE_SETTING }));
  }

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.error === 'string') return e.error;
    return TEXT.unavailable;
  }

  function mount(el, invoke) {
    var client = createClient(invoke);
    var ticket = 0;
    el.textContent = '';
    var Dom = root.TolvaBus.need('TolvaDom');
    var note = Dom.el('p', { className: 'muted records-status', text: 'Finalized conversations kept on this computer.' });
    var list = Dom.el('ul', { className: 'records-list' });
    var more = Dom.el('button', { type: 'button', className: 'ghost', text: 'Load more records', hidden: true });
    var reader = Dom.el('pre', { className: 'record-text', written: true, hidden: true });
    el.append(Dom.el('h3', { text: 'RECORDS' }), note, list, more, reader);
    var cursor = null;

    function load(after) {
      var mine = ++ticket;
      client.list(DEFAULT_LIMIT, after).then(function (answer) {
        if (mine !== ticket) return;
        var rows = checkRows(answer, DEFAULT_LIMIT);
        if (rows === 'private') { note.textContent = TEXT.private; return; }
        if (!rows) { note.textContent = TEXT.unavailable; return; }
        if (!after) list.textContent = '';
        var first = null;
        rows.forEach(function (row) {
          var b = Dom.el('button', {
            type: 'button', className: 'link', skip: true,
            text: row.start_utc.replace('T', ' ').replace(/(\.\d+)?Z$/, ' UTC'),
            on: { click: function () { open(row.conversation_id); } }
          });
          first = first || b;
          list.appendChild(Dom.el('li', null, [b]));
        });
        cursor = rows.length ? rows[rows.length - 1].conversation_id : null;
        // At the archive's end Load more goes: a focus it held goes to the first record it brought, else
        // to the last record listed.
        var held = document.activeElement === more;
        more.hidden = rows.length < DEFAULT_LIMIT;
        if (held && more.hidden) {
          root.TolvaBus.need('TolvaModal').focusOn(first || list.querySelector('li:last-child button') || el.querySelector('h3'));
        }
        if (!rows.length && !after) note.textContent = 'No records yet.';
      }, function (e) {
        if (mine === ticket) showError(note, e);
      });
    }

    function open(id) {
      var mine = ++ticket;
      client.read(id, 0, DEFAULT_READ).then(function (answer) {
        if (mine !== ticket) return;
        var part = checkPart(answer, id, 0, DEFAULT_READ);
        if (!part) { note.textContent = TEXT.unavailable; return; }
        reader.hidden = false;
        reader.textContent = part.text;
      }, function (e) {
        if (mine === ticket) showError(note, e);
      });
    }

    more.addEventListener('click', function () { if (cursor) load(cursor); });
    load(null);
    return client;
  }

  root.TolvaRecordsArchive = Object.freeze({
    TEXT: TEXT, MAX_OFFSET: MAX_OFFSET, checkList: checkList, checkRead: checkRead, checkRows: checkRows,
    checkPart: checkPart, createClient: createClient, mount: mount
  });

  if (typeof document === 'undefined') return;
  function boot() {
    var P = root.TolvaBus.need('TolvaPreview');
    if (!P || P.active) return; // never mounted in preview mode
    var el = document.getElementById('records-archive');
    if (el) mount(el, P.invoke);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
  else boot();
})(typeof window !== 'undefined' ? window : globalThis);
