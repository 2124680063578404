// The House journal stream: the workspace snapshot that starts it (and renews it when the House moved
// to another subscription), the home and work boards it carries, and the loop that polls the journal
// one cycle at a time, every 2,500 ms, or every 300 ms while an exchange runs. A batch the stream
// cursor refuses is never shown. Poll answers also tell whether the House is online, offline, not the
// pinned House, or has revoked this desktop.
// Events: "tolva:journal-batch" {events, gen} for every accepted batch, "tolva:journal-refused",
// "tolva:journal-answered" after every cycle's poll (answered or not), "tolva:workspace-applied" {workspace},
// "tolva:workspace-ready" {workspace} when the realm opens on a READY workspace, and
// "tolva:house-online" {wasOffline} / "tolva:house-offline". "tolva:journal-wanted" asks for a cycle now.
// Answers "tolva:workspace", "tolva:board", "tolva:journal" and "tolva:workspace-open".
(function (root) {
  'use strict';

  var bus = root.TolvaBus;
  var D = bus.need('TolvaDom');
  var UI = bus.need('BraskTolvaUI');
  var N = bus.need('TolvaRealmNative');
  var POLL_IDLE_MS = 2500;
  var POLL_EXCHANGE_MS = 300;

  var realmGen = 0;
  var workspace = null;
  var board = null;
  var since = 0;
  var cursor = null;
  var timer = null;
  var cycling = false;
  var loopOn = false;
  var offline = false;

  function conn(label, bad) { bus.emit('tolva:conn', { label: label, bad: bad }); }
  function alarm(title, body) { bus.emit('tolva:alarm', { title: title, body: body }); }

  // Opens the realm's stream on a workspace: the one first contact already read, or a fresh snapshot.
  function open(gen, reuse) {
    return (reuse ? Promise.resolve(reuse) : N.invoke('workspace_snapshot', {})).then(function (answer) {
      if (gen !== realmGen) return;
      if (!applyWorkspace(answer)) {
        conn('Workspace not connected', true);
        probePoll(gen);
        return;
      }
      if (workspace.availability === 'READY') bus.emit('tolva:workspace-ready', { workspace: workspace });
      bus.emit('tolva:thread-load');
      startLoop();
    }, function () {
      if (gen !== realmGen) return;
      conn('Workspace not connected', true);
      probePoll(gen);
    });
  }

  // One poll that asks for the House status without history.
  function probePoll(gen) {
    N.invoke('poll', { since: UI.MAX_SAFE }).then(function (a) {
      if (gen !== realmGen) return;
      if (a && a.ok === true) online();
      else handlePollFailure(a);
    }, function () {});
  }

  function streamHeld(reason) { return root.TolvaI18n.fill('House stream held \u00b7 {reason}', { reason: reason }); }

  function applyWorkspace(answer) {
    var parsed = answer && answer.ok === true ? UI.parseWorkspace(answer.workspace) : { ok: false, reason: N.errorOf(answer) || 'WORKSPACE_UNAVAILABLE' };
    var composed = parsed.ok ? UI.composeBoard(parsed.workspace) : parsed;
    if (!parsed.ok || !composed.ok) {
      workspace = null;
      conn(root.TolvaI18n.fill('Workspace held \u00b7 {reason}', { reason: parsed.reason || composed.reason }), true);
      return false;
    }
    var ws = parsed.workspace;
    workspace = ws;
    since = ws.journal_seq;
    cursor = new UI.StreamCursor(ws.subscription_id, ws.stream_seq);
    bus.emit('tolva:workspace-applied', { workspace: ws });
    renderBoard(composed);
    return true;
  }

  function renderBoard(composed) {
    board = composed;
    [[D.byId('home-board'), composed.home], [D.byId('work-board'), composed.work]].forEach(function (pair) {
      if (!pair[0]) return;
      pair[0].textContent = '';
      if (!pair[1].length) {
        pair[0].appendChild(D.el('p', { className: 'muted', text: 'Nothing on this board yet.' }));
        return;
      }
      pair[0].appendChild(D.el('ul', null, pair[1].map(function (item) {
        return D.el('li', { written: true, attrs: { 'data-kind': item.kind }, text: item.title });
      })));
    });
    bus.emit('tolva:activity-changed');
  }

  function startLoop() {
    loopOn = true;
    schedule(0);
  }
  function stopLoop() {
    loopOn = false;
    if (timer) { clearTimeout(timer); timer = null; }
  }
  function schedule(ms) {
    if (!loopOn) return;
    if (timer) clearTimeout(timer);
    timer = setTimeout(cycle, ms);
  }
  function nextDelay() { return bus.ask('tolva:exchange-active') ? POLL_EXCHANGE_MS : POLL_IDLE_MS; }

  function cycle() {
    timer = null;
    if (cycling || !loopOn) return;
    cycling = true;
    var gen = realmGen;
    N.invoke('poll', { since: since }).then(function (a) {
      if (gen !== realmGen) { schedule(POLL_IDLE_MS); return; }
      bus.emit('tolva:journal-answered');
      if (a && a.ok === true) return acceptBatch(a, gen);
      handlePollFailure(a);
      if (loopOn) schedule(nextDelay());
    }, function () {
      if (gen !== realmGen) { schedule(POLL_IDLE_MS); return; }
      bus.emit('tolva:journal-answered');
      conn('House degraded', true);
      schedule(nextDelay());
    }).then(function () { cycling = false; });
  }

  function acceptBatch(a, gen) {
    var verdict = cursor ? cursor.accept(a) : { ok: false, reason: 'STREAM_NOT_STARTED' };
    if (!verdict.ok) {
      bus.emit('tolva:journal-refused');
      if (verdict.reason === 'STREAM_SUBSCRIPTION_MISMATCH') {
        return N.invoke('workspace_snapshot', {}).then(function (w) {
          if (gen !== realmGen) return;
          conn(applyWorkspace(w) ? 'House stream renewed' : streamHeld(verdict.reason), !workspace);
        }, function () {
          conn(streamHeld(verdict.reason), true);
        }).then(function () { schedule(POLL_IDLE_MS); });
      }
      conn(streamHeld(verdict.reason), true);
      schedule(POLL_IDLE_MS);
      return;
    }
    online();
    since = Math.max(since, a.head);
    bus.emit('tolva:journal-batch', { events: a.events, gen: gen });
    schedule(nextDelay());
  }

  function handlePollFailure(a) {
    var answered = a && a.conn;
    if (answered === 'Offline') { goOffline(); return; }
    if (answered === 'FakeHouse') {
      alarm('This is not your House.', root.TolvaI18n.fill('{reason} Nothing was sent. Your House\'s pin was not changed.', { reason: N.errorOf(a) }));
      return;
    }
    if (answered === 'Revoked') { alarm('This device\'s access was revoked.', 'Your House revoked this desktop. Pair again to continue.'); return; }
    if (answered === 'RepairRequired') {
      alarm('Pairing needs repair.', 'This device\'s credential expired or needs replacement. Pair again with the same pinned House.');
      return;
    }
    conn('House degraded', true);
  }

  function online() {
    var wasOffline = offline;
    offline = false;
    // Told at every turn of the journal: a box already hidden is left as it stands.
    var box = D.byId('offline');
    if (box) D.keepAttribute(box, 'hidden', '');
    var avail = workspace ? workspace.availability : 'NOT_CONNECTED';
    if (avail === 'STALE') conn('House data stale', true);
    else if (avail === 'ERROR') conn('House data unavailable', true);
    else if (avail === 'NOT_CONNECTED') conn('Workspace not connected', true);
    else bus.emit('tolva:conn', { label: N.preview ? 'Synthetic preview' : 'House ready', bad: false, good: true });
    bus.emit('tolva:house-online', { wasOffline: wasOffline });
  }

  // The time of the latest event the page holds, from journal batches and thread pages alike.
  function lastEventAt() {
    var latest = null;
    bus.ask('tolva:thread-view').events.forEach(function (e) {
      if (e && typeof e.at === 'number' && isFinite(e.at) && (latest === null || e.at > latest)) latest = e.at;
    });
    return latest;
  }

  function goOffline() {
    offline = true;
    conn('House offline', true);
    var box = D.byId('offline');
    if (box) box.hidden = false;
    var last = lastEventAt();
    D.setText('offline-last', last !== null
      ? root.TolvaI18n.fill('Last committed continuity: {when}', { when: root.TolvaI18n.dateTime({ dateStyle: 'medium', timeStyle: 'short' }).format(new Date(last * 1000)) })
      : 'No committed continuity on this device yet.');
    bus.emit('tolva:house-offline');
  }

  bus.on('tolva:realm-entering', function (d) { realmGen = d.gen; });
  bus.on('tolva:alarm', stopLoop);
  bus.on('tolva:journal-wanted', function () { schedule(0); });
  bus.answer('tolva:workspace-open', function (d) { return open(d.gen, d.reuse); });
  bus.answer('tolva:workspace', function () { return workspace; });
  bus.answer('tolva:board', function () { return board; });
  bus.answer('tolva:journal', function () { return { since: since, loop: loopOn, offline: offline }; });
})(window);
