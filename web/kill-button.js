// The owner stop switch on "tolva-kill": held for a full second (pointer, Space or Enter) it asks the
// native side to stop the local House. Releasing, leaving, Escape, blur or hiding the window disarms it.
// Global: TolvaKillButton.
(function (root) {
  'use strict';

  var HOLD_MS = 1000;
  var TEXT = {
    notInstalled: 'STOP SWITCH NOT INSTALLED',
    holding: 'Keep holding to stop Tolva…',
    ready: 'Hold for one second to stop Tolva.',
    sending: 'Stopping…',
    confirmed: 'Stop confirmed.',
    notConfirmed: 'Stop not confirmed. Use desktop STOP TOLVA or the physical switch.',
    notConfirmedWhy: 'Stop not confirmed. Use desktop STOP TOLVA or the physical switch. {reason}',
    preview: 'Preview: no stop command was sent.'
  };

  // The hold timing alone: fires once when a press has lasted HOLD_MS without a release in between.
  function createHold(options) {
    var now = options.now || function () { return Date.now(); };
    var setTimer = options.setTimer || function (f, ms) { return setTimeout(f, ms); };
    var clearTimer = options.clearTimer || function (t) { clearTimeout(t); };
    var holdMs = options.holdMs || HOLD_MS;
    var pressedAt = null;
    var timer = null;

    function check() {
      timer = null;
      if (pressedAt === null) return;
      var held = now() - pressedAt;
      if (held < holdMs) {
        timer = setTimer(check, holdMs - held);
        return;
      }
      pressedAt = null;
      options.onFire();
    }

    return {
      press: function () {
        if (pressedAt !== null) return false;
        pressedAt = now();
        timer = setTimer(check, holdMs);
        return true;
      },
      release: function () {
        var was = pressedAt !== null;
        pressedAt = null;
        if (timer !== null) { clearTimer(timer); timer = null; }
        return was;
      },
      holding: function () { return pressedAt !== null; }
    };
  }

  function mount(button, status, options) {
    var invoke = options.invoke;
    var preview = options.preview;
    var armed = false;
    var busy = false;

    function say(text, tone) {
      status.textContent = text;
      status.setAttribute('data-tone', tone || '');
    }

    function fire() {
      button.removeAttribute('data-holding');
      if (preview) {
        say(TEXT.preview, 'preview');
        return;
      }
      busy = true;
      say(TEXT.sending, 'busy');
      invoke('brask_kill', {}).then(function (answer) {
        if (answer && answer.confirmed === true) say(TEXT.confirmed, 'done');
        else say(notConfirmed(answer && answer.error), 'bad');
      }, function (error) {
        say(notConfirmed(error), 'bad');
      }).then(function () { busy = false; });
    }

    var hold = createHold({ onFire: fire });

    function start(e) {
      if (!armed || busy || button.disabled) return;
      if (hold.press()) {
        button.setAttribute('data-holding', 'true');
        say(TEXT.holding, 'holding');
      }
      if (e && e.preventDefault) e.preventDefault();
    }
    function stop() {
      if (hold.release()) {
        button.removeAttribute('data-holding');
        say(preview ? '' : TEXT.ready, '');
      }
    }

    button.addEventListener('pointerdown', function (e) {
      if (e.button !== 0) return;
      start(e);
    });
    ['pointerup', 'pointercancel', 'pointerleave', 'blur'].forEach(function (n) {
      button.addEventListener(n, stop);
    });
    button.addEventListener('keydown', function (e) {
      if (e.key === 'Escape') { stop(); return; }
      if ((e.key === ' ' || e.key === 'Enter') && !e.repeat) start(e);
      else if (e.key === ' ' || e.key === 'Enter') e.preventDefault();
    });
    button.addEventListener('keyup', function (e) {
      if (e.key === ' ' || e.key === 'Enter') stop();
    });
    button.addEventListener('click', function (e) { e.preventDefault(); });
    root.addEventListener('blur', stop);
    document.addEventListener('visibilitychange', function () { if (document.hidden) stop(); });

    if (preview) {
      armed = true;
      button.disabled = false;
      button.setAttribute('data-state', 'preview');
      say('', '');
      return;
    }
    button.disabled = true;
    invoke('brask_kill_ready', {}).then(function (ready) {
      if (ready === true) {
        armed = true;
        button.disabled = false;
        button.setAttribute('data-state', 'ready');
        say(TEXT.ready, '');
      } else {
        button.setAttribute('data-state', 'not-installed');
        say(TEXT.notInstalled, 'off');
      }
    }, function () {
      button.setAttribute('data-state', 'not-installed');
      say(TEXT.notInstalled, 'off');
    });
  }

  function notConfirmed(error) {
    var reason = describe(error);
    return reason ? root.TolvaI18n.fill(TEXT.notConfirmedWhy, { reason: reason }) : TEXT.notConfirmed;
  }

  function describe(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.error === 'string') return error.error;
    return '';
  }

  root.TolvaKillButton = Object.freeze({ HOLD_MS: HOLD_MS, TEXT: TEXT, createHold: createHold, mount: mount });

  if (typeof document === 'undefined') return;
  function boot() {
    var button = document.getElementById('tolva-kill');
    var status = document.getElementById('tolva-kill-status');
    if (!button || !status) return;
    var P = root.TolvaBus.need('TolvaPreview');
    var anyPreview = P ? P.anyParameter : /[?&]preview(=|&|$)/.test(root.location.search);
    mount(button, status, {
      preview: anyPreview,
      invoke: P ? P.nativeInvoke : function () { return Promise.reject('Native bridge unavailable.'); }
    });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
  else boot();
})(typeof window !== 'undefined' ? window : globalThis);
