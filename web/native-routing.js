// Client of the seven routing commands and the routing session the composer sends through. Every reply
// is checked for its status and both receipt lists before anything reads it. Globals: TolvaNativeRouting,
// TolvaNativeRouteSession.
(function (root) {
  'use strict';

  var STATUSES = ['OK', 'HELD', 'BLOCKED', 'FAILED_OPEN', 'TERMINAL', 'LOCAL_PRIVATE'];
  var BRAINS = ['SOL', 'SONNET_5_5'];
  var COMMANDS = ['tolva_routing_state_get', 'tolva_routing_consent_set', 'tolva_routing_consent_revoke',
    'tolva_turn_send', 'tolva_turn_status_get', 'tolva_brain_rotate', 'tolva_session_end'];
  var CLOSED = ['TURN_ATTEMPT_CLOSED', 'ONCE_ATTEMPT_CLOSED', 'ONCE_INVALIDATED_ROUTE_CHANGED'];
  var STALE = ['ROUTE_STALE', 'PRECONDITION_STALE', 'REVOKE_ROUTE_MISMATCH'];
  var TEXT = {
    unconfirmed: 'Delivery is unconfirmed. Check this turn\u2019s status before sending again.',
    closed: 'This Once attempt is closed. Your draft stays here. To try again, create a new message and review its model permission.',
    stale: 'The model route changed. Refresh and choose again.',
    invalid: 'The House answered in a form Tolva does not accept.',
    hold: 'Model routing is on hold. Your draft stays here.',
    threadUnverified: 'The chosen thread and model route could not be verified. Your draft stays here.',
    threadChanged: 'The conversation changed while consent was pending. Your draft stays here.'
  };

  function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
  function nonEmpty(v) { return typeof v === 'string' && v.length > 0; }

  // The reply when it is well formed, else null (HOUSE_RESPONSE_INVALID).
  function checkReply(reply) {
    if (!isObject(reply) || STATUSES.indexOf(reply.status) < 0) return null;
    if (!Array.isArray(reply.house_receipts) || !Array.isArray(reply.local_receipts)) return null;
    return reply;
  }

  function validRoute(route) {
    return isObject(route) && BRAINS.indexOf(route.brain) >= 0 && nonEmpty(route.provider) &&
      nonEmpty(route.model_id) && (nonEmpty(route.route_generation) || typeof route.route_generation === 'number');
  }

  function threadArg(threadId) {
    return typeof threadId === 'string' && threadId.length >= 1 && threadId.length <= 256 && threadId !== 'current'
      ? threadId : null;
  }

  // The state the composer needs, from a tolva_routing_state_get reply.
  function stateOf(reply) {
    var r = checkReply(reply);
    if (!r || !isObject(r.value) || typeof r.value.current_consent !== 'string') return { ok: false, reason: 'HOUSE_RESPONSE_INVALID' };
    var v = r.value;
    var available = v.house_available === true && isObject(v.house_state) && validRoute(v.house_state.active_route);
    return {
      ok: true, status: r.status, available: available, consent: v.current_consent,
      consentHold: v.consent_hold === true || v.current_consent === 'CONSENT_HOLD',
      // "NONE" is no override: the owner is asked when no consent stands either.
      override: typeof v.next_send_override === 'string' && v.next_send_override !== 'NONE' ? v.next_send_override : null,
      route: available ? v.house_state.active_route : null, threadConsent: v.thread_consent || null, value: v
    };
  }

  // What a send or status answer means for the draft.
  function turnOutcome(reply) {
    var r = checkReply(reply);
    if (!r) return { ok: false, notice: TEXT.invalid };
    if (r.status === 'OK' || r.status === 'TERMINAL') {
      var tr = isObject(r.value) ? r.value.turn_result : null;
      if (!isObject(tr) || !nonEmpty(tr.turn_id) || !nonEmpty(tr.payload_sha256) || !r.house_receipts.length) {
        return { ok: false, notice: TEXT.unconfirmed, ambiguous: true };
      }
      return { ok: true, turnId: tr.turn_id, notice: 'Delivered to your House.' };
    }
    return failureOutcome(r.failure_code, r.safe_detail);
  }

  function failureOutcome(code, detail) {
    if (code === 'SEND_OUTCOME_UNKNOWN') return { ok: false, notice: TEXT.unconfirmed, ambiguous: true };
    if (CLOSED.indexOf(code) >= 0) return { ok: false, notice: TEXT.closed, closed: true };
    if (STALE.indexOf(code) >= 0) return { ok: false, notice: TEXT.stale, stale: true };
    return { ok: false, notice: nonEmpty(detail) ? detail : TEXT.hold };
  }

  function sameRoute(a, b) {
    return isObject(a) && isObject(b) && ['brain', 'provider', 'model_id', 'route_generation'].every(function (k) {
      return a[k] === b[k];
    });
  }

  // A THIS_THREAD choice counts only when the answer shows that very thread with active consent on the
  // route the owner chose, and nothing on hold.
  function threadChoiceVerified(reply, threadId, route) {
    var r = checkReply(reply);
    if (!r || r.status !== 'OK' || !isObject(r.value)) return false;
    var v = r.value;
    return v.house_available === true && v.consent_hold !== true && v.thread_id === threadId &&
      v.thread_consent === 'ACTIVE' && v.current_consent === 'THIS_THREAD' && isObject(v.house_state) &&
      sameRoute(v.house_state.active_route, route);
  }

  function rejectionOutcome(e) {
    if (isObject(e) && e.outcome_ambiguous === true) return { ok: false, notice: TEXT.unconfirmed, ambiguous: true };
    if (isObject(e)) return failureOutcome(e.code, e.message);
    return { ok: false, notice: nonEmpty(e) ? e : TEXT.hold };
  }

  function createSession(invoke) {
    var mutation = Promise.resolve();
    var last = null;
    var receipts = [];
    function remember(reply) {
      if (reply && Array.isArray(reply.house_receipts) && reply.house_receipts.length) {
        receipts.push(reply);
        if (receipts.length > 3) receipts.shift();
      }
      return reply;
    }
    function call(name, input) { return invoke(name, { input: input }).then(remember); }
    function mutate(f) {
      var run = mutation.then(f, f);
      mutation = run.then(null, function () {});
      return run;
    }
    var session = {
      refresh: function (threadId) {
        var input = {};
        var t = threadArg(threadId);
        if (t) input.thread_id = t;
        // A read waits for a mutation in flight.
        return mutation.then(function () { return call('tolva_routing_state_get', input); }).then(function (reply) {
          last = stateOf(reply);
          return last;
        }, function () { last = { ok: false, reason: 'HOUSE_UNAVAILABLE' }; return last; });
      },
      last: function () { return last; },
      override: function () { return last && last.ok ? last.override : null; },
      // `stillThread`, when given, tells whether the conversation is still the one the choice was for.
      choose: function (choice, threadId, stillThread) {
        return mutate(function () {
          var route = last && last.route ? last.route : null;
          var input = { choice: choice, expected_route: route };
          if (choice === 'THIS_THREAD') input.thread_id = threadArg(threadId);
          return call('tolva_routing_consent_set', input).then(function (r) {
            if (choice === 'THIS_THREAD') {
              if (stillThread && !stillThread()) return { ok: false, reply: r, notice: TEXT.threadChanged };
              if (!threadChoiceVerified(r, input.thread_id, route)) return { ok: false, reply: r, notice: TEXT.threadUnverified };
              return { ok: true, reply: r };
            }
            var ok = !!checkReply(r) && r.status === 'OK';
            return { ok: ok, reply: r };
          }, function (e) { return Object.assign({ reply: null }, rejectionOutcome(e)); });
        });
      },
      revoke: function (scope, threadId) {
        return mutate(function () {
          var input = { scope: scope, expected_route: last && last.route ? last.route : null };
          if (scope === 'THIS_THREAD') input.thread_id = threadArg(threadId);
          return call('tolva_routing_consent_revoke', input).then(function (r) { return { ok: !!checkReply(r), reply: r }; },
            function (e) { return rejectionOutcome(e); });
        });
      },
      rotate: function (targetBrain) {
        return mutate(function () {
          return call('tolva_brain_rotate', { target_brain: targetBrain }).then(function (r) { return { ok: !!checkReply(r), reply: r }; },
            function (e) { return rejectionOutcome(e); });
        });
      },
      sendTurn: function (input) {
        return mutate(function () {
          return call('tolva_turn_send', { thread_id: input.thread_id, client_message_id: input.client_message_id, payload: input.payload })
            .then(turnOutcome, rejectionOutcome);
        });
      },
      status: function (turnId) {
        return call('tolva_turn_status_get', { turn_id: turnId }).then(turnOutcome, rejectionOutcome);
      },
      receipts: function () { return receipts.slice(); }
    };
    return session;
  }

  root.TolvaNativeRouting = Object.freeze({
    COMMANDS: COMMANDS, TEXT: TEXT, checkReply: checkReply, validRoute: validRoute, threadArg: threadArg,
    stateOf: stateOf, turnOutcome: turnOutcome, threadChoiceVerified: threadChoiceVerified, createSession: createSession
  });
  var P = root.TolvaPreview;
  root.TolvaNativeRouteSession = P && !P.active ? createSession(P.invoke) : null;
  // The page's one session ("tolva:route-session"); preview mode has none.
  root.TolvaBus.answer('tolva:route-session', function () { return root.TolvaNativeRouteSession; });
})(typeof window !== 'undefined' ? window : globalThis);
