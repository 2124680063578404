// The contract of outgoing mail in the Transmit window: what the owner may author (recipients, subject,
// body, attachments), the preview a prepare must answer for exactly that draft, and what every outgoing
// answer (prepare, confirm, blobs, history, saved and earlier drafts, exports) must hold before anything
// of it is shown. Pure functions of their arguments; a doubtful answer is refused whole.
// Global: TolvaTransmitOutgoingContract.
(function (root) {
  'use strict';
  var SCHEMA = 'TOLVA_TRANSMIT_OUTGOING_V1';
  var HEAD = ['schema', 'ok', 'source', 'action', 'delivery_available'];
  var OWNER_LOCAL = ['owner_local', 'historical_source', 'source_current_verified', 'owner_local_drafts_available'];
  var KINDS = ['COMPOSE', 'REPLY', 'FORWARD'];
  var STATES = ['PREPARED', 'SENDING', 'SENT', 'UNKNOWN', 'ABANDONED'];
  var REASONS = ['TRANSPORT_AMBIGUOUS', 'TRANSPORT_PANIC', 'INTERRUPTED', 'AUTHORITY_WITHDRAWN',
    'INVALID_PROVIDER_RECEIPT', 'PERSISTENCE_UNCERTAIN'];
  var RECEIPT_KEYS = ['operation_id', 'state', 'provider_message_id', 'provider_thread_id', 'reason', 'durable'];
  var STATUS_ROW_KEYS = ['account_id', 'account_address', 'connected_at', 'kind', 'created_at', 'operation_id', 'state',
    'provider_message_id', 'provider_thread_id', 'reason', 'durable', 'retry_available'];
  var SAVED_DRAFT_KEYS = ['operation_id', 'account', 'authored', 'preview', 'source', 'preview_sha256', 'expires_at',
    'requires_fresh_review'];
  var LEGACY_KEYS = ['draft_id', 'account_id', 'account_address', 'subject', 'text', 'recipient', 'state',
    'historical_source', 'source_current_verified', 'requires_fresh_review', 'delivery_available'];
  var PREVIEW_KEYS = ['kind', 'from', 'to', 'cc', 'bcc', 'subject', 'body', 'attachments'];
  var ATTACHMENT_KEYS = ['id', 'filename', 'media_type', 'size', 'sha256'];
  var BLOB_KEYS = ['blob_id', 'filename', 'mime_type', 'size', 'sha256'];
  var MAX_FILE = 5242880;
  var MAX_TOTAL = 16777216;
  var MAX_BLOBS = 16;
  var MAX_RECIPIENTS = 100;
  var MAX_BODY = 16384;
  var MAX_SUBJECT = 512;
  var CONFIRM_WINDOW_S = 301;
  var OP_ID = /^[0-9a-f]{32}$/;
  var HEX64 = /^[0-9a-f]{64}$/;
  var BLOB_ID = /^blob-[0-9a-f]{64}$/;
  var LEGACY_ID = /^legacy-[0-9a-f]{64}$/;
  var IMPORT_HANDLE = /^legacy-import-[0-9a-f]{64}$/;
  var PROVIDER_ID = /^[A-Za-z0-9_-]{1,128}$/;
  var MEDIA = /^[A-Za-z0-9!#$&^_.+-]+\/[A-Za-z0-9!#$&^_.+-]+$/;
  var BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
  var LOCAL_PART = /^[A-Za-z0-9.!#$%&'*+\-/=?^_`{|}~]+$/;
  var CONTROL = /[\u0000-\u001f\u007f]/;
  var FORWARD_RULE = '---------- Forwarded message ----------';

  // Exported texts the window shows; the controller uses them and the tests name them.
  var TEXT = {
    shortened: 'The default subject was shortened to 512 characters. The original source subject is preserved.',
    kept: 'Draft kept. Sending requires a fresh review.',
    review: 'Review this exact message',
    sent: 'Sent.',
    unknownCall: 'Message outcome is unknown. Check outgoing history before taking any further action.',
    failed: 'This action could not be completed. Your authored input is preserved.',
    epochMoved: 'Mail authority changed during confirmation. Only the outcome is shown here.',
    invalidated: 'Mail authority changed. Review again before sending; your input is preserved.',
    stale: 'reattach after connection change',
    abandoned: 'Previous prepared draft archived as abandoned. The newer draft is retained.',
    importOffer: 'Review earlier drafts import'
  };

  function isObject(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }
  function points(s) { return Array.from(s).length; }
  function bytes(s) { return new TextEncoder().encode(s).length; }
  function isCount(v, min, max) { return typeof v === 'number' && Number.isInteger(v) && v >= min && v <= max; }
  function isHex64(v) { return typeof v === 'string' && HEX64.test(v); }
  function sameKeys(o, keys) {
    if (!isObject(o)) return false;
    var own = Object.keys(o);
    return own.length === keys.length && keys.every(function (k) { return Object.prototype.hasOwnProperty.call(o, k); });
  }
  function sameList(a, b) {
    return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every(function (x, i) { return x === b[i]; });
  }

  // -- Authoring

  // The default subject of a reply or forward of `subject`: {subject, shortened}.
  function defaultSubject(kind, subject) {
    var s = typeof subject === 'string' ? subject : '';
    var has = kind === 'REPLY' ? /^\s*re:/i.test(s) : kind === 'FORWARD' ? /^\s*(fwd|fw):/i.test(s) : true;
    var full = has ? s : (kind === 'REPLY' ? 'Re: ' : 'Fwd: ') + s;
    var cut = Array.from(full);
    return { subject: cut.slice(0, MAX_SUBJECT).join(''), shortened: cut.length > MAX_SUBJECT };
  }

  // The block the native composition puts after a forward's authored body.
  function forwardSuffix(source) {
    return '\r\n\r\n' + FORWARD_RULE + '\r\nFrom: ' + source.sender + '\r\nSubject: ' + source.subject + '\r\n\r\n' + source.text;
  }

  function splitRecipients(text) {
    return String(text || '').split(/[,\r\n]+/).map(function (s) { return s.trim(); }).filter(function (s) { return s; });
  }

  function addressOk(a) {
    if (typeof a !== 'string' || points(a) > 254 || CONTROL.test(a)) return false;
    var at = a.lastIndexOf('@');
    if (at <= 0) return false;
    var domain = a.slice(at + 1);
    return LOCAL_PART.test(a.slice(0, at)) && /^[^\s@]+$/.test(domain) && domain.indexOf('.') > 0 &&
      domain.indexOf('..') < 0;
  }

  // A draft as the owner wrote it: {kind, to, cc, bcc (lists), subject, body, blobs: [{blob_id, stale}]}.
  // Answers null when it may be prepared, else the first rule it breaks.
  function draftProblem(d) {
    var all = d.to.concat(d.cc, d.bcc);
    if (KINDS.indexOf(d.kind) < 0) return 'kind';
    if (d.to.length > MAX_RECIPIENTS || d.cc.length > MAX_RECIPIENTS || d.bcc.length > MAX_RECIPIENTS ||
      all.length > MAX_RECIPIENTS) return 'too many recipients';
    if (all.length === 0) return 'no recipient';
    if (!all.every(addressOk)) return 'recipient';
    var seen = {};
    for (var i = 0; i < all.length; i++) {
      var key = all[i].toLowerCase();
      if (seen[key]) return 'duplicate recipient';
      seen[key] = true;
    }
    if (typeof d.subject !== 'string' || points(d.subject) > MAX_SUBJECT || CONTROL.test(d.subject)) return 'subject';
    if (typeof d.body !== 'string' || !/\S/.test(d.body) || points(d.body) > MAX_BODY ||
      /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/.test(d.body)) return 'body';
    var ids = {};
    for (var b = 0; b < d.blobs.length; b++) {
      if (!BLOB_ID.test(d.blobs[b].blob_id)) return 'blob';
      if (d.blobs[b].stale) return 'stale blob';
      ids[d.blobs[b].blob_id] = true;
    }
    if (Object.keys(ids).length > MAX_BLOBS) return 'too many blobs';
    return null;
  }

  function mediaTypeOk(t) { return typeof t === 'string' && bytes(t) <= 100 && MEDIA.test(t); }

  // A local file the owner attaches: null when it may be sent, else the rule it breaks. `held` lists the
  // blobs already attached ({size}).
  function fileProblem(file, held, fileNameOk) {
    if (!fileNameOk(file.filename) || bytes(file.filename) > 180) return 'file name';
    if (!mediaTypeOk(file.mime_type)) return 'media type';
    if (!isCount(file.size, 0, MAX_FILE)) return 'too large';
    var total = held.reduce(function (n, b) { return n + b.size; }, 0);
    if (held.length >= MAX_BLOBS || total + file.size > MAX_TOTAL) return 'too many attachments';
    return null;
  }

  // -- Answers

  function headOk(a, action, delivery, ownerLocal, added) {
    var keys = HEAD.concat(ownerLocal ? OWNER_LOCAL : [], added);
    if (!sameKeys(a, keys)) return false;
    if (a.schema !== SCHEMA || a.ok !== true || a.source !== 'LOCAL_GMAIL' || a.action !== action) return false;
    if (a.delivery_available !== delivery) return false;
    return !ownerLocal || (a.owner_local === true && a.historical_source === true &&
      a.source_current_verified === false && a.owner_local_drafts_available === true);
  }

  function providerIdOk(v) { return v === null || (typeof v === 'string' && PROVIDER_ID.test(v)); }

  // A delivery receipt, or a status row when `row` is true.
  function receiptOk(r, row) {
    if (!sameKeys(r, row ? STATUS_ROW_KEYS : RECEIPT_KEYS)) return false;
    if (!OP_ID.test(r.operation_id) || STATES.indexOf(r.state) < 0 || typeof r.durable !== 'boolean') return false;
    if (r.state === 'UNKNOWN' ? REASONS.indexOf(r.reason) < 0 : r.reason !== null) return false;
    if (!providerIdOk(r.provider_message_id) || !providerIdOk(r.provider_thread_id)) return false;
    if (r.state === 'SENT' && (r.provider_message_id === null || r.provider_thread_id === null || r.durable !== true)) return false;
    if (['PREPARED', 'SENDING', 'ABANDONED'].indexOf(r.state) >= 0 &&
      (r.provider_message_id !== null || r.provider_thread_id !== null)) return false;
    if (row) {
      if (r.retry_available !== false || KINDS.indexOf(r.kind) < 0) return false;
      if (typeof r.account_id !== 'string' || typeof r.account_address !== 'string') return false;
      if (!isCount(r.connected_at, 0, Number.MAX_SAFE_INTEGER) || !isCount(r.created_at, 0, Number.MAX_SAFE_INTEGER)) return false;
    }
    return true;
  }

  // The preview a prepare of draft `d` from `address` must answer; `suffix` is a forward's forwarded
  // block (forwardSuffix of its source).
  function expectedPreview(d, address, suffix) {
    return {
      kind: d.kind, from: address, to: d.to, cc: d.cc, bcc: d.bcc, subject: d.subject,
      body: d.kind === 'FORWARD' ? d.body + suffix : d.body,
      attachments: d.blobs.map(function (b) {
        return { id: b.blob_id, filename: b.filename, media_type: b.mime_type, size: b.size, sha256: b.sha256 };
      })
    };
  }

  function previewEquals(p, want) {
    if (!sameKeys(p, PREVIEW_KEYS) || p.kind !== want.kind || p.from !== want.from || p.subject !== want.subject) return false;
    if (!sameList(p.to, want.to) || !sameList(p.cc, want.cc) || !sameList(p.bcc, want.bcc)) return false;
    if (typeof p.body !== 'string' || p.body !== want.body || points(p.body) > 300000 || bytes(p.body) > 400000) return false;
    if (!Array.isArray(p.attachments) || p.attachments.length !== want.attachments.length || p.attachments.length > MAX_BLOBS) return false;
    var total = 0;
    for (var i = 0; i < p.attachments.length; i++) {
      var a = p.attachments[i];
      var w = want.attachments[i];
      if (!sameKeys(a, ATTACHMENT_KEYS) || !ATTACHMENT_KEYS.every(function (k) { return a[k] === w[k]; })) return false;
      if (!isCount(a.size, 0, MAX_FILE)) return false;
      total += a.size;
    }
    return total <= MAX_TOTAL;
  }

  // A prepare answer for `request` whose preview must equal `want`: the review to keep, or null.
  function checkPrepare(a, request, want, nowMs) {
    var now = nowMs / 1000;
    if (!headOk(a, 'outgoing_prepare', true, false, ['account_id', 'generation', 'operation_id', 'preview_sha256',
      'expires_at', 'preview', 'confirm_token', 'requires_confirmation'])) return null;
    if (a.account_id !== request.account_id || a.generation !== request.generation) return null;
    if (typeof a.operation_id !== 'string' || !OP_ID.test(a.operation_id)) return null;
    if (!isHex64(a.preview_sha256) || !isHex64(a.confirm_token) || a.requires_confirmation !== true) return null;
    if (typeof a.expires_at !== 'number' || !isFinite(a.expires_at) || a.expires_at <= now || a.expires_at > now + CONFIRM_WINDOW_S) return null;
    if (!previewEquals(a.preview, want)) return null;
    return {
      operation_id: a.operation_id, preview_sha256: a.preview_sha256, confirm_token: a.confirm_token,
      expires_at: a.expires_at, preview: a.preview, account_id: a.account_id, generation: a.generation
    };
  }

  // A confirm answer for `request`: its receipt (SENT or UNKNOWN), or null.
  function checkConfirm(a, request) {
    if (!headOk(a, 'outgoing_confirm', true, false, ['account_id', 'receipt', 'retry_available'])) return null;
    if (a.account_id !== request.account_id || a.retry_available !== false) return null;
    var r = a.receipt;
    if (!receiptOk(r, false) || r.operation_id !== request.operation_id) return null;
    return r.state === 'SENT' || r.state === 'UNKNOWN' ? r : null;
  }

  // An abandon answer for `request`: its receipt (ABANDONED), or null.
  function checkAbandon(a, request) {
    if (!headOk(a, 'outgoing_abandon', true, false, ['account_id', 'receipt', 'retry_available'])) return null;
    if (a.account_id !== request.account_id || a.retry_available !== false) return null;
    var r = a.receipt;
    return receiptOk(r, false) && r.operation_id === request.operation_id && r.state === 'ABANDONED' ? r : null;
  }

  // What the window says of a confirmed send.
  function outcomeText(receipt) {
    if (receipt.state === 'SENT') return TEXT.sent;
    return receipt.durable ? 'Unknown outcome. Do not retry. Check the Sent folder manually.'
      : 'Unknown outcome \u00b7 durability uncertain. Do not retry. Check the Sent folder manually.';
  }

  // A blob answer for `request` (outgoing_blob or outgoing_blob_import) that must repeat `file`
  // ({filename, mime_type, size, sha256}; an imported attachment's digest is not known beforehand, so its
  // sha256 is left undefined): the blob, or null.
  function checkBlob(a, request, file) {
    if (!headOk(a, request.action, true, false, ['account_id', 'generation', 'blob'])) return null;
    if (a.account_id !== request.account_id || a.generation !== request.generation) return null;
    var b = a.blob;
    if (!sameKeys(b, BLOB_KEYS) || typeof b.blob_id !== 'string' || !BLOB_ID.test(b.blob_id)) return null;
    if (b.filename !== file.filename || b.mime_type !== file.mime_type || b.size !== file.size) return null;
    if (file.sha256 !== undefined && b.sha256 !== file.sha256) return null;
    return isCount(b.size, 0, MAX_FILE) && isHex64(b.sha256) ? b : null;
  }

  function checkStatus(a) {
    if (!headOk(a, 'outgoing_status', false, false, ['operations'])) return null;
    if (!Array.isArray(a.operations) || a.operations.length > 1024) return null;
    return a.operations.every(function (r) { return receiptOk(r, true); }) ? a.operations : null;
  }

  function draftInputOk(d) {
    return sameKeys(d, ['kind', 'to', 'cc', 'bcc', 'subject', 'body', 'blob_ids']) && KINDS.indexOf(d.kind) >= 0 &&
      [d.to, d.cc, d.bcc].every(function (l) { return Array.isArray(l) && l.every(function (x) { return typeof x === 'string'; }); }) &&
      typeof d.subject === 'string' && typeof d.body === 'string' && Array.isArray(d.blob_ids) &&
      d.blob_ids.every(function (x) { return typeof x === 'string' && BLOB_ID.test(x); });
  }

  function savedDraftOk(s) {
    if (!sameKeys(s, SAVED_DRAFT_KEYS) || typeof s.operation_id !== 'string' || !OP_ID.test(s.operation_id)) return false;
    var acc = s.account;
    if (!sameKeys(acc, ['id', 'address', 'connected_at', 'generation']) || typeof acc.id !== 'string' ||
      typeof acc.address !== 'string' || !isHex64(acc.generation)) return false;
    if (!draftInputOk(s.authored) || !sameKeys(s.preview, PREVIEW_KEYS) || s.authored.kind !== s.preview.kind) return false;
    if (s.source !== null && !(sameKeys(s.source, ['id', 'source_revision', 'sender', 'reply_to', 'subject']) &&
      /^mail-[0-9a-f]{64}$/.test(s.source.id) && isHex64(s.source.source_revision))) return false;
    return isHex64(s.preview_sha256) && typeof s.expires_at === 'number' && s.requires_fresh_review === true;
  }

  function checkDrafts(a) {
    if (!headOk(a, 'outgoing_drafts', false, true, ['drafts'])) return null;
    if (!Array.isArray(a.drafts) || a.drafts.length > 1024 || !a.drafts.every(savedDraftOk)) return null;
    return a.drafts;
  }

  function checkDraftRead(a, request) {
    if (!headOk(a, 'outgoing_draft_read', false, true, ['draft'])) return null;
    return savedDraftOk(a.draft) && a.draft.operation_id === request.operation_id ? a.draft : null;
  }

  function legacyOk(v, seen) {
    if (!sameKeys(v, LEGACY_KEYS) || typeof v.draft_id !== 'string' || !LEGACY_ID.test(v.draft_id) || seen[v.draft_id]) return false;
    seen[v.draft_id] = true;
    var textOrNull = function (x) { return x === null || typeof x === 'string'; };
    return ['account_id', 'account_address', 'subject', 'text', 'recipient'].every(function (k) { return textOrNull(v[k]); }) &&
      v.state === 'HISTORICAL_LOCAL' && v.historical_source === true && v.source_current_verified === false &&
      v.requires_fresh_review === true && v.delivery_available === false;
  }

  function checkLegacyDrafts(a) {
    if (!headOk(a, 'outgoing_legacy_drafts', false, true, ['drafts'])) return null;
    var seen = {};
    if (!Array.isArray(a.drafts) || a.drafts.length > 50 || !a.drafts.every(function (v) { return legacyOk(v, seen); })) return null;
    return a.drafts;
  }

  function checkRecovery(a, nowMs) {
    var now = nowMs / 1000;
    if (!headOk(a, 'outgoing_legacy_recovery_prepare', false, true, ['recovery'])) return null;
    var r = a.recovery;
    if (!sameKeys(r, ['count', 'handle', 'sha256', 'expires_at', 'confirm_token'])) return null;
    if (!isCount(r.count, 1, 50) || typeof r.handle !== 'string' || !IMPORT_HANDLE.test(r.handle)) return null;
    if (!isHex64(r.sha256) || !isHex64(r.confirm_token)) return null;
    if (typeof r.expires_at !== 'number' || r.expires_at <= now || r.expires_at > now + CONFIRM_WINDOW_S) return null;
    return r;
  }

  function checkImported(a) {
    return headOk(a, 'outgoing_legacy_recovery_confirm', false, true, ['imported']) && a.imported === true;
  }

  // The export a download needs: {filename, mime_type, limit}.
  function exportFor(kind, id, format) {
    if (kind === 'draft') {
      return format === 'EML' ? { filename: 'draft-' + id + '.eml', mime_type: 'message/rfc822', limit: 33554432 }
        : { filename: 'draft-' + id + '.txt', mime_type: 'text/plain;charset=utf-8', limit: 65536 };
    }
    return format === 'JSON' ? { filename: id + '.json', mime_type: 'application/json', limit: 1048576 }
      : { filename: id + '.txt', mime_type: 'text/plain;charset=utf-8', limit: 1048576 };
  }

  function base64Bytes(s, limit) {
    if (typeof s !== 'string' || s.length > Math.ceil(limit / 3) * 4 || s.length % 4 !== 0 || !BASE64.test(s)) return null;
    var bin = root.atob(s);
    var out = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  // An export answer of `action` that must be `want` (exportFor): {export, bytes}, or null. The caller
  // compares the SHA-256 of the bytes (asynchronous in the page) with export.sha256.
  function checkExport(a, action, want) {
    if (!headOk(a, action, false, true, ['export'])) return null;
    var e = a.export;
    if (!sameKeys(e, ['filename', 'mime_type', 'size', 'sha256', 'data_base64'])) return null;
    if (e.filename !== want.filename || e.mime_type !== want.mime_type || !isCount(e.size, 0, want.limit) || !isHex64(e.sha256)) return null;
    var data = base64Bytes(e.data_base64, want.limit);
    return data && data.length === e.size ? { export: e, bytes: data } : null;
  }

  // True when `data` holds exactly the UTF-8 of `text`.
  function bytesAreText(data, text) {
    var want = new TextEncoder().encode(text);
    return want.length === data.length && want.every(function (b, i) { return b === data[i]; });
  }

  root.TolvaTransmitOutgoingContract = Object.freeze({
    SCHEMA: SCHEMA, TEXT: Object.freeze(TEXT), MAX_FILE: MAX_FILE, MAX_TOTAL: MAX_TOTAL, MAX_BLOBS: MAX_BLOBS,
    defaultSubject: defaultSubject, forwardSuffix: forwardSuffix, splitRecipients: splitRecipients, addressOk: addressOk,
    draftProblem: draftProblem, mediaTypeOk: mediaTypeOk, fileProblem: fileProblem, expectedPreview: expectedPreview,
    checkPrepare: checkPrepare, checkConfirm: checkConfirm, checkAbandon: checkAbandon, outcomeText: outcomeText,
    checkBlob: checkBlob, checkStatus: checkStatus, checkDrafts: checkDrafts, checkDraftRead: checkDraftRead,
    checkLegacyDrafts: checkLegacyDrafts, checkRecovery: checkRecovery, checkImported: checkImported,
    exportFor: exportFor, checkExport: checkExport, bytesAreText: bytesAreText
  });
})(typeof window !== 'undefined' ? window : globalThis);
