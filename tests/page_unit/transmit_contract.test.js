'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { loadPage } = require('./load');

const C = loadPage(['tolva-transmit-contract.js'], { atob }).TolvaTransmitContract;
const hex = (c) => c.repeat(64);
const NOW_MS = 1_800_000_000_000;
const ACCOUNT = 'gmail-' + hex('1');

function preview(n) {
  return {
    id: 'mail-' + n.toString(16).padStart(64, '0'), account_id: ACCOUNT, sender: 'Ada <ada@example.org>',
    recipient: '', reply_eligible: false, subject: 'Note ' + n, text: 'snippet', received_at: 'Fri, 2 Jan 2026',
    source_ref: 'local-gmail-preview:' + ACCOUNT + ':m' + n, body_sha256: hex('a'), projection_sha256: hex('b'),
    source_revision: hex('c'), message_revision: hex('c'), content_kind: 'GMAIL_PREVIEW_SNIPPET', body_available: false,
  };
}

function full(attachments) {
  return Object.assign(preview(1), {
    content_kind: 'GMAIL_FULL_TEXT', body_available: true, recipient: 'ada@example.org', reply_eligible: true,
    text: 'Line one\nLine\ttwo', attachments, attachments_available: true, body_omitted_attachment_count: attachments.length,
  });
}

function attachment(size, over = {}) {
  return Object.assign({ id: 'attachment-' + hex('d'), filename: 'report.pdf', mime_type: 'application/pdf', size,
    read_available: size <= 5242880, source_revision: hex('e') }, over);
}

function answer(over = {}) {
  return Object.assign({
    schema: 'TOLVA_TRANSMIT_MAIL_V1', ok: true, status: 'PARTIAL', authority: 'READ_ONLY',
    send_default: 'OWNER_REVIEW_REQUIRED', source: 'LOCAL_GMAIL', generation: hex('f'), observed_at: NOW_MS / 1000,
    full_messages_available: true, provider_paging_available: true, provider_search_available: true,
    provider_folders_available: true, outgoing_available: false, folders: [],
    inventory: [{ account_id: ACCOUNT, address: 'owner@gmail.com', provider: 'LOCAL_GMAIL', status: 'PARTIAL',
      coverage: { complete: false, message_count: 1, reason: 'BOUNDED_GMAIL_PREVIEWS_ONLY' } }],
    messages: [preview(1)],
    pagination: { account_id: null, offset: 0, limit: 40, next_offset: null, total_cached: 1, cursor: null,
      next_cursor: null, has_more: false, page_index: 0, provider_paged: true, total_is_exact: false, folder: 'INBOX' },
  }, over);
}

test('a read answer is shown only when every part of it holds', () => {
  const cases = [
    { name: 'a page of previews', a: answer(), ok: true },
    { name: 'a full message with attachments', a: answer({ messages: [full([attachment(24)])] }), ok: true },
    { name: 'an attachment of exactly the read limit', a: answer({ messages: [full([attachment(5242880)])] }), ok: true },
    { name: '41 messages', a: answer({ messages: Array.from({ length: 41 }, (_, i) => preview(i + 1)) }), ok: false },
    { name: 'a duplicate message id', a: answer({ messages: [preview(1), preview(1)] }), ok: false },
    { name: 'a message of an account not in the inventory',
      a: answer({ messages: [Object.assign(preview(1), { account_id: 'gmail-' + hex('9') })] }), ok: false },
    { name: 'status HOLD with a message', a: answer({ status: 'HOLD' }), ok: false },
    { name: 'another schema', a: answer({ schema: 'TOLVA_TRANSMIT_MAIL_V2' }), ok: false },
    { name: 'upper-case generation', a: answer({ generation: hex('F') }), ok: false },
    { name: 'a preview claiming a body', a: answer({ messages: [Object.assign(preview(1), { body_available: true })] }), ok: false },
    { name: 'an empty recipient that could be replied to',
      a: answer({ messages: [Object.assign(full([]), { recipient: '' })] }), ok: false },
    { name: 'an attachment over the read limit said readable',
      a: answer({ messages: [full([attachment(5242881, { read_available: true })])] }), ok: false },
    { name: 'an attachment count that differs from the list',
      a: answer({ messages: [Object.assign(full([attachment(1)]), { body_omitted_attachment_count: 2 })] }), ok: false },
    { name: 'a reserved attachment name',
      a: answer({ messages: [full([attachment(1, { filename: 'Con.txt' })])] }), ok: false },
    { name: 'a subject with a control character',
      a: answer({ messages: [Object.assign(preview(1), { subject: 'a\u0085b'.replace('\u0085', '\u0007') })] }), ok: false },
  ];
  for (const c of cases) assert.equal(C.checkRead(c.a) !== null, c.ok, c.name);
});

