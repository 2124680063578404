// Models of the House journal and the workspace: exact-shape checks of the native answers, the stream
// cursor, the transcript per thread and the open-proposals projection. Pure functions; no DOM.
// Global: BraskTolvaUI.
(function (root) {
  'use strict';

  var WORKSPACE_SCHEMA = 'brask.tolva.desktop.workspace.v1';
  var THREAD_PAGE_SCHEMA = 'brask.tolva.desktop.thread-page.v1';
  var PROPOSALS_SCHEMA = 'brask.tolva.desktop.open-proposals.v1';
  var AVAILABILITY = ['READY', 'STALE', 'ERROR', 'NOT_CONNECTED'];
  var WORKSPACE_KEYS = ['authorization_set_digest', 'availability', 'counts', 'generation', 'journal_seq', 'life',
    'policy_version', 'schema', 'stream_seq', 'subscription_id', 'thread_heads'];
  var HEAD_KEYS = ['context', 'id', 'last_sequence', 'message_count', 'title', 'updated_at'];
  var LIST_KEYS = ['alerts', 'projects', 'reminders', 'todos'];
  var OWNER_KEY_WORDS = ['restore', 'unseal', 'grant', 'grants', 'resume', 'kill', 'cold'];
  var MAX_SAFE = 9007199254740991;

  function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
  function isCount(v) { return typeof v === 'number' && Number.isInteger(v) && v >= 0 && v <= MAX_SAFE; }
  function exactKeys(obj, keys) {
    var have = Object.keys(obj).sort();
    var want = keys.slice().sort();
    return have.length === want.length && have.every(function (k, i) { return k === want[i]; });
  }

  // The channel word, trusted only from a non-writable, non-configurable "free" or "lite" property.
  function channelWord(win) {
    var w = win || root;
    var d;
    try { d = Object.getOwnPropertyDescriptor(w, '__tolvaNativeChannel'); } catch (e) { return null; }
    if (!d || !('value' in d) || d.writable || d.configurable) return null;
    return d.value === 'free' || d.value === 'lite' ? d.value : null;
  }

  function parseLife(life) {
    if (!isObject(life) || !exactKeys(life, ['home', 'work'])) return null;
    var out = {};
    for (var i = 0; i < 2; i++) {
      var side = ['home', 'work'][i];
      var lists = life[side];
      if (!isObject(lists) || !exactKeys(lists, LIST_KEYS)) return null;
      for (var j = 0; j < LIST_KEYS.length; j++) if (!Array.isArray(lists[LIST_KEYS[j]])) return null;
      out[side] = lists;
    }
    return out;
  }

  // {ok: true, workspace} or {ok: false, reason}.
  function parseWorkspace(ws) {
    function no(reason) { return { ok: false, reason: reason }; }
    if (!isObject(ws)) return no('WORKSPACE_NOT_OBJECT');
    if (!exactKeys(ws, WORKSPACE_KEYS)) return no('WORKSPACE_KEYS');
    if (ws.schema !== WORKSPACE_SCHEMA) return no('WORKSPACE_SCHEMA');
    if (AVAILABILITY.indexOf(ws.availability) < 0) return no('WORKSPACE_AVAILABILITY');
    if (!isCount(ws.journal_seq) || !isCount(ws.stream_seq)) return no('WORKSPACE_SEQ');
    if (typeof ws.subscription_id !== 'string' || !ws.subscription_id) return no('WORKSPACE_SUBSCRIPTION');
    if (typeof ws.generation !== 'string' || typeof ws.policy_version !== 'string') return no('WORKSPACE_GENERATION');
    if (ws.authorization_set_digest !== null && typeof ws.authorization_set_digest !== 'string') return no('WORKSPACE_DIGEST');
    if (!isObject(ws.counts) || !isCount(ws.counts.needs_you)) return no('WORKSPACE_COUNTS');
    var life = parseLife(ws.life);
    if (!life) return no('WORKSPACE_LIFE');
    if (!Array.isArray(ws.thread_heads)) return no('WORKSPACE_THREADS');
    var heads = [];
    for (var i = 0; i < ws.thread_heads.length; i++) {
      var h = ws.thread_heads[i];
      if (!isObject(h) || !exactKeys(h, HEAD_KEYS)) return no('WORKSPACE_THREAD_HEAD');
      if (typeof h.id !== 'string' || !h.id || typeof h.title !== 'string' || typeof h.context !== 'string') return no('WORKSPACE_THREAD_HEAD');
      if (!isCount(h.last_sequence) || !isCount(h.message_count) || typeof h.updated_at !== 'number') return no('WORKSPACE_THREAD_HEAD');
      heads.push({ id: h.id, title: h.title, context: h.context, last_sequence: h.last_sequence,
        message_count: h.message_count, updated_at: h.updated_at });
    }
    return {
      ok: true,
      workspace: {
        availability: ws.availability, journal_seq: ws.journal_seq, stream_seq: ws.stream_seq,
        subscription_id: ws.subscription_id, generation: ws.generation, needs_you: ws.counts.needs_you,
        life: life, thread_heads: heads, authorization_set_digest: ws.authorization_set_digest
      }
    };
  }

  // The Home board and the rail as the controller paints them.
  function composeBoard(model) {
    if (!model) return { ok: false, reason: 'WORKSPACE_MISSING' };
    var items = function (side) {
      var out = [];
      LIST_KEYS.forEach(function (k) {
        model.life[side][k].forEach(function (entry) {
          var title = isObject(entry) && typeof entry.title === 'string' ? entry.title : typeof entry === 'string' ? entry : null;
          if (title) out.push({ kind: k, title: title });
        });
      });
      return out;
    };
    return { ok: true, home: items('home'), work: items('work'), needs_you: model.needs_you };
  }

  // Follows one journal subscription; a batch of another subscription or a head behind it is refused.
  function StreamCursor(subscriptionId, streamSeq) {
    this.subscription_id = subscriptionId;
    this.seq = streamSeq;
  }
  StreamCursor.prototype.accept = function (batch) {
    if (!isObject(batch) || batch.subscription_id !== this.subscription_id) {
      return { ok: false, reason: 'STREAM_SUBSCRIPTION_MISMATCH' };
    }
    if (!isCount(batch.head)) return { ok: false, reason: 'STREAM_HEAD_INVALID' };
    if (!Array.isArray(batch.events)) return { ok: false, reason: 'STREAM_EVENTS_INVALID' };
    if (batch.head < this.seq) return { ok: false, reason: 'STREAM_HEAD_REGRESSED' };
    this.seq = batch.head;
    return { ok: true };
  };

  function parseThreadPage(answer, threadId) {
    if (!isObject(answer) || answer.ok !== true || !isObject(answer.page)) return null;
    var p = answer.page;
    if (!exactKeys(p, ['events', 'has_more', 'schema', 'thread_id'])) return null;
    if (p.schema !== THREAD_PAGE_SCHEMA || p.thread_id !== threadId) return null;
    if (!Array.isArray(p.events) || typeof p.has_more !== 'boolean') return null;
    return { events: p.events.filter(isObject), has_more: p.has_more };
  }

  function eventSeq(e) {
    if (isCount(e.stream_seq)) return e.stream_seq;
    if (isCount(e.seq)) return e.seq;
    return null;
  }

  // What the House's other events mean, in the owner's words.
  var EVENT_WORDS = {
    'mirell.proposal.created': 'Decision proposed',
    'mirell.proposal.refused': 'Decision declined',
    'mirell.proposal.superseded': 'Decision replaced by a newer one',
    'mirell.proposal.execution_failed': 'Decision could not be carried out',
    'mirell.decision.committed': 'Decision recorded',
    'mirell.receipt.committed': 'Receipt recorded',
    'desktop.route.consent': 'Model routing consent changed'
  };

  function eventWords(type) {
    return typeof type === 'string' && Object.prototype.hasOwnProperty.call(EVENT_WORDS, type) ? EVENT_WORDS[type] : 'House event';
  }

  // What a journal event shows: who spoke and the text; or, for any other event, a short line (`label`,
  // the page's words) with what the House says it is about (`text`, the House's, when it says).
  function eventView(e) {
    var payload = isObject(e.payload) ? e.payload : {};
    var text = typeof e.text === 'string' ? e.text : typeof e.body === 'string' ? e.body
      : typeof payload.text === 'string' ? payload.text : '';
    if (e.type === 'user.message.committed') return { role: 'owner', text: text };
    if (e.type === 'tolva.response.committed') return { role: 'tolva', text: text };
    var about = typeof payload.summary === 'string' ? payload.summary : typeof payload.title === 'string' ? payload.title : '';
    return { role: 'system', label: eventWords(e.type), text: about };
  }

  // The loaded events of every thread, ordered by sequence, each event once.
  function Transcript() { this.threads = Object.create(null); }
  Transcript.prototype.add = function (threadId, events) {
    var t = this.threads[threadId] || (this.threads[threadId] = { bySeq: Object.create(null), list: [] });
    var added = 0;
    (events || []).forEach(function (e) {
      if (!isObject(e)) return;
      var s = eventSeq(e);
      if (s === null || t.bySeq[s]) return;
      t.bySeq[s] = e;
      t.list.push(e);
      added++;
    });
    if (added) t.list.sort(function (a, b) { return eventSeq(a) - eventSeq(b); });
    return added;
  };
  Transcript.prototype.events = function (threadId) {
    var t = this.threads[threadId];
    return t ? t.list.slice() : [];
  };
  Transcript.prototype.oldestSeq = function (threadId) {
    var list = this.events(threadId).filter(function (e) { return eventSeq(e) > 0; });
    return list.length ? eventSeq(list[0]) : null;
  };
  Transcript.prototype.clear = function (threadId) { delete this.threads[threadId]; };

  // True when the action holds an owner-key word (ASCII letter runs, case folded).
  function needsOwnerKey(action) {
    if (typeof action !== 'string') return false;
    var words = action.replace(/[A-Z]/g, function (c) { return c.toLowerCase(); }).match(/[a-z]+/g) || [];
    return words.some(function (w) { return OWNER_KEY_WORDS.indexOf(w) >= 0; });
  }

  // {ok, proposals} from an approval_state answer; anything else marks the queue unavailable.
  function parseApprovalState(answer) {
    if (!isObject(answer) || answer.ok !== true || !isObject(answer.queue)) return { ok: false };
    if (answer.queue.schema !== PROPOSALS_SCHEMA || !Array.isArray(answer.queue.proposals)) return { ok: false };
    return {
      ok: true,
      proposals: answer.queue.proposals.filter(isObject),
      events: Array.isArray(answer.events) ? answer.events.filter(isObject) : []
    };
  }

  // The projection the decision pane and the needs rail share.
  function projectProposals(proposals, dismissed) {
    var out = [];
    (proposals || []).forEach(function (p) {
      if (!isObject(p) || typeof p.proposal_id !== 'string') return;
      var payload = isObject(p.payload) ? p.payload : {};
      var action = typeof payload.action === 'string' ? payload.action : '';
      if (needsOwnerKey(action)) return;
      if (dismissed && dismissed[p.proposal_id]) return;
      var summary = typeof payload.summary === 'string' ? payload.summary
        : typeof payload.title === 'string' ? payload.title : action || p.proposal_id;
      out.push({
        id: p.proposal_id, action: action, summary: summary, proposal: p,
        executable: !!action && payload.executable !== false && p.closed !== true
      });
    });
    return out;
  }

  root.BraskTolvaUI = Object.freeze({
    WORKSPACE_SCHEMA: WORKSPACE_SCHEMA,
    PROPOSALS_SCHEMA: PROPOSALS_SCHEMA,
    MAX_SAFE: MAX_SAFE,
    channelWord: channelWord,
    parseWorkspace: parseWorkspace,
    composeBoard: composeBoard,
    StreamCursor: StreamCursor,
    parseThreadPage: parseThreadPage,
    eventSeq: eventSeq,
    eventView: eventView,
    eventWords: eventWords,
    Transcript: Transcript,
    needsOwnerKey: needsOwnerKey,
    parseApprovalState: parseApprovalState,
    projectProposals: projectProposals
  });
})(typeof window !== 'undefined' ? window : globalThis);
