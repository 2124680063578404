'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

const page = loadPage(['tolva-transmit-contract.js', 'tolva-transmit-outgoing-contract.js'], { atob });
const O = page.TolvaTransmitOutgoingContract;
const C = page.TolvaTransmitContract;
const hex = (c, n = 64) => c.repeat(n);
// Values made in the scripts' own context, compared as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));
const NOW_MS = 1_800_000_000_000;
const NOW = NOW_MS / 1000;
const ACCOUNT = 'gmail-' + hex('1');
const OP = hex('a', 32);
const BLOB = { blob_id: 'blob-' + hex('b'), filename: 'notes.txt', mime_type: 'text/plain', size: 12, sha256: hex('c'), stale: false };

function draft(over = {}) {
  return Object.assign({ kind: 'COMPOSE', to: ['ada@example.org'], cc: [], bcc: [], subject: 'Plans', body: 'See you at 9.',
    blobs: [] }, over);
}
const addresses = (n, domain = 'example.org') => Array.from({ length: n }, (_, i) => 'p' + i + '@' + domain);

test('default subjects of replies and forwards', () => {
  const long = 'x'.repeat(600);
  const cases = [
    { name: 'reply gets Re:', kind: 'REPLY', in: 'Lunch', want: 'Re: Lunch', short: false },
    { name: 'reply keeps its Re: in any case after white space', kind: 'REPLY', in: '  RE: Lunch', want: '  RE: Lunch', short: false },
    { name: 'a reply does not count Fwd: as its own', kind: 'REPLY', in: 'Fwd: Lunch', want: 'Re: Fwd: Lunch', short: false },
    { name: 'forward gets Fwd:', kind: 'FORWARD', in: 'Lunch', want: 'Fwd: Lunch', short: false },
    { name: 'forward keeps Fw:', kind: 'FORWARD', in: 'fw: Lunch', want: 'fw: Lunch', short: false },
    { name: 'forward keeps FWD:', kind: 'FORWARD', in: 'FWD:Lunch', want: 'FWD:Lunch', short: false },
    { name: 'a word that only starts like the prefix', kind: 'REPLY', in: 'Review', want: 'Re: Review', short: false },
    { name: 'cut to 512 code points', kind: 'REPLY', in: long, want: ('Re: ' + long).slice(0, 512), short: true },
    { name: 'astral characters count once', kind: 'FORWARD', in: '\u{1F600}'.repeat(508),
      want: 'Fwd: ' + '\u{1F600}'.repeat(507), short: true },
  ];
  for (const c of cases) {
    const got = O.defaultSubject(c.kind, c.in);
    assert.deepEqual([got.subject, got.shortened], [c.want, c.short], c.name);
  }
});

test('the forwarded block is the one the native composition appends', () => {
  const source = { sender: 'Ada <ada@example.org>', subject: 'Lunch', text: 'Noon?\nAda' };
  assert.equal(O.forwardSuffix(source),
    '\r\n\r\n---------- Forwarded message ----------\r\nFrom: Ada <ada@example.org>\r\nSubject: Lunch\r\n\r\nNoon?\nAda');
  const d = draft({ kind: 'FORWARD', body: 'FYI' });
  assert.equal(O.expectedPreview(d, 'owner@gmail.com', O.forwardSuffix(source)).body, 'FYI' + O.forwardSuffix(source));
  assert.equal(O.expectedPreview(draft({ kind: 'REPLY' }), 'owner@gmail.com', 'ignored').body, 'See you at 9.');
});

test('recipients split at commas and line breaks', () => {
  assert.deepEqual(plain(O.splitRecipients(' a@x.org, b@y.org\r\nc@z.org,,\n ')), ['a@x.org', 'b@y.org', 'c@z.org']);
  assert.deepEqual(plain(O.splitRecipients('')), []);
});

