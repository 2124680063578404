// The work trace: the last journal event kinds the House committed, newest first, as plain text. It
// follows every accepted journal batch.
// Global: TolvaTraceDock.
(function (root) {
  'use strict';
  var Dom = root.TolvaBus.need('TolvaDom');
  var MAX = 12;
  var items = [];
  var drawn = false;
  function push(events) {
    var added = 0;
    (events || []).forEach(function (e) {
      if (e && typeof e.type === 'string') { items.unshift({ type: e.type, seq: e.stream_seq }); added++; }
    });
    items = items.slice(0, MAX);
    // Most accepted batches are empty: the trace is drawn only when it took something.
    if (added || !drawn) render();
  }
  // Only the lines that changed are written.
  function render() {
    var el = document.getElementById('trace-dock');
    if (!el) return;
    drawn = true;
    Dom.sync(el, Dom.el('div', null, items.map(function (i) {
      var kind = root.TolvaBus.need('TolvaResponse').label(i.type);
      // The kind in the owner's words and the entry's place in the House journal, as one line of the
      // language layer.
      return Dom.el('div', {
        className: 'trace-row',
        text: typeof i.seq === 'number' ? root.TolvaI18n.fill('{kind} \u00b7 entry {id}', { kind: kind, id: i.seq }) : kind
      });
    })));
  }
  root.TolvaTraceDock = Object.freeze({ MAX: MAX, push: push, items: function () { return items.slice(); } });
  root.TolvaBus.on('tolva:journal-batch', function (d) { push(d.events); });
  root.TolvaBus.mounted('trace-dock');
})(window);
