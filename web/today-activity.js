// The Today panel's activity strip: how many messages and decisions the day holds so far.
// Global: TolvaTodayActivity.
(function (root) {
  'use strict';
  function summarize(events, now) {
    var n = now || new Date();
    var out = { messages: 0, decisions: 0 };
    (events || []).forEach(function (e) {
      if (!e || typeof e.at !== 'number') return;
      var d = new Date(e.at * 1000);
      if (d.toDateString() !== n.toDateString()) return;
      if (e.type === 'user.message.committed' || e.type === 'tolva.response.committed') out.messages++;
      else if (typeof e.type === 'string' && e.type.indexOf('mirell.') === 0) out.decisions++;
    });
    return out;
  }
  function render(el, summary) {
    if (!el) return;
    el.textContent = '';
    [['Messages today', summary.messages], ['Decisions today', summary.decisions]].forEach(function (r) {
      var box = document.createElement('div');
      box.className = 'stat';
      var label = document.createElement('span');
      label.textContent = r[0];
      var value = document.createElement('strong');
      value.setAttribute('data-i18n-skip', '');
      value.textContent = String(r[1]);
      box.append(value, label);
      el.appendChild(box);
    });
  }
  root.TolvaTodayActivity = Object.freeze({ summarize: summarize, render: render });
})(window);