test('the page checks an answer against its own request and the clock', () => {
  const inbox = { action: 'inbox', folder: 'INBOX' };
  const cases = [
    { name: 'fresh first page', a: answer(), r: inbox, ok: true },
    { name: 'observed 300 s ago', a: answer({ observed_at: NOW_MS / 1000 - 300 }), r: inbox, ok: true },
    { name: 'observed 301 s ago', a: answer({ observed_at: NOW_MS / 1000 - 301 }), r: inbox, ok: false },
    { name: 'observed 31 s ahead', a: answer({ observed_at: NOW_MS / 1000 + 31 }), r: inbox, ok: false },
    { name: 'a page of another folder', a: answer(), r: { action: 'inbox', folder: 'SENT' }, ok: false },
    { name: 'has_more without a cursor',
      a: answer({ pagination: Object.assign(answer().pagination, { has_more: true }) }), r: inbox, ok: false },
    { name: 'a page of another account', a: answer(), r: { action: 'inbox', folder: 'INBOX', account_id: ACCOUNT }, ok: false },
    { name: 'another generation than the one followed',
      a: answer({ pagination: Object.assign(answer().pagination, { cursor: 'cursor-' + hex('0') }) }),
      r: { action: 'inbox', folder: 'INBOX', cursor: 'cursor-' + hex('0'), generation: hex('e') }, ok: false },
  ];
  for (const c of cases) assert.equal(C.checkAgainstRequest(c.a, c.r, NOW_MS), c.ok, c.name);
});

test('refusal codes read as loss of the owner, a change of authority, no Gmail set up yet or a failure', () => {
  const cases = [
    ['Gmail app registration is not configured yet.', 'not-configured'],
    ['Existing Google connections need review or reconnect. Import did not complete.', 'failure'],
    ['TRANSMIT_WINDOW_HIDDEN', 'owner-lost-hidden'],
    ['TRANSMIT_SETUP_REQUIRED', 'owner-lost'],
    ['TRANSMIT_NATIVE_PROFILE_CHANGED', 'owner-lost'],
    ['TRANSMIT_STALE_READ', 'authority-changed'],
    ['Refused: TRANSMIT_LOCAL_GMAIL_SOURCE_CHANGED', 'authority-changed'],
    ['TRANSMIT_CURSOR_HELD', 'failure'],
    [undefined, 'failure'],
  ];
  for (const [code, want] of cases) assert.equal(C.classify(code), want, String(code));
});

