// The clocks module: the ISO week beside the Home dates and up to six world clocks. Page scripts only:
// it calls no command and never reaches the network. The chosen zones live in the page's local storage
// (a presentation preference, never authority). Publishes `TolvaClocks`; under node the pure functions are
// the module's export, for the tests.
(function (root) {
  'use strict';

  var MODULE_ID = 'tolva.clocks';
  var STORAGE_KEY = 'home.worldclocks.v1';
  var MAX_CLOCKS = 6;
  // Everything the clocks show is drawn again every 15 s.
  var REDRAW_MS = 15000;
  var TOO_MANY = 'Six clocks at most. Remove one to add another.';
  // The zone list knows one English name per city and country: a name in another language or script finds
  // nothing, so that is what a search that found nothing says.
  var NO_MATCH = 'No time zone matches. Places are found by their English names.';

  // Lines with placeholders, dates and times go through the page's language layer; under node (the
  // tests) they are plain English.
  function fill(line, values) {
    if (root.TolvaI18n) return root.TolvaI18n.fill(line, values);
    return line.replace(/\{(\w+)\}/g, function (whole, name) { return String(values[name]); });
  }
  function dateTime(options) {
    return root.TolvaI18n ? root.TolvaI18n.dateTime(options) : new Intl.DateTimeFormat('en-US', options);
  }

  // ISO 8601 week of a local calendar date: weeks start on Monday and week 1 holds the first Thursday.
  function isoWeek(date) {
    var day = new Date(Date.UTC(date.getFullYear(), date.getMonth(), date.getDate()));
    var weekday = day.getUTCDay() || 7;
    day.setUTCDate(day.getUTCDate() + 4 - weekday);  // the Thursday of this week decides the year
    var year = day.getUTCFullYear();
    var first = Date.UTC(year, 0, 1);
    return { week: Math.floor((day.getTime() - first) / 86400000 / 7) + 1, year: year };
  }

  function weekLine(date, withYear) {
    var iso = isoWeek(date);
    return withYear ? fill('Week {week} of {year}', iso) : fill('Week {week}', iso);
  }

  function zoneNames(zones) {
    var names = {};
    (zones || []).forEach(function (row) { names[row[1]] = row; });
    return names;
  }

  // The stored list, read back as at most six distinct known zones in their stored order.
  function parseClockList(text, zones) {
    var value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      return [];
    }
    if (!Array.isArray(value)) return [];
    var known = zoneNames(zones);
    var list = [];
    value.forEach(function (zone) {
      if (list.length >= MAX_CLOCKS || typeof zone !== 'string' || !known[zone]) return;
      if (list.indexOf(zone) < 0) list.push(zone);
    });
    return list;
  }

  function addClock(list, zone) {
    if (list.indexOf(zone) >= 0) return { list: list };
    if (list.length >= MAX_CLOCKS) return { list: list, error: TOO_MANY };
    return { list: list.concat([zone]) };
  }

  // Text as the search compares it, folded as the place search folds it: in plain lower-case letters
  // (web/modules/plain-letters.js, which the build writes in here in place of this line's reading of it
  // under node), and any run of other signs (the zone name's "/" and "_") one space; letters of other
  // scripts stay as typed. "São Paulo", "sao paulo" and "America/Sao_Paulo" meet.
  var plainLetters = typeof module === 'object' && module.require('../../plain-letters.js');
  function fold(text) {
    return plainLetters(text).replace(/[^\p{L}\p{N}]+/gu, ' ').trim();
  }

  // Up to eight zones whose city, country or zone name holds the text; nothing under two characters.
  function searchZones(query, zones) {
    var text = fold(query);
    if (Array.from(text).length < 2) return [];
    var found = [];
    for (var i = 0; i < (zones || []).length && found.length < 8; i++) {
      var row = zones[i];
      if (fold(row[2]).indexOf(text) >= 0 || fold(row[3]).indexOf(text) >= 0 || fold(row[1]).indexOf(text) >= 0) {
        found.push(row);
      }
    }
    return found;
  }

  // A named zone's formatters are made once and kept (making one is the dearest step of a redraw); the
  // local zone's are made at each use, so that they follow the system when it moves to another zone.
  var formatters = {};
  function zoneFormatter(key, zone, make) {
    if (!zone) return make();
    var k = key + '|' + zone;
    return formatters[k] || (formatters[k] = make());
  }

  // The calendar date (YYYY-MM-DD) of an instant in a zone; the local zone when none is given.
  function calendarDate(now, zone) {
    var options = { year: 'numeric', month: '2-digit', day: '2-digit' };
    if (zone) options.timeZone = zone;
    var parts = {};
    zoneFormatter('date', zone, function () { return new Intl.DateTimeFormat('en-US', options); }).formatToParts(now).forEach(function (part) {
      parts[part.type] = part.value;
    });
    return parts.year + '-' + parts.month + '-' + parts.day;
  }

  // The rows whose zone this runtime can draw. The zone table comes from the system's tzdata, which can
  // name zones newer than the runtime's own time zone data; offering one would break every redraw.
  function drawableZones(zones) {
    return (zones || []).filter(function (row) {
      try {
        new Intl.DateTimeFormat('en-US', { timeZone: row[1] });
        return true;
      } catch (e) {
        if (e instanceof RangeError) return false;
        throw e;
      }
    });
  }

  function dayOffset(now, zone) {
    var there = calendarDate(now, zone);
    var here = calendarDate(now);
    if (there === here) return '';
    return there > here ? '+1d' : '-1d';
  }

  // The time in the page's language, whose clock (12 or 24 hours) it follows.
  function timeIn(now, zone) {
    var options = { hour: '2-digit', minute: '2-digit' };
    if (zone) options.timeZone = zone;
    var lang = root.TolvaI18n ? root.TolvaI18n.current() : 'en';
    return zoneFormatter('time ' + lang, zone, function () { return dateTime(options); }).format(now);
  }

  function flag(cc) {
    if (!/^[A-Z]{2}$/.test(cc || '')) return '';
    return String.fromCodePoint(0x1f1e6 + cc.charCodeAt(0) - 65, 0x1f1e6 + cc.charCodeAt(1) - 65);
  }

  // ------------------------------------------------------------------------------------------------
  // The view

  function element(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text != null) node.textContent = text;
    return node;
  }

  function readStored(zones) {
    try {
      var text = root.localStorage.getItem(STORAGE_KEY);
      return text == null ? [] : parseClockList(text, zones);
    } catch (e) {
      return [];
    }
  }

  // The words beside a clock whose calendar day differs from the local one.
  function dayWord(offset) {
    if (!offset) return '';
    return offset === '+1d' ? 'Tomorrow' : 'Yesterday';
  }

  // How long until the next redraw: the redraws fall on the quarter minutes of the wall clock (:00, :15,
  // :30, :45), so a minute turns here in the same moment as in the top bar's clock, which turns on the
  // minute. Both wait a few milliseconds past the mark, so that a timer that fires a hair early still
  // reads the new minute.
  function untilNextRedraw(nowMs) {
    return REDRAW_MS - (nowMs % REDRAW_MS) + 5;
  }

  function createClocks(slot) {
    var keepText = root.TolvaBus.need('TolvaDom').keepText;
    var zones = drawableZones(Array.isArray(root.CLOCK_ZONES) ? root.CLOCK_ZONES : []);
    var known = zoneNames(zones);
    var chosen = readStored(zones);
    var picker = null;
    var added = [];

    var container = element('div', 'tl-clocks');
    slot.appendChild(container);
    added.push(container);

    function store() {
      try {
        root.localStorage.setItem(STORAGE_KEY, JSON.stringify(chosen));
      } catch (e) {
        // The clocks stay for this page only.
      }
    }

    // The week lines beside the page's own dates, where the page marks them.
    function drawWeekLines(now) {
      document.querySelectorAll('[data-tolva-week]').forEach(function (target) {
        var line = target.querySelector(':scope > .tl-clocks-week-line');
        if (!line) {
          line = element('span', 'tl-clocks-week-line');
          target.appendChild(line);
          added.push(line);
        }
        keepText(line, weekLine(now, target.getAttribute('data-tolva-week') === 'long'));
      });
    }

    var weekArea = element('div', 'tl-clocks-week');
    var listArea = element('div', 'tl-clocks-area');
    var pickerArea = element('div', 'tl-clocks-picker-area');
    container.appendChild(weekArea);
    container.appendChild(listArea);
    container.appendChild(pickerArea);

    // The list is built once; each redraw changes only the texts that differ. A row is built when its
    // zone is chosen and taken out when it is removed, so the other rows, their buttons and the focus on
    // them stay as they are.
    var list = element('ul', 'tl-clocks-list');
    var local = element('li', 'tl-clocks-row tl-clocks-local');
    var localTime = element('span', 'tl-clocks-time');
    local.appendChild(element('span', 'tl-clocks-city', 'Local time'));
    local.appendChild(localTime);
    list.appendChild(local);
    var rows = {};
    var open = element('button', 'tl-clocks-add', '+ World clocks');
    open.type = 'button';
    open.addEventListener('click', function () { openPicker(); draw(); });
    var held = null;

    function buildRow(zone) {
      var row = known[zone];
      var item = element('li', 'tl-clocks-row');
      item.setAttribute('data-zone', zone);
      item.appendChild(element('span', 'tl-clocks-flag', flag(row[0])));
      item.appendChild(element('span', 'tl-clocks-city', row[2]));
      var time = element('span', 'tl-clocks-time');
      item.appendChild(time);
      var remove = element('button', 'tl-clocks-remove', '\u00d7');
      remove.type = 'button';
      remove.setAttribute('aria-label', fill('Remove {place}', { place: row[2] }));
      remove.addEventListener('click', function () {
        chosen = chosen.filter(function (z) { return z !== zone; });
        store();
        draw();
      });
      item.appendChild(remove);
      return { item: item, time: time, day: null };
    }

    // The day there, in words the language layer translates, before the time.
    function drawDay(row, word) {
      if (!word) {
        if (row.day) row.day.remove();
        row.day = null;
        return;
      }
      if (!row.day) {
        row.day = element('span', 'tl-clocks-day');
        row.item.insertBefore(row.day, row.time);
      }
      keepText(row.day, word);
    }

    function drawList(now) {
      Object.keys(rows).forEach(function (zone) {
        if (chosen.indexOf(zone) >= 0) return;
        rows[zone].item.remove();
        delete rows[zone];
      });
      chosen.forEach(function (zone, i) {
        var row = rows[zone] || (rows[zone] = buildRow(zone));
        var place = list.children[i + 1];
        if (place !== row.item) list.insertBefore(row.item, place || null);
        drawDay(row, dayWord(dayOffset(now, zone)));
        keepText(row.time, timeIn(now, zone));
      });
      keepText(localTime, timeIn(now));
      if (chosen.length && list.parentNode !== listArea) listArea.insertBefore(list, listArea.firstChild);
      if (!chosen.length && list.parentNode) list.remove();
    }

    function openPicker() {
      var box = element('div', 'tl-clocks-picker');
      box.setAttribute('role', 'dialog');
      box.setAttribute('aria-modal', 'true');
      box.setAttribute('aria-label', 'World clocks');
      var title = element('div', 'tl-clocks-picker-title', 'World clocks');
      box.appendChild(title);
      var input = element('input', 'tl-clocks-search');
      input.type = 'search';
      input.placeholder = 'City, country or time zone';
      input.setAttribute('aria-label', 'Find a time zone');
      var results = element('ul', 'tl-clocks-results');
      // What the picker has to say stands under the box, above the places it found, so that it shows
      // beside the place just chosen; a refusal is brought into view within the panel.
      var message = element('div', 'tl-clocks-message');
      message.setAttribute('role', 'status');
      input.addEventListener('input', function () {
        results.textContent = '';
        var found = searchZones(input.value, zones);
        // A search that finds nothing says so, beside the box.
        message.textContent = found.length || Array.from(fold(input.value)).length < 2 ? '' : NO_MATCH;
        found.forEach(function (row) {
          var item = element('li');
          var button = element('button', 'tl-clocks-result', flag(row[0]) + ' ' + row[2] + ', ' + row[3]);
          button.type = 'button';
          button.title = row[1];
          button.addEventListener('click', function () {
            var result = addClock(chosen, row[1]);
            message.textContent = result.error || '';
            if (result.error) {
              root.TolvaBus.need('TolvaPlace').reveal(message);
              return;
            }
            chosen = result.list;
            store();
            draw();
          });
          item.appendChild(button);
          results.appendChild(item);
        });
      });
      var close = element('button', 'tl-clocks-close', 'Done');
      close.type = 'button';
      close.addEventListener('click', closePicker);
      box.appendChild(input);
      box.appendChild(message);
      box.appendChild(results);
      box.appendChild(close);
      pickerArea.textContent = '';
      pickerArea.appendChild(box);
      picker = box;
      // The picker holds the keyboard while open, with the focus in its search box; Escape closes it as
      // Done does, and the focus goes back to "+ World clocks".
      held = root.TolvaBus.need('TolvaModal').hold(box, { heading: title, focus: input, opener: open, close: closePicker });
    }

    // The button is back in the list before the hold lets go, so that it can take the focus.
    function closePicker() {
      if (!picker) return;
      picker = null;
      pickerArea.textContent = '';
      draw();
      letGo();
    }

    function letGo() {
      if (held) held.release();
      held = null;
    }

    function draw() {
      var now = new Date();
      drawWeekLines(now);
      keepText(weekArea, weekLine(now, false));
      drawList(now);
      if (!picker && open.parentNode !== listArea) listArea.appendChild(open);
      if (picker && open.parentNode) open.remove();
    }

    var timer = null;
    function schedule() {
      timer = setTimeout(function () { draw(); schedule(); }, untilNextRedraw(Date.now()));
    }
    draw();
    schedule();
    // Times and the week line follow a change of the page's language at once.
    root.addEventListener('tolva:language', draw);
    return {
      destroy: function () {
        clearTimeout(timer);
        root.removeEventListener('tolva:language', draw);
        added.forEach(function (node) { node.remove(); });
        added = [];
        letGo();
      }
    };
  }

  var mounted = [];
  function mount() {
    unmount();
    document.querySelectorAll('[data-tolva-module-slot="' + MODULE_ID + '"]').forEach(function (slot) {
      mounted.push(createClocks(slot));
    });
  }
  function unmount() {
    mounted.forEach(function (clocks) { clocks.destroy(); });
    mounted = [];
  }

  var api = {
    MAX_CLOCKS: MAX_CLOCKS,
    STORAGE_KEY: STORAGE_KEY,
    isoWeek: isoWeek,
    weekLine: weekLine,
    parseClockList: parseClockList,
    addClock: addClock,
    searchZones: searchZones,
    fold: fold,
    drawableZones: drawableZones,
    dayOffset: dayOffset,
    untilNextRedraw: untilNextRedraw,
    flag: flag
  };
  root.TolvaClocks = api;
  if (typeof module === 'object' && module.exports) module.exports = api;

  var lifecycle = root.TolvaModuleLifecycle;
  if (lifecycle && typeof lifecycle.register === 'function' && typeof document !== 'undefined') {
    lifecycle.register(MODULE_ID, { mount: mount, quiet: unmount, disconnect: unmount });
  }
})(typeof window !== 'undefined' ? window : globalThis);