test('a draft may be prepared only within its limits', () => {
  const cases = [
    { name: 'a plain draft', d: draft(), want: null },
    { name: '100 recipients in one field', d: draft({ to: addresses(100) }), want: null },
    { name: '100 in To and one in Cc', d: draft({ to: addresses(100), cc: ['z@example.org'] }), want: 'too many recipients' },
    { name: 'no recipient at all', d: draft({ to: [] }), want: 'no recipient' },
    { name: 'the same address in another case', d: draft({ to: ['Ada@Example.org'], bcc: ['ada@example.org'] }), want: 'duplicate recipient' },
    { name: 'a domain without a dot', d: draft({ to: ['ada@localhost'] }), want: 'recipient' },
    { name: 'a domain starting with a dot', d: draft({ to: ['ada@.example.org'] }), want: 'recipient' },
    { name: 'a domain with two dots in a row', d: draft({ to: ['ada@example..org'] }), want: 'recipient' },
    { name: 'a space in the local part', d: draft({ to: ['ada lovelace@example.org'] }), want: 'recipient' },
    { name: 'an address of 255 characters', d: draft({ to: ['a'.repeat(243) + '@example.org'] }), want: 'recipient' },
    { name: 'an address of 254 characters', d: draft({ to: ['a'.repeat(242) + '@example.org'] }), want: null },
    { name: 'a subject of 513 characters', d: draft({ subject: 's'.repeat(513) }), want: 'subject' },
    { name: 'a subject with a line break', d: draft({ subject: 'a\nb' }), want: 'subject' },
    { name: 'a blank body', d: draft({ body: ' \n\t ' }), want: 'body' },
    { name: 'a body of 16,385 characters', d: draft({ body: 'b'.repeat(16385) }), want: 'body' },
    { name: 'a body of 16,384 astral characters', d: draft({ body: '\u{1F600}'.repeat(16384) }), want: null },
    { name: 'a body with a tab and line breaks', d: draft({ body: 'a\tb\r\nc' }), want: null },
    { name: 'a body with a C1 control character', d: draft({ body: 'a\u0085b' }), want: 'body' },
    { name: 'a stale blob', d: draft({ blobs: [Object.assign({}, BLOB, { stale: true })] }), want: 'stale blob' },
    { name: '16 blobs', d: draft({ blobs: Array.from({ length: 16 }, (_, i) => Object.assign({}, BLOB, { blob_id: 'blob-' + i.toString(16).padStart(64, '0') })) }), want: null },
    { name: '17 blobs', d: draft({ blobs: Array.from({ length: 17 }, (_, i) => Object.assign({}, BLOB, { blob_id: 'blob-' + i.toString(16).padStart(64, '0') })) }), want: 'too many blobs' },
  ];
  for (const c of cases) assert.equal(O.draftProblem(c.d), c.want, c.name);
});

test('a local file is attached only within the attachment limits', () => {
  const file = (over) => Object.assign({ filename: 'photo.png', mime_type: 'image/png', size: 1000 }, over);
  const held = (n, size) => Array.from({ length: n }, () => ({ size }));
  const cases = [
    { name: 'a small file', f: file(), held: [], want: null },
    { name: 'exactly 5 MiB', f: file({ size: 5242880 }), held: [], want: null },
    { name: 'one byte over 5 MiB', f: file({ size: 5242881 }), held: [], want: 'too large' },
    { name: 'a name of 180 bytes', f: file({ filename: 'a'.repeat(176) + '.png' }), held: [], want: null },
    { name: '91 two-byte letters: 180 characters or fewer, but 182 bytes', f: file({ filename: '\u00e9'.repeat(91) }), held: [], want: 'file name' },
    { name: 'a reserved device name', f: file({ filename: 'con.txt' }), held: [], want: 'file name' },
    { name: 'a path in the name', f: file({ filename: 'a/b.png' }), held: [], want: 'file name' },
    { name: 'a media type without subtype', f: file({ mime_type: 'image' }), held: [], want: 'media type' },
    { name: 'a media type with two slashes', f: file({ mime_type: 'image/png/x' }), held: [], want: 'media type' },
    { name: 'a 16th file', f: file(), held: held(15, 1), want: null },
    { name: 'a 17th file', f: file(), held: held(16, 1), want: 'too many attachments' },
    { name: 'filling 16 MiB exactly', f: file({ size: 1048576 }), held: held(3, 5242880), want: null },
    { name: 'one byte beyond 16 MiB', f: file({ size: 1048577 }), held: held(3, 5242880), want: 'too many attachments' },
  ];
  for (const c of cases) assert.equal(O.fileProblem(c.f, c.held, C.fileNameOk), c.want, c.name);
});

