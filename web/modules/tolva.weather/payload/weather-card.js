// The weather card of the weather module: one card in every weather slot of the Home page. It talks only
// to the command `tolva_weather`; the network is the module's service program's business, never the
// page's. The place search and the gazetteer are loaded on demand through the module lifecycle object,
// which checks each path against the module's manifest first. Publishes `TolvaWeatherCard`; under node its
// pure helpers are the module's export, for the tests.
(function (root) {
  'use strict';

  var MODULE_ID = 'tolva.weather';
  var REFRESH_MS = 600000;
  var SEARCH_MIN = 2;
  var SEARCH_MAX = 60;
  var LABEL_MAX = 40;
  var RESULT_LIMIT = 8;
  var CITY_LIMIT = 300;
  var SLOTS = '[data-weather-slot], [data-tl-weather-slot]';
  var POSTAL_COUNTRIES = ['US', 'CA', 'GB', 'AU', 'DE', 'FR'];

  // Lines with placeholders, dates and times go through the page's language layer; under node (the
  // tests) they are plain English.
  function fill(line, values) {
    if (root.TolvaI18n) return root.TolvaI18n.fill(line, values);
    return line.replace(/\{(\w+)\}/g, function (whole, name) { return String(values[name]); });
  }
  function dateTime(options) {
    return root.TolvaI18n ? root.TolvaI18n.dateTime(options) : new Intl.DateTimeFormat('en-US', options);
  }

  var TEXT = {
    loading: 'Reading conditions\u2026',
    waiting: 'Waiting for the next hourly update',
    nextAt: 'Next update at {time}',
    unavailable: 'Conditions unavailable',
    lastSeen: 'Conditions unavailable, last seen {time}',
    offPrompt: 'Weather is off. Choose a place to see the conditions here.',
    turnOn: 'Turn on weather',
    settings: 'Weather settings',
    leaves: 'What leaves this computer: your location rounded to two decimals, the temperature units and ' +
      'the automatic time zone choice, sent to the weather provider at most once an hour.',
    privacy: 'No name, conversation, or account is sent. The provider sees your connection IP. Your place ' +
      'label stays on this computer, and so does everything you type to find your place.',
    searchHint: 'City, ZIP or postal code, state or country',
    noMatch: 'No match yet. Try a city, a ZIP or postal code, or a country.',
    // The search knows one English name per place: a name in another language or script finds nothing.
    englishNames: 'Places are found by their English names.',
    anyRegion: 'Any state or region',
    knowCoordinates: 'I know my coordinates',
    labelHint: 'Name on the card (optional)',
    needPlace: 'Pick your place from the list, or open "I know my coordinates".',
    refused: 'That place was not accepted.',
    forget: 'Forget this place',
    off: 'Turn weather off',
    // Where the places and the forecast come from, as their licences ask to be credited.
    credit: 'Places: GeoNames (CC BY 4.0) \u00b7 Weather data by Open-Meteo.com (CC BY 4.0)'
  };

  // Used when the place search cannot be loaded: name, latitude, longitude.
  var FALLBACK_CITIES = [
    ['Tokyo', 35.690, 139.692], ['Delhi', 28.614, 77.209], ['Shanghai', 31.230, 121.474],
    ['S\u00e3o Paulo', -23.551, -46.633], ['Mexico City', 19.433, -99.133], ['Cairo', 30.044, 31.236],
    ['Mumbai', 19.076, 72.878], ['Beijing', 39.904, 116.407], ['Dhaka', 23.811, 90.413],
    ['Osaka', 34.694, 135.502], ['New York', 40.713, -74.006], ['Karachi', 24.861, 67.010],
    ['Buenos Aires', -34.604, -58.382], ['Istanbul', 41.008, 28.978], ['Kolkata', 22.573, 88.364],
    ['Manila', 14.599, 120.984], ['Lagos', 6.524, 3.379], ['Rio de Janeiro', -22.907, -43.173],
    ['Los Angeles', 34.052, -118.244], ['Moscow', 55.756, 37.617], ['Paris', 48.857, 2.352],
    ['London', 51.507, -0.128], ['Jakarta', -6.208, 106.846], ['Seoul', 37.567, 126.978],
    ['Lima', -12.046, -77.043], ['Bangkok', 13.756, 100.502], ['Chicago', 41.878, -87.630],
    ['Bogot\u00e1', 4.711, -74.072], ['Sydney', -33.869, 151.209], ['Berlin', 52.520, 13.405]
  ];

  // ------------------------------------------------------------------------------------------------
  // Pure helpers

  function reasonFor(lastError) {
    if (typeof lastError !== 'string') return '';
    if (lastError === 'request') return 'The weather service could not be reached. It tries again soon.';
    if (lastError.indexOf('status:') === 0) {
      return fill('The weather service answered with an error ({status}). It tries again soon.', { status: lastError.slice(7) });
    }
    if (lastError === 'response') return 'The weather service\'s answer could not be used. It tries again soon.';
    if (lastError === 'place' || lastError === 'host') {
      return 'The saved place could not be used. Open Settings and save it again.';
    }
    if (lastError === 'storage') return 'The weather record could not be written on this device.';
    return '';
  }

  // Halves away from zero, like the service.
  function roundAway(value, decimals) {
    var scaled = Number(Math.abs(value) + 'e' + decimals);
    var rounded = Number(Math.round(scaled) + 'e-' + decimals);
    return value < 0 && rounded !== 0 ? -rounded : rounded;
  }

  function formatTemp(value) {
    if (typeof value !== 'number' || !isFinite(value)) return '\u2014';
    return roundAway(value, 0) + '\u00b0';
  }

  // "YYYY-MM-DDTHH:MM" in the place's own local time: the hour as written there.
  function hourLabel(time) {
    return typeof time === 'string' && /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}$/.test(time) ? time.slice(11, 16) : '';
  }

  // The weekday of a place's calendar date, read from the date text, not from the device clock.
  function weekdayLabel(date) {
    var match = typeof date === 'string' ? /^(\d{4})-(\d{2})-(\d{2})/.exec(date) : null;
    if (!match) return '';
    return dateTime({ weekday: 'short', timeZone: 'UTC' }).format(new Date(Date.UTC(Number(match[1]), Number(match[2]) - 1, Number(match[3]))));
  }

  // The owner's name for the place: at most 40 characters, no surrounding white space, no control
  // characters and no angle brackets. The empty text is valid.
  function validLabel(text) {
    if (typeof text !== 'string') return false;
    if (Array.from(text).length > LABEL_MAX) return false;
    if (text !== text.trim()) return false;
    return !/[\u0000-\u001f\u007f-\u009f<>]/.test(text);
  }

  function coordinatesOf(latText, lonText) {
    var latitude = String(latText == null ? '' : latText).trim();
    var longitude = String(lonText == null ? '' : lonText).trim();
    var number = /^[-+]?(\d+(\.\d*)?|\.\d+)$/;
    if (!number.test(latitude) || !number.test(longitude)) return null;
    var lat = Number(latitude);
    var lon = Number(longitude);
    if (!isFinite(lat) || !isFinite(lon) || Math.abs(lat) > 90 || Math.abs(lon) > 180) return null;
    return { latitude: lat, longitude: lon };
  }

  function pointText(point) {
    return fill('Weather for the point {latitude}, {longitude} (about 1 km).',
      { latitude: roundAway(point.latitude, 2).toFixed(2), longitude: roundAway(point.longitude, 2).toFixed(2) });
  }

  function fallbackSearch(query) {
    var text = String(query || '').trim().toLowerCase();
    if (text.length < SEARCH_MIN) return [];
    return FALLBACK_CITIES.filter(function (row) {
      return row[0].toLowerCase().indexOf(text) >= 0;
    }).slice(0, RESULT_LIMIT).map(function (row) {
      return { label: row[0], short: row[0], latitude: row[1], longitude: row[2], units: 'fahrenheit' };
    });
  }

  // ------------------------------------------------------------------------------------------------
  // Page side: commands and on-demand assets

  function send(request) {
    var bridge = root.__TOLVA__;
    if (!bridge || !bridge.core || typeof bridge.core.invoke !== 'function') {
      return Promise.reject('Weather is unavailable.');
    }
    return Promise.resolve(bridge.core.invoke('tolva_weather', { request: request }));
  }

  function loadAsset(path) {
    var lifecycle = root.TolvaModuleLifecycle;
    if (!lifecycle || typeof lifecycle.loadAsset !== 'function') {
      return Promise.reject('Undeclared local module asset');
    }
    return Promise.resolve(lifecycle.loadAsset(MODULE_ID, path));
  }

  var searchLoad = null;
  var postalLoads = {};
  // The place search and gazetteer, once per page; they stay once loaded. Answers whether they are there.
  function ensureSearch() {
    if (!searchLoad) {
      searchLoad = loadAsset('payload/place-search.js')
        .then(function () { return loadAsset('payload/gazetteer-core.js'); })
        .then(function () { return !!(root.TolvaPlaceSearch && root.GAZETTEER); },
              function () { return false; });
    }
    return searchLoad;
  }

  // The postal tables the query could need; a table that fails to load is simply not searched.
  function ensurePostal(query) {
    var wanted = root.TolvaPlaceSearch.classifyPostal(query).map(function (c) { return c.cc; });
    return Promise.all(wanted.filter(function (cc) { return POSTAL_COUNTRIES.indexOf(cc) >= 0; })
      .map(function (cc) {
        if (!postalLoads[cc]) {
          postalLoads[cc] = loadAsset('payload/gazetteer-postal-' + cc + '.js').then(null, function () {
            delete postalLoads[cc];
          });
        }
        return postalLoads[cc];
      }));
  }

  function findPlaces(query) {
    var text = String(query || '').slice(0, SEARCH_MAX);
    if (text.trim().length < SEARCH_MIN) return Promise.resolve([]);
    return ensureSearch().then(function (ready) {
      if (!ready) return fallbackSearch(text);
      return ensurePostal(text).then(function () {
        return root.TolvaPlaceSearch.search(text, root.GAZETTEER, root.GAZETTEER_POSTAL || {}, RESULT_LIMIT);
      });
    });
  }

  // ------------------------------------------------------------------------------------------------
  // Drawing

  var SVG = 'http://www.w3.org/2000/svg';

  function element(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text != null) node.textContent = text;
    return node;
  }

  function shape(parent, tag, attributes) {
    var node = document.createElementNS(SVG, tag);
    Object.keys(attributes).forEach(function (name) { node.setAttribute(name, attributes[name]); });
    parent.appendChild(node);
    return node;
  }

  function cloud(svg, y) {
    shape(svg, 'path', {
      d: 'M7 ' + (y + 9) + 'h10a3.5 3.5 0 0 0 0-7a5 5 0 0 0-9.6 1.4A3 3 0 0 0 7 ' + (y + 9) + 'z',
      class: 'tl-weather-cloud'
    });
  }

  function glyph(cond) {
    var kind = cond && cond.kind;
    var night = !!(cond && cond.night);
    var svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('class', 'tl-weather-glyph tl-weather-glyph-' + (kind || 'unknown'));
    svg.setAttribute('aria-hidden', 'true');
    if (kind === 'clear' || kind === 'partly') {
      if (night) shape(svg, 'path', { d: 'M15 4a7 7 0 1 0 5 11a6 6 0 0 1-5-11z', class: 'tl-weather-moon' });
      else shape(svg, 'circle', { cx: 10, cy: 10, r: 5, class: 'tl-weather-sun' });
      if (kind === 'partly') cloud(svg, 8);
      return svg;
    }
    cloud(svg, kind === 'overcast' || kind === 'unknown' ? 5 : 2);
    if (kind === 'fog') {
      [15, 18, 21].forEach(function (y) { shape(svg, 'line', { x1: 4, y1: y, x2: 20, y2: y, class: 'tl-weather-fog' }); });
    } else if (kind === 'rain') {
      [8, 12, 16].forEach(function (x) { shape(svg, 'line', { x1: x, y1: 15, x2: x - 1, y2: 19, class: 'tl-weather-drop' }); });
    } else if (kind === 'snow') {
      [8, 12, 16].forEach(function (x) { shape(svg, 'circle', { cx: x, cy: 17, r: 1.2, class: 'tl-weather-flake' }); });
    } else if (kind === 'storm') {
      shape(svg, 'path', { d: 'M12 13l-3 5h3l-1 4l4-6h-3l1-3z', class: 'tl-weather-bolt' });
    }
    return svg;
  }

  function clockTime(epochSeconds) {
    if (typeof epochSeconds !== 'number' || !isFinite(epochSeconds)) return '';
    return dateTime({ hour: '2-digit', minute: '2-digit' }).format(new Date(epochSeconds * 1000));
  }

  function drawSnapshot(body, answer, full) {
    var snapshot = answer.snapshot;
    var now = element('div', 'tl-weather-now');
    now.appendChild(glyph(snapshot.cond));
    now.appendChild(element('span', 'tl-weather-temp', formatTemp(snapshot.temp)));
    var side = element('div', 'tl-weather-side');
    side.appendChild(element('div', 'tl-weather-cond', snapshot.cond ? snapshot.cond.label : ''));
    side.appendChild(element('div', 'tl-weather-range',
      fill('H {high}  L {low}', { high: formatTemp(snapshot.high), low: formatTemp(snapshot.low) })));
    now.appendChild(side);
    body.appendChild(now);

    var hours = Array.isArray(snapshot.hours) ? snapshot.hours : [];
    var bubble = element('div', 'tl-weather-bubble');
    hours.slice(0, full ? hours.length : 3).forEach(function (hour) {
      var cell = element('div', 'tl-weather-hour');
      cell.appendChild(element('span', 'tl-weather-hour-time', hourLabel(hour.time)));
      cell.appendChild(glyph(hour.cond));
      cell.appendChild(element('span', 'tl-weather-hour-temp', formatTemp(hour.temp)));
      bubble.appendChild(cell);
    });
    if (hours.length) body.appendChild(bubble);

    var days = Array.isArray(snapshot.days) ? snapshot.days : [];
    var row = element('div', 'tl-weather-days');
    var today = element('div', 'tl-weather-day');
    today.appendChild(element('span', 'tl-weather-day-name', 'Today'));
    today.appendChild(glyph(snapshot.cond));
    today.appendChild(element('span', 'tl-weather-day-range', formatTemp(snapshot.high) + ' / ' + formatTemp(snapshot.low)));
    row.appendChild(today);
    days.slice(0, full ? days.length : 4).forEach(function (day) {
      var cell = element('div', 'tl-weather-day');
      cell.appendChild(element('span', 'tl-weather-day-name', weekdayLabel(day.date)));
      cell.appendChild(glyph(day.cond));
      cell.appendChild(element('span', 'tl-weather-day-range', formatTemp(day.high) + ' / ' + formatTemp(day.low)));
      row.appendChild(cell);
    });
    body.appendChild(row);
  }

  // ------------------------------------------------------------------------------------------------
  // One card

  function createCard(slot) {
    var answer = null;
    var failed = false;
    var refreshing = false;
    var destroyed = false;
    var full = false;
    var sheet = null;
    var held = null;
    var opener = null;

    var card = element('section', 'tl-weather-card');
    // What the card shows, drawn again at every answer (every ten minutes while weather is on); the
    // settings sheet stands beside it, so that drawing the card again never touches it.
    var view = element('div', 'tl-weather-view');
    card.appendChild(view);
    slot.appendChild(card);

    function show(reply) {
      if (destroyed) return;
      if (reply && typeof reply === 'object' && !Array.isArray(reply)) {
        answer = reply;
        failed = false;
      }
      render();
    }

    function showFailure() {
      if (destroyed) return;
      if (!answer) failed = true;
      render();
    }

    function refresh() {
      if (refreshing || destroyed || !answer || answer.enabled !== true) return Promise.resolve();
      refreshing = true;
      return send({ action: 'refresh' }).then(show, showFailure).then(function () { refreshing = false; });
    }

    // The card is built afresh and the page's card brought to it, changing only what differs: an answer
    // that shows the same leaves every node, and the focus on the card's buttons, where it is. An open
    // settings sheet stays open (and keeps what the owner typed) when the card is drawn again, as it is on
    // a change of language.
    function render() {
      var fresh = element('div');
      card.classList.toggle('tl-weather-dim', draw(fresh));
      root.TolvaBus.need('TolvaDom').sync(view, fresh);
    }

    // Draws the card into `into`; answers whether the card shows an answer that is no longer fresh.
    function draw(into) {
      var enabled = !!(answer && answer.enabled === true);
      var head = element('div', 'tl-weather-head');
      var place = answer && answer.place;
      head.appendChild(element('span', 'tl-weather-place', enabled && place && place.label ? place.label : 'Weather'));
      var settings = element('button', 'tl-weather-settings', '\u2699');
      settings.type = 'button';
      // Each button has a key of its own, so that drawing the card again never turns one button into
      // another that keeps the first one's listener.
      settings.setAttribute('data-key', 'settings');
      settings.setAttribute('aria-label', TEXT.settings);
      settings.addEventListener('click', openSheet);
      head.appendChild(settings);
      into.appendChild(head);

      var body = element('div', 'tl-weather-body');
      into.appendChild(body);
      if (!answer && !failed) {
        body.appendChild(element('div', 'tl-weather-note', TEXT.loading));
        return false;
      }
      if (!answer) {
        body.appendChild(element('div', 'tl-weather-note', TEXT.unavailable));
        return false;
      }
      var status = enabled ? answer.status : 'off';
      if (status === 'off') {
        body.appendChild(element('div', 'tl-weather-note', TEXT.offPrompt));
        var on = element('button', 'tl-weather-turn-on', TEXT.turnOn);
        on.type = 'button';
        on.setAttribute('data-key', 'turn-on');
        on.addEventListener('click', openSheet);
        body.appendChild(on);
        return false;
      }
      if (status === 'loading') {
        body.appendChild(element('div', 'tl-weather-note', TEXT.loading));
        return false;
      }
      if (status === 'waiting') {
        body.appendChild(element('div', 'tl-weather-note', TEXT.waiting));
        if (typeof answer.next_attempt_at === 'number') {
          body.appendChild(element('div', 'tl-weather-sub', fill(TEXT.nextAt, { time: clockTime(answer.next_attempt_at) })));
        }
        return false;
      }
      var snapshot = answer.snapshot;
      if (status === 'unavailable' || !snapshot || typeof snapshot !== 'object') {
        body.appendChild(element('div', 'tl-weather-note', TEXT.unavailable));
        var reason = reasonFor(answer.last_error);
        if (reason) body.appendChild(element('div', 'tl-weather-sub', reason));
        return false;
      }
      drawSnapshot(body, answer, full);
      var dim = status === 'last_known';
      if (dim) {
        body.appendChild(element('div', 'tl-weather-sub', fill(TEXT.lastSeen, { time: clockTime(snapshot.fetched_at) })));
      }
      var toggle = element('button', 'tl-weather-full', full ? 'Less' : 'Full forecast');
      toggle.type = 'button';
      toggle.setAttribute('data-key', 'full');
      toggle.addEventListener('click', function () {
        full = !full;
        render();
      });
      body.appendChild(toggle);
      body.appendChild(element('div', 'tl-weather-credit', TEXT.credit));
      return dim;
    }

    // --------------------------------------------------------------------------------------------
    // The settings sheet

    // Opened by a click on the card's settings or "Turn on weather" button, which gets the focus back.
    function openSheet(event) {
      if (sheet || destroyed) return;
      var enabled = !!(answer && answer.enabled === true);
      var saved = answer && answer.place && typeof answer.place === 'object' ? answer.place : null;
      var choice = null;
      var labelTouched = false;
      var unitsTouched = !!(saved && (saved.units === 'celsius' || saved.units === 'fahrenheit'));
      var searchSequence = 0;

      opener = event && event.currentTarget;
      var dialog = element('div', 'tl-weather-sheet');
      dialog.setAttribute('role', 'dialog');
      dialog.setAttribute('aria-modal', 'true');
      // Named "Weather settings" for the page's other scripts and screen readers alike, whatever its title.
      dialog.setAttribute('aria-label', TEXT.settings);
      var title = element('h2', 'tl-weather-sheet-title', enabled ? TEXT.settings : TEXT.turnOn);
      dialog.appendChild(title);
      dialog.appendChild(element('p', 'tl-weather-disclosure', TEXT.leaves));
      dialog.appendChild(element('p', 'tl-weather-disclosure', TEXT.privacy));

      // What the search takes stands above it as its label: inside the field, the narrow window's field
      // would cut it.
      var findLabel = element('label', 'tl-weather-find-label');
      findLabel.appendChild(element('span', 'tl-weather-sub', TEXT.searchHint));
      var find = element('input', 'tl-weather-find');
      find.type = 'search';
      find.name = 'place_find';
      find.maxLength = SEARCH_MAX;
      find.autocomplete = 'off';
      findLabel.appendChild(find);
      var results = element('ul', 'tl-weather-results');
      var resultNote = element('div', 'tl-weather-sub');
      dialog.appendChild(findLabel);
      dialog.appendChild(results);
      dialog.appendChild(resultNote);

      var pick = element('div', 'tl-weather-pick');
      var country = element('select', 'tl-weather-country');
      country.setAttribute('aria-label', 'Country');
      var region = element('select', 'tl-weather-region');
      region.setAttribute('aria-label', 'State or region');
      var city = element('select', 'tl-weather-city');
      city.setAttribute('aria-label', 'City');
      pick.appendChild(country);
      pick.appendChild(region);
      pick.appendChild(city);
      pick.hidden = true;
      dialog.appendChild(pick);
      dialog.appendChild(element('div', 'tl-weather-credit', TEXT.credit));

      var coordinates = element('details', 'tl-weather-coordinates');
      coordinates.appendChild(element('summary', null, TEXT.knowCoordinates));
      var lat = element('input', 'tl-weather-lat');
      lat.name = 'lat';
      lat.inputMode = 'decimal';
      lat.placeholder = 'Latitude (-90 to 90)';
      lat.setAttribute('aria-label', 'Latitude');
      var lon = element('input', 'tl-weather-lon');
      lon.name = 'lon';
      lon.inputMode = 'decimal';
      lon.placeholder = 'Longitude (-180 to 180)';
      lon.setAttribute('aria-label', 'Longitude');
      var pointNote = element('div', 'tl-weather-sub');
      coordinates.appendChild(lat);
      coordinates.appendChild(lon);
      coordinates.appendChild(pointNote);
      dialog.appendChild(coordinates);

      var label = element('input', 'tl-weather-label');
      label.name = 'label';
      label.maxLength = LABEL_MAX;
      label.placeholder = TEXT.labelHint;
      label.setAttribute('aria-label', TEXT.labelHint);
      if (saved && typeof saved.label === 'string') label.value = saved.label;
      dialog.appendChild(label);

      var unitsBox = element('fieldset', 'tl-weather-units');
      unitsBox.appendChild(element('legend', null, 'Units'));
      var unitInputs = {};
      [['fahrenheit', '\u00b0F'], ['celsius', '\u00b0C']].forEach(function (pair) {
        var option = element('label', 'tl-weather-unit');
        var radio = element('input');
        radio.type = 'radio';
        radio.name = 'units';
        radio.value = pair[0];
        option.appendChild(radio);
        option.appendChild(document.createTextNode(' ' + pair[1]));
        unitsBox.appendChild(option);
        unitInputs[pair[0]] = radio;
        var touched = function () { unitsTouched = true; };
        radio.addEventListener('input', touched);
        radio.addEventListener('change', touched);
      });
      unitInputs[unitsTouched ? saved.units : 'fahrenheit'].checked = true;
      dialog.appendChild(unitsBox);

      var message = element('div', 'tl-weather-message');
      message.setAttribute('role', 'status');
      message.tabIndex = -1;
      // A refusal: its line, with the focus on it.
      function refuse(line) {
        message.textContent = line;
        if (held) held.focus(message);
      }
      dialog.appendChild(message);

      var actions = element('div', 'tl-weather-actions');
      var save = element('button', 'tl-weather-save', 'Save');
      save.type = 'button';
      var close = element('button', 'tl-weather-close', 'Close');
      close.type = 'button';
      actions.appendChild(save);
      actions.appendChild(close);
      if (enabled) {
        // Shown as "Off" in English; the line of its own lets a language say what it turns off, where its
        // word for "Off" would read as the sheet's "Close".
        var off = element('button', 'tl-weather-off', TEXT.off);
        off.type = 'button';
        off.setAttribute('role', 'switch');
        off.setAttribute('aria-checked', 'true');
        var forget = element('button', 'tl-weather-forget', TEXT.forget);
        forget.type = 'button';
        off.addEventListener('click', function () { act({ action: 'off' }); });
        forget.addEventListener('click', function () { act({ action: 'forget' }); });
        actions.appendChild(off);
        actions.appendChild(forget);
      }
      dialog.appendChild(actions);

      function units() {
        return unitInputs.celsius.checked ? 'celsius' : 'fahrenheit';
      }

      function choose(place) {
        choice = place;
        if (!labelTouched && place.short) label.value = String(place.short).slice(0, LABEL_MAX);
        if (!unitsTouched && unitInputs[place.units]) unitInputs[place.units].checked = true;
        message.textContent = '';
      }

      find.addEventListener('input', function () {
        var sequence = ++searchSequence;
        var text = find.value.slice(0, SEARCH_MAX);
        results.textContent = '';
        resultNote.textContent = '';
        if (text.trim().length < SEARCH_MIN) return;
        findPlaces(text).then(function (places) {
          if (sequence !== searchSequence || !sheet) return;
          results.textContent = '';
          if (!places.length) resultNote.append(TEXT.noMatch, ' ', TEXT.englishNames);
          places.forEach(function (place) {
            var item = element('li');
            var button = element('button', 'tl-weather-result', place.label);
            button.type = 'button';
            button.addEventListener('click', function () {
              choose(place);
              Array.prototype.forEach.call(results.querySelectorAll('.tl-weather-result'), function (b) {
                b.classList.toggle('tl-weather-chosen', b === button);
              });
            });
            item.appendChild(button);
            results.appendChild(item);
          });
        });
      });

      function pointInput() {
        var point = coordinatesOf(lat.value, lon.value);
        pointNote.textContent = point ? pointText(point) : '';
        if (point) choose({ latitude: point.latitude, longitude: point.longitude, short: '', units: '', point: true });
        else if (choice && choice.point) choice = null;
      }
      lat.addEventListener('input', pointInput);
      lon.addEventListener('input', pointInput);
      label.addEventListener('input', function () { labelTouched = true; });

      function option(select, value, text) {
        var node = element('option', null, text);
        node.value = value;
        select.appendChild(node);
      }

      function fillCities() {
        city.textContent = '';
        option(city, '', 'City');
        var places = root.TolvaPlaceSearch.placesOf(root.GAZETTEER, country.value, region.value, CITY_LIMIT);
        places.forEach(function (place, index) { option(city, String(index), place.short); });
        city.onchange = function () {
          var place = places[Number(city.value)];
          if (city.value !== '' && place) choose(place);
        };
      }

      ensureSearch().then(function (ready) {
        if (!ready || !sheet) return;
        var gazetteer = root.GAZETTEER;
        var withPlaces = {};
        (gazetteer.cities || []).forEach(function (row) { withPlaces[row[1]] = true; });
        option(country, '', 'Country');
        (gazetteer.countries || []).filter(function (row) { return withPlaces[row[0]]; })
          .sort(function (a, b) { return a[1].localeCompare(b[1]); })
          .forEach(function (row) { option(country, row[0], row[1]); });
        country.addEventListener('change', function () {
          region.textContent = '';
          option(region, '', TEXT.anyRegion);
          var regions = (gazetteer.regions || {})[country.value] || {};
          Object.keys(regions).sort(function (a, b) { return regions[a].localeCompare(regions[b]); })
            .forEach(function (code) { option(region, code, regions[code]); });
          fillCities();
        });
        region.addEventListener('change', fillCities);
        option(region, '', TEXT.anyRegion);
        pick.hidden = false;
      });

      function act(request) {
        message.textContent = '';
        return send(request).then(function (reply) {
          show(reply);
          closeSheet();
          return true;
        }, function (error) {
          refuse(typeof error === 'string' ? error : TEXT.unavailable);
          return false;
        });
      }

      save.addEventListener('click', function () {
        if (!choice) {
          refuse(TEXT.needPlace);
          return;
        }
        var request = {
          action: 'set',
          label: label.value.trim(),
          latitude: choice.latitude,
          longitude: choice.longitude,
          units: units(),
          consent: true
        };
        send(request).then(function (reply) {
          show(reply);
          closeSheet();
          refresh();
        }, function () {
          refuse(TEXT.refused);
        });
      });

      close.addEventListener('click', closeSheet);

      card.appendChild(dialog);
      sheet = dialog;
      // The sheet holds the keyboard while open, with the focus in its search box; Escape closes it.
      held = root.TolvaBus.need('TolvaModal').hold(dialog,
        { heading: title, focus: find, opener: opener, close: closeSheet });
    }

    // Closed, the sheet gives the focus back to the button that opened it; where the card was drawn anew
    // without it ("Turn on weather" gives way to the conditions once a place is saved), to the card's
    // settings button, which opens the sheet again.
    function closeSheet() {
      if (!sheet) return;
      sheet.remove();
      sheet = null;
      if (destroyed) return;
      render();
      letGo(opener && view.contains(opener) ? opener : view.querySelector('.tl-weather-settings'));
    }

    function letGo(back) {
      if (held) held.release(back);
      held = null;
      opener = null;
    }

    render();
    send({ action: 'state' }).then(show, showFailure).then(function () { return refresh(); });
    var timer = setInterval(function () { refresh(); }, REFRESH_MS);
    // Times and weekdays follow a change of the page's language at once.
    var relabel = function () { if (!destroyed) render(); };
    root.addEventListener('tolva:language', relabel);

    return {
      destroy: function () {
        destroyed = true;
        clearInterval(timer);
        root.removeEventListener('tolva:language', relabel);
        if (sheet) sheet.remove();
        sheet = null;
        card.remove();
        letGo();
      }
    };
  }

  // ------------------------------------------------------------------------------------------------
  // Lifecycle

  var cards = [];
  function mount() {
    unmount();
    document.querySelectorAll(SLOTS).forEach(function (slot) {
      cards.push(createCard(slot));
    });
  }
  function unmount() {
    cards.forEach(function (card) { card.destroy(); });
    cards = [];
    document.querySelectorAll(SLOTS).forEach(function (slot) { slot.textContent = ''; });
  }

  var api = {
    reasonFor: reasonFor,
    formatTemp: formatTemp,
    hourLabel: hourLabel,
    weekdayLabel: weekdayLabel,
    validLabel: validLabel,
    coordinatesOf: coordinatesOf,
    pointText: pointText,
    roundAway: roundAway,
    fallbackSearch: fallbackSearch,
    FALLBACK_CITIES: FALLBACK_CITIES,
    CREDIT: TEXT.credit
  };
  root.TolvaWeatherCard = api;
  if (typeof module === 'object' && module.exports) module.exports = api;

  var lifecycle = root.TolvaModuleLifecycle;
  if (lifecycle && typeof lifecycle.register === 'function' && typeof document !== 'undefined') {
    lifecycle.register(MODULE_ID, { mount: mount, quiet: unmount, disconnect: unmount });
  }
})(typeof window !== 'undefined' ? window : globalThis);
