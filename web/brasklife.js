// The Home greeting with the owner's display name, asked again every ten minutes. A name is shown only
// when it is 1 to 128 characters, already trimmed, without control characters or angle brackets. The
// words for the time of day are the Today summary's (TolvaMorningWake.greeting), so the two panels never
// greet differently at the same minute. Global: TolvaBraskLife.
(function (root) {
  'use strict';

  var REFRESH_MS = 600000;

  function validName(name) {
    if (typeof name !== 'string') return false;
    var chars = Array.from(name);
    if (chars.length < 1 || chars.length > 128) return false;
    if (name.trim() !== name || /^[\s\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]|[\s\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]$/.test(name)) return false;
    if (/[\u0000-\u001f\u007f-\u009f<>]/.test(name)) return false;
    return true;
  }

  function mount(el, invoke, clock) {
    var now = clock || function () { return new Date(); };
    var ticket = 0;
    var Dom = root.TolvaBus.need('TolvaDom');
    var greeting = root.TolvaBus.need('TolvaMorningWake').greeting;
    var greet = Dom.el('span', { className: 'greeting-words' });
    // The comma is the page's, in the line's direction; the name is the owner's, in its own.
    var comma = Dom.el('span', { className: 'greeting-comma' });
    var name = Dom.el('span', { className: 'greeting-name', written: true });
    el.textContent = '';
    el.append(greet, comma, name);

    // Asked again every ten minutes: only a line that changed is written.
    function render(displayName) {
      Dom.keepText(greet, greeting(now().getHours()));
      Dom.keepText(comma, displayName ? ', ' : '');
      Dom.keepText(name, displayName || '');
    }

    function ask() {
      var mine = ++ticket;
      invoke('tolva_owner_display_name', {}).then(function (answer) {
        if (mine !== ticket) return;
        var n = answer && typeof answer === 'object' ? answer.display_name : null;
        render(validName(n) ? n : null);
      }, function () {
        if (mine === ticket) render(null);
      });
    }

    render(null);
    ask();
    return setInterval(ask, REFRESH_MS);
  }

  root.TolvaBraskLife = Object.freeze({ REFRESH_MS: REFRESH_MS, validName: validName, mount: mount });

  if (typeof document === 'undefined') return;
  function boot() {
    var el = document.getElementById('home-greeting');
    var P = root.TolvaBus.need('TolvaPreview');
    if (!el || !P) return;
    if (P.active) { el.textContent = 'Good morning'; return; }
    mount(el, P.invoke);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
  else boot();
})(typeof window !== 'undefined' ? window : globalThis);
