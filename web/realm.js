// The main controller: boots the page, chooses the view from the local client state, runs House pairing,
// keeps the House journal stream flowing, loads conversation pages, saves and sends drafts, and keeps the
// open-proposals queue fresh. Every asynchronous step carries a ticket (a generation) and its answer is
// dropped when the ticket moved. Global: TolvaRealm.
(function (root) {
  'use strict';

  var P = root.TolvaPreview;
  var UI = root.BraskTolvaUI;
  var LOCAL_HOUSE = 'http://127.0.0.1:7433';
  var POLL_IDLE_MS = 2500;
  var POLL_EXCHANGE_MS = 300;
  var PAIR_POLL_MS = 2000;
  var PAGE_LIMIT = 50;
  var MAX_EXTRA_PAGES = 12;
  var ONBOARDING_SETTLE_MS = 8000;
  var SELECTED_KEY = 'tolva.thread.selected.v1';
  var MOTION_KEY = 'tolva.motion';
  var CONTEXTS = ['today', 'home', 'work', 'life', 'tolva'];
  var VIEWS = ['view-local-mail', 'view-first-contact', 'view-pair', 'view-alarm', 'view-realm'];
  var PAUSED_SUFFIX = ' Your draft stays here; later queued drafts are paused.';
  var STAYS = ' Your draft stays here.';
  var DRAFT_LABELS = {
    PENDING_OUTCOME: 'DELIVERY UNCONFIRMED — REVIEW HOUSE RECORD',
    LEGACY_DELIVERY_UNKNOWN: 'LEGACY DRAFT — PRIOR DELIVERY UNKNOWN'
  };

  var preview = !!(P && P.active);
  var invoke = P ? P.invoke : function () { return Promise.reject('Native bridge unavailable.'); };
  var nativeInvoke = P ? P.nativeInvoke : invoke;

  var S = {
    conn: '', since: 0, workspace: null, cursor: null, transcript: new UI.Transcript(), pages: {},
    pendingUrl: null, pendingFp: null, asking: false, pairTimer: null, journalTimer: null, cycling: false,
    loopOn: false, offline: false, lastEventAt: null, drafts: [], chain: [], chainBusy: false,
    chainPaused: false, closedDrafts: {}, selected: null, restoredOnce: false, contextGen: 0, selectionGen: 0,
    context: 'today', coreBuild: true, protection: null, firstContactDone: false, firstContactWorkspace: null,
    bootDone: null, bootOk: false, localMailOpen: false, channel: null, onboardingOpen: false, loadingInitial: {},
    board: null
  };

  function $(id) { return document.getElementById(id); }
  function text(id, t) { var e = $(id); if (e) e.textContent = t; }
  function errorOf(answer) {
    if (typeof answer === 'string') return answer;
    return answer && typeof answer.error === 'string' ? answer.error : '';
  }
  function store(key, value) {
    if (preview) return;
    try { root.localStorage.setItem(key, value); } catch (e) { /* storage may be off */ }
  }
  function load(key) { try { return root.localStorage.getItem(key); } catch (e) { return null; } }

  // ---------------------------------------------------------------------------------------------
  // Views and status

  function showView(id) {
    VIEWS.forEach(function (v) {
      var e = $(v);
      if (!e) return;
      var on = v === id;
      e.hidden = !on;
      if (on) e.removeAttribute('inert'); else e.setAttribute('inert', '');
    });
    var pane = $('decision-pane');
    if (pane) { if (id === 'view-realm' && !S.onboardingOpen) pane.removeAttribute('inert'); else pane.setAttribute('inert', ''); }
    document.documentElement.setAttribute('data-view', id);
  }

  function setConn(label, bad) {
    S.conn = label;
    var e = $('conn');
    if (!e) return;
    e.textContent = label;
    e.setAttribute('data-source', label);
    e.setAttribute('data-bad', bad ? 'true' : 'false');
  }

  function problem(id, t) {
    var e = $(id);
    if (!e) return;
    e.textContent = t || '';
    e.hidden = !t;
  }

  function alarm(title, body) {
    stopLoop();
    stopPairing();
    text('alarm-title', title);
    text('alarm-body', body);
    showView('view-alarm');
    setConn(title, true);
  }

  function showContext(name) {
    if (CONTEXTS.indexOf(name) < 0) name = 'today';
    S.context = name;
    CONTEXTS.forEach(function (c) {
      var panel = $('panel-' + c);
      if (panel) panel.hidden = c !== name;
      var tab = $('context-' + c);
      if (tab) tab.setAttribute('aria-pressed', c === name ? 'true' : 'false');
    });
    Array.prototype.forEach.call(document.querySelectorAll('#left-nav [data-context]'), function (b) {
      b.setAttribute('aria-pressed', b.getAttribute('data-context') === name ? 'true' : 'false');
    });
  }

  function contextFromHash() {
    var h = root.location.hash || '';
    if (h === '#/tolva') return 'tolva';
    if (h === '#/tolva/today') return 'today';
    return null;
  }

  // ---------------------------------------------------------------------------------------------
  // Local mail without a House

  function transmitBoard() { return $('transmit-board'); }
  function putBoardBack() {
    var board = transmitBoard();
    var home = $('transmit-home');
    if (board && home && board.parentNode !== home) home.appendChild(board);
    S.localMailOpen = false;
  }

  function checkLocalMail(appState) {
    var entry = $('local-mail-entry');
    var button = $('btn-open-local-mail');
    function set(on) {
      if (entry) entry.hidden = !on;
      if (button) button.disabled = !on;
      return on;
    }
    if (preview) return Promise.resolve(set(false));
    var channel = S.channel;
    var stateP = appState ? Promise.resolve(appState) : nativeInvoke('app_state', {});
    return stateP.then(function (st) {
      if (!channel || !st || !st.client || st.client.channel !== channel || st.conn !== 'Unpaired') return set(false);
      return nativeInvoke('tolva_core_request', { request: { action: 'status' } }).then(function (a) {
        var core = a && a.ok === true && a.core && typeof a.core === 'object' ? a.core : null;
        return set(!!(core && core.schema === 'TOLVA_CORE_ONBOARDING_V1' && core.phase === 'COMPLETE' && core.complete === true));
      });
    }).then(null, function () { return set(false); });
  }

  function openLocalMail() {
    var button = $('btn-open-local-mail');
    if (preview || !button || button.disabled) return false;
    var board = transmitBoard();
    var slot = $('local-mail-slot');
    if (board && slot) slot.appendChild(board);
    S.localMailOpen = true;
    text('local-mail-title', 'Local Mail · House not paired');
    showView('view-local-mail');
    root.dispatchEvent(new CustomEvent('tolva:live-mail-selected'));
    return true;
  }

  // ---------------------------------------------------------------------------------------------
  // Pairing

  function isLocalHouse(url) { return String(url || '').replace(/\/+$/, '') === LOCAL_HOUSE; }

  function showPairing(status) {
    putBoardBack();
    showView('view-pair');
    setConn(status || 'Not paired', false);
    text('pair-status', status || 'Not paired');
  }

  function stopPairing() {
    if (S.pairTimer) { clearTimeout(S.pairTimer); S.pairTimer = null; }
  }

  function showCode(code, url) {
    $('pair-who').hidden = true;
    $('pair-wait').hidden = false;
    text('pair-code', code || '');
    var local = isLocalHouse(url);
    $('pair-approval-hint').hidden = !local;
    $('pair-remote-hint').hidden = local;
    text('pair-wait-title', 'Waiting for approval');
    text('pair-status', 'Waiting for approval');
    setConn('Waiting for approval', false);
  }

  function ask() {
    if (S.asking) return;
    var url = ($('house-url').value || '').trim();
    problem('pair-problem', '');
    if (!url) {
      problem('pair-problem', 'Enter your House address, or choose “Use the House on this computer”.');
      return;
    }
    S.asking = true;
    var btn = $('btn-ask');
    btn.disabled = true;
    btn.textContent = 'Asking the House…';
    $('pair-who').hidden = true;
    invoke('ask_house', { url: url }).then(function (a) {
      if (a && a.ok === true && typeof a.fingerprint === 'string') {
        S.pendingUrl = url;
        S.pendingFp = a.fingerprint;
        text('who-id', String(a.house_id || ''));
        text('who-fp', a.fingerprint);
        $('pair-who').hidden = false;
        return;
      }
      var err = errorOf(a);
      if (a && a.conn === 'Offline') problem('pair-problem', 'No House answered at that address.');
      else if (err === 'CORE_SETUP_INCOMPLETE') problem('pair-problem', 'Finish this computer\u2019s setup before checking the House.');
      else if (err === 'TWIN_LOCAL_HOUSE_REQUIRED') problem('pair-problem', 'Tolva pairs only with the House on this computer. Choose \u201cUse the House on this computer\u201d and ask again.');
      else problem('pair-problem', err || 'Tolva couldn\u2019t check the House. Try again.');
    }, function (e) {
      problem('pair-problem', (typeof e === 'string' && e) || 'Tolva couldn\u2019t check the House. Try again.');
    }).then(function () {
      S.asking = false;
      btn.disabled = false;
      btn.textContent = 'Ask the House who it is';
    });
  }

  function pair() {
    if (!S.pendingUrl || !S.pendingFp) return;
    var url = S.pendingUrl;
    problem('pair-problem', '');
    $('btn-pair').disabled = true;
    invoke('pair', { url: url, fingerprint: S.pendingFp }).then(function (a) {
      if (a && a.ok === true) {
        showCode(typeof a.approval_code === 'string' ? a.approval_code : '', url);
        waitForApproval();
      } else {
        problem('pair-problem', errorOf(a) || 'Pairing did not start. Try again.');
      }
    }, function (e) {
      problem('pair-problem', (typeof e === 'string' && e) || 'Pairing did not start. Try again.');
    }).then(function () { $('btn-pair').disabled = false; });
  }

  function copyCode() {
    var code = $('pair-code').textContent || '';
    if (!/^\d{6}$/.test(code)) { problem('pair-problem', 'Ask the House for a fresh six-digit code.'); return; }
    var url = S.pendingUrl || $('house-url').value;
    if (!isLocalHouse(url)) {
      var done = function () { text('pair-status', 'Code copied. Enter it in the House approval app.'); };
      if (root.navigator.clipboard) root.navigator.clipboard.writeText(code).then(done, done);
      return;
    }
    invoke('open_ulmar_approval', {}).then(function (a) {
      if (!a || a.ok !== true) problem('pair-problem', errorOf(a) || 'The approval window could not open.');
    }, function (e) {
      problem('pair-problem', (typeof e === 'string' && e) || 'The approval window could not open.');
    });
  }

  function waitForApproval() {
    stopPairing();
    invoke('poll_pairing', {}).then(function (a) {
      if (a && a.ok === true && a.conn === 'Connected') { enterRealm(null); return; }
      if (!a || a.ok !== true) {
        $('pair-wait').hidden = true;
        var err = errorOf(a);
        problem('pair-problem', err.indexOf('PAIRING_EXPIRED') >= 0
          ? 'This code expired. Ask the House who it is to start a fresh pairing.' : err || 'Pairing stopped.');
        setConn('Not paired', false);
        return;
      }
      S.pairTimer = setTimeout(waitForApproval, PAIR_POLL_MS);
    }, function (e) {
      $('pair-wait').hidden = true;
      problem('pair-problem', (typeof e === 'string' && e) || 'Pairing stopped.');
    });
  }

  // ---------------------------------------------------------------------------------------------
  // The realm: workspace, journal loop, pages

  function enterRealm(context) {
    stopPairing();
    putBoardBack();
    var gen = ++S.contextGen;
    return runFirstContact().then(function () {
      if (gen !== S.contextGen) return;
      showView('view-realm');
      showContext(context || contextFromHash() || (P && P.context) || S.context || 'today');
      setConn('Checking House', false);
      var reuse = S.firstContactWorkspace;
      S.firstContactWorkspace = null;
      return (reuse ? Promise.resolve(reuse) : invoke('workspace_snapshot', {})).then(function (answer) {
        if (gen !== S.contextGen) return;
        if (!applyWorkspace(answer)) {
          setConn('Workspace not connected', true);
          probePoll(gen);
          return;
        }
        if (S.workspace.availability === 'READY' && root.TolvaMorningWake) root.TolvaMorningWake.start(S.workspace, api);
        loadThread(S.selected);
        startLoop();
      }, function () {
        if (gen !== S.contextGen) return;
        setConn('Workspace not connected', true);
        probePoll(gen);
      });
    });
  }

  // One poll that asks for the House status without history.
  function probePoll(gen) {
    invoke('poll', { since: UI.MAX_SAFE }).then(function (a) {
      if (gen !== S.contextGen) return;
      if (a && a.ok === true) online();
      else handlePollFailure(a);
    }, function () {});
  }

  function applyWorkspace(answer) {
    var parsed = answer && answer.ok === true ? UI.parseWorkspace(answer.workspace) : { ok: false, reason: errorOf(answer) || 'WORKSPACE_UNAVAILABLE' };
    var board = parsed.ok ? UI.composeBoard(parsed.workspace) : parsed;
    if (!parsed.ok || !board.ok) {
      S.workspace = null;
      setConn('Workspace held \u00b7 ' + (parsed.reason || board.reason), true);
      return false;
    }
    var ws = parsed.workspace;
    S.workspace = ws;
    S.since = ws.journal_seq;
    S.cursor = new UI.StreamCursor(ws.subscription_id, ws.stream_seq);
    restoreSelection(ws.thread_heads);
    renderThreadList();
    renderBoard(board);
    return true;
  }

  function restoreSelection(heads) {
    var ids = heads.map(function (h) { return h.id; });
    var next;
    if (!S.restoredOnce) {
      S.restoredOnce = true;
      var stored = load(SELECTED_KEY);
      next = stored && ids.slice(0, 100).indexOf(stored) >= 0 ? stored : null;
    }
    if (!next) next = S.selected && ids.indexOf(S.selected) >= 0 ? S.selected : ids[0] || 'current';
    if (next !== S.selected) { S.selected = next; S.selectionGen++; }
  }

  function selectThread(id) {
    if (id === S.selected) return;
    S.selected = id;
    S.selectionGen++;
    store(SELECTED_KEY, id);
    renderThreadList();
    renderThread();
    loadThread(id);
  }

  function renderThreadList() {
    var list = $('thread-list');
    if (!list || !S.workspace) return;
    var filter = (($('thread-search') || {}).value || '').trim().toLowerCase();
    list.textContent = '';
    S.workspace.thread_heads.forEach(function (h) {
      if (filter && h.title.toLowerCase().indexOf(filter) < 0) return;
      var li = document.createElement('li');
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'thread-head';
      b.setAttribute('data-thread-id', h.id);
      b.setAttribute('aria-current', h.id === S.selected ? 'true' : 'false');
      var title = document.createElement('span');
      title.className = 'thread-title';
      title.setAttribute('data-i18n-skip', '');
      title.textContent = h.title;
      var count = document.createElement('span');
      count.className = 'thread-count';
      count.setAttribute('data-i18n-skip', '');
      count.textContent = String(h.message_count);
      b.append(title, count);
      b.addEventListener('click', function () { selectThread(h.id); showContext('tolva'); });
      li.appendChild(b);
      list.appendChild(li);
    });
  }

  function renderBoard(board) {
    S.board = board;
    var home = $('home-board');
    var work = $('work-board');
    [[home, board.home], [work, board.work]].forEach(function (pair) {
      if (!pair[0]) return;
      pair[0].textContent = '';
      if (!pair[1].length) {
        var p = document.createElement('p');
        p.className = 'muted';
        p.textContent = 'Nothing on this board yet.';
        pair[0].appendChild(p);
        return;
      }
      var ul = document.createElement('ul');
      pair[1].forEach(function (item) {
        var li = document.createElement('li');
        li.setAttribute('data-i18n-skip', '');
        li.setAttribute('data-kind', item.kind);
        li.textContent = item.title;
        ul.appendChild(li);
      });
      pair[0].appendChild(ul);
    });
    announce();
  }

  // What the controller holds, for the scripts that summarise it (the day's activity, the Home activity,
  // the presence's work line, the conversation's times). They get it with the "tolva:activity" event
  // after every repaint of the thread, the drafts, the board or the decisions, or from
  // TolvaRealm.activity(); they only read it.
  function activity() {
    var pane = root.TolvaApprovalPane && root.TolvaApprovalPane.current();
    var events = [];
    Object.keys(S.transcript.threads).forEach(function (t) { events = events.concat(S.transcript.events(t)); });
    return {
      events: events, selected: S.selected, thread: S.selected ? S.transcript.events(S.selected) : [],
      drafts: S.drafts.slice(), home: S.board ? S.board.home.slice() : [], work: S.board ? S.board.work.slice() : [],
      proposals: pane ? pane.projection() : null, offline: S.offline
    };
  }
  function announce() { root.dispatchEvent(new CustomEvent('tolva:activity', { detail: activity() })); }

  function sameDay(seconds) {
    if (typeof seconds !== 'number') return false;
    var d = new Date(seconds * 1000);
    var n = new Date();
    return d.getFullYear() === n.getFullYear() && d.getMonth() === n.getMonth() && d.getDate() === n.getDate();
  }

  function setEarlier(label, show) {
    var b = $('load-earlier');
    if (!b) return;
    b.textContent = label;
    b.hidden = !show;
    b.disabled = label === 'Loading earlier messages\u2026';
  }

  function readPage(threadId, before) {
    return invoke('thread_page', { threadId: threadId, before: before, limit: PAGE_LIMIT }).then(function (a) {
      return UI.parseThreadPage(a, threadId);
    });
  }

  function loadThread(threadId) {
    if (!threadId || !S.workspace || S.workspace.availability !== 'READY') return Promise.resolve();
    var gen = S.contextGen;
    var sel = S.selectionGen;
    var key = threadId + '|' + gen + '|' + sel;
    if (S.loadingInitial[key]) return Promise.resolve();
    S.loadingInitial[key] = true;
    function current() { return gen === S.contextGen && sel === S.selectionGen && threadId === S.selected; }
    var extra = 0;
    function step(before) {
      return readPage(threadId, before).then(function (page) {
        if (!current()) return;
        if (!page) { setEarlier('Could not load earlier days \u00b7 Retry', true); return; }
        S.transcript.add(threadId, page.events);
        S.pages[threadId] = { hasMore: page.has_more };
        renderThread();
        var events = S.transcript.events(threadId);
        var oldest = events.length ? events[0] : null;
        if (page.has_more && oldest && sameDay(oldest.at) && extra < MAX_EXTRA_PAGES) {
          extra++;
          return step(S.transcript.oldestSeq(threadId));
        }
        setEarlier(page.has_more ? (oldest && sameDay(oldest.at) ? 'Earlier today \u00b7 load more' : 'Load earlier days') : '', page.has_more);
      });
    }
    return step(null).then(null, function () {
      if (current()) setEarlier('Could not load earlier days \u00b7 Retry', true);
    }).then(function () { delete S.loadingInitial[key]; });
  }

  function loadEarlier() {
    var threadId = S.selected;
    var before = S.transcript.oldestSeq(threadId);
    if (!threadId || before === null) return;
    var gen = S.contextGen;
    var sel = S.selectionGen;
    setEarlier('Loading earlier messages\u2026', true);
    readPage(threadId, before).then(function (page) {
      if (gen !== S.contextGen || sel !== S.selectionGen || threadId !== S.selected) return;
      if (!page) { setEarlier('Could not load earlier days \u00b7 Retry', true); return; }
      S.transcript.add(threadId, page.events);
      renderThread();
      var oldest = S.transcript.events(threadId)[0];
      setEarlier(oldest && sameDay(oldest.at) ? 'Earlier today \u00b7 load more' : 'Load earlier days', page.has_more);
    }, function () { setEarlier('Could not load earlier days \u00b7 Retry', true); });
  }

  function renderThread() {
    var list = $('thread');
    if (!list) return;
    var events = S.selected ? S.transcript.events(S.selected) : [];
    list.textContent = '';
    events.forEach(function (e) {
      var view = UI.eventView(e);
      var li = document.createElement('li');
      li.className = 'msg msg-' + view.role;
      li.setAttribute('data-seq', String(UI.eventSeq(e)));
      var body = document.createElement('p');
      body.className = 'msg-body';
      body.setAttribute('data-i18n-skip', '');
      body.textContent = view.text; // House text is always text, never markup
      li.appendChild(body);
      list.appendChild(li);
    });
    var head = S.workspace && S.workspace.thread_heads.filter(function (h) { return h.id === S.selected; })[0];
    var title = $('thread-title');
    if (title) { title.setAttribute('data-i18n-skip', ''); title.textContent = head ? head.title : 'Tolva'; }
    announce();
  }

  // The journal loop: one cycle at a time.
  function startLoop() {
    S.loopOn = true;
    schedule(0);
  }
  function stopLoop() {
    S.loopOn = false;
    if (S.journalTimer) { clearTimeout(S.journalTimer); S.journalTimer = null; }
  }
  function schedule(ms) {
    if (!S.loopOn) return;
    if (S.journalTimer) clearTimeout(S.journalTimer);
    S.journalTimer = setTimeout(cycle, ms);
  }
  function exchangeActive() { return !!(root.TolvaExchangeCycle && root.TolvaExchangeCycle.active()); }
  function nextDelay() { return exchangeActive() ? POLL_EXCHANGE_MS : POLL_IDLE_MS; }

  function cycle() {
    S.journalTimer = null;
    if (S.cycling || !S.loopOn) return;
    S.cycling = true;
    var gen = S.contextGen;
    invoke('poll', { since: S.since }).then(function (a) {
      if (gen !== S.contextGen) { schedule(POLL_IDLE_MS); return; }
      if (root.TolvaRoutingPanel && root.TolvaRoutingPanel.refresh) {
        try { root.TolvaRoutingPanel.refresh(S.selected); } catch (e) { /* the panel reports its own state */ }
      }
      if (a && a.ok === true) return acceptBatch(a, gen);
      handlePollFailure(a);
      if (S.loopOn) schedule(nextDelay());
    }, function () {
      setConn('House degraded', true);
      schedule(nextDelay());
    }).then(function () { S.cycling = false; });
  }

  function acceptBatch(a, gen) {
    var verdict = S.cursor ? S.cursor.accept(a) : { ok: false, reason: 'STREAM_NOT_STARTED' };
    if (!verdict.ok) {
      if (root.TolvaRuntimeSignal) root.TolvaRuntimeSignal.clear();
      if (verdict.reason === 'STREAM_SUBSCRIPTION_MISMATCH') {
        return invoke('workspace_snapshot', {}).then(function (w) {
          if (gen !== S.contextGen) return;
          setConn(applyWorkspace(w) ? 'House stream renewed' : 'House stream held \u00b7 ' + verdict.reason, !S.workspace);
        }, function () {
          setConn('House stream held \u00b7 ' + verdict.reason, true);
        }).then(function () { schedule(POLL_IDLE_MS); });
      }
      setConn('House stream held \u00b7 ' + verdict.reason, true);
      schedule(POLL_IDLE_MS);
      return;
    }
    online();
    var byThread = {};
    a.events.forEach(function (e) {
      if (!e || typeof e !== 'object') return;
      var t = typeof e.thread_id === 'string' ? e.thread_id : S.selected;
      (byThread[t] = byThread[t] || []).push(e);
      if (typeof e.at === 'number') S.lastEventAt = e.at;
      if (root.TolvaPresence) root.TolvaPresence.take(e);
    });
    Object.keys(byThread).forEach(function (t) { S.transcript.add(t, byThread[t]); });
    if (root.TolvaExchangeCycle) root.TolvaExchangeCycle.settle(a.events);
    if (root.TolvaTraceDock) root.TolvaTraceDock.push(a.events);
    if (root.TolvaRuntimeSignal) a.events.forEach(function (e) { root.TolvaRuntimeSignal.take(e); });
    S.since = Math.max(S.since, a.head);
    refreshApprovals(gen);
    if (root.TolvaPresence) root.TolvaPresence.sweep();
    renderThread();
    schedule(nextDelay());
  }

  function handlePollFailure(a) {
    var conn = a && a.conn;
    if (conn === 'Offline') { offline(); return; }
    if (conn === 'FakeHouse') {
      alarm('This is not your House.', errorOf(a) + ' Nothing was sent. Your House\u2019s pin was not changed.');
      return;
    }
    if (conn === 'Revoked') { alarm('This device\u2019s access was revoked.', 'Your House revoked this desktop. Pair again to continue.'); return; }
    if (conn === 'RepairRequired') {
      alarm('Pairing needs repair.', 'This device\u2019s credential expired or needs replacement. Pair again with the same pinned House.');
      return;
    }
    setConn('House degraded', true);
  }

  function online() {
    var wasOffline = S.offline;
    S.offline = false;
    var box = $('offline');
    if (box) box.hidden = true;
    var avail = S.workspace ? S.workspace.availability : 'NOT_CONNECTED';
    if (avail === 'STALE') setConn('House data stale', true);
    else if (avail === 'ERROR') setConn('House data unavailable', true);
    else if (avail === 'NOT_CONNECTED') setConn('Workspace not connected', true);
    else setConn(preview ? 'Synthetic preview' : 'House ready', false);
    $('btn-send').textContent = 'Send';
    if (wasOffline) listDrafts();
  }

  function offline() {
    S.offline = true;
    if (root.TolvaExchangeCycle) root.TolvaExchangeCycle.reset();
    setConn('House offline', true);
    var box = $('offline');
    if (box) box.hidden = false;
    text('offline-last', S.lastEventAt
      ? 'Last committed continuity: ' + new Date(S.lastEventAt * 1000).toLocaleString()
      : 'No committed continuity on this device yet.');
    $('btn-send').textContent = 'Save Tolva draft';
    listDrafts();
  }

  // ---------------------------------------------------------------------------------------------
  // Open proposals

  function refreshApprovals(gen) {
    var pane = root.TolvaApprovalPane && root.TolvaApprovalPane.current();
    if (!pane) return;
    var token = pane.beginRead();
    invoke('approval_state', {}).then(function (a) {
      if (gen !== S.contextGen || root.TolvaApprovalPane.current() !== pane) return;
      pane.apply(token, a);
    }, function () {
      if (gen !== S.contextGen || root.TolvaApprovalPane.current() !== pane) return;
      pane.fail(token);
    });
  }

  function reviewProposal(proposalId, fromMorning) {
    var args = typeof proposalId === 'string' ? { proposalId: proposalId } : {};
    return invoke('open_mirell_approval', args).then(function (a) {
      if (!a || a.ok !== true) throw errorOf(a);
    }).then(null, function () {
      var line = fromMorning ? 'Could not open Mirell. Your decisions are unchanged.' : 'Approval window unavailable';
      text('delivery-status', line);
      return line;
    });
  }

  // ---------------------------------------------------------------------------------------------
  // Drafts and sending

  function listDrafts() {
    return invoke('app_state', {}).then(function (a) {
      S.drafts = a && Array.isArray(a.drafts) ? a.drafts.filter(function (d) { return d && typeof d.client_msg_id === 'string'; }) : [];
      renderDrafts();
      return a;
    }, function () { return null; });
  }

  function draftLabel(state) { return DRAFT_LABELS[state] || 'LOCAL DRAFT — NOT SENT'; }

  function renderDrafts() {
    var list = $('drafts');
    if (!list) return;
    list.textContent = '';
    S.drafts.forEach(function (d) {
      var li = document.createElement('li');
      li.className = 'draft';
      li.setAttribute('data-draft-id', d.client_msg_id);
      var label = document.createElement('span');
      label.className = 'draft-label';
      label.textContent = draftLabel(d.state);
      var body = document.createElement('p');
      body.className = 'draft-text';
      body.setAttribute('data-i18n-skip', '');
      body.textContent = typeof d.text === 'string' ? d.text : '';
      var discard = document.createElement('button');
      discard.type = 'button';
      discard.className = 'ghost';
      discard.textContent = 'Discard';
      discard.addEventListener('click', function () { discardDraft(d.client_msg_id); });
      li.append(label, body, discard);
      if (!S.offline && !preview) {
        var send = document.createElement('button');
        send.type = 'button';
        send.textContent = 'Send / check status';
        var uncertain = d.state === 'PENDING_OUTCOME' || d.state === 'LEGACY_DELIVERY_UNKNOWN';
        var inChain = S.chain.some(function (c) { return c.id === d.client_msg_id; });
        send.disabled = uncertain || exchangeActive() || inChain || !!S.closedDrafts[d.client_msg_id];
        send.addEventListener('click', function () {
          enqueue({ id: d.client_msg_id, text: d.text, thread: S.selected });
        });
        li.appendChild(send);
      }
      list.appendChild(li);
    });
    announce();
  }

  function discardDraft(id) {
    return invoke('discard_draft', { draftId: id }).then(function (a) {
      if (a && a.ok === true && Array.isArray(a.drafts)) { S.drafts = a.drafts; renderDrafts(); return true; }
      return false;
    }, function () { return false; });
  }

  function notice(t) { text('delivery-status', t); }

  function send() {
    var input = $('input');
    var body = (input.value || '').trim();
    if (!body) return;
    if (exchangeActive()) { notice('One second\u2026 Tolva is completing this exchange. Your draft stays here.'); }
    var thread = S.selected;
    var asTyped = input.value;
    invoke('save_draft', { text: body }).then(function (a) {
      var drafts = a && a.ok === true && Array.isArray(a.drafts) ? a.drafts : null;
      var last = drafts && drafts.length ? drafts[drafts.length - 1] : null;
      var id = last && typeof last.client_msg_id === 'string' ? last.client_msg_id : null;
      if (!id) {
        notice((errorOf(a) || 'Could not save your draft with a stable ID.') + ' Could not save your draft. Your text is still in the composer.');
        return;
      }
      if (input.value === asTyped) input.value = '';
      S.drafts = drafts;
      renderDrafts();
      if (S.offline || exchangeActive()) return;
      enqueue({ id: id, text: body, thread: thread });
    }, function (e) {
      notice(((typeof e === 'string' && e) || 'Could not save your draft with a stable ID.') + ' Could not save your draft. Your text is still in the composer.');
    });
  }

  function enqueue(draft) {
    if (S.chain.some(function (c) { return c.id === draft.id; })) return;
    S.chain.push(draft);
    S.chainPaused = false;
    notice('Queued on this desktop \u2014 your draft is saved.');
    renderDrafts();
    runChain();
  }

  function runChain() {
    if (S.chainBusy || S.chainPaused || !S.chain.length) return;
    S.chainBusy = true;
    var draft = S.chain[0];
    deliver(draft).then(function (outcome) {
      S.chainBusy = false;
      if (outcome.ok) {
        S.chain.shift();
        notice(outcome.notice);
        schedule(0);
        runChain();
      } else {
        S.chainPaused = true;
        if (outcome.closed) S.closedDrafts[draft.id] = true;
        S.chain.shift();
        notice(outcome.keep ? outcome.notice : pausedNotice(outcome.notice));
      }
      renderDrafts();
    });
  }

  // Most refusals already say the draft stays; the pause is then added once, not a second "stays here".
  function pausedNotice(text) {
    if (text.slice(-STAYS.length) === STAYS) return text.slice(0, -STAYS.length) + PAUSED_SUFFIX;
    return text + PAUSED_SUFFIX;
  }

  function fail(t, extra) { return Object.assign({ ok: false, notice: t }, extra || {}); }

  function deliver(draft) {
    return invoke('app_state', {}).then(function (st) {
      var drafts = st && Array.isArray(st.drafts) ? st.drafts : [];
      var held = drafts.filter(function (d) { return d && d.client_msg_id === draft.id; })[0];
      if (!held) return fail('Saved draft unavailable. Nothing was sent.');
      if (held.state === 'LEGACY_DELIVERY_UNKNOWN' || held.state === 'PENDING_OUTCOME') {
        return fail('This older draft has an unknown delivery outcome. Review the House record before sending it again.');
      }
      if (draft.thread !== S.selected) {
        return fail('The conversation changed while this draft was waiting. Open its original conversation before sending it.');
      }
      var session = root.TolvaNativeRouteSession;
      if (!session) return fail('Routing is unavailable. Your draft stays here.');
      if (session.override && session.override() === 'LOCAL_PRIVATE') {
        return fail('Local / private \u2014 kept here. Nothing was sent.', { keep: true });
      }
      return session.refresh(draft.thread).then(function (state) {
        if (held.turn_id) return session.status(held.turn_id);
        if (!state || !state.ok || !state.available || state.consentHold || state.status !== 'OK') {
          return { ok: false, notice: 'Model routing is on hold. Your draft stays here.' };
        }
        var choose = state.consent === 'NONE' && !session.override()
          ? (root.TolvaRoutingPanel ? root.TolvaRoutingPanel.ask(draft.thread) : Promise.resolve(null))
          : Promise.resolve(true);
        return choose.then(function (choice) {
          if (!choice) return { ok: false, notice: 'Kept here \u2014 nothing was sent.', keep: true };
          if (draft.thread !== S.selected) {
            return { ok: false, notice: 'The conversation changed while this draft was waiting. Open its original conversation before sending it.' };
          }
          if (root.TolvaExchangeCycle) root.TolvaExchangeCycle.begin(draft.id);
          return session.sendTurn({ thread_id: draft.thread, client_message_id: draft.id, payload: draft.text });
        });
      }).then(function (result) {
        if (!result || !result.ok) {
          if (root.TolvaExchangeCycle) root.TolvaExchangeCycle.reset();
          return fail((result && result.notice) || 'Model routing is on hold. Your draft stays here.',
            { closed: !!(result && result.closed), keep: !!(result && result.keep) });
        }
        return discardDraft(draft.id).then(function (removed) {
          if (!removed) return { ok: true, notice: 'The House recorded this turn, but the local draft could not be cleared. Checking again will use the same ID.' };
          return { ok: true, notice: result.notice || 'Delivered to your House.' };
        });
      });
    }, function () { return fail('Saved draft unavailable. Nothing was sent.'); });
  }

  // ---------------------------------------------------------------------------------------------
  // First contact, core setup and onboarding

  function runFirstContact() {
    if (S.firstContactDone || !root.TolvaFirstContact) return Promise.resolve();
    var fc = root.TolvaFirstContact;
    var onboarding = preview ? Promise.resolve(null) : nativeInvoke('tolva_onboarding', { request: { op: 'get' } }).then(null, function () { return null; });
    return onboarding.then(function (ob) {
      var prefs = fc.storedPreferences();
      if (ob && ob.completed === true && ob.preferences && typeof ob.preferences === 'object') prefs = fc.fromOnboarding(ob.preferences, prefs);
      var needsWarning = !!(root.TolvaRecoveryWarning && root.TolvaRecoveryWarning.needsAcknowledgement());
      if (prefs && !needsWarning) { S.firstContactDone = true; return; }
      showView('view-first-contact');
      setConn('Connecting', false);
      return fc.run($('first-contact'), {
        preview: preview,
        check: function () {
          return invoke('workspace_snapshot', {}).then(function (w) {
            var ok = w && w.ok === true && w.workspace && w.workspace.availability === 'READY';
            if (ok) S.firstContactWorkspace = w;
            return !!ok;
          }, function () { return false; });
        }
      }).then(function () { S.firstContactDone = true; });
    });
  }

  function afterCoreComplete() {
    S.bootDone.then(function (ok) {
      if (!ok) return;
      checkLocalMail(null).then(function () {
        return nativeInvoke('tolva_onboarding', { request: { op: 'get' } });
      }).then(function (ob) {
        var settled = ob && ob.completed === true && typeof ob.completed_at_ms === 'number' &&
          Date.now() - ob.completed_at_ms > ONBOARDING_SETTLE_MS;
        if (!settled) openOnboarding();
        else openLocalMail();
      }, function () { /* onboarding unavailable: the current view stays */ });
    });
  }

  function openOnboarding() {
    if (S.onboardingOpen || !root.TolvaOnboarding) return;
    S.onboardingOpen = true;
    var inert = ['stage', 'tolva-core-root', 'decision-pane', 'activity-rail'];
    inert.forEach(function (id) { var e = $(id); if (e) e.setAttribute('inert', ''); });
    root.TolvaOnboarding.open($('tolva-onboarding-root'), {
      invoke: nativeInvoke,
      done: function () {
        S.onboardingOpen = false;
        inert.forEach(function (id) { var e = $(id); if (e) e.removeAttribute('inert'); });
        if (!openLocalMail() && S.workspace) showContext('home');
        if (root.TolvaLifeProfile && root.TolvaLifeProfile.refresh) root.TolvaLifeProfile.refresh();
      }
    });
  }

  // ---------------------------------------------------------------------------------------------
  // Boot

  function bind() {
    S.channel = preview ? null : UI.channelWord();
    document.documentElement.setAttribute('data-tolva-channel', S.channel || 'none');
    $('pair-ask').addEventListener('submit', function (e) { e.preventDefault(); ask(); });
    $('btn-local-house').addEventListener('click', function () { $('house-url').value = LOCAL_HOUSE; problem('pair-problem', ''); });
    $('btn-pair').addEventListener('click', pair);
    $('btn-copy-code').addEventListener('click', copyCode);
    $('btn-open-local-mail').addEventListener('click', openLocalMail);
    $('btn-local-mail-pair').addEventListener('click', function () { showPairing('Not paired'); });
    $('btn-repair').addEventListener('click', function () { showPairing('Not paired'); });
    $('composer').addEventListener('submit', function (e) { e.preventDefault(); send(); });
    $('input').addEventListener('keydown', function (e) {
      if (e.key === 'Enter' && (e.metaKey || e.ctrlKey)) { e.preventDefault(); send(); }
    });
    $('load-earlier').addEventListener('click', loadEarlier);
    $('thread-search').addEventListener('input', renderThreadList);
    Array.prototype.forEach.call(document.querySelectorAll('[data-context]'), function (b) {
      if (b.tagName !== 'BUTTON') return;
      b.addEventListener('click', function () { showContext(b.getAttribute('data-context')); });
    });
    root.addEventListener('hashchange', function () {
      var c = contextFromHash();
      if (c && !$('view-realm').hidden) showContext(c);
    });
    var motion = load(MOTION_KEY);
    var orb = $('presence-orb');
    if (orb && (motion === 'still' || motion === 'calm' || motion === 'alive')) orb.setAttribute('data-motion', motion);
    if (preview) {
      $('input').disabled = true;
      $('btn-send').disabled = true;
      $('input').placeholder = 'The composer is off in the synthetic preview.';
    }
  }

  function boot() {
    var release;
    S.bootDone = new Promise(function (r) { release = r; });
    bind();
    var paneEl = $('decision-pane');
    if (paneEl && root.TolvaApprovalPane) {
      var pane = root.TolvaApprovalPane.mount(paneEl, { invoke: invoke });
      if (root.TolvaNeedsRail) root.TolvaNeedsRail.attach(pane, { review: reviewProposal });
      pane.onChange(announce);
    }
    if (root.TolvaRoutingPanel && $('routing-panel')) root.TolvaRoutingPanel.mount($('routing-panel'));
    if (!preview && root.TolvaCoreSetup && $('tolva-core-root')) {
      var core = root.TolvaCoreSetup.mount($('tolva-core-root'), { invoke: nativeInvoke });
      core.onComplete(afterCoreComplete);
    }
    invoke('app_state', {}).then(function (st) {
      if (!st || typeof st !== 'object' || typeof st.conn !== 'string') throw new Error('app_state');
      S.coreBuild = st.core_build !== false;
      if (!preview && st.encryption_root === 'present') S.protection = st;
      if (typeof st.house_url === 'string' && st.house_url) $('house-url').value = st.house_url;
      checkLocalMail(preview ? null : st);
      if (st.conn === 'Connected') {
        setConn('Connecting', false);
        return enterRealm(null).then(listDrafts);
      }
      if (st.conn === 'Pairing') {
        showPairing('Not paired');
        if (typeof st.approval_code === 'string' && st.approval_code) {
          S.pendingUrl = st.house_url;
          showCode(st.approval_code, st.house_url);
          waitForApproval();
        } else {
          text('pair-status', 'Pairing needs a fresh code');
          setConn('Pairing needs a fresh code', true);
          problem('pair-problem', 'This request began before Tolva could restore the code. Ask the House again to start a fresh pairing.');
        }
        return;
      }
      if (st.conn === 'Revoked') { alarm('This device\u2019s access was revoked.', 'Your House revoked this desktop. Pair again to continue.'); return; }
      if (st.conn === 'RepairRequired') { alarm('Pairing needs repair.', 'Pair again with the same pinned House.'); return; }
      showPairing('Not paired');
    }).then(function () {
      S.bootOk = true;
      release(true);
    }, function () {
      problem('boot-problem', 'Tolva startup could not complete. Close and reopen the app to try again.');
      showPairing('Not paired');
      release(false);
    });
  }

  var api = {
    state: function () {
      return {
        conn: S.conn, since: S.since, selected: S.selected, offline: S.offline, context: S.context,
        chain: S.chain.map(function (c) { return c.id; }), paused: S.chainPaused, loop: S.loopOn
      };
    },
    showContext: showContext,
    openLocalMail: openLocalMail,
    reviewProposal: reviewProposal,
    isLocalHouse: isLocalHouse,
    listDrafts: listDrafts,
    selectThread: selectThread,
    activity: activity
  };
  root.TolvaRealm = api;

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
  else boot();
})(window);
