// The owner-approved local profile readings on "life-profile": the permission, the files and folders the
// owner chose, the facts read from them, and the owner's controls (allow, deny, forget, add and remove a
// source, read now). One request at a time; every change carries the shown generation, and an answer
// older than the shown generation is ignored. Global: TolvaLifeProfile.
(function (root) {
  'use strict';
  var REFUSED = 'Native profile data was not accepted.';
  var SCHEMA = 'brask.tolva.local-profile.v1';
  var ACK = 'READ_SELECTED_LOCAL_PROFILE_SOURCES';
  var CATEGORIES = [['name', 'Name'], ['place', 'Place'], ['family', 'Family'], ['interests', 'Interests'],
    ['payments', 'Payments'], ['events', 'Events'], ['projects', 'Projects'], ['timezones', 'Time zones']];

  // The document of a store answer, or null when the answer is not one.
  function documentOf(answer) {
    if (!answer || typeof answer !== 'object' || answer.ok !== true) return null;
    var d = answer.data;
    if (!d || typeof d !== 'object' || d.schema !== SCHEMA || typeof d.generation !== 'number' ||
        !Number.isSafeInteger(d.generation) || !Array.isArray(d.sources) || !d.profile || typeof d.profile !== 'object') {
      return null;
    }
    return d;
  }

  function accepts(shown, answer) {
    var next = documentOf(answer);
    return !!next && (!shown || next.generation >= shown.generation);
  }

  function str(v) { return typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v); }
  // A number of things in the plural form its number takes; each language has its own forms.
  function count(n, one, other) { return typeof n === 'number' ? root.TolvaI18n.plural(n, one, other) : str(n); }

  // A UTC instant of the profile ("2026-12-15T15:00:00Z") in the owner's local date and time; a date
  // without a time stays as written, since it names a day wherever the owner is.
  function localTime(v) {
    var t = str(v);
    if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2})?Z$/.test(t)) return t;
    var d = new Date(t);
    return isNaN(d.getTime()) ? t : d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  }

  // One line for a fact's value, by category.
  function factText(category, value) {
    if (category === 'name') return str(value);
    var v = value && typeof value === 'object' ? value : {};
    var join = function (parts, sep) { return parts.map(str).filter(function (p) { return p; }).join(sep || ' · '); };
    switch (category) {
      case 'place': return join([v.label, v.postal, v.country]);
      case 'family': return join([v.name, v.relation]);
      case 'interests': return str(v.label || v.topic);
      case 'payments': return join([v.title, v.due_date, join([v.amount, v.currency], ' '), v.status]);
      case 'events': return join([v.title, v.end ? localTime(v.start) + ' – ' + localTime(v.end) : localTime(v.start), v.timezone]);
      case 'projects': return join([v.title, v.next_step, v.status]);
      case 'timezones': return join([v.zone, v.label, v.country]);
      default: return '';
    }
  }

  // The facts of a document as [category label, text] pairs, in category order.
  function factLines(doc) {
    var lines = [];
    CATEGORIES.forEach(function (c) {
      var held = doc.profile[c[0]];
      var list = Array.isArray(held) ? held : held ? [held] : [];
      list.forEach(function (fact) {
        if (fact && typeof fact === 'object') lines.push({ category: c[0], label: c[1], text: factText(c[0], fact.value) });
      });
    });
    return lines;
  }

  // The requests of one profile client: one at a time, the shown generation sent with every change.
  function createClient(invoke, onChange) {
    var client = { state: null, busy: false, note: '' };
    client.request = function (req) {
      if (client.busy) return Promise.resolve(null);
      if (req.op !== 'get') {
        if (!client.state) return Promise.resolve(null);
        req.expected_generation = client.state.generation;
      }
      client.busy = true;
      onChange(client);
      return invoke('tolva_local_profile', { request: req }).then(function (a) {
        client.busy = false;
        if (accepts(client.state, a)) { client.state = documentOf(a); client.note = ''; }
        else if (!documentOf(a)) client.note = REFUSED;
        onChange(client);
        return client.state;
      }, function (e) {
        client.busy = false;
        client.note = typeof e === 'string' && e ? e : REFUSED;
        onChange(client);
        return null;
      });
    };
    return client;
  }

  var client = null;
  var el = null;
  // The control whose press the next answer is for.
  var pressed = null;

  // Runs a press of `control`: one request at a time (the client refuses a second while one is on its way).
  function act(control, request) {
    if (client.busy) return Promise.resolve(null);
    pressed = control;
    return client.request(request);
  }

  // The card is drawn apart and brought into the page changing only what differs (TolvaDom.sync): a source
  // is kept by its id and a control by what it does, so the focus, and a path the owner typed, stay where
  // they are; Allow and Stop reading are one control in one place. While a request is on its way every
  // control says it is busy. Once answered, the focus stays on the control that acted, or, when that is
  // gone, goes to the next control of the card, else to its heading.
  function render(c) {
    if (!el) return;
    var Dom = root.TolvaBus.need('TolvaDom');
    var Modal = root.TolvaBus.need('TolvaModal');
    var fresh = drawCard(Dom, c);
    var place = Modal.focusPlace(el, c.busy ? null : pressed);
    if (!c.busy) pressed = null;
    Dom.sync(el, fresh);
    el.setAttribute('aria-busy', c.busy ? 'true' : 'false');
    if (c.state) {
      el.setAttribute('data-permission', c.state.permission);
      el.setAttribute('data-generation', String(c.state.generation));
    }
    if (place.ours && !place.back()) Modal.focusOn(el.querySelector('h3'));
  }

  function drawCard(Dom, c) {
    var into = Dom.el('div');
    var make = Dom.el;
    var doc = c.state;
    into.append(make('h3', { text: 'Local profile' }));
    if (!doc) {
      into.append(make('p', { className: 'muted', id: 'life-profile-note' }, root.TolvaOwnerWords.parts(c.note || 'Loading local profile…')));
      return into;
    }
    var allowed = doc.permission === 'ALLOW';
    into.append(make('p', { className: 'muted', id: 'life-profile-permission', text: allowed
      ? 'Tolva may read the files and folders you chose here. Nothing leaves this computer.'
      : 'Tolva reads nothing until you allow it.' }));
    // A kept control keeps the listener it was drawn with: each makes its request when pressed.
    var button = function (id, key, text, request) {
      return Dom.busy(make('button', { type: 'button', id: id, className: 'ghost', text: text, attrs: { 'data-key': key },
        on: { click: function (e) { act(e.currentTarget, request()); } } }), c.busy);
    };
    var controls = make('div', { className: 'life-profile-controls' });
    controls.append(allowed ? button('life-profile-deny', 'permission', 'Stop reading', permission)
      : button('life-profile-allow', 'permission', 'Allow', permission));
    if (allowed && doc.sources.length) controls.append(button('life-profile-refresh', 'refresh', 'Read now', function () { return { op: 'refresh' }; }));
    controls.append(button('life-profile-forget', 'forget', 'Forget everything', function () { return { op: 'forget' }; }));
    into.append(controls);

    var sources = make('ul', { className: 'life-profile-sources', id: 'life-profile-sources' });
    doc.sources.forEach(function (s) {
      if (!s || typeof s !== 'object') return;
      var id = str(s.id);
      sources.append(make('li', { attrs: { 'data-source-id': id, 'data-key': id } }, [
        make('span', { written: true, className: 'life-profile-source', text: str(s.label) + ' (' + str(s.kind) + ')' }),
        Dom.busy(make('button', { type: 'button', className: 'ghost', text: 'Remove', attrs: { 'data-key': 'remove' },
          on: { click: function (e) { act(e.currentTarget, { op: 'remove_source', id: s.id }); } } }), c.busy)]));
    });
    into.append(sources);
    if (allowed) {
      var path = make('input', { type: 'text', id: 'life-profile-path', placeholder: '/home/you/Documents/notes' });
      var add = Dom.busy(make('button', { type: 'button', id: 'life-profile-add', text: 'Add', attrs: { 'data-key': 'add' },
        on: { click: function (e) { addSource(e.currentTarget); } } }), c.busy);
      into.append(make('label', { className: 'field' }, [make('span', { text: 'A file or folder to read' }), path]), add);
    }

    var facts = factLines(doc);
    into.append(make('ul', { className: 'life-profile-facts', id: 'life-profile-facts' }, facts.slice(0, 200).map(function (f) {
      return make('li', { attrs: { 'data-category': f.category } }, [
        make('span', { className: 'muted', text: f.label + ': ' }), make('span', { written: true, text: f.text })]);
    })));
    if (doc.last_refresh && typeof doc.last_refresh === 'object') {
      var r = doc.last_refresh;
      into.append(make('p', { className: 'muted', id: 'life-profile-last', text: root.TolvaI18n.fill(r.status === 'PARTIAL'
        ? 'Last read: {files}, {facts} (partly: some files were skipped or a limit was reached)'
        : 'Last read: {files}, {facts}', { files: count(r.files_read, '{count} file', '{count} files'),
          facts: count(r.records_read, '{count} fact', '{count} facts') }) }));
    } else if (!facts.length) {
      into.append(make('p', { className: 'muted', id: 'life-profile-empty', text: 'No facts yet.' }));
    }
    if (c.note) into.append(make('p', { className: 'muted', id: 'life-profile-note', attrs: { role: 'status' } }, root.TolvaOwnerWords.parts(c.note)));
    return into;
  }

  // Allow or Stop reading, by the permission shown when pressed.
  function permission() {
    return client.state && client.state.permission === 'ALLOW' ? { op: 'deny' } : { op: 'allow', acknowledgement: ACK };
  }

  // A path the store takes is emptied; one it refuses stays, with the focus on it, to be corrected.
  function addSource(button) {
    var field = document.getElementById('life-profile-path');
    var wanted = field ? field.value.trim() : '';
    if (!wanted || client.busy) return;
    var shown = client.state;
    act(button, { op: 'select_source', path: wanted }).then(function (doc) {
      if (!field.isConnected) return;
      if (doc && doc !== shown) field.value = '';
      else if (el.contains(document.activeElement)) root.TolvaBus.need('TolvaModal').focusOn(field);
    });
  }

  root.TolvaLifeProfile = Object.freeze({
    REFUSED: REFUSED, SCHEMA: SCHEMA, accepts: accepts, documentOf: documentOf, factText: factText,
    factLines: factLines, createClient: createClient,
    request: function (req) { return client ? client.request(req) : Promise.resolve(null); },
    refresh: function () { return client ? client.request({ op: 'get' }) : Promise.resolve(null); },
    state: function () { return client ? client.state : null; }
  });
  if (typeof document === 'undefined') return;
  // Onboarding may have changed the profile.
  root.TolvaBus.on('tolva:onboarding-done', function () { root.TolvaLifeProfile.refresh(); });
  root.TolvaBus.mounted('tolva-life-profile');
  function boot() {
    el = document.getElementById('life-profile');
    var P = root.TolvaBus.need('TolvaPreview');
    if (!el || !P || P.active) return;
    client = createClient(P.nativeInvoke, render);
    render(client);
    client.request({ op: 'get' });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(typeof window !== 'undefined' ? window : globalThis);