function prepareRequest(d = draft({ blobs: [BLOB] })) {
  return { action: 'outgoing_prepare', account_id: ACCOUNT, generation: hex('f'),
    draft: { kind: d.kind, to: d.to, cc: d.cc, bcc: d.bcc, subject: d.subject, body: d.body, blob_ids: d.blobs.map((b) => b.blob_id) } };
}

function prepareAnswer(over = {}, preview = {}) {
  const d = draft({ blobs: [BLOB] });
  return Object.assign({
    schema: 'TOLVA_TRANSMIT_OUTGOING_V1', ok: true, source: 'LOCAL_GMAIL', action: 'outgoing_prepare', delivery_available: true,
    account_id: ACCOUNT, generation: hex('f'), operation_id: OP, preview_sha256: hex('d'), expires_at: NOW + 300,
    confirm_token: hex('e'), requires_confirmation: true,
    preview: Object.assign({ kind: 'COMPOSE', from: 'owner@gmail.com', to: d.to, cc: [], bcc: [], subject: d.subject, body: d.body,
      attachments: [{ id: BLOB.blob_id, filename: BLOB.filename, media_type: BLOB.mime_type, size: BLOB.size, sha256: BLOB.sha256 }] }, preview),
  }, over);
}

test('a prepare answer is reviewed only when it previews exactly the draft', () => {
  const want = O.expectedPreview(draft({ blobs: [BLOB] }), 'owner@gmail.com', '');
  const cases = [
    { name: 'the draft as written', a: prepareAnswer(), ok: true },
    { name: 'expiring 301 s ahead', a: prepareAnswer({ expires_at: NOW + 301 }), ok: true },
    { name: 'expiring 302 s ahead', a: prepareAnswer({ expires_at: NOW + 302 }), ok: false },
    { name: 'already expired', a: prepareAnswer({ expires_at: NOW }), ok: false },
    { name: 'another account', a: prepareAnswer({ account_id: 'gmail-' + hex('2') }), ok: false },
    { name: 'another generation', a: prepareAnswer({ generation: hex('0') }), ok: false },
    { name: 'an operation id of 31 digits', a: prepareAnswer({ operation_id: hex('a', 31) }), ok: false },
    { name: 'an upper-case token', a: prepareAnswer({ confirm_token: hex('E') }), ok: false },
    { name: 'no confirmation required', a: prepareAnswer({ requires_confirmation: false }), ok: false },
    { name: 'delivery not available', a: prepareAnswer({ delivery_available: false }), ok: false },
    { name: 'a key more', a: prepareAnswer({ retry_available: false }), ok: false },
    { name: 'a changed body', a: prepareAnswer({}, { body: 'See you at 10.' }), ok: false },
    { name: 'another sender', a: prepareAnswer({}, { from: 'other@gmail.com' }), ok: false },
    { name: 'a recipient added', a: prepareAnswer({}, { bcc: ['spy@example.org'] }), ok: false },
    { name: 'another attachment digest', a: prepareAnswer({}, { attachments: [{ id: BLOB.blob_id, filename: BLOB.filename,
      media_type: BLOB.mime_type, size: BLOB.size, sha256: hex('9') }] }), ok: false },
    { name: 'an attachment dropped', a: prepareAnswer({}, { attachments: [] }), ok: false },
  ];
  for (const c of cases) assert.equal(O.checkPrepare(c.a, prepareRequest(), want, NOW_MS) !== null, c.ok, c.name);
  const review = O.checkPrepare(prepareAnswer(), prepareRequest(), want, NOW_MS);
  assert.deepEqual(plain(Object.keys(review).sort()), ['account_id', 'confirm_token', 'expires_at', 'generation', 'operation_id',
    'preview', 'preview_sha256']);
});

function receipt(over = {}) {
  return Object.assign({ operation_id: OP, state: 'SENT', provider_message_id: 'm-1', provider_thread_id: 't_1', reason: null, durable: true }, over);
}
function confirmAnswer(r = receipt(), over = {}) {
  return Object.assign({ schema: 'TOLVA_TRANSMIT_OUTGOING_V1', ok: true, source: 'LOCAL_GMAIL', action: 'outgoing_confirm',
    delivery_available: true, account_id: ACCOUNT, receipt: r, retry_available: false }, over);
}
const confirmRequest = { action: 'outgoing_confirm', account_id: ACCOUNT, generation: hex('f'), operation_id: OP,
  preview_sha256: hex('d'), confirm_token: hex('e') };

