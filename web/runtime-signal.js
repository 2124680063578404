// The section signal reducer: counts what each context has that the owner has not seen, with seen
// cursors kept in page-local storage (presentation only). It takes every accepted journal batch and starts
// over when the stream refuses one. Global: TolvaRuntimeSignal.
(function (root) {
  'use strict';
  var PREFIX = 'tolva.signal.seen.';
  var live = {};
  function reduce(state, event) {
    var next = Object.assign({}, state);
    var seq = event && typeof event.stream_seq === 'number' ? event.stream_seq : null;
    if (seq === null) return next;
    var ctx = event.type === 'tolva.response.committed' || event.type === 'user.message.committed' ? 'tolva'
      : typeof event.type === 'string' && event.type.indexOf('mirell.') === 0 ? 'today' : null;
    if (!ctx) return next;
    next[ctx] = Math.max(next[ctx] || 0, seq);
    return next;
  }
  function seen(ctx) { try { return Number(root.localStorage.getItem(PREFIX + ctx)) || 0; } catch (e) { return 0; } }
  function markSeen(ctx, seq) { try { root.localStorage.setItem(PREFIX + ctx, String(seq)); } catch (e) { /* off */ } }
  root.TolvaRuntimeSignal = Object.freeze({
    reduce: reduce, seen: seen, markSeen: markSeen,
    take: function (event) { live = reduce(live, event); return live; },
    unseen: function (ctx) { return (live[ctx] || 0) > seen(ctx); },
    clear: function () { live = {}; }
  });
  root.TolvaBus.on('tolva:journal-batch', function (d) {
    d.events.forEach(function (e) { root.TolvaRuntimeSignal.take(e); });
  });
  root.TolvaBus.on('tolva:journal-refused', function () { root.TolvaRuntimeSignal.clear(); });
  root.TolvaBus.mounted('runtime-signal');
})(window);
