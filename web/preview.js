// The preview adapter: with ?preview=q59 the page runs on synthetic data and never reaches the native
// side. It also chooses the invoke function for every other script. Global: TolvaPreview.
(function (root) {
  'use strict';

  var PREVIEW_WORD = 'q59';
  var CONTEXTS = ['today', 'home', 'work', 'life', 'tolva', 'realm'];
  var TEXT = {
    readOnly: 'Synthetic preview is read-only.',
    noDecision: 'Synthetic preview cannot open a decision surface.',
    noPage: 'No synthetic page for that thread.',
    unavailable: 'Unavailable in synthetic preview.',
    noBridge: 'Native bridge unavailable.'
  };
  var THREAD_ID = 'preview-thread-tolva';
  var SUBSCRIPTION = 'tolva-desktop-local-v1';

  function query(search) {
    var params = {};
    String(search || '').replace(/^\?/, '').split('&').forEach(function (pair) {
      if (!pair) return;
      var at = pair.indexOf('=');
      var k = at < 0 ? pair : pair.slice(0, at);
      var v = at < 0 ? '' : pair.slice(at + 1);
      try {
        k = decodeURIComponent(k.replace(/\+/g, ' '));
        v = decodeURIComponent(v.replace(/\+/g, ' '));
      } catch (e) { return; }
      if (!(k in params)) params[k] = v;
    });
    return params;
  }

  function isPreview(search) { return query(search).preview === PREVIEW_WORD; }
  function hasPreviewParameter(search) { return Object.prototype.hasOwnProperty.call(query(search), 'preview'); }
  function previewContext(search) {
    var c = query(search).context;
    return CONTEXTS.indexOf(c) >= 0 ? c : null;
  }

  // The synthetic House: one thread with a short exchange, one open proposal, a READY workspace.
  function syntheticJournal(nowSeconds) {
    var t = Math.floor(nowSeconds) - 600;
    var rows = [
      ['user.message.committed', 'Good morning. What is on today?'],
      ['tolva.response.committed', 'Two things: the boiler service at 10:00 and a note from school about Friday.'],
      ['user.message.committed', 'Remind me about the boiler at 9:30.'],
      ['tolva.response.committed', 'Done. I will remind you at 9:30.'],
      ['mirell.proposal.created', null]
    ];
    return rows.map(function (r, i) {
      var e = { seq: i + 1, stream_seq: i + 1, thread_id: THREAD_ID, type: r[0], at: t + i * 60 };
      if (r[1] !== null) e.text = r[1];
      else {
        e.proposal_id = 'preview-proposal-1';
        e.payload = { action: 'send_reminder', summary: 'Send the school a reply about Friday pick-up.' };
      }
      return e;
    });
  }

  function createAdapter(options) {
    var now = (options && options.now) || function () { return Date.now() / 1000; };
    var journal = syntheticJournal(now());
    var head = journal.length;

    function workspace() {
      var last = journal[journal.length - 1];
      return {
        authorization_set_digest: null,
        availability: 'READY',
        counts: { needs_you: 1 },
        generation: 'journal-' + head,
        journal_seq: head,
        life: {
          home: { alerts: [], projects: [], reminders: [{ title: 'Boiler service at 10:00' }], todos: [] },
          work: { alerts: [], projects: [], reminders: [], todos: [] }
        },
        policy_version: 'tolva-house/v1',
        schema: 'brask.tolva.desktop.workspace.v1',
        stream_seq: head,
        subscription_id: SUBSCRIPTION,
        thread_heads: [{
          context: 'tolva', id: THREAD_ID, last_sequence: head,
          message_count: journal.filter(function (e) { return /\.committed$/.test(e.type); }).length,
          title: 'Tolva', updated_at: last.at
        }]
      };
    }

    function copy(v) { return JSON.parse(JSON.stringify(v)); }

    var handlers = {
      app_state: function () {
        return {
          approval_code: null, client: { channel: 'preview' }, conn: 'Connected', core_build: false,
          device_id: 'preview-device', drafts: [], house_fingerprint: null, house_id: 'preview-house',
          house_url: null
        };
      },
      workspace_snapshot: function () { return { ok: true, workspace: workspace() }; },
      thread_page: function (args) {
        if (!args || args.threadId !== THREAD_ID) throw TEXT.noPage;
        var before = args.before === null || args.before === undefined ? Infinity : Number(args.before);
        var limit = Math.max(1, Math.min(50, Number(args.limit) || 1));
        var kept = journal.filter(function (e) { return e.seq < before; });
        kept = kept.slice(Math.max(0, kept.length - limit));
        return {
          ok: true,
          page: {
            events: copy(kept), has_more: kept.length > 0 && kept[0].seq > 1,
            schema: 'brask.tolva.desktop.thread-page.v1', thread_id: args.threadId
          }
        };
      },
      approval_state: function () {
        var events = journal.filter(function (e) { return /^mirell\./.test(e.type); });
        return {
          events: copy(events), ok: true,
          queue: {
            proposals: [{
              proposal_id: 'preview-proposal-1',
              payload: { action: 'send_reminder', summary: 'Send the school a reply about Friday pick-up.' },
              payload_sha256: '0000000000000000000000000000000000000000000000000000000000000000'
            }],
            schema: 'brask.tolva.desktop.open-proposals.v1'
          }
        };
      },
      poll: function (args) {
        var since = Number(args && args.since) || 0;
        var events = journal.filter(function (e) { return e.seq > since; });
        return {
          conn: 'Connected', events: copy(events), head: head, ok: true,
          status: { preview: true }, subscription_id: SUBSCRIPTION
        };
      },
      save_draft: function () { throw TEXT.readOnly; },
      open_mirell_approval: function () { throw TEXT.noDecision; }
    };

    return function invoke(name, args) {
      var handler = Object.prototype.hasOwnProperty.call(handlers, name) ? handlers[name] : null;
      if (!handler) return Promise.reject(TEXT.unavailable);
      try {
        return Promise.resolve(handler(args || {}));
      } catch (text) {
        return Promise.reject(text);
      }
    };
  }

  function bridgeInvoke(name, args) {
    var bridge = root.__TOLVA__;
    if (!bridge || !bridge.available || !bridge.core) return Promise.reject(TEXT.noBridge);
    return bridge.core.invoke(name, args === undefined ? {} : args);
  }

  // One module list shared by every view: the first call loads it, later calls get the same answer until
  // "tolva-modules-changed" arrives or a command that changes modules settles. A failed load is not kept.
  var MODULES_LIST = 'tolva_modules_list';
  var MODULES_CHANGED = 'tolva-modules-changed';
  var MODULE_WRITERS = { tolva_module_transition: true, tolva_core_request: true };
  var modulesList = null;
  var watchingModules = false;
  function forgetModulesList() { modulesList = null; }
  function sharedModulesList() {
    if (modulesList) return modulesList;
    if (!watchingModules) {
      // Subscribed before any view's own handler, so the views' reloads on the event load afresh.
      watchingModules = true;
      shellListen(MODULES_CHANGED, forgetModulesList).then(null, function () { watchingModules = false; });
    }
    var loading = bridgeInvoke(MODULES_LIST, {});
    modulesList = loading;
    loading.then(null, function () { if (modulesList === loading) modulesList = null; });
    return loading;
  }

  function shellInvoke(name, args) {
    if (name === MODULES_LIST) return sharedModulesList();
    var call = bridgeInvoke(name, args);
    if (Object.prototype.hasOwnProperty.call(MODULE_WRITERS, name)) {
      forgetModulesList();
      call.then(forgetModulesList, forgetModulesList);
    }
    return call;
  }

  function shellListen(name, handler) {
    var bridge = root.__TOLVA__;
    if (!bridge || !bridge.available || !bridge.event) return Promise.reject(TEXT.noBridge);
    return bridge.event.listen(name, handler);
  }

  var search = root.location ? root.location.search : '';
  var active = isPreview(search);
  var adapter = active ? createAdapter() : null;

  root.TolvaPreview = Object.freeze({
    TEXT: Object.freeze(TEXT),
    THREAD_ID: THREAD_ID,
    active: active,
    anyParameter: hasPreviewParameter(search),
    context: previewContext(search),
    isPreview: isPreview,
    hasPreviewParameter: hasPreviewParameter,
    previewContext: previewContext,
    createAdapter: createAdapter,
    // Every call of the page's scripts: synthetic in preview mode, else the shell's.
    invoke: function (name, args) { return active ? adapter(name, args) : shellInvoke(name, args); },
    // Reads that must never be synthetic (onboarding, core status, local mail's app_state).
    nativeInvoke: shellInvoke,
    listen: function (name, handler) { return active ? Promise.reject(TEXT.unavailable) : shellListen(name, handler); }
  });

  if (active && typeof document !== 'undefined') {
    var show = function () {
      var banner = document.getElementById('preview-banner');
      if (banner) banner.hidden = false;
      document.documentElement.setAttribute('data-tolva-preview', 'true');
    };
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', show);
    else show();
  }
})(typeof window !== 'undefined' ? window : globalThis);