test('a confirm answer carries a receipt of that operation, SENT or UNKNOWN, and never offers a retry', () => {
  const unknown = { state: 'UNKNOWN', provider_message_id: null, provider_thread_id: null, reason: 'TRANSPORT_AMBIGUOUS' };
  const cases = [
    { name: 'sent', a: confirmAnswer(), ok: true },
    { name: 'unknown with its reason', a: confirmAnswer(receipt(unknown)), ok: true },
    { name: 'unknown and not durable', a: confirmAnswer(receipt(Object.assign({}, unknown, { durable: false }))), ok: true },
    { name: 'unknown without a reason', a: confirmAnswer(receipt(Object.assign({}, unknown, { reason: null }))), ok: false },
    { name: 'unknown with a reason of another list', a: confirmAnswer(receipt(Object.assign({}, unknown, { reason: 'TIMEOUT' }))), ok: false },
    { name: 'sent with a reason', a: confirmAnswer(receipt({ reason: 'INTERRUPTED' })), ok: false },
    { name: 'sent without provider ids', a: confirmAnswer(receipt({ provider_message_id: null })), ok: false },
    { name: 'sent but not durable', a: confirmAnswer(receipt({ durable: false })), ok: false },
    { name: 'a provider id with a slash', a: confirmAnswer(receipt({ provider_message_id: 'a/b' })), ok: false },
    { name: 'a provider id of 129 characters', a: confirmAnswer(receipt({ provider_thread_id: 'x'.repeat(129) })), ok: false },
    { name: 'still prepared', a: confirmAnswer(receipt({ state: 'PREPARED', provider_message_id: null, provider_thread_id: null })), ok: false },
    { name: 'another operation', a: confirmAnswer(receipt({ operation_id: hex('b', 32) })), ok: false },
    { name: 'a retry offered', a: confirmAnswer(receipt(), { retry_available: true }), ok: false },
    { name: 'another account', a: confirmAnswer(receipt(), { account_id: 'gmail-' + hex('2') }), ok: false },
    { name: 'a receipt key more', a: confirmAnswer(Object.assign(receipt(), { retry: 0 })), ok: false },
  ];
  for (const c of cases) assert.equal(O.checkConfirm(c.a, confirmRequest) !== null, c.ok, c.name);
});

test('the outcome texts', () => {
  assert.equal(O.outcomeText(receipt()), 'Sent.');
  assert.equal(O.outcomeText(receipt({ state: 'UNKNOWN', reason: 'TRANSPORT_AMBIGUOUS' })),
    'Unknown outcome. Do not retry. Check the Sent folder manually.');
  assert.equal(O.outcomeText(receipt({ state: 'UNKNOWN', reason: 'PERSISTENCE_UNCERTAIN', durable: false })),
    'Unknown outcome \u00b7 durability uncertain. Do not retry. Check the Sent folder manually.');
});

function head(action, delivery, ownerLocal, added) {
  const h = { schema: 'TOLVA_TRANSMIT_OUTGOING_V1', ok: true, source: 'LOCAL_GMAIL', action, delivery_available: delivery };
  if (ownerLocal) Object.assign(h, { owner_local: true, historical_source: true, source_current_verified: false, owner_local_drafts_available: true });
  return Object.assign(h, added);
}

