// The conversations: the thread list, the chosen thread (kept in page-local storage), its messages and
// their pages. A thread's pages load newest first; while the oldest message loaded is from today the
// page before it is read at once (at most 12 more), so today's conversation shows whole. A page that
// arrives after the owner chose another thread, or after the realm was entered again, is dropped.
// Journal batches ("tolva:journal-batch") add to the threads they name. It answers
// "tolva:thread-selected" and "tolva:thread-view"; "tolva:thread-chosen" {id} chooses a thread.
(function (root) {
  'use strict';

  var bus = root.TolvaBus;
  var D = bus.need('TolvaDom');
  var UI = bus.need('BraskTolvaUI');
  var N = bus.need('TolvaRealmNative');
  var Modal = bus.need('TolvaModal');
  var Place = bus.need('TolvaPlace');
  var PAGE_LIMIT = 50;
  var MAX_EXTRA_PAGES = 12;
  var SELECTED_KEY = 'tolva.thread.selected.v1';
  var LOADING = 'Loading earlier messages\u2026';
  var RETRY = 'Could not load earlier days \u00b7 Retry';

  var transcript = new UI.Transcript();
  var selected = null;
  var selectionGen = 0;
  var restoredOnce = false;
  var realmGen = 0;
  var loadingInitial = {};
  // "thread|realm generation" of every thread whose newest page was taken in.
  var newestTaken = {};

  function workspace() { return bus.ask('tolva:workspace'); }
  function changed() { bus.emit('tolva:activity-changed'); }

  // The first workspace may bring back the thread chosen in an earlier session, when it is among the
  // first 100 heads; later ones keep the current choice while it still exists.
  function restoreSelection(heads) {
    var ids = heads.map(function (h) { return h.id; });
    var next;
    if (!restoredOnce) {
      restoredOnce = true;
      var stored = N.load(SELECTED_KEY);
      next = stored && ids.slice(0, 100).indexOf(stored) >= 0 ? stored : null;
    }
    if (!next) next = selected && ids.indexOf(selected) >= 0 ? selected : ids[0] || 'current';
    if (next !== selected) { selected = next; selectionGen++; }
  }

  // Another thread chosen starts at its foot, with its newest messages.
  function selectThread(id) {
    if (id === selected) return;
    selected = id;
    selectionGen++;
    Place.forget(D.byId('panel-tolva'));
    N.store(SELECTED_KEY, id);
    renderThreadList();
    renderThread();
    loadThread(id);
  }

  function isMessage(e) { return e.type === 'user.message.committed' || e.type === 'tolva.response.committed'; }

  // A head's message count as the workspace gave it, plus the messages that reached the thread since.
  function messageCount(h) {
    return h.message_count + transcript.events(h.id).filter(function (e) {
      return UI.eventSeq(e) > h.last_sequence && isMessage(e);
    }).length;
  }

  // Drawn again at every turn of the journal: a conversation's row (and the focus on its button) stays,
  // keyed by the conversation, and only what changed in it is written.
  function renderThreadList() {
    var target = D.byId('thread-list');
    var ws = workspace();
    if (!target || !ws) return;
    var filter = ((D.byId('thread-search') || {}).value || '').trim().toLowerCase();
    var list = D.el('ul');
    var heads = ws.thread_heads.filter(function (h) { return !filter || h.title.toLowerCase().indexOf(filter) >= 0; });
    if (!heads.length) {
      list.appendChild(D.el('li', { className: 'muted thread-none', text: filter ? 'No conversation matches your search.' : 'No conversations yet.' }));
    }
    heads.forEach(function (h) {
      var b = D.el('button', {
        type: 'button', className: 'thread-head',
        attrs: { 'data-thread-id': h.id, 'aria-current': h.id === selected ? 'true' : 'false' }
      }, [
        D.el('span', { className: 'thread-title', written: true, text: h.title }),
        D.el('span', { className: 'thread-count', skip: true, text: String(messageCount(h)) })
      ]);
      b.addEventListener('click', function () {
        selectThread(h.id);
        bus.emit('tolva:show-context', { name: 'tolva' });
      });
      list.appendChild(D.el('li', { attrs: { 'data-key': h.id } }, [b]));
    });
    D.sync(target, list);
  }

  // The conversation, drawn again at every turn of the journal: each message stays, keyed by its place in
  // the journal, with the day lines and times the history adds to it.
  function renderThread() {
    var target = D.byId('thread');
    if (!target) return;
    var events = selected ? transcript.events(selected) : [];
    var list = D.el('ol');
    events.forEach(function (e) {
      var view = UI.eventView(e);
      // House text is always text, never markup.
      var body = view.role === 'system'
        ? D.el('p', { className: 'msg-event' }, [D.el('span', { text: view.label }),
          view.text ? ' \u00b7 ' : null, view.text ? D.el('span', { className: 'msg-body', written: true, text: view.text }) : null])
        : D.el('p', { className: 'msg-body', written: true, text: view.text });
      var seq = String(UI.eventSeq(e));
      list.appendChild(D.el('li', { className: 'msg msg-' + view.role, attrs: { 'data-seq': seq, 'data-key': seq } }, [body]));
    });
    D.sync(target, list);
    var ws = workspace();
    var head = ws && ws.thread_heads.filter(function (h) { return h.id === selected; })[0];
    var title = D.byId('thread-title');
    if (title) {
      D.keepAttribute(title, 'data-i18n-skip', '');
      D.keepAttribute(title, 'dir', 'auto');
      D.keepText(title, head ? head.title : 'Tolva');
    }
    drawnDay = today();
    changed();
  }

  function sameDay(seconds) {
    if (typeof seconds !== 'number') return false;
    var d = new Date(seconds * 1000);
    var n = new Date();
    return d.getFullYear() === n.getFullYear() && d.getMonth() === n.getMonth() && d.getDate() === n.getDate();
  }

  // While a page loads the button says so and stays busy, not disabled, so that the press keeps the focus;
  // a second press meanwhile reads nothing. Once the whole thread is loaded it goes, and a focus it held
  // moves on to the next control of the conversation.
  var earlierLoading = false;
  function setEarlier(label, show) {
    var b = D.byId('load-earlier');
    if (!b) return;
    var held = document.activeElement === b;
    earlierLoading = label === LOADING;
    b.textContent = label;
    b.hidden = !show;
    D.busy(b, earlierLoading);
    if (held && !show) Modal.focusOn(Modal.controlAfter(b, D.byId('panel-tolva')));
  }

  function readPage(threadId, before) {
    return N.invoke('thread_page', { threadId: threadId, before: before, limit: PAGE_LIMIT }).then(function (a) {
      return UI.parseThreadPage(a, threadId);
    });
  }

  function loadThread(threadId) {
    var ws = workspace();
    if (!threadId || !ws || ws.availability !== 'READY') return Promise.resolve();
    var gen = realmGen;
    var sel = selectionGen;
    var key = threadId + '|' + gen + '|' + sel;
    if (loadingInitial[key]) return Promise.resolve();
    loadingInitial[key] = true;
    function current() { return gen === realmGen && sel === selectionGen && threadId === selected; }
    var extra = 0;
    function step(before) {
      return readPage(threadId, before).then(function (page) {
        if (!current()) return;
        if (!page) { setEarlier(RETRY, true); return; }
        if (before === null) newestTaken[threadId + '|' + gen] = true;
        transcript.add(threadId, page.events);
        renderThread();
        var events = transcript.events(threadId);
        var oldest = events.length ? events[0] : null;
        if (page.has_more && oldest && sameDay(oldest.at) && extra < MAX_EXTRA_PAGES) {
          extra++;
          return step(transcript.oldestSeq(threadId));
        }
        setEarlier(page.has_more ? (oldest && sameDay(oldest.at) ? 'Earlier today \u00b7 load more' : 'Load earlier days') : '', page.has_more);
      });
    }
    return step(null).then(null, function () {
      if (current()) setEarlier(RETRY, true);
    }).then(function () { delete loadingInitial[key]; });
  }

  // Until the thread's newest page was taken in (it failed), the button's retry reads the newest page
  // again; afterwards it reads the page before the oldest message.
  function loadEarlier() {
    var threadId = selected;
    if (!threadId || earlierLoading) return;
    var before = transcript.oldestSeq(threadId);
    if (!newestTaken[threadId + '|' + realmGen] || before === null) {
      setEarlier(LOADING, true);
      loadThread(threadId);
      return;
    }
    var gen = realmGen;
    var sel = selectionGen;
    setEarlier(LOADING, true);
    readPage(threadId, before).then(function (page) {
      if (gen !== realmGen || sel !== selectionGen || threadId !== selected) return;
      if (!page) { setEarlier(RETRY, true); return; }
      transcript.add(threadId, page.events);
      renderThread();
      var oldest = transcript.events(threadId)[0];
      setEarlier(oldest && sameDay(oldest.at) ? 'Earlier today \u00b7 load more' : 'Load earlier days', page.has_more);
    }, function () { setEarlier(RETRY, true); });
  }

  // The local day the conversation was last drawn on: its day lines say Today and Yesterday.
  var drawnDay = null;
  function today() {
    var d = new Date();
    return d.getFullYear() + '-' + d.getMonth() + '-' + d.getDate();
  }

  // A batch's events go to the thread they name, or to the chosen one when they name none. A batch that
  // brings nothing leaves the conversations as they are drawn, unless the day turned since.
  function takeBatch(events) {
    if (!events.length && drawnDay === today()) return;
    var byThread = {};
    events.forEach(function (e) {
      if (!e || typeof e !== 'object') return;
      var t = typeof e.thread_id === 'string' ? e.thread_id : selected;
      (byThread[t] = byThread[t] || []).push(e);
    });
    Object.keys(byThread).forEach(function (t) { transcript.add(t, byThread[t]); });
    renderThread();
    renderThreadList();
  }

  // The top bar's search looks through the same conversations: it fills the left pane's search and
  // shows the conversation; Enter opens the first match, unless an input method takes it to end what it
  // composes.
  function searchFromTopBar(e) {
    var from = D.byId('global-search');
    var into = D.byId('thread-search');
    if (!from || !into) return;
    into.value = from.value;
    renderThreadList();
    if (e.type === 'keydown') {
      if (e.key !== 'Enter' || Modal.composing(e)) return;
      e.preventDefault();
      var first = document.querySelector('#thread-list button[data-thread-id]');
      if (first) first.click(); else bus.emit('tolva:show-context', { name: 'tolva' });
    }
  }

  bus.on('tolva:realm-entering', function (d) { realmGen = d.gen; });
  bus.on('tolva:workspace-applied', function (d) {
    restoreSelection(d.workspace.thread_heads);
    renderThreadList();
  });
  bus.on('tolva:journal-batch', function (d) { takeBatch(d.events); });
  bus.on('tolva:thread-load', function () { loadThread(selected); });
  bus.on('tolva:thread-chosen', function (d) { selectThread(d.id); });
  bus.answer('tolva:thread-selected', function () { return selected; });
  bus.answer('tolva:thread-view', function () {
    var events = [];
    Object.keys(transcript.threads).forEach(function (t) { events = events.concat(transcript.events(t)); });
    return { events: events, selected: selected, thread: selected ? transcript.events(selected) : [] };
  });

  function mount() {
    D.byId('load-earlier').addEventListener('click', loadEarlier);
    D.byId('thread-search').addEventListener('input', renderThreadList);
    var global = D.byId('global-search');
    if (global) { global.addEventListener('input', searchFromTopBar); global.addEventListener('keydown', searchFromTopBar); }
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', mount); else mount();
})(window);
