// The conversation's history in time: a day separator before each day's first message and a short time
// on every message of the thread the main controller shows. It follows the controller's "tolva:activity"
// snapshot and decorates the list the controller rendered; the messages themselves are left as written.
// Dates and times follow the page's language; the words Today and Yesterday go through the language layer.
// Global: TolvaChatHistory.
(function (root) {
  'use strict';

  var TEXT = Object.freeze({ today: 'Today', yesterday: 'Yesterday' });

  function validTime(seconds) { return typeof seconds === 'number' && isFinite(seconds); }
  function pageLocale() {
    var lang = typeof document !== 'undefined' && document.documentElement ? document.documentElement.getAttribute('lang') : '';
    return lang || undefined;
  }
  // A given locale (the tests') as it is; else the page's language with its clock.
  function format(locale, options) {
    if (!locale && root.TolvaI18n) return root.TolvaI18n.dateTime(options);
    return new Intl.DateTimeFormat(locale || pageLocale(), options);
  }
  function startOfDay(d) { return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime(); }
  function dayKey(seconds) {
    if (!validTime(seconds)) return null;
    var d = new Date(seconds * 1000);
    return d.getFullYear() + '-' + (d.getMonth() + 1) + '-' + d.getDate();
  }

  // Whole calendar days between the event and now; days of 23 or 25 hours still count as one.
  function daysAgo(seconds, now) {
    var n = now || new Date();
    return Math.round((startOfDay(n) - startOfDay(new Date(seconds * 1000))) / 86400000);
  }

  function dayLabel(seconds, now, locale) {
    if (!validTime(seconds)) return '';
    var days = daysAgo(seconds, now);
    if (days === 0) return TEXT.today;
    if (days === 1) return TEXT.yesterday;
    return format(locale, { year: 'numeric', month: 'short', day: 'numeric' }).format(new Date(seconds * 1000));
  }

  function timeLabel(seconds, locale) {
    if (!validTime(seconds)) return '';
    return format(locale, { hour: '2-digit', minute: '2-digit' }).format(new Date(seconds * 1000));
  }

  // The events as runs of one local day each, in the order given. An event without a time stays in the
  // run before it; leading events without a time join the first day's run.
  function group(events, now, locale) {
    var out = [];
    var current = null;
    (events || []).forEach(function (e) {
      if (!e || typeof e !== 'object') return;
      var key = dayKey(e.at);
      if (!current || (key !== null && current.key !== null && key !== current.key)) {
        current = { key: key, label: key === null ? '' : dayLabel(e.at, now, locale), events: [] };
        out.push(current);
      } else if (key !== null && current.key === null) {
        current.key = key;
        current.label = dayLabel(e.at, now, locale);
      }
      current.events.push(e);
    });
    return out;
  }

  function seqOf(e) {
    var UI = root.TolvaBus.need('BraskTolvaUI');
    var s = UI ? UI.eventSeq(e) : null;
    return s === null || s === undefined ? null : String(s);
  }

  // Adds the day separators and the times to a rendered thread list whose items carry data-seq, in the
  // order of the events; returns the number of separators the list shows. It runs at every turn of the
  // journal: a separator already in its place and a time that reads the same are left as they stand, and
  // both carry data-keep, so that the controller's redraw of the list leaves them too.
  function decorate(list, events, now) {
    if (!list) return 0;
    var Dom = root.TolvaBus.need('TolvaDom');
    var items = Object.create(null);
    Array.prototype.forEach.call(list.children, function (li) {
      if (li.hasAttribute('data-seq') && !li.classList.contains('day-separator')) items[li.getAttribute('data-seq')] = li;
    });
    // The separator each day's first message wants before it.
    var wanted = [];
    group(events, now).forEach(function (run) {
      var separated = run.key === null;
      run.events.forEach(function (e) {
        var s = seqOf(e);
        var li = s === null ? null : items[s];
        if (!li || !validTime(e.at)) return;
        if (!separated) {
          separated = true;
          wanted.push({ li: li, label: run.label });
        }
        var time = li.querySelector('time.msg-time');
        if (!time) {
          time = Dom.el('time', { className: 'msg-time', skip: true, attrs: { 'data-keep': '' } });
          li.appendChild(time);
        }
        Dom.keepAttribute(time, 'datetime', new Date(e.at * 1000).toISOString());
        Dom.keepText(time, timeLabel(e.at));
      });
    });
    var standing = Object.create(null);
    wanted.forEach(function (w) {
      var before = w.li.previousElementSibling;
      if (before && before.classList.contains('day-separator') && before.getAttribute('data-day') === w.label) {
        standing[w.li.getAttribute('data-seq')] = before;
        return;
      }
      // A date is already in the page's language; only Today and Yesterday are looked up.
      var label = Dom.el('span', { skip: w.label !== TEXT.today && w.label !== TEXT.yesterday, text: w.label });
      var line = Dom.el('li', { className: 'day-separator', attrs: { 'data-day': w.label, 'data-keep': '' } }, [label]);
      list.insertBefore(line, w.li);
      standing[w.li.getAttribute('data-seq')] = line;
    });
    Array.prototype.slice.call(list.children).forEach(function (li) {
      if (!li.classList.contains('day-separator')) return;
      var next = li.nextElementSibling;
      if (!next || standing[next.getAttribute('data-seq')] !== li) li.remove();
    });
    return wanted.length;
  }

  var last = null;
  function take(snapshot) {
    if (!snapshot || !Array.isArray(snapshot.thread)) return;
    last = snapshot;
    var M = root.TolvaBus.need('TolvaBoardMounts');
    decorate(M ? M.element('conversation.thread') : document.getElementById('thread'), snapshot.thread);
  }

  root.TolvaChatHistory = Object.freeze({
    TEXT: TEXT, dayKey: dayKey, daysAgo: daysAgo, dayLabel: dayLabel, timeLabel: timeLabel, group: group,
    decorate: decorate,
    // The thread events last shown, oldest first.
    history: function () { return last ? last.thread.slice() : []; }
  });

  if (typeof document === 'undefined' || !root.addEventListener) return;
  root.TolvaBus.on('tolva:activity', take);
  root.TolvaBus.mounted('chat-history');
  root.TolvaBus.on('tolva:language', function () { if (last) take(last); });
})(typeof window !== 'undefined' ? window : globalThis);