test('a blob answer repeats the file it holds', () => {
  const request = { action: 'outgoing_blob', account_id: ACCOUNT, generation: hex('f'), filename: 'notes.txt', mime_type: 'text/plain', data_base64: '' };
  const file = { filename: 'notes.txt', mime_type: 'text/plain', size: 12, sha256: hex('c') };
  const blob = (over) => head('outgoing_blob', true, false, { account_id: ACCOUNT, generation: hex('f'),
    blob: Object.assign({ blob_id: BLOB.blob_id, filename: 'notes.txt', mime_type: 'text/plain', size: 12, sha256: hex('c') }, over) });
  assert.notEqual(O.checkBlob(blob(), request, file), null);
  assert.equal(O.checkBlob(blob({ size: 13 }), request, file), null, 'another size');
  assert.equal(O.checkBlob(blob({ sha256: hex('0') }), request, file), null, 'another digest');
  assert.equal(O.checkBlob(blob({ filename: 'notes.TXT' }), request, file), null, 'another name');
  assert.equal(O.checkBlob(blob({ blob_id: 'blob-' + hex('B') }), request, file), null, 'an upper-case id');
  // An imported attachment's digest is first learned from the answer.
  const imported = Object.assign(blob(), { action: 'outgoing_blob_import' });
  assert.notEqual(O.checkBlob(imported, Object.assign({}, request, { action: 'outgoing_blob_import' }),
    { filename: 'notes.txt', mime_type: 'text/plain', size: 12 }), null);
});

test('history, saved drafts and earlier drafts are shown only in their exact forms', () => {
  const row = (over) => Object.assign({ account_id: ACCOUNT, account_address: 'owner@gmail.com', connected_at: 1, kind: 'REPLY',
    created_at: 2, operation_id: OP, state: 'SENT', provider_message_id: 'm1', provider_thread_id: 't1', reason: null,
    durable: true, retry_available: false }, over);
  const status = (ops) => head('outgoing_status', false, false, { operations: ops });
  assert.deepEqual(plain(O.checkStatus(status([]))), []);
  assert.equal(O.checkStatus(status([row()])).length, 1);
  assert.equal(O.checkStatus(status([row({ retry_available: true })])), null, 'a retry offered');
  assert.equal(O.checkStatus(Object.assign(status([]), { delivery_available: true })), null, 'history claims delivery');
  assert.equal(O.checkStatus(Object.assign(status([]), { owner_local: true })), null, 'a key more');
  assert.equal(O.checkStatus(status(Array.from({ length: 1025 }, () => row()))), null, '1,025 operations');

  const saved = {
    operation_id: OP, account: { id: ACCOUNT, address: 'owner@gmail.com', connected_at: 1, generation: hex('f') },
    authored: { kind: 'COMPOSE', to: ['ada@example.org'], cc: [], bcc: [], subject: 'Plans', body: 'Hi', blob_ids: [] },
    preview: { kind: 'COMPOSE', from: 'owner@gmail.com', to: ['ada@example.org'], cc: [], bcc: [], subject: 'Plans', body: 'Hi', attachments: [] },
    source: null, preview_sha256: hex('d'), expires_at: NOW, requires_fresh_review: true,
  };
  assert.equal(O.checkDrafts(head('outgoing_drafts', false, true, { drafts: [saved] })).length, 1);
  assert.equal(O.checkDrafts(head('outgoing_drafts', false, false, { drafts: [saved] })), null, 'without the owner-local flags');
  assert.equal(O.checkDrafts(head('outgoing_drafts', false, true, { drafts: [Object.assign({}, saved, { requires_fresh_review: false })] })),
    null, 'a saved draft that would skip review');
  assert.equal(O.checkDrafts(head('outgoing_drafts', false, true, { drafts: [Object.assign({}, saved,
    { source: { id: 'mail-' + hex('1'), source_revision: hex('2'), sender: 'a', reply_to: 'b', subject: 'c', provider_message_id: 'x' } })] })),
  null, 'a provider id in the source');

  const view = (n) => ({ draft_id: 'legacy-' + n.toString(16).padStart(64, '0'), account_id: null, account_address: null,
    subject: 'Old', text: 'Body', recipient: 'ada@example.org', state: 'HISTORICAL_LOCAL', historical_source: true,
    source_current_verified: false, requires_fresh_review: true, delivery_available: false });
  const legacy = (views) => head('outgoing_legacy_drafts', false, true, { drafts: views });
  assert.equal(O.checkLegacyDrafts(legacy(Array.from({ length: 50 }, (_, i) => view(i)))).length, 50);
  assert.equal(O.checkLegacyDrafts(legacy(Array.from({ length: 51 }, (_, i) => view(i)))), null, '51 earlier drafts');
  assert.equal(O.checkLegacyDrafts(legacy([view(1), view(1)])), null, 'a duplicate id');
  assert.equal(O.checkLegacyDrafts(legacy([Object.assign(view(1), { delivery_available: true })])), null, 'sendable');
});

