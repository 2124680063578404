// The realm's start: mounts core setup, reads the local client state and opens the view it calls for
// (the realm, a pairing in progress, the alarm or the pairing view). Entering the realm runs first
// contact when no display preferences are kept yet, then opens the journal stream; each entry
// is a new realm generation ("tolva:realm-entering" {gen}) and every part drops answers of an older one.
// When core setup completes, onboarding opens (or local mail, once onboarding has settled).
// It gathers the parts' state into the "tolva:activity" snapshot after every "tolva:activity-changed",
// and publishes the realm's small API for the page and its tests. Global: TolvaRealm.
(function (root) {
  'use strict';

  var bus = root.TolvaBus;
  var D = bus.need('TolvaDom');
  var N = bus.need('TolvaRealmNative');
  var FirstContact = bus.need('TolvaFirstContact');
  var Onboarding = bus.need('TolvaOnboarding');
  var CoreSetup = bus.need('TolvaCoreSetup');
  var ONBOARDING_SETTLE_MS = 8000;
  // Scripts the realm tells things to without asking them anything back; each marks itself mounted.
  var LISTENERS = ['tolva-presence', 'trace-dock', 'runtime-signal', 'morning-wake', 'tolva-calm', 'chat-history',
    'today-activity', 'tolva-home-activity', 'presence-work', 'tolva-life-profile', 'tolva-transmit'];

  var realmGen = 0;
  var firstContactDone = false;
  var firstContactWorkspace = null;
  var onboardingOpen = false;
  var bootDone = null;

  function conn(label, bad) { bus.emit('tolva:conn', { label: label, bad: bad }); }
  function alarm(title, body) { bus.emit('tolva:alarm', { title: title, body: body }); }
  function showPairing(status) { bus.ask('tolva:show-pairing', status); }

  function enterRealm(context) {
    var gen = ++realmGen;
    bus.emit('tolva:realm-entering', { gen: gen });
    return runFirstContact().then(function () {
      if (gen !== realmGen) return;
      bus.emit('tolva:show-view', { id: 'view-realm' });
      bus.emit('tolva:show-context', { name: context, start: true });
      conn('Checking House', false);
      var reuse = firstContactWorkspace;
      firstContactWorkspace = null;
      return bus.ask('tolva:workspace-open', { gen: gen, reuse: reuse });
    });
  }

  function runFirstContact() {
    if (firstContactDone) return Promise.resolve();
    var onboarding = N.preview ? Promise.resolve(null) : N.nativeInvoke('tolva_onboarding', { request: { op: 'get' } }).then(null, function () { return null; });
    return onboarding.then(function (answer) {
      var prefs = FirstContact.preferences(N.preview);
      var ob = Onboarding.stateOf(answer);
      if (ob && ob.completed === true) prefs = FirstContact.fromOnboarding(ob.preferences, prefs);
      var needsWarning = !!bus.ask('tolva:recovery-pending');
      if (prefs && !needsWarning) { firstContactDone = true; return; }
      conn('Connecting', false);
      // The greeting is drawn before its view shows, so that the focus can go to its heading.
      var greeting = FirstContact.run(D.byId('first-contact'), {
        preview: N.preview,
        // The status line says what each check found while the owner is still at the greeting.
        check: function () {
          return N.invoke('workspace_snapshot', {}).then(function (w) {
            var ok = w && w.ok === true && w.workspace && w.workspace.availability === 'READY';
            if (ok) firstContactWorkspace = w;
            if (!firstContactDone) {
              if (ok) bus.emit('tolva:conn', { label: N.preview ? 'Synthetic preview' : 'House ready', bad: false, good: true });
              else conn(w && w.conn === 'Offline' ? 'House offline' : 'Workspace not connected', true);
            }
            return !!ok;
          }, function () {
            if (!firstContactDone) conn('Workspace not connected', true);
            return false;
          });
        }
      });
      bus.emit('tolva:show-view', { id: 'view-first-contact' });
      return greeting.then(function () { firstContactDone = true; });
    });
  }

  function afterCoreComplete() {
    bootDone.then(function (ok) {
      if (!ok) return;
      bus.ask('tolva:local-mail-check', null).then(function () {
        return N.nativeInvoke('tolva_onboarding', { request: { op: 'get' } });
      }).then(function (answer) {
        var ob = Onboarding.stateOf(answer);
        var settled = ob && ob.completed === true && typeof ob.completed_at_ms === 'number' &&
          Date.now() - ob.completed_at_ms > ONBOARDING_SETTLE_MS;
        if (!settled) openOnboarding(null);
        else bus.ask('tolva:local-mail-open');
      }, function () { /* onboarding unavailable: the current view stays */ });
    });
  }

  // `request.opener` is the control that asked for it, which gets the focus back when it closes.
  function openOnboarding(request) {
    if (onboardingOpen) return;
    onboardingOpen = true;
    bus.emit('tolva:onboarding', { open: true });
    var inert = ['stage', 'tolva-core-root', 'decision-pane', 'activity-rail'];
    inert.forEach(function (id) { var e = D.byId(id); if (e) e.setAttribute('inert', ''); });
    Onboarding.open(D.byId('tolva-onboarding-root'), {
      invoke: N.nativeInvoke,
      opener: request && request.opener,
      done: function () {
        onboardingOpen = false;
        bus.emit('tolva:onboarding', { open: false });
        inert.forEach(function (id) { var e = D.byId(id); if (e) e.removeAttribute('inert'); });
        if (!bus.ask('tolva:local-mail-open') && bus.ask('tolva:workspace')) bus.emit('tolva:show-context', { name: 'home' });
        bus.emit('tolva:onboarding-done');
      }
    });
  }

  // What the realm holds, for the scripts that summarise it (the day's activity, the Home activity, the
  // presence's work line, the conversation's times). They get it with "tolva:activity" or from
  // TolvaRealm.activity(); they only read it.
  function activity() {
    var thread = bus.ask('tolva:thread-view');
    var drafts = bus.ask('tolva:drafts');
    var board = bus.ask('tolva:board');
    return {
      events: thread.events, selected: thread.selected, thread: thread.thread,
      drafts: drafts.drafts, home: board ? board.home.slice() : [], work: board ? board.work.slice() : [],
      proposals: bus.ask('tolva:proposals'), offline: bus.ask('tolva:journal').offline
    };
  }

  function state() {
    var frame = bus.ask('tolva:frame');
    var journal = bus.ask('tolva:journal');
    var drafts = bus.ask('tolva:drafts');
    return {
      conn: frame.conn, since: journal.since, selected: bus.ask('tolva:thread-selected'), offline: journal.offline,
      context: frame.context, chain: drafts.chain, paused: drafts.paused, loop: journal.loop
    };
  }

  // A page script that did not load is a fault of the build: it is reported, and the start goes on.
  function reportMissing() {
    var missing = bus.missing(LISTENERS);
    if (!missing.length) return;
    var error = new Error('Page scripts did not load: ' + missing.join(', '));
    D.showText('boot-problem', 'Tolva startup could not complete. Close and reopen the app to try again.');
    if (root.reportError) root.reportError(error); else root.console.error(error);
  }

  function boot() {
    var release;
    bootDone = new Promise(function (r) { release = r; });
    reportMissing();
    var coreRoot = D.byId('tolva-core-root');
    if (!N.preview && coreRoot) {
      var core = CoreSetup.mount(coreRoot, { invoke: N.nativeInvoke });
      core.onComplete(afterCoreComplete);
    }
    N.invoke('app_state', {}).then(function (st) {
      if (!st || typeof st !== 'object' || typeof st.conn !== 'string') throw new Error('app_state');
      // The House protection status of the recovery warning: the whole answer, only when it says present.
      if (!N.preview && st.encryption_root === 'present') bus.emit('tolva:protection-status', st);
      bus.ask('tolva:house-url', st);
      bus.ask('tolva:local-mail-check', N.preview ? null : st);
      if (st.conn === 'Connected') {
        conn('Connecting', false);
        return enterRealm(null).then(function () { return bus.ask('tolva:list-drafts'); });
      }
      if (st.conn === 'Pairing') { bus.ask('tolva:pairing-resume', st); return; }
      if (st.conn === 'Revoked') { alarm('This device\'s access was revoked.', 'Your House revoked this desktop. Pair again to continue.'); return; }
      if (st.conn === 'RepairRequired') { alarm('Pairing needs repair.', 'Pair again with the same pinned House.'); return; }
      showPairing('Not paired');
    }).then(function () {
      release(true);
    }, function () {
      D.showText('boot-problem', 'Tolva startup could not complete. Close and reopen the app to try again.');
      showPairing('Not paired');
      release(false);
    });
  }

  bus.on('tolva:activity-changed', function () { bus.emit('tolva:activity', activity()); });
  // The Preferences button opens the one onboarding surface the same way the hand-off does.
  bus.on('tolva:onboarding-request', openOnboarding);
  bus.answer('tolva:enter-realm', enterRealm);

  root.TolvaRealm = Object.freeze({
    state: state,
    activity: activity,
    showContext: function (name) { bus.emit('tolva:show-context', { name: name }); },
    openLocalMail: function () { return bus.ask('tolva:local-mail-open'); },
    reviewProposal: function (id, fromMorning) { return bus.ask('tolva:review-proposal', { id: id, fromMorning: fromMorning }); },
    isLocalHouse: N.isLocalHouse,
    listDrafts: function () { return bus.ask('tolva:list-drafts'); },
    selectThread: function (id) { bus.emit('tolva:thread-chosen', { id: id }); }
  });

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
  else boot();
})(window);
