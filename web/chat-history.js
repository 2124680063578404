// Time labels of the conversation: a day label for separators and a short time for each message.
// Global: TolvaChatHistory.
(function (root) {
  'use strict';
  function startOfDay(d) { return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime(); }
  function dayLabel(seconds, now) {
    if (typeof seconds !== 'number' || !isFinite(seconds)) return '';
    var d = new Date(seconds * 1000);
    var n = now || new Date();
    var days = Math.round((startOfDay(n) - startOfDay(d)) / 86400000);
    if (days === 0) return 'Today';
    if (days === 1) return 'Yesterday';
    return d.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
  }
  function timeLabel(seconds) {
    if (typeof seconds !== 'number' || !isFinite(seconds)) return '';
    return new Date(seconds * 1000).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
  }
  root.TolvaChatHistory = Object.freeze({ dayLabel: dayLabel, timeLabel: timeLabel });
})(window);