test('the earlier-drafts import offers a count and expires within 301 s', () => {
  const recovery = (over) => head('outgoing_legacy_recovery_prepare', false, true, { recovery: Object.assign({ count: 3,
    handle: 'legacy-import-' + hex('1'), sha256: hex('2'), expires_at: NOW + 120, confirm_token: hex('3') }, over) });
  assert.notEqual(O.checkRecovery(recovery(), NOW_MS), null);
  assert.equal(O.checkRecovery(recovery({ count: 0 }), NOW_MS), null, 'nothing to import');
  assert.equal(O.checkRecovery(recovery({ count: 51 }), NOW_MS), null, '51 drafts');
  assert.equal(O.checkRecovery(recovery({ expires_at: NOW + 302 }), NOW_MS), null, 'too long');
  assert.equal(O.checkRecovery(recovery({ handle: 'legacy-' + hex('1') }), NOW_MS), null, 'a draft id as handle');
  assert.equal(O.checkImported(head('outgoing_legacy_recovery_confirm', false, true, { imported: true })), true);
  assert.equal(O.checkImported(head('outgoing_legacy_recovery_confirm', false, true, { imported: false })), false);
});

test('an export is downloaded only when its name, type, size and text hold', () => {
  const text = 'Grüße\n';  // 8 bytes: its base64 ends in padding
  const bytes = Buffer.from(text, 'utf8');
  const want = O.exportFor('draft', OP, 'TEXT');
  assert.deepEqual(plain(want), { filename: 'draft-' + OP + '.txt', mime_type: 'text/plain;charset=utf-8', limit: 65536 });
  assert.deepEqual(plain(O.exportFor('draft', OP, 'EML')), { filename: 'draft-' + OP + '.eml', mime_type: 'message/rfc822', limit: 33554432 });
  assert.deepEqual(plain(O.exportFor('legacy', 'legacy-' + hex('1'), 'JSON')),
    { filename: 'legacy-' + hex('1') + '.json', mime_type: 'application/json', limit: 1048576 });
  const answer = (over) => head('outgoing_draft_export', false, true, { export: Object.assign({ filename: want.filename,
    mime_type: want.mime_type, size: bytes.length, sha256: hex('4'), data_base64: bytes.toString('base64') }, over) });
  const got = O.checkExport(answer(), 'outgoing_draft_export', want);
  assert.deepEqual(Buffer.from(got.bytes), bytes);
  assert.equal(O.bytesAreText(got.bytes, text), true);
  assert.equal(O.bytesAreText(got.bytes, 'Grüße\r\n'), false, 'other text');
  assert.equal(O.checkExport(answer({ size: bytes.length + 1 }), 'outgoing_draft_export', want), null, 'size differs');
  assert.equal(O.checkExport(answer({ filename: 'draft.txt' }), 'outgoing_draft_export', want), null, 'another name');
  assert.equal(O.checkExport(answer({ mime_type: 'text/html' }), 'outgoing_draft_export', want), null, 'another type');
  assert.equal(O.checkExport(answer({ data_base64: bytes.toString('base64').replace(/=+$/, '') }), 'outgoing_draft_export', want),
    null, 'unpadded base64');
  const zero = O.checkExport(answer({ size: 0, data_base64: '' }), 'outgoing_draft_export', want);
  assert.equal(zero.bytes.length, 0);
});

test('owner-loss codes of outgoing calls read as the read side reads them', () => {
  const cases = [
    ['TRANSMIT_WINDOW_HIDDEN', 'owner-lost-hidden'], ['TRANSMIT_SETUP_REQUIRED', 'owner-lost'],
    ['TRANSMIT_NATIVE_PROFILE_CHANGED', 'owner-lost'], ['TRANSMIT_OWNER_WINDOW_CHANGED', 'owner-lost'],
    ['TRANSMIT_OUTGOING_INVALID_CONFIRMATION_TOKEN', 'failure'], ['TRANSMIT_OUTGOING_REQUEST_HELD', 'failure'],
  ];
  for (const [code, kind] of cases) assert.equal(C.classify(code), kind, code);
});
