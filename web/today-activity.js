// The Today panel's activity: what the day holds so far on this desktop (messages and decisions of the
// journal events loaded today, the decisions waiting for the owner, the drafts not yet sent) and the
// day's latest entries, newest first. It repaints from the main controller's "tolva:activity" snapshot.
// House text (message excerpts, proposal summaries) is only ever set as text and never translated.
// Global: TolvaTodayActivity.
(function (root) {
  'use strict';

  var LIMIT = 6;
  var EXCERPT = 80;
  var TEXT = Object.freeze({
    title: 'Today so far',
    messages: 'Messages today',
    decisions: 'Decisions today',
    waiting: 'Waiting for you',
    drafts: 'Drafts on this desktop',
    empty: 'Nothing has happened today yet.',
    loaded: 'Counted from the conversations loaded on this desktop.',
    owner: 'You wrote',
    tolva: 'Tolva replied',
    proposed: 'Decision proposed',
    recorded: 'Decision recorded'
  });

  function isMessage(type) { return type === 'user.message.committed' || type === 'tolva.response.committed'; }
  function isDecision(type) { return typeof type === 'string' && type.indexOf('mirell.') === 0; }
  function sameDay(seconds, now) {
    if (typeof seconds !== 'number' || !isFinite(seconds)) return false;
    return new Date(seconds * 1000).toDateString() === now.toDateString();
  }
  function todays(events, now) {
    return (events || []).filter(function (e) { return e && typeof e === 'object' && sameDay(e.at, now); });
  }

  function summarize(events, now) {
    var out = { messages: 0, decisions: 0 };
    todays(events, now || new Date()).forEach(function (e) {
      if (isMessage(e.type)) out.messages++;
      else if (isDecision(e.type)) out.decisions++;
    });
    return out;
  }

  function excerpt(text) {
    var chars = Array.from(String(text || '').replace(/\s+/g, ' ').trim());
    return chars.length > EXCERPT ? chars.slice(0, EXCERPT - 1).join('') + '\u2026' : chars.join('');
  }

  function entryOf(e) {
    var payload = e.payload && typeof e.payload === 'object' ? e.payload : {};
    var body = typeof e.text === 'string' ? e.text : typeof e.body === 'string' ? e.body
      : typeof payload.text === 'string' ? payload.text : '';
    if (e.type === 'user.message.committed') return { kind: 'owner', label: TEXT.owner, text: excerpt(body) };
    if (e.type === 'tolva.response.committed') return { kind: 'tolva', label: TEXT.tolva, text: excerpt(body) };
    if (!isDecision(e.type)) return null;
    var summary = typeof payload.summary === 'string' ? payload.summary : typeof payload.title === 'string' ? payload.title : '';
    var proposed = e.type === 'mirell.proposal.created';
    return { kind: proposed ? 'proposed' : 'recorded', label: proposed ? TEXT.proposed : TEXT.recorded, text: excerpt(summary) };
  }

  // The day's latest messages and decisions, newest first, at most `limit`.
  function entries(events, now, limit) {
    var list = todays(events, now || new Date()).map(function (e, i) { return { e: e, i: i }; });
    list.sort(function (a, b) { return b.e.at - a.e.at || b.i - a.i; });
    var out = [];
    for (var k = 0; k < list.length && out.length < (limit || LIMIT); k++) {
      var entry = entryOf(list[k].e);
      if (entry) { entry.at = list[k].e.at; out.push(entry); }
    }
    return out;
  }

  // Everything the panel shows, from a controller snapshot.
  function view(snapshot, now) {
    var n = now || new Date();
    var s = snapshot || {};
    var events = Array.isArray(s.events) ? s.events : [];
    var sum = summarize(events, n);
    var projection = s.proposals && typeof s.proposals === 'object' ? s.proposals : null;
    return {
      stats: [
        { key: 'messages', label: TEXT.messages, value: sum.messages },
        { key: 'decisions', label: TEXT.decisions, value: sum.decisions },
        { key: 'waiting', label: TEXT.waiting, value: projection && Array.isArray(projection.items) ? projection.items.length : 0 },
        { key: 'drafts', label: TEXT.drafts, value: Array.isArray(s.drafts) ? s.drafts.length : 0 }
      ],
      entries: entries(events, n, LIMIT)
    };
  }

  // A row of counts, each box marked with `attribute` = the stat's `field`; the Home activity uses it too.
  function statsRow(stats, attribute, field) {
    var el = root.TolvaBus.need('TolvaDom').el;
    return el('div', { className: 'activity-stats' }, stats.map(function (s) {
      var attrs = {};
      attrs[attribute] = s[field];
      return el('div', { className: 'stat', attrs: attrs }, [el('strong', { skip: true, text: String(s.value) }), el('span', { text: s.label })]);
    }));
  }

  function render(target, v) {
    if (!target) return;
    var el = root.TolvaBus.need('TolvaDom').el;
    var history = root.TolvaBus.need('TolvaChatHistory');
    target.textContent = '';
    var stats = statsRow(v.stats, 'data-stat', 'key');
    var list = el('ol', { className: 'activity-list' }, v.entries.map(function (entry) {
      return el('li', { className: 'activity-entry', attrs: { 'data-kind': entry.kind } }, [
        el('time', { className: 'activity-time', skip: true, text: history.timeLabel(entry.at) }),
        el('span', { className: 'activity-label', text: entry.label }),
        entry.text ? el('span', { className: 'activity-text', written: true, text: entry.text }) : null
      ]);
    }));
    // The message and decision counts are of the events this page holds, not of the whole House.
    target.append(el('h3', { text: TEXT.title }), stats, el('p', { className: 'muted activity-note', text: TEXT.loaded }));
    target.appendChild(v.entries.length ? list : el('p', { className: 'muted', text: TEXT.empty }));
  }

  // Polls repaint the controller every few seconds; the panel is rebuilt only when what it shows changed.
  var shown = '';
  var last = null;
  function take(snapshot) {
    last = snapshot;
    var M = root.TolvaBus.need('TolvaBoardMounts');
    var target = M ? M.element('today.activity') : null;
    if (!target) return;
    var v = view(snapshot, new Date());
    var key = JSON.stringify(v) + '|' + (document.documentElement.getAttribute('lang') || '');
    if (key === shown && target.firstChild) return;
    shown = key;
    // Drawn apart and then brought into the panel, changing only what differs.
    var Dom = root.TolvaBus.need('TolvaDom');
    var fresh = Dom.el('div');
    render(fresh, v);
    Dom.sync(target, fresh);
  }

  root.TolvaTodayActivity = Object.freeze({
    TEXT: TEXT, LIMIT: LIMIT, summarize: summarize, entries: entries, excerpt: excerpt, view: view, render: render,
    statsRow: statsRow
  });

  if (typeof document === 'undefined' || !root.addEventListener) return;
  root.TolvaBus.on('tolva:activity', take);
  // The times follow the language's clock at once, not at the next poll's snapshot.
  root.TolvaBus.on('tolva:language', function () { if (last) take(last); });
  root.TolvaBus.mounted('today-activity');
})(typeof window !== 'undefined' ? window : globalThis);