test('an attachment answer gives its bytes only when it repeats what was asked', () => {
  const bytes = Buffer.concat([Buffer.from([0xfb, 0xff, 0xbf]), Buffer.from('%PDF-1.4\n% fake invoice\n')]);
  const shown = attachment(bytes.length);
  const request = { action: 'attachment', account_id: ACCOUNT, id: preview(1).id, generation: hex('f'),
    source_revision: hex('c'), attachment_id: shown.id, attachment_revision: shown.source_revision };
  const good = {
    schema: 'TOLVA_TRANSMIT_ATTACHMENT_V1', ok: true, source: 'LOCAL_GMAIL', account_id: ACCOUNT, id: request.id,
    generation: hex('f'), source_revision: hex('c'), delivery_available: false,
    attachment: { id: shown.id, filename: shown.filename, mime_type: shown.mime_type, size: bytes.length,
      source_revision: shown.source_revision, sha256: crypto.createHash('sha256').update(bytes).digest('hex'),
      data_base64: bytes.toString('base64') },
  };
  const got = C.checkAttachment(good, request, shown, hex('f'));
  assert.ok(got);
  assert.deepEqual(Buffer.from(got), bytes);
  const broken = (over) => Object.assign({}, good, { attachment: Object.assign({}, good.attachment, over) });
  const cases = [
    { name: 'URL-safe alphabet', a: broken({ data_base64: bytes.toString('base64url') }) },
    { name: 'one byte short', a: broken({ data_base64: bytes.subarray(1).toString('base64') }) },
    { name: 'another file name', a: broken({ filename: 'other.pdf' }) },
    { name: 'a digest that is not hex', a: broken({ sha256: 'z'.repeat(64) }) },
    { name: 'another generation', a: Object.assign({}, good, { generation: hex('e') }) },
  ];
  for (const c of cases) assert.equal(C.checkAttachment(c.a, request, shown, hex('f')), null, c.name);
});

test('attachment file names', () => {
  const cases = [
    ['report.pdf', true], ['COM0', true], ['CONSOLE', true], ['a'.repeat(180), true],
    ['', false], ['con', false], ['Con.txt', false], ['LPT9.tar.gz', false], ['CLOCK$', false], ['a/b', false],
    ['a:b', false], ['ends.', false], [' lead', false], ['..', false], ['zero\u200bwidth', false], ['a'.repeat(181), false],
  ];
  for (const [name, want] of cases) assert.equal(C.fileNameOk(name), want, name);
});

test('the account panel shows a state answer only when every member holds', () => {
  const account = (over) => Object.assign({ id: 'gmail-' + hex('1'), address: 'owner@gmail.com', name: 'Home',
    category: 'PERSONAL', connected_at: 1797130000, state: 'CONNECTED' }, over);
  const flow = (over) => Object.assign({ id: 'flow_-1', address: 'owner@gmail.com', state: 'WAITING', expires_in_seconds: 299,
    message: 'Finish Google sign-in in your browser, then return here.' }, over);
  const state = (over) => Object.assign({ schema: 'TOLVA_GMAIL_LOCAL_V1', state: 'READY', message: null, accounts: [account()],
    flow: null, source: 'LOCAL_GMAIL', mail_access: 'FULL_SCOPE_OWNER_GATED', preview_access: 'READ_ONLY',
    send_default: 'OWNER_REVIEW_REQUIRED', house_admitted: false, configuration_required: false,
    secure_storage: 'SYSTEM_KEYRING' }, over);
  const cases = [
    { name: 'a connected account', a: state(), ok: true },
    { name: 'a waiting sign-in', a: state({ flow: flow() }), ok: true },
    { name: 'not configured', a: state({ state: 'NOT_CONFIGURED', configuration_required: true, accounts: [] }), ok: true },
    { name: 'not configured without saying so', a: state({ state: 'NOT_CONFIGURED' }), ok: false },
    { name: 'a key more', a: Object.assign(state(), { token: 'x' }), ok: false },
    { name: 'admitted to the House', a: state({ house_admitted: true }), ok: false },
    { name: 'a message of 1,001 bytes', a: state({ message: 'é'.repeat(500) + 'x' }), ok: false },
    { name: 'a message of 1,000 bytes', a: state({ message: 'é'.repeat(500) }), ok: true },
    { name: 'an account id in upper case', a: state({ accounts: [account({ id: 'gmail-' + hex('A') })] }), ok: false },
    { name: 'the same address twice in another case',
      a: state({ accounts: [account(), account({ id: 'gmail-' + hex('2'), address: 'Owner@Gmail.com' })] }), ok: false },
    { name: 'a name of 101 bytes', a: state({ accounts: [account({ name: 'n'.repeat(101) })] }), ok: false },
    { name: 'an unknown category', a: state({ accounts: [account({ category: 'FAMILY' })] }), ok: false },
    { name: 'a negative connection time', a: state({ accounts: [account({ connected_at: -1 })] }), ok: false },
    { name: 'a flow id with a dot', a: state({ flow: flow({ id: 'a.b' }) }), ok: false },
    { name: 'a flow expiring in more than a day', a: state({ flow: flow({ expires_in_seconds: 86401 }) }), ok: false },
    { name: 'a flow in an unknown state', a: state({ flow: flow({ state: 'PENDING' }) }), ok: false },
    { name: 'no secure storage named', a: state({ secure_storage: '' }), ok: false },
  ];
  for (const c of cases) assert.equal(C.checkGmailState(c.a) !== null, c.ok, c.name);

  const cancel = (owner) => ({ schema: 'TOLVA_GMAIL_CANCEL_V1', ok: true, owner_state: owner });
  assert.equal(C.checkGmailCancel(cancel('CURRENT')), 'CURRENT');
  assert.equal(C.checkGmailCancel(cancel('HIDDEN')), 'HIDDEN');
  assert.equal(C.checkGmailCancel(cancel('WITHDRAWN')), 'WITHDRAWN');
  assert.equal(C.checkGmailCancel(cancel('GONE')), null);
  assert.equal(C.checkGmailCancel(Object.assign(cancel('CURRENT'), { ok: false })), null);
});

