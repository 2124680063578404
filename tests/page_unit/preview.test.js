'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

function adapter() {
  const g = loadPage(['preview.js']);
  return { P: g.TolvaPreview, invoke: g.TolvaPreview.createAdapter({ now: () => 1_700_000_000 }) };
}

// Values made in the page's own script context compare by shape, not by their realm's prototypes.
const plain = (v) => JSON.parse(JSON.stringify(v));

async function outcome(p) {
  try { return { resolved: await p }; } catch (e) { return { rejected: e }; }
}

test('the preview word and the context come from the query', () => {
  const { P } = adapter();
  const cases = [
    ['?preview=q59', true, true, null], ['?preview=1', false, true, null], ['?x=1', false, false, null],
    ['?preview=q59&context=work', true, true, 'work'], ['?preview=q59&context=realm', true, true, 'realm'],
    ['?preview=q59&context=attic', true, true, null], ['?preview=Q59', false, true, null], ['', false, false, null],
  ];
  for (const [search, preview, any, context] of cases) {
    assert.equal(P.isPreview(search), preview, search);
    assert.equal(P.hasPreviewParameter(search), any, search);
    assert.equal(P.previewContext(search), context, search);
  }
  assert.equal(P.active, false, 'no location: not preview');
});

test('refusals carry their exact texts', async () => {
  const { invoke, P } = adapter();
  const cases = [
    ['save_draft', { text: 'hello' }, 'Synthetic preview is read-only.'],
    ['open_mirell_approval', { proposalId: 'p' }, 'Synthetic preview cannot open a decision surface.'],
    ['thread_page', { threadId: 'another', before: null, limit: 50 }, 'No synthetic page for that thread.'],
    ['pair', { url: 'x', fingerprint: 'y' }, 'Unavailable in synthetic preview.'],
    ['brask_kill', {}, 'Unavailable in synthetic preview.'],
    ['tolva_local_records_list', { limit: 20, after: null }, 'Unavailable in synthetic preview.'],
    ['discard_draft', { draftId: 'x' }, 'Unavailable in synthetic preview.'],
  ];
  for (const [name, args, text] of cases) assert.deepEqual(await outcome(invoke(name, args)), { rejected: text }, name);
  assert.equal(P.TEXT.noBridge, 'Native bridge unavailable.');
  assert.deepEqual(await outcome(P.nativeInvoke('app_state', {})), { rejected: 'Native bridge unavailable.' });
});

test('synthetic answers: app_state, workspace, pages, approvals and polls after since', async () => {
  const { invoke, P } = adapter();
  const ui = loadPage(['ui-model.js']).BraskTolvaUI;
  const st = await invoke('app_state', {});
  assert.equal(st.conn, 'Connected');
  assert.deepEqual(plain(st.drafts), []);
  const ws = await invoke('workspace_snapshot', {});
  const parsed = ui.parseWorkspace(ws.workspace);
  assert.equal(parsed.ok, true, parsed.reason);
  assert.equal(parsed.workspace.availability, 'READY');
  const page = await invoke('thread_page', { threadId: P.THREAD_ID, before: null, limit: 50 });
  const p = ui.parseThreadPage(page, P.THREAD_ID);
  assert.ok(p && p.events.length > 0);
  const older = await invoke('thread_page', { threadId: P.THREAD_ID, before: 3, limit: 50 });
  assert.deepEqual(plain(older.page.events.map((e) => e.seq)), [1, 2]);
  const approvals = ui.parseApprovalState(await invoke('approval_state', {}));
  assert.equal(approvals.ok, true);
  const all = await invoke('poll', { since: 0 });
  const later = await invoke('poll', { since: 3 });
  assert.equal(all.events.length, all.head);
  assert.deepEqual(plain(later.events.map((e) => e.seq)), plain(all.events.filter((e) => e.seq > 3).map((e) => e.seq)));
  assert.equal(new ui.StreamCursor(ws.workspace.subscription_id, ws.workspace.stream_seq).accept(later).ok, true);
});

// A shell bridge that counts the module list reads and delivers events to the page's listeners in order.
function shellWithModules() {
  const shell = { reads: 0, listeners: [], fail: false, calls: [] };
  shell.__TOLVA__ = {
    available: true,
    core: {
      invoke(name, args) {
        shell.calls.push(name);
        if (name !== 'tolva_modules_list') return Promise.resolve({ ok: true, args });
        shell.reads += 1;
        if (shell.fail) return Promise.reject('Module registry lock failed.');
        return Promise.resolve({ modules: [{ module_id: 'tolva.clocks', read: shell.reads }] });
      }
    },
    event: {
      listen(name, handler) { shell.listeners.push([name, handler]); return Promise.resolve(() => {}); }
    }
  };
  shell.emit = (name) => { for (const [n, h] of shell.listeners) if (n === name) h({ event: name, payload: null }); };
  return shell;
}

test('every view shares one module list until the modules change', async () => {
  const cases = [
    ['nothing changed', () => {}, 1],
    ['the change event', (s) => s.emit('tolva-modules-changed'), 2],
    ['another event', (s) => s.emit('tolva-records-changed'), 1],
    ['a module transition', (s, P) => P.invoke('tolva_module_transition', { moduleId: 'tolva.clocks', state: 'READY' }), 2],
    ['a core request', (s, P) => P.nativeInvoke('tolva_core_request', { request: {} }), 2],
    ['an unrelated command', (s, P) => P.invoke('app_state', {}), 1],
  ];
  for (const [name, between, reads] of cases) {
    const shell = shellWithModules();
    const P = loadPage(['preview.js'], { __TOLVA__: shell.__TOLVA__ }).TolvaPreview;
    const first = plain(await P.invoke('tolva_modules_list', {}));
    assert.deepEqual(first, { modules: [{ module_id: 'tolva.clocks', read: 1 }] }, name);
    await between(shell, P);
    const second = plain(await P.nativeInvoke('tolva_modules_list', {}));
    assert.equal(shell.reads, reads, name);
    assert.deepEqual(second, { modules: [{ module_id: 'tolva.clocks', read: reads }] }, name);
  }
});

test('a view reloading on the change event reads the new list, and a failed read is not kept', async () => {
  const shell = shellWithModules();
  const P = loadPage(['preview.js'], { __TOLVA__: shell.__TOLVA__ }).TolvaPreview;
  await P.invoke('tolva_modules_list', {});
  let seen = null;
  await P.listen('tolva-modules-changed', () => { seen = P.invoke('tolva_modules_list', {}); });
  shell.emit('tolva-modules-changed');
  assert.equal(plain(await seen).modules[0].read, 2);

  shell.fail = true;
  shell.emit('tolva-modules-changed');
  assert.deepEqual(await outcome(P.invoke('tolva_modules_list', {})), { rejected: 'Module registry lock failed.' });
  shell.fail = false;
  assert.equal(plain(await P.invoke('tolva_modules_list', {})).modules[0].read, 4);
  assert.equal(shell.reads, 4);
});
