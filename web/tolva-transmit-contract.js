// The answer contract of the Transmit mail reads: what a read, attachment or drafts answer must hold
// before anything of it is shown, and how refusal codes read (loss of the owner, a change of mail
// authority). A doubtful answer is refused whole. Global: TolvaTransmitContract.
(function (root) {
  'use strict';
  var SCHEMA = 'TOLVA_TRANSMIT_MAIL_V1';
  var ATTACHMENT_SCHEMA = 'TOLVA_TRANSMIT_ATTACHMENT_V1';
  var STATUSES = ['READY', 'PARTIAL', 'HOLD'];
  var INVENTORY_STATUSES = ['READY', 'PARTIAL', 'HOLD', 'UNAVAILABLE', 'EMPTY'];
  var FOLDERS = ['INBOX', 'ALL', 'SENT', 'STARRED', 'IMPORTANT', 'ARCHIVE', 'PROVIDER_DRAFTS', 'SPAM', 'TRASH'];
  var FLAGS = ['provider_paging_available', 'provider_search_available', 'provider_folders_available',
    'outgoing_available', 'full_messages_available'];
  var OWNER_LOST = ['TRANSMIT_NATIVE_PROFILE_CHANGED', 'TRANSMIT_NATIVE_PROFILE_UNAVAILABLE',
    'TRANSMIT_OWNER_WINDOW_CHANGED', 'TRANSMIT_SETUP_REQUIRED', 'TRANSMIT_MAIN_WINDOW_REQUIRED'];
  var AUTHORITY_CHANGED = ['TRANSMIT_SOURCE_CHANGED', 'TRANSMIT_LOCAL_GMAIL_SOURCE_CHANGED', 'TRANSMIT_STALE_READ'];
  // A read while no Gmail app registration is installed (a fresh install of a build that carries none):
  // nothing to read yet, which the account panel says; not a failure.
  var NOT_CONFIGURED = 'Gmail app registration is not configured yet.';
  var MAX_READ_BYTES = 5242880;
  var MAX_SIZE = 1073741824;
  var HEX64 = /^[0-9a-fA-F]{64}$/;
  var LOWER_HEX64 = /^[0-9a-f]{64}$/;
  var CURSOR = /^cursor-[0-9a-f]{64}$/;
  var ATTACHMENT_ID = /^attachment-[0-9a-f]{64}$/;
  var MAIL_ID = /^mail-[0-9a-fA-F]{64}$/;
  var MIME = /^[A-Za-z0-9!#$&^_.+-]+\/[A-Za-z0-9!#$&^_.+-]+$/;
  var BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
  var RESERVED = /^(CON|PRN|AUX|NUL|CLOCK\$|CONIN\$|CONOUT\$|COM[1-9\u00b9\u00b2\u00b3]|LPT[1-9\u00b9\u00b2\u00b3])$/;

  function classify(code) {
    if (code === 'TRANSMIT_WINDOW_HIDDEN') return 'owner-lost-hidden';
    if (OWNER_LOST.indexOf(code) >= 0) return 'owner-lost';
    if (code === NOT_CONFIGURED) return 'not-configured';
    if (typeof code === 'string') {
      for (var i = 0; i < AUTHORITY_CHANGED.length; i++) {
        if (code.indexOf(AUTHORITY_CHANGED[i]) >= 0) return 'authority-changed';
      }
    }
    return 'failure';
  }

  function isObject(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }
  function points(s) { return Array.from(s).length; }
  function hasControl(s) { return /[\u0000-\u001f\u007f]/.test(s); }
  function text(v, max) { return typeof v === 'string' && points(v) <= max; }
  function plainText(v, max) { return text(v, max) && !hasControl(v); }
  // Line breaks and tabs allowed, other control characters not.
  function bodyText(v, max) { return text(v, max) && !/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/.test(v); }
  function nonEmpty(v, max) { return plainText(v, max) && v.length > 0; }
  function isCount(v, min, max) { return typeof v === 'number' && Number.isInteger(v) && v >= min && v <= max; }

  // The file-name rule of attachments and downloads.
  function fileNameOk(name) {
    if (typeof name !== 'string' || name.length === 0 || points(name) > 180) return false;
    if (hasControl(name) || /[\u0080-\u009f\u00ad\u061c\u180e\u200b\u200e\u200f\u202a-\u202e\u2060-\u206f\ufeff"\\/:*?<>|]/.test(name)) return false;
    if (name !== name.trim() || name.charAt(name.length - 1) === '.') return false;
    var stem = name.split('.')[0].replace(/\s+$/, '').toUpperCase();
    return !RESERVED.test(stem);
  }

  function attachmentOk(a, seen) {
    if (!isObject(a) || typeof a.id !== 'string' || !ATTACHMENT_ID.test(a.id) || seen[a.id]) return false;
    seen[a.id] = true;
    return fileNameOk(a.filename) && typeof a.mime_type === 'string' && a.mime_type.length <= 127 &&
      MIME.test(a.mime_type) && isCount(a.size, 0, MAX_SIZE) && a.read_available === (a.size <= MAX_READ_BYTES) &&
      typeof a.source_revision === 'string' && HEX64.test(a.source_revision);
  }

  function messageOk(m, answer, accounts, seen) {
    if (!isObject(m) || !nonEmpty(m.id, 256) || seen[m.id]) return false;
    seen[m.id] = true;
    var full = m.content_kind === 'GMAIL_FULL_TEXT';
    if (full) {
      if (answer.source !== 'LOCAL_GMAIL' || answer.full_messages_available !== true || m.body_available !== true) return false;
    } else if (answer.source === 'LOCAL_GMAIL' &&
      (m.content_kind !== 'GMAIL_PREVIEW_SNIPPET' || m.body_available !== false || m.reply_eligible !== false)) {
      return false;
    }
    if (typeof m.account_id !== 'string' || !accounts[m.account_id]) return false;
    if (!plainText(m.sender, 254) || !plainText(m.recipient, 254)) return false;
    if (m.reply_eligible !== undefined && typeof m.reply_eligible !== 'boolean') return false;
    if (m.recipient === '' && m.reply_eligible !== false) return false;
    if (m.received_at !== undefined && !plainText(m.received_at, 128)) return false;
    if (!plainText(m.subject, 512) || !bodyText(m.text, full ? 262144 : 32768)) return false;
    if (!nonEmpty(m.source_ref, 256)) return false;
    if (typeof m.body_sha256 !== 'string' || !HEX64.test(m.body_sha256)) return false;
    if (typeof m.source_revision !== 'string' || !HEX64.test(m.source_revision)) return false;
    if (m.attachments_available !== undefined && typeof m.attachments_available !== 'boolean') return false;
    if (full && answer.provider_paging_available === true && m.attachments_available !== true) return false;
    if (m.attachments_available === true) {
      if (!full || !Array.isArray(m.attachments) || m.attachments.length > 40 ||
        m.attachments.length !== m.body_omitted_attachment_count) return false;
      var ids = {};
      for (var i = 0; i < m.attachments.length; i++) if (!attachmentOk(m.attachments[i], ids)) return false;
    }
    return true;
  }

  // The contract of a read answer: the answer when every part of it holds, else null.
  function checkRead(answer) {
    if (!isObject(answer)) return null;
    if (answer.schema !== SCHEMA || answer.ok !== true || STATUSES.indexOf(answer.status) < 0) return null;
    if (answer.authority !== 'READ_ONLY' || answer.send_default !== 'OWNER_REVIEW_REQUIRED') return null;
    if (typeof answer.generation !== 'string' || !LOWER_HEX64.test(answer.generation)) return null;
    if (!Array.isArray(answer.inventory) || answer.inventory.length > 256) return null;
    if (!Array.isArray(answer.messages) || answer.messages.length > 40) return null;
    for (var f = 0; f < FLAGS.length; f++) {
      if (answer[FLAGS[f]] !== undefined && typeof answer[FLAGS[f]] !== 'boolean') return null;
    }
    var accounts = {};
    for (var i = 0; i < answer.inventory.length; i++) {
      var entry = answer.inventory[i];
      if (!isObject(entry) || !nonEmpty(entry.account_id, 256) || accounts[entry.account_id]) return null;
      if (entry.provider !== undefined && !plainText(entry.provider, 64)) return null;
      if (INVENTORY_STATUSES.indexOf(entry.status) < 0) return null;
      if (!isObject(entry.coverage) || typeof entry.coverage.complete !== 'boolean') return null;
      if (entry.address !== undefined && !plainText(entry.address, 254)) return null;
      accounts[entry.account_id] = entry;
    }
    if (answer.status === 'HOLD' && answer.messages.length > 0) return null;
    var seen = {};
    for (var m = 0; m < answer.messages.length; m++) {
      if (!messageOk(answer.messages[m], answer, accounts, seen)) return null;
    }
    return answer;
  }

  // The page's own checks of a read answer against the request that asked for it and the time now
  // (milliseconds since the epoch).
  function checkAgainstRequest(answer, request, nowMs) {
    var now = nowMs / 1000;
    var at = answer.observed_at;
    if (typeof at !== 'number' || !isFinite(at) || at < 0 || at > now + 30 || at < now - 300) return false;
    if (request.action === 'folders' && answer.provider_folders_available !== true) return false;
    var accountId = typeof request.account_id === 'string' ? request.account_id : null;
    var p = answer.pagination;
    if ((request.action === 'inbox' || request.action === 'search') && answer.provider_paging_available === true) {
      if (answer.source !== 'LOCAL_GMAIL' || !isObject(p) || p.provider_paged !== true) return false;
      if (p.account_id !== accountId || p.folder !== (request.folder || 'INBOX')) return false;
      if (p.cursor !== (typeof request.cursor === 'string' ? request.cursor : null)) return false;
      if (p.cursor !== null && !CURSOR.test(p.cursor)) return false;
      if (p.next_cursor !== null && !(typeof p.next_cursor === 'string' && CURSOR.test(p.next_cursor))) return false;
      if (p.has_more !== (p.next_cursor !== null) || !isCount(p.page_index, 0, 100000)) return false;
      if (p.total_is_exact !== false || !isCount(p.total_cached, 0, Number.MAX_SAFE_INTEGER) || p.limit !== 40) return false;
      if (typeof request.generation === 'string' && answer.generation !== request.generation) return false;
    } else if (request.action === 'inbox') {
      var offset = typeof request.offset === 'number' ? request.offset : 0;
      if (!isObject(p) || p.account_id !== accountId || p.offset !== offset || p.limit !== 40) return false;
      if (!isCount(p.total_cached, 0, 10000000)) return false;
      if (p.next_offset !== null && !(p.next_offset === offset + 40 && p.next_offset <= 100000 && p.next_offset < p.total_cached)) return false;
    }
    if (accountId !== null) {
      if (!answer.inventory.some(function (e) { return e.account_id === accountId; })) return false;
      if (!answer.messages.every(function (m) { return m.account_id === accountId; })) return false;
    }
    return true;
  }

  function base64Bytes(s) {
    if (typeof s !== 'string' || s.length > 6990508 || s.length % 4 !== 0 || !BASE64.test(s)) return null;
    var bin = root.atob(s);
    var bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return bytes;
  }

  // An attachment answer for `request` (the attachment read) of `attachment` (as the message showed it)
  // under the current data's `generation`: its bytes, or null. The digest is checked by the caller with
  // `digestHex` (the page's SHA-256 is asynchronous).
  function checkAttachment(answer, request, attachment, generation) {
    if (!isObject(answer) || answer.schema !== ATTACHMENT_SCHEMA || answer.ok !== true || answer.source !== 'LOCAL_GMAIL') return null;
    if (answer.generation !== request.generation || answer.generation !== generation) return null;
    if (answer.account_id !== request.account_id || answer.id !== request.id || answer.source_revision !== request.source_revision) return null;
    var a = answer.attachment;
    if (!isObject(a) || a.id !== attachment.id || a.filename !== attachment.filename || a.mime_type !== attachment.mime_type ||
      a.size !== attachment.size || a.source_revision !== attachment.source_revision) return null;
    if (typeof a.sha256 !== 'string' || !HEX64.test(a.sha256)) return null;
    var bytes = base64Bytes(a.data_base64);
    if (!bytes || bytes.length !== a.size) return null;
    return bytes;
  }

  // A kept reply draft, checked against the current read answer `data`: its account must be one of the
  // answer's READY or PARTIAL accounts and its generation the answer's.
  function draftOk(d, data) {
    if (!isObject(d) || typeof d.id !== 'string' || !MAIL_ID.test(d.id)) return false;
    var account = isObject(data) && Array.isArray(data.inventory) && data.inventory.filter(function (e) {
      return isObject(e) && e.account_id === d.account_id;
    })[0];
    if (!account || (account.status !== 'READY' && account.status !== 'PARTIAL')) return false;
    if (typeof d.generation !== 'string' || !LOWER_HEX64.test(d.generation) || d.generation !== data.generation) return false;
    if (!nonEmpty(d.recipient, 254) || !plainText(d.subject, 512)) return false;
    if (!bodyText(d.text, 16384) || !/\S/.test(d.text)) return false;
    if (!nonEmpty(d.source_ref, 256)) return false;
    if (typeof d.body_sha256 !== 'string' || !HEX64.test(d.body_sha256)) return false;
    if (typeof d.source_revision !== 'string' || !HEX64.test(d.source_revision)) return false;
    if (d.projection_sha256 !== d.id.slice(5)) return false;
    return d.state === 'UNSENT' && d.delivery_available === false && d.send_default === 'OWNER_REVIEW_REQUIRED';
  }

  // A drafts answer under the current read answer `data`: its list of kept replies, or null.
  function checkDrafts(answer, data) {
    if (!isObject(answer) || answer.ok !== true || answer.delivery_available !== false) return null;
    if (!Array.isArray(answer.drafts) || answer.drafts.length > 50) return null;
    var seen = {};
    for (var i = 0; i < answer.drafts.length; i++) {
      var d = answer.drafts[i];
      if (!draftOk(d, data) || seen[d.id]) return null;
      seen[d.id] = true;
    }
    return answer.drafts;
  }

  // The fields a kept reply carries from the message it answers; a saved draft must repeat them.
  var DRAFT_BINDING = ['id', 'account_id', 'recipient', 'generation', 'source_ref', 'body_sha256', 'source_revision'];

  function draftBinding(source, generation) {
    var b = {};
    DRAFT_BINDING.forEach(function (k) { b[k] = source[k]; });
    if (generation !== undefined) b.generation = generation;
    return b;
  }

  // A draft_save answer for `request`, bound by `binding`, under the current read answer `data`: the kept
  // draft, or null. Its subject and text are the ones sent (the text trimmed when the source is not Gmail).
  function checkSavedDraft(answer, request, binding, data) {
    if (!isObject(answer) || answer.ok !== true || answer.delivery_available !== false) return null;
    var d = answer.draft;
    if (!draftOk(d, data)) return null;
    for (var i = 0; i < DRAFT_BINDING.length; i++) {
      if (d[DRAFT_BINDING[i]] !== binding[DRAFT_BINDING[i]]) return null;
    }
    var sent = data.source === 'LOCAL_GMAIL' ? request.text : request.text.trim();
    return d.subject === request.subject && d.text === sent ? d : null;
  }

  // A draft_discard answer: true when it holds.
  function checkDiscarded(answer) {
    return isObject(answer) && answer.ok === true && answer.delivery_available === false;
  }

  // The subject a new reply starts with: "Re: " before the source's unless it already has one, cut to 512.
  function replySubject(subject) {
    var s = typeof subject === 'string' ? subject : '';
    return Array.from(/^re:/i.test(s) ? s : 'Re: ' + s).slice(0, 512).join('');
  }

  // What the owner typed may be kept: a one-line subject of up to 512 characters and a text that is not
  // blank, up to 16,384 characters, line breaks and tabs allowed.
  function replyInputOk(subject, text) {
    return plainText(subject, 512) && bodyText(text, 16384) && /\S/.test(text);
  }

  var GMAIL_STATE_KEYS = ['schema', 'state', 'message', 'accounts', 'flow', 'source', 'mail_access', 'preview_access',
    'send_default', 'house_admitted', 'configuration_required', 'secure_storage'];
  var FLOW_STATES = ['WAITING', 'CONNECTING', 'CONNECTED', 'FAILED', 'CANCELLED', 'EXPIRED', 'DENIED'];
  var ACCOUNT_ADDRESS = /^[^\s@]+@[^\s@]+$/;
  function utf8Bytes(s) { return new TextEncoder().encode(s).length; }
  function exactKeys(o, keys) {
    return isObject(o) && Object.keys(o).length === keys.length && keys.every(function (k) { return Object.prototype.hasOwnProperty.call(o, k); });
  }

  // The account panel's state answer (tolva_gmail state, and the answer of a connect): the answer when
  // every member holds, else null.
  function checkGmailState(a) {
    if (!exactKeys(a, GMAIL_STATE_KEYS) || a.schema !== 'TOLVA_GMAIL_LOCAL_V1') return null;
    if (['READY', 'NOT_CONFIGURED', 'CONFIGURATION_HELD'].indexOf(a.state) < 0) return null;
    if (a.message !== null && !(typeof a.message === 'string' && utf8Bytes(a.message) <= 1000)) return null;
    if (a.source !== 'LOCAL_GMAIL' || a.mail_access !== 'FULL_SCOPE_OWNER_GATED' || a.preview_access !== 'READ_ONLY' ||
      a.send_default !== 'OWNER_REVIEW_REQUIRED' || a.house_admitted !== false) return null;
    if (a.configuration_required !== (a.state === 'NOT_CONFIGURED')) return null;
    if (typeof a.secure_storage !== 'string' || utf8Bytes(a.secure_storage) < 1 || utf8Bytes(a.secure_storage) > 64) return null;
    if (!Array.isArray(a.accounts) || a.accounts.length > 256) return null;
    var seen = {};
    for (var i = 0; i < a.accounts.length; i++) {
      var e = a.accounts[i];
      if (!exactKeys(e, ['id', 'address', 'name', 'category', 'connected_at', 'state'])) return null;
      if (typeof e.id !== 'string' || !/^gmail-[0-9a-f]{64}$/.test(e.id)) return null;
      if (typeof e.address !== 'string' || utf8Bytes(e.address) > 254 || !ACCOUNT_ADDRESS.test(e.address) || hasControl(e.address)) return null;
      var key = e.address.toLowerCase();
      if (seen[key]) return null;
      seen[key] = true;
      if (typeof e.name !== 'string' || utf8Bytes(e.name) < 1 || utf8Bytes(e.name) > 100) return null;
      if (['WORK', 'PERSONAL', 'PRIVATE', 'OTHER'].indexOf(e.category) < 0) return null;
      if (!isCount(e.connected_at, 0, Number.MAX_SAFE_INTEGER) || (e.state !== 'SAVED' && e.state !== 'CONNECTED')) return null;
    }
    var f = a.flow;
    if (f !== null) {
      if (!exactKeys(f, ['id', 'address', 'state', 'expires_in_seconds', 'message'])) return null;
      if (typeof f.id !== 'string' || !/^[A-Za-z0-9_-]{1,128}$/.test(f.id) || typeof f.address !== 'string') return null;
      if (FLOW_STATES.indexOf(f.state) < 0 || !isCount(f.expires_in_seconds, 0, 86400)) return null;
      if (f.message !== null && typeof f.message !== 'string') return null;
    }
    return a;
  }

  // A cancel answer: its owner state (CURRENT, HIDDEN or WITHDRAWN), or null.
  function checkGmailCancel(a) {
    if (!exactKeys(a, ['schema', 'ok', 'owner_state']) || a.schema !== 'TOLVA_GMAIL_CANCEL_V1' || a.ok !== true) return null;
    return ['CURRENT', 'HIDDEN', 'WITHDRAWN'].indexOf(a.owner_state) >= 0 ? a.owner_state : null;
  }

  root.TolvaTransmitContract = Object.freeze({
    checkGmailState: checkGmailState, checkGmailCancel: checkGmailCancel,
    SCHEMA: SCHEMA, ATTACHMENT_SCHEMA: ATTACHMENT_SCHEMA, FOLDERS: FOLDERS, MAIL_ID: MAIL_ID,
    classify: classify, checkRead: checkRead, checkAgainstRequest: checkAgainstRequest,
    checkAttachment: checkAttachment, fileNameOk: fileNameOk,
    checkDrafts: checkDrafts, checkSavedDraft: checkSavedDraft, checkDiscarded: checkDiscarded,
    draftBinding: draftBinding, replySubject: replySubject, replyInputOk: replyInputOk
  });
})(typeof window !== 'undefined' ? window : globalThis);
