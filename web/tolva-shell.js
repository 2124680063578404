// The shell's status strip in the footer: the build's channel and whether the native side answered
// app_state. It reads the same answer the controller reads; in preview mode it stays off the native side.
// Global: TolvaShellPage.
(function () {
  'use strict';

  function channelWord() {
    var d = Object.getOwnPropertyDescriptor(window, '__tolvaNativeChannel');
    if (!d || d.writable || d.configurable || !('value' in d)) return null;
    return d.value === 'free' || d.value === 'lite' ? d.value : null;
  }

  function show(id, text, state) {
    var el = document.getElementById(id);
    if (!el) return;
    el.textContent = text;
    if (state) el.setAttribute('data-state', state);
  }

  function mount() {
    var channel = channelWord();
    show('channel', 'Channel: ' + (channel || 'unknown'), channel ? 'known' : 'unknown');
    if (window.TolvaBus.need('TolvaPreview').active) {
      show('app-state-status', 'Synthetic preview', 'preview');
      return;
    }
    var bridge = window.__TOLVA__;
    if (!bridge || !bridge.available) {
      show('app-state-status', 'Native bridge unavailable.', 'error');
      return;
    }
    bridge.core.invoke('app_state', {}).then(function (answer) {
      show('app-state-status', 'Answered', 'resolved');
      show('app-state', JSON.stringify(answer, null, 2));
    }, function (error) {
      show('app-state-status', 'Refused', 'rejected');
      show('app-state', typeof error === 'string' ? error : JSON.stringify(error));
    });
  }

  window.TolvaShellPage = Object.freeze({ channelWord: channelWord });
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', mount);
  else mount();
})();
