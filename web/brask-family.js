// The family page: the household's accounts, interests and projects with forms to add and buttons to
// remove them, counts of products, plugins and memories, the mail policy, the queue of jobs waiting for
// review, learning from mail and the two local exports. Every changing op carries the generation shown;
// approving needs the job's approval token. The native store decides everything again; refusals are
// shown as the text they come with. Global: TolvaFamily.
(function (root) {
  'use strict';
  var NO_TOKEN = 'Approval token unavailable.';
  var NOT_LOADED = 'Family data is not loaded.';
  var REFUSED = 'The family store did not accept this.';
  // Object URLs of exports live this long after the download starts.
  var REVOKE_AFTER_MS = 2000;
  var CATEGORIES = [['PERSONAL', 'Personal'], ['WORK', 'Work'], ['PRIVATE', 'Private'], ['OTHER', 'Other']];
  var PROJECT_STATES = [['IDEA', 'Idea'], ['ACTIVE', 'Active'], ['DONE', 'Done']];

  // The owner's word for a stored choice; a value outside the list stays as stored.
  function wordFor(pairs, value) {
    for (var i = 0; i < pairs.length; i++) if (pairs[i][0] === value) return pairs[i][1];
    return typeof value === 'string' ? value : '';
  }

  // What an export leaves with the owner: a line that says what was exported, or that there was nothing.
  function calendarLine(file, events) {
    if (!events) return 'There are no family events to export yet.';
    var I = root.TolvaI18n;
    return events === 1 ? I.fill('1 event exported to {file}.', { file: file.filename })
      : I.fill('{count} events exported to {file}.', { count: events, file: file.filename });
  }

  // The family data of the newest answer seen; an answer older than it is ignored.
  function createStore() {
    var data = null;
    return {
      data: function () { return data; },
      accept: function (answer) {
        if (!answer || answer.ok !== true || !answer.data || typeof answer.data !== 'object') return false;
        var next = answer.data;
        if (typeof next.generation !== 'number') return false;
        if (data && next.generation < data.generation) return false;
        data = next;
        return true;
      }
    };
  }

  function client(invoke, store) {
    var s = store || createStore();
    function call(req) {
      return invoke('tolva_family', { request: req }).then(function (a) { s.accept(a); return a; });
    }
    function change(req) {
      var d = s.data();
      if (!d) return Promise.reject(NOT_LOADED);
      req.expected_generation = d.generation;
      return call(req);
    }
    return {
      store: s,
      get: function () { return call({ op: 'get' }); },
      learnMail: function () { return call({ op: 'learn_mail' }); },
      exportCalendar: function () { return call({ op: 'calendar_export' }); },
      exportMobile: function () { return call({ op: 'mobile_export' }); },
      put: function (op, key, record) { var r = { op: op }; r[key] = record; return change(r); },
      remove: function (op, id) { return change({ op: op, id: id }); },
      approve: function (item) {
        if (!item || typeof item.approval_token !== 'string' || !item.approval_token) return Promise.reject(NO_TOKEN);
        return change({ op: 'approve', id: item.id, token: item.approval_token });
      },
      cancel: function (item) { return change({ op: 'cancel', id: item.id }); },
      retry: function (item) { return change({ op: 'retry', id: item.id }); }
    };
  }

  // Hands an export to the browser as a file download; the object URL is revoked shortly after.
  function download(file) {
    if (!file || typeof file.content !== 'string' || typeof file.filename !== 'string') return;
    var type = /\.ics$/.test(file.filename) ? 'text/calendar' : 'application/json';
    var url = URL.createObjectURL(new Blob([file.content], { type: type }));
    var a = document.createElement('a');
    a.href = url;
    a.download = file.filename;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(function () { URL.revokeObjectURL(url); }, REVOKE_AFTER_MS);
  }

  function list(d, key) { return d && Array.isArray(d[key]) ? d[key] : []; }
  function text(v) { return typeof v === 'string' ? v : ''; }

  // The field a refusal is about, by its code: after it the focus goes there, for the owner to correct it.
  var FIELD_OF = { FAMILY_INVALID_EMAIL: 'address', FAMILY_DUPLICATE_ACCOUNT: 'address', FAMILY_UNKNOWN_INTEREST: 'interest' };

  // One page mount: `view.render(note)` draws the card from the store, with `note` as its line. The card is
  // drawn apart and brought into the page changing only what differs (TolvaDom.sync): a row is kept by its
  // id and a button by what it does, so the focus, and what the owner typed into a form, stay where they
  // are. One request at a time: while one is on its way (a slow House holds the store up) every control
  // of the card says it is busy and a press changes nothing, so nothing is added or decided twice.
  function mount(el, c) {
    var Dom = root.TolvaBus.need('TolvaDom');
    var Modal = root.TolvaBus.need('TolvaModal');
    var note = '';
    var working = null;

    // Runs the request `start` makes for `control` (a form or a button), then draws its answer: `after`
    // turns a taken answer into the card's line, a refusal shows its own.
    function act(control, start, after) {
      if (working) return;
      working = control;
      draw();
      start().then(function (a) {
        answered(control, after ? after(a) : '', false);
      }, function (e) {
        answered(control, typeof e === 'string' && e ? e : REFUSED, true);
      });
    }

    // The focus stays on the control that acted (on a form, where it was in the form), or, when that is
    // gone, goes to the next control of the card; after a form's refusal, to the field the refusal names,
    // else to the form's first field. A focus the owner took out of the card meanwhile stays there.
    function answered(control, line, refused) {
      working = null;
      note = line;
      var form = control.tagName === 'FORM' ? control : null;
      var place = Modal.focusPlace(el, form ? form.querySelector('[type="submit"]') : control);
      draw();
      if (form && !refused) form.reset();
      if (!place.ours) return;
      if (form && refused) {
        Modal.focusOn(form.elements[FIELD_OF[line]] || Modal.firstControl(form));
        return;
      }
      if (!place.back()) Modal.focusOn(el.querySelector('h3'));
    }

    function button(label, key, onPress, extra) {
      var b = Dom.el('button', Object.assign({ type: 'button', className: 'ghost', text: label, attrs: { 'data-key': key },
        on: { click: function (ev) { onPress(ev.currentTarget); } } }, extra || {}));
      return Dom.busy(b, !!working);
    }
    function input(name, placeholder) {
      return Dom.el('input', { name: name, placeholder: placeholder, attrs: { 'aria-label': placeholder } });
    }
    // Options are texts, or [value, label] pairs, or [value, label, true] for a label that is the owner's
    // own words; `label` names the drop-down for the owner. An option is kept by its value, so the choice
    // made stays with it while the list changes.
    function select(name, label, options) {
      return Dom.el('select', { name: name, title: label, attrs: { 'aria-label': label } }, options.map(function (o) {
        var pair = Array.isArray(o) ? o : [o, o];
        return Dom.el('option', { value: pair[0], text: pair[1], written: pair[2] === true, attrs: { 'data-key': pair[0] } });
      }));
    }
    // `request(fields)` makes the form's request from its fields as the owner left them.
    function form(name, fields, request) {
      var add = Dom.busy(Dom.el('button', { type: 'submit', text: 'Add', attrs: { 'data-key': 'add' } }), !!working);
      return Dom.el('form', { className: 'family-form', attrs: { 'data-family-form': name }, on: { submit: function (ev) {
        ev.preventDefault();
        var f = ev.currentTarget;
        act(f, function () { return request(f.elements); });
      } } }, fields.concat([add]));
    }
    function section(title, kind, items, label, removeOp, addForm) {
      return Dom.el('section', { className: 'family-section', attrs: { 'data-family': kind } }, [
        // The count stands in its own node, so the title is looked up alone.
        Dom.el('h4', null, [Dom.el('span', { text: title }), Dom.el('span', { className: 'count', text: ' (' + items.length + ')' })]),
        Dom.el('ul', { className: 'family-list' }, items.map(function (item) {
          // A label is the owner's words, with the page's own note beside it when there is one.
          var shown = [].concat(label(item));
          var id = text(item.id);
          return Dom.el('li', { attrs: { 'data-id': id, 'data-key': id } }, [
            Dom.el('span', { written: true, text: shown[0] }),
            shown[1] ? ' ' : null, shown[1] ? Dom.el('span', { className: 'muted', text: shown[1] }) : null,
            removeOp ? button('Remove', 'remove', function (b) { act(b, function () { return c.remove(removeOp, id); }); }) : null
          ]);
        })),
        addForm
      ]);
    }
    // A job's buttons act on the job as the store holds it when pressed (its approval token included).
    function jobRow(item) {
      var id = text(item.id);
      var row = Dom.el('div', { className: 'family-job', attrs: { 'data-id': id, 'data-key': id } }, [
        Dom.el('span', { skip: true, text: text(item.action) + ' · ' + text(item.status) })
      ]);
      function job(label, key, f) {
        row.appendChild(button(label, key, function (b) {
          var now = list(c.store.data(), 'queue').filter(function (j) { return text(j.id) === id; })[0];
          if (now) act(b, function () { return f(now); });
        }));
      }
      if (item.status === 'AWAITING_REVIEW') { job('Approve', 'approve', c.approve); job('Cancel', 'cancel', c.cancel); }
      if (item.status === 'APPROVED_NEEDS_CONNECTOR') {
        if (item.retry_available === true) job('Retry', 'retry', c.retry);
        job('Cancel', 'cancel', c.cancel);
      }
      return row;
    }

    function drawInto(into) {
      var d = c.store.data();
      into.appendChild(Dom.el('h3', { text: 'Family' }));
      into.appendChild(Dom.el('p', { className: 'muted family-note', attrs: { role: 'status' } },
        note ? root.TolvaOwnerWords.parts(note, null) : []));
      if (!d) return;
      var interests = list(d, 'interests');
      into.appendChild(section('Accounts', 'accounts', list(d, 'accounts'), function (a) {
        return text(a.name) + ' · ' + text(a.address) + ' · ' + wordFor(CATEGORIES, a.category);
      }, 'account_remove', form('account', [input('name', 'Name'), input('provider', 'Provider'),
        input('address', 'Address'), select('category', 'Category', CATEGORIES)], function (f) {
        return c.put('account_put', 'account', {
          name: f.name.value, provider: f.provider.value, address: f.address.value, category: f.category.value
        });
      })));
      into.appendChild(section('Interests', 'interests', interests, function (i) {
        return i.status === 'INFERRED' ? [text(i.label), '(from mail)'] : text(i.label);
      }, 'interest_remove', form('interest', [input('topic', 'Topic'), input('label', 'Label')], function (f) {
        return c.put('interest_put', 'interest', { topic: f.topic.value, label: f.label.value });
      })));
      into.appendChild(section('Projects', 'projects', list(d, 'projects'), function (p) {
        return text(p.title) + ' · ' + wordFor(PROJECT_STATES, p.status);
      }, 'project_remove', form('project', [input('title', 'Title'), select('status', 'Status', PROJECT_STATES),
        input('next_step', 'Next step'),
        select('interest', 'Interest', [['', 'No interest']].concat(interests.map(function (i) { return [text(i.id), text(i.label), true]; })))], function (f) {
        return c.put('project_put', 'project', {
          title: f.title.value, status: f.status.value, next_step: f.next_step.value,
          interest_ids: f.interest.value ? [f.interest.value] : [], product_ids: []
        });
      })));
      into.appendChild(Dom.el('ul', { className: 'family-counts' }, [['products', 'Products'], ['plugins', 'Plugins'],
        ['memories', 'Memories'], ['events', 'Events'], ['mobile', 'Notes']].map(function (k) {
        // The count stands in its own node, so the label is looked up alone.
        return Dom.el('li', null, [Dom.el('span', { text: k[1] }), Dom.el('span', { text: ': ' + list(d, k[0]).length })]);
      })));
      var policy = d.policy && typeof d.policy === 'object' ? d.policy : {};
      into.appendChild(Dom.el('p', { className: 'muted', text: root.TolvaI18n.fill('Mail policy: auto reply {reply}, auto memory {memory}, blacklist {blocked}',
        { reply: policy.auto_reply === true ? 'On' : 'Off', memory: policy.auto_memory === true ? 'On' : 'Off',
          blocked: list(policy, 'blacklist').length }) }));
      into.appendChild(Dom.el('div', { className: 'family-queue' }, list(d, 'queue').map(jobRow)));
      into.appendChild(Dom.el('div', { className: 'family-actions' }, [
        button('Learn from mail', 'learn', function (b) { act(b, c.learnMail); }),
        button('Export calendar', 'export-calendar', function (b) {
          act(b, c.exportCalendar, function (a) {
            var events = list(c.store.data(), 'events').length;
            if (events) download(a.calendar);
            return a && a.calendar ? calendarLine(a.calendar, events) : REFUSED;
          });
        }, { name: 'export-calendar' }),
        button('Export care hand-off', 'export-mobile', function (b) { act(b, c.exportMobile, function (a) { download(a.mobile); }); })
      ]));
    }

    function draw() {
      var fresh = Dom.el('div');
      drawInto(fresh);
      Dom.sync(el, fresh);
      Dom.keepAttribute(el, 'aria-busy', working ? 'true' : null);
    }

    return {
      render: function (line) {
        note = line || '';
        draw();
      }
    };
  }

  root.TolvaFamily = Object.freeze({ NO_TOKEN: NO_TOKEN, client: client, createStore: createStore, calendarLine: calendarLine });
  function boot() {
    var el = document.getElementById('brask-family');
    var P = root.TolvaBus.need('TolvaPreview');
    if (!el || !P || P.active) return;
    var c = client(P.invoke);
    var view = mount(el, c);
    c.get().then(function () { view.render(); }, function (e) { view.render(typeof e === 'string' ? e : 'Family data is unavailable.'); });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
