// Drafts on this desktop and their delivery chain. The composer saves every message as a draft first;
// drafts then go to the House one at a time, in the order sent, through the routing layer. When one
// is held the chain pauses and the later drafts wait until the owner sends again; a draft whose
// delivery outcome is unknown is never sent a second time from here. It answers "tolva:drafts" and
// "tolva:list-drafts".
(function (root) {
  'use strict';

  var bus = root.TolvaBus;
  var D = bus.need('TolvaDom');
  var N = bus.need('TolvaRealmNative');
  var Modal = bus.need('TolvaModal');
  var PAUSED = '{reason} Your draft stays here; later queued drafts are paused.';
  // A refusal that already says the draft stays takes the pause into its own sentence, and each language
  // translates that whole line: cutting the refusal to put it into the line above would leave its first
  // sentence without a translation.
  var PAUSED_WHOLE = {
    'Model routing is on hold. Your draft stays here.': 'Model routing is on hold. Your draft stays here; later queued drafts are paused.',
    'Routing is unavailable. Your draft stays here.': 'Routing is unavailable. Your draft stays here; later queued drafts are paused.',
    'One second\u2026 Tolva is completing this exchange. Your draft stays here.': 'One second\u2026 Tolva is completing this exchange. Your draft stays here; later queued drafts are paused.',
    'The chosen thread and model route could not be verified. Your draft stays here.': 'The chosen thread and model route could not be verified. Your draft stays here; later queued drafts are paused.',
    'The conversation changed while consent was pending. Your draft stays here.': 'The conversation changed while consent was pending. Your draft stays here; later queued drafts are paused.',
    'Native routing state is held. Your draft stays here.': 'Native routing state is held. Your draft stays here; later queued drafts are paused.',
    'The selected conversation could not be verified. Your draft stays here.': 'The selected conversation could not be verified. Your draft stays here; later queued drafts are paused.',
    'Routing state could not be verified. Your draft stays here.': 'Routing state could not be verified. Your draft stays here; later queued drafts are paused.',
    'The model route changed. Review it again. Your draft stays here.': 'The model route changed. Review it again. Your draft stays here; later queued drafts are paused.',
    'Outside model routes are unavailable in Core. Your draft stays here.': 'Outside model routes are unavailable in Core. Your draft stays here; later queued drafts are paused.',
    'The House routing adapter is unavailable or returned an invalid response. Your draft stays here.': 'The House routing adapter is unavailable or returned an invalid response. Your draft stays here; later queued drafts are paused.',
    'House routing could not be verified. Your draft stays here.': 'House routing could not be verified. Your draft stays here; later queued drafts are paused.'
  };
  var STAYS = /^(.*) Your draft stays here\.$/;
  var CHANGED = 'The conversation changed while this draft was waiting. Open its original conversation before sending it.';
  var LABELS = {
    PENDING_OUTCOME: 'DELIVERY UNCONFIRMED — REVIEW HOUSE RECORD',
    LEGACY_DELIVERY_UNKNOWN: 'LEGACY DRAFT — PRIOR DELIVERY UNKNOWN'
  };

  var drafts = [];
  // A save on its way: Send (the button or Ctrl+Enter) is refused until it answers, so a second press
  // while a slow House holds the save up stores the message once, and the button says it is saving.
  var saving = false;
  // What Send reads when no save is on its way: offline it only saves.
  var sendWord = 'Send';
  var chain = [];
  var chainBusy = false;
  var chainPaused = false;
  var closedDrafts = {};
  // The drafts whose Discard is on its way: a second press calls nothing, and the button says it is busy.
  var discarding = {};

  function offline() { return bus.ask('tolva:journal').offline; }
  function exchangeActive() { return !!bus.ask('tolva:exchange-active'); }
  function selected() { return bus.ask('tolva:thread-selected'); }
  function notice(t) { D.setText('delivery-status', t); }

  function listDrafts() {
    return N.invoke('app_state', {}).then(function (a) {
      drafts = a && Array.isArray(a.drafts) ? a.drafts.filter(function (d) { return d && typeof d.client_msg_id === 'string'; }) : [];
      renderDrafts();
      return a;
    }, function () { return null; });
  }

  function draftLabel(state) { return LABELS[state] || 'LOCAL DRAFT — NOT SENT'; }

  function draftRow(d) {
    var id = d.client_msg_id;
    var li = D.el('li', { className: 'draft', attrs: { 'data-draft-id': id, 'data-key': id } }, [
      D.el('span', { className: 'draft-label', text: draftLabel(d.state) }),
      D.el('p', { className: 'draft-text', written: true, text: typeof d.text === 'string' ? d.text : '' }),
      D.busy(D.el('button', { type: 'button', className: 'ghost', text: 'Discard', attrs: { 'data-key': 'discard' },
        on: { click: function (e) { discardPressed(id, e.currentTarget); } } }), !!discarding[id])
    ]);
    if (!offline() && !N.preview) {
      // A draft on its way to the House (or queued behind one) says so; the press that sent it keeps the focus.
      var inChain = chain.some(function (c) { return c.id === id; });
      var uncertain = d.state === 'PENDING_OUTCOME' || d.state === 'LEGACY_DELIVERY_UNKNOWN';
      li.appendChild(D.busy(D.el('button', {
        type: 'button', text: 'Send / check status', attrs: { 'data-key': 'send' },
        disabled: !inChain && (uncertain || exchangeActive() || !!closedDrafts[id]),
        on: { click: function (e) { enqueue({ id: id, text: d.text, thread: selected(), control: e.currentTarget }); } }
      }), inChain));
    }
    return li;
  }

  // The list is drawn apart and brought into the page changing only what differs (TolvaDom.sync): a row is
  // kept by its draft's id and a button by what it does, so the focus stays on the control that acted, or,
  // once that is gone, goes to the next control of the list, else to the composer. `acted` is the control
  // whose press this drawing answers.
  function renderDrafts(acted) {
    var list = D.byId('drafts');
    if (!list) return;
    var place = Modal.focusPlace(list, acted);
    D.sync(list, D.el('ul', null, drafts.map(draftRow)));
    if (place.ours && !place.back()) Modal.focusOn(D.byId('input'));
    bus.emit('tolva:activity-changed');
  }

  // Answers whether the draft is gone; the caller draws the list.
  function discardDraft(id) {
    return N.invoke('discard_draft', { draftId: id }).then(function (a) {
      if (a && a.ok === true && Array.isArray(a.drafts)) { drafts = a.drafts; return true; }
      return false;
    }, function () { return false; });
  }

  function discardPressed(id, button) {
    if (discarding[id]) return;
    discarding[id] = true;
    renderDrafts();
    discardDraft(id).then(function () {
      delete discarding[id];
      renderDrafts(button);
    });
  }

  // The native side refuses a save that would make the drafts file larger than it can read back.
  function saveRefusal(error) {
    if (/private record exceeds bounded read limit$/.test(error)) {
      return 'Your saved drafts have reached the most Tolva can keep. Discard drafts you no longer need, or shorten this message.';
    }
    return error;
  }

  // Told at every turn of the journal: the button's word is written only when it changes.
  function showSend() {
    var button = D.byId('btn-send');
    D.keepText(button, saving ? 'Saving\u2026' : sendWord);
    D.busy(button, saving);
  }

  function send() {
    if (saving) return;
    var input = D.byId('input');
    var body = (input.value || '').trim();
    if (!body) return;
    if (exchangeActive()) { notice('One second\u2026 Tolva is completing this exchange. Your draft stays here.'); }
    var thread = selected();
    var asTyped = input.value;
    saving = true;
    showSend();
    N.invoke('save_draft', { text: body }).then(function (a) {
      var saved = a && a.ok === true && Array.isArray(a.drafts) ? a.drafts : null;
      var last = saved && saved.length ? saved[saved.length - 1] : null;
      var id = last && typeof last.client_msg_id === 'string' ? last.client_msg_id : null;
      if (!id) {
        notice(root.TolvaI18n.fill('{reason} Could not save your draft. Your text is still in the composer.',
          { reason: saveRefusal(N.errorOf(a)) || 'Could not save your draft with a stable ID.' }));
        return;
      }
      if (input.value === asTyped) input.value = '';
      drafts = saved;
      renderDrafts();
      if (offline() || exchangeActive()) return;
      enqueue({ id: id, text: body, thread: thread });
    }, function (e) {
      notice(root.TolvaI18n.fill('{reason} Could not save your draft. Your text is still in the composer.',
        { reason: N.rejection(e, 'Could not save your draft with a stable ID.') }));
    }).then(function () {
      saving = false;
      showSend();
    });
  }

  function enqueue(draft) {
    if (chain.some(function (c) { return c.id === draft.id; })) return;
    chain.push(draft);
    chainPaused = false;
    notice('Queued on this desktop \u2014 your draft is saved.');
    renderDrafts();
    runChain();
  }

  function runChain() {
    if (chainBusy || chainPaused || !chain.length) return;
    chainBusy = true;
    var draft = chain[0];
    deliver(draft).then(function (outcome) {
      chainBusy = false;
      if (outcome.ok) {
        chain.shift();
        notice(outcome.notice);
        bus.emit('tolva:journal-wanted');
        runChain();
      } else {
        chainPaused = true;
        if (outcome.closed) closedDrafts[draft.id] = true;
        chain.shift();
        notice(pausedNotice(outcome.notice));
      }
      renderDrafts(draft.control);
    });
  }

  // Most refusals already say the draft stays; the pause is then added once, not a second "stays here".
  function pausedNotice(text) {
    if (Object.prototype.hasOwnProperty.call(PAUSED_WHOLE, text)) return PAUSED_WHOLE[text];
    var stays = STAYS.exec(text);
    var reason = stays ? stays[1] : text;
    return root.TolvaI18n.fill(PAUSED, { reason: reason });
  }

  function fail(t, extra) { return Object.assign({ ok: false, notice: t }, extra || {}); }

  function deliver(draft) {
    return N.invoke('app_state', {}).then(function (st) {
      var held = (st && Array.isArray(st.drafts) ? st.drafts : []).filter(function (d) { return d && d.client_msg_id === draft.id; })[0];
      if (!held) return fail('Saved draft unavailable. Nothing was sent.');
      if (held.state === 'LEGACY_DELIVERY_UNKNOWN' || held.state === 'PENDING_OUTCOME') {
        return fail('This older draft has an unknown delivery outcome. Review the House record before sending it again.');
      }
      if (draft.thread !== selected()) return fail(CHANGED);
      var session = bus.ask('tolva:route-session');
      if (!session) return fail('Routing is unavailable. Your draft stays here.');
      if (session.override && session.override() === 'LOCAL_PRIVATE') {
        return fail('Local / private \u2014 kept here. Nothing was sent.');
      }
      return session.refresh(draft.thread).then(function (state) {
        if (held.turn_id) return session.status(held.turn_id);
        if (!state || !state.ok || !state.available || state.consentHold || state.status !== 'OK') {
          return { ok: false, notice: 'Model routing is on hold. Your draft stays here.' };
        }
        var choose = state.consent === 'NONE' && !session.override()
          ? bus.ask('tolva:routing-choice', draft.thread)
          : Promise.resolve(true);
        return choose.then(function (choice) {
          if (!choice) return { ok: false, notice: 'Kept here \u2014 nothing was sent.' };
          if (draft.thread !== selected()) return { ok: false, notice: CHANGED };
          bus.emit('tolva:exchange-begin', { draftId: draft.id });
          return session.sendTurn({ thread_id: draft.thread, client_message_id: draft.id, payload: draft.text });
        });
      }).then(function (result) {
        if (!result || !result.ok) {
          bus.emit('tolva:exchange-reset');
          return fail((result && result.notice) || 'Model routing is on hold. Your draft stays here.',
            { closed: !!(result && result.closed) });
        }
        return discardDraft(draft.id).then(function (removed) {
          if (!removed) return { ok: true, notice: 'The House recorded this turn, but the local draft could not be cleared. Checking again will use the same ID.' };
          return { ok: true, notice: result.notice || 'Delivered to your House.' };
        });
      });
    }, function () { return fail('Saved draft unavailable. Nothing was sent.'); });
  }

  bus.on('tolva:house-online', function (d) {
    sendWord = 'Send';
    showSend();
    if (d.wasOffline) listDrafts();
  });
  bus.on('tolva:house-offline', function () {
    sendWord = 'Save Tolva draft';
    showSend();
    listDrafts();
  });
  bus.answer('tolva:list-drafts', listDrafts);
  bus.answer('tolva:drafts', function () {
    return { drafts: drafts.slice(), chain: chain.map(function (c) { return c.id; }), paused: chainPaused };
  });

  function mount() {
    // A key typed into the composer brings it whole into view; at the foot of the thread it then stays
    // there as what stands above it changes (TolvaPlace).
    var form = D.byId('composer');
    bus.need('TolvaPlace').keepWhole(form);
    form.addEventListener('submit', function (e) { e.preventDefault(); send(); });
    // Ctrl+Enter (Cmd+Enter) sends; while an input method composes, its keys are its own.
    D.byId('input').addEventListener('keydown', function (e) {
      if (e.key === 'Enter' && (e.metaKey || e.ctrlKey) && !Modal.composing(e)) { e.preventDefault(); send(); }
    });
    if (N.preview) {
      D.byId('input').disabled = true;
      D.byId('btn-send').disabled = true;
      D.byId('input').placeholder = 'The composer is off in the synthetic preview.';
    }
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', mount); else mount();
})(window);