// A kept reply of the full message above, as the native drafts store answers it.
function keptDraft(over = {}) {
  const source = full([]);
  return Object.assign({
    id: source.id, account_id: ACCOUNT, account_address: 'owner@gmail.com', recipient: source.recipient,
    generation: hex('f'), subject: 'Re: Note 1', text: 'Thanks,\nsee you.', source_ref: source.source_ref,
    body_sha256: source.body_sha256, projection_sha256: source.id.slice(5), source_revision: source.source_revision,
    state: 'UNSENT', delivery_available: false, send_default: 'OWNER_REVIEW_REQUIRED',
  }, over);
}
const draftsAnswer = (drafts, over = {}) => Object.assign({ ok: true, drafts, delivery_available: false,
  source: 'LOCAL_GMAIL', drafts_available: true, generation: hex('f') }, over);

test('a drafts answer is taken only when every kept reply holds under the current answer', () => {
  const many = (n) => Array.from({ length: n }, (_, i) => {
    const id = 'mail-' + (i + 1).toString(16).padStart(64, '0');
    return keptDraft({ id, projection_sha256: id.slice(5) });
  });
  const held = answer({ inventory: [Object.assign({}, answer().inventory[0], { status: 'HOLD' })] });
  const cases = [
    { name: 'one kept reply', a: draftsAnswer([keptDraft()]), ok: true },
    { name: 'none', a: draftsAnswer([]), ok: true },
    { name: '50 kept replies', a: draftsAnswer(many(50)), ok: true },
    { name: '51 kept replies', a: draftsAnswer(many(51)), ok: false },
    { name: 'the same reply twice', a: draftsAnswer([keptDraft(), keptDraft()]), ok: false },
    { name: 'delivery offered', a: draftsAnswer([keptDraft()], { delivery_available: true }), ok: false },
    { name: 'not ok', a: draftsAnswer([], { ok: false }), ok: false },
    { name: 'an account not in the answer', a: draftsAnswer([keptDraft({ account_id: 'gmail-' + hex('9') })]), ok: false },
    { name: 'an account on hold', a: draftsAnswer([keptDraft()]), data: held, ok: false },
    { name: 'another generation', a: draftsAnswer([keptDraft({ generation: hex('e') })]), ok: false },
    { name: 'an empty recipient', a: draftsAnswer([keptDraft({ recipient: '' })]), ok: false },
    { name: 'a subject of 513 characters', a: draftsAnswer([keptDraft({ subject: 's'.repeat(513) })]), ok: false },
    { name: 'a blank text', a: draftsAnswer([keptDraft({ text: ' \n ' })]), ok: false },
    { name: 'a text of 16,385 characters', a: draftsAnswer([keptDraft({ text: 't'.repeat(16385) })]), ok: false },
    { name: 'a text of 16,384 characters', a: draftsAnswer([keptDraft({ text: 't'.repeat(16384) })]), ok: true },
    { name: 'a projection that is not the id', a: draftsAnswer([keptDraft({ projection_sha256: hex('b') })]), ok: false },
    { name: 'a sent state', a: draftsAnswer([keptDraft({ state: 'SENT' })]), ok: false },
    { name: 'a draft offering delivery', a: draftsAnswer([keptDraft({ delivery_available: true })]), ok: false },
    { name: 'a draft sent without review', a: draftsAnswer([keptDraft({ send_default: 'AUTO' })]), ok: false },
    { name: 'an id of another kind', a: draftsAnswer([keptDraft({ id: 'draft-' + hex('1') })]), ok: false },
    { name: 'a short revision', a: draftsAnswer([keptDraft({ source_revision: 'c'.repeat(63) })]), ok: false },
  ];
  for (const c of cases) assert.equal(C.checkDrafts(c.a, c.data || answer()) !== null, c.ok, c.name);
});

