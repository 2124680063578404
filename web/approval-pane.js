// The decision pane "decision-pane": open proposals and their history. The pane never approves; an
// executable proposal can only be declined (NOT NOW, with an optional note), and owner-key actions are
// not listed. It installs window.__focusProposal for the native focus command. Global: TolvaApprovalPane.
(function (root) {
  'use strict';

  var NOTE_LIMIT = 280;
  var TEXT = {
    unavailable: 'The House decision queue is unavailable.',
    notAccepted: 'The House did not accept this decision.',
    waiting: 'This action is waiting for its consent connection. You can decline it now.',
    recorded: 'Recorded plan · nothing will run from here.',
    empty: 'Nothing is waiting for you.',
    loading: 'Loading decisions…',
    declined: 'Declined. The House recorded your decision.'
  };

  // Cuts a note typed or pasted past the limit back to its first NOTE_LIMIT characters.
  function keepWithinLimit(field) {
    var chars = Array.from(field.value);
    if (chars.length > NOTE_LIMIT) field.value = chars.slice(0, NOTE_LIMIT).join('');
  }

  function create(el, options) {
    var invoke = options.invoke;
    var UI = root.TolvaBus.need('BraskTolvaUI');
    var token = 0;
    var status = 'loading';
    var items = [];
    var history = [];
    var dismissed = Object.create(null);
    var listeners = [];
    var notice = '';

    var make = root.TolvaBus.need('TolvaDom').el;
    el.textContent = '';
    var line = make('p', { className: 'muted pane-line' });
    var list = make('ul', { className: 'decision-list' });
    var histList = make('ol');
    var hist = make('details', { className: 'decision-history' }, [make('summary', { text: 'Decision history' }), histList]);
    el.append(make('h3', { text: 'Decisions' }), line, list, hist);

    // Listeners hear of the queue when what it shows changed: it is read again at every turn of the
    // journal, mostly to the same answer.
    var told = null;
    function emit() {
      var projection = api.projection();
      var key = JSON.stringify(projection);
      if (key === told) return;
      told = key;
      listeners.forEach(function (f) { try { f(projection); } catch (e) { /* a listener's own fault */ } });
    }

    function card(item) {
      var li = make('li', { className: 'decision-card', attrs: { 'data-proposal-id': item.id } }, [
        make('p', { className: 'decision-summary', written: true, text: item.summary })
      ]);
      if (item.executable) {
        // The limit counts characters (scalar values), as the House does; the textarea's own maxLength
        // would count UTF-16 units and stop an emoji note at half its length.
        var note = make('textarea', { className: 'decision-note', rows: 2, placeholder: 'Note for the House (optional)' });
        note.addEventListener('input', function () { keepWithinLimit(note); });
        var no = make('button', { type: 'button', className: 'decision-decline', text: 'NOT NOW' });
        var result = make('p', { className: 'decision-result', attrs: { role: 'status' } });
        no.addEventListener('click', function (e) {
          // Only a real pointer click declines; synthetic or keyboard-made clicks do nothing.
          if (!e.isTrusted || e.detail < 1) return;
          decline(item, note.value, no, result);
        });
        li.append(make('p', { className: 'muted', text: TEXT.waiting }), note, no, result);
      } else {
        li.append(make('p', { className: 'muted', text: TEXT.recorded }), make('button', {
          type: 'button', className: 'ghost', text: 'DISMISS',
          on: { click: function () { dismissed[item.id] = true; render(); } }
        }));
      }
      return li;
    }

    // NOT NOW, once pressed, says so (busy, not disabled, so that the press keeps the focus) and takes no
    // second press: while the House answers, and for good once it recorded the decision.
    function decline(item, note, button, result) {
      var Dom = root.TolvaBus.need('TolvaDom');
      if (button.getAttribute('aria-disabled') === 'true') return;
      var text = String(note || '');
      if (Array.from(text).length > NOTE_LIMIT) { result.textContent = 'Note is too long.'; return; }
      Dom.busy(button, true);
      invoke('approval_decide', { proposal: item.proposal, approve: false, papaNote: text }).then(function (answer) {
        if (answer && answer.ok === true) {
          notice = TEXT.declined;
          result.textContent = TEXT.declined;
        } else {
          result.textContent = answer && typeof answer.error === 'string' && answer.error ? answer.error : TEXT.notAccepted;
          Dom.busy(button, false);
        }
      }, function (e) {
        result.textContent = typeof e === 'string' && e ? e : TEXT.notAccepted;
        Dom.busy(button, false);
      }).then(function () { api.refresh(); });
    }

    // Cards are kept by proposal id across refreshes, so a note being written or a decision's result
    // survives the queue being read again.
    var cards = Object.create(null);
    var shownHistory = '';
    function render() {
      var shown = UI.projectProposals(items.map(function (i) { return i.proposal; }), dismissed);
      var says = status === 'unavailable' ? TEXT.unavailable : status === 'loading' ? TEXT.loading
        : shown.length ? notice : (notice || TEXT.empty);
      root.TolvaBus.need('TolvaDom').keepText(line, says);
      var keep = Object.create(null);
      // A card that goes (dismissed, decided) takes the focus on to the next control of the pane.
      var Modal = root.TolvaBus.need('TolvaModal');
      var place = Modal.focusPlace(el);
      // A card already in its place stays put: moving it, even to where it was, takes the focus from a
      // note being written and can swallow a click in progress, at every read of the queue.
      shown.forEach(function (item, at) {
        var key = item.id + (item.executable ? '|x' : '|p');
        keep[key] = true;
        if (!cards[key]) cards[key] = card(item);
        if (list.children[at] !== cards[key]) list.insertBefore(cards[key], list.children[at] || null);
      });
      Object.keys(cards).forEach(function (key) {
        if (keep[key]) return;
        cards[key].remove();
        delete cards[key];
      });
      if (place.ours && !place.back()) Modal.focusOn(el.querySelector('h3'));
      // The pane is read again at every turn of the journal; an unchanged history is left as it stands.
      var recent = history.slice(-50);
      var seen = JSON.stringify(recent);
      if (seen !== shownHistory) {
        shownHistory = seen;
        root.TolvaBus.need('TolvaDom').sync(histList, make('ol', null, recent.map(function (e) {
          var about = UI.eventView(e).text;
          return make('li', null, [make('span', { text: UI.eventWords(e.type) }),
            about ? ' \u00b7 ' : null, about ? make('span', { written: true, text: about }) : null]);
        })));
      }
      emit();
    }

    var api = {
      element: el,
      // A read token: an answer applied with an older token is dropped.
      beginRead: function () { return ++token; },
      apply: function (readToken, answer) {
        if (readToken !== token) return false;
        var parsed = UI.parseApprovalState(answer);
        if (!parsed.ok) {
          status = 'unavailable';
          items = [];
        } else {
          status = 'ready';
          items = UI.projectProposals(parsed.proposals, null);
          history = parsed.events;
        }
        render();
        return true;
      },
      fail: function (readToken) {
        if (readToken !== token) return false;
        status = 'unavailable';
        items = [];
        render();
        return true;
      },
      refresh: function () {
        var t = api.beginRead();
        return invoke('approval_state', {}).then(function (a) { api.apply(t, a); }, function () { api.fail(t); });
      },
      status: function () { return status; },
      projection: function () {
        return { status: status, items: UI.projectProposals(items.map(function (i) { return i.proposal; }), dismissed) };
      },
      onChange: function (f) { listeners.push(f); },
      focus: function (proposalId) {
        el.hidden = false;
        return api.refresh().then(function () {
          var target = null;
          if (typeof proposalId === 'string') {
            Array.prototype.forEach.call(list.children, function (li) {
              if (li.getAttribute('data-proposal-id') === proposalId) target = li;
            });
          }
          root.TolvaBus.need('TolvaPlace').reveal(target || el);
          if (target) target.setAttribute('data-focused', 'true');
        });
      }
    };
    render();
    return api;
  }

  var current = null;
  function mount(el, options) {
    current = create(el, options);
    root.__focusProposal = function (proposalId) { if (current) current.focus(proposalId); };
    return current;
  }

  root.TolvaApprovalPane = Object.freeze({
    TEXT: TEXT, NOTE_LIMIT: NOTE_LIMIT, mount: mount, current: function () { return current; }
  });
})(typeof window !== 'undefined' ? window : globalThis);