test('a kept reply must repeat what it answers and exactly what was typed', () => {
  const binding = C.draftBinding(full([]), hex('f'));
  const request = { action: 'draft_save', id: binding.id, generation: hex('f'), source_revision: binding.source_revision,
    subject: 'Re: Note 1', text: '  Thanks,\nsee you.  ' };
  const saved = (over) => ({ ok: true, delivery_available: false, drafts_available: true,
    draft: keptDraft(Object.assign({ text: request.text }, over)) });
  const cases = [
    { name: 'the reply as typed', a: saved({}), ok: true },
    { name: 'another recipient', a: saved({ recipient: 'eve@example.org' }), ok: false },
    { name: 'another source revision', a: saved({ source_revision: hex('d') }), ok: false },
    { name: 'another body digest', a: saved({ body_sha256: hex('d') }), ok: false },
    { name: 'another source', a: saved({ source_ref: 'elsewhere' }), ok: false },
    { name: 'another subject', a: saved({ subject: 'Re: Other' }), ok: false },
    { name: 'a trimmed text from Gmail', a: saved({ text: request.text.trim() }), ok: false },
    { name: 'a trimmed text from a cached source', a: saved({ text: request.text.trim() }),
      data: answer({ source: 'HOUSE_CACHE' }), ok: true },
    { name: 'delivery offered', a: Object.assign(saved({}), { delivery_available: true }), ok: false },
  ];
  for (const c of cases) assert.equal(C.checkSavedDraft(c.a, request, binding, c.data || answer()) !== null, c.ok, c.name);
  assert.equal(C.checkDiscarded({ ok: true, delivery_available: false, drafts_available: true }), true);
  assert.equal(C.checkDiscarded({ ok: true, delivery_available: true }), false);
});

test('a new reply starts with Re: once, cut to 512 characters', () => {
  const cases = [
    ['Lunch', 'Re: Lunch'],
    ['re: Lunch', 're: Lunch'],
    ['RE:Lunch', 'RE:Lunch'],
    ['Review', 'Re: Review'],
    ['', 'Re: '],
    ['x'.repeat(600), ('Re: ' + 'x'.repeat(600)).slice(0, 512)],
    ['\u{1F600}'.repeat(510), 'Re: ' + '\u{1F600}'.repeat(508)],
  ];
  for (const [subject, want] of cases) assert.equal(C.replySubject(subject), want, subject.slice(0, 20));
  assert.equal(C.replyInputOk('Re: x', 'Fine.\r\n\tBye'), true);
  assert.equal(C.replyInputOk('Re: x\n', 'Fine.'), false);
  assert.equal(C.replyInputOk('Re: x', '   '), false);
  assert.equal(C.replyInputOk('Re: x', 'a\u0007'), false);
});
