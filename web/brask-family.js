// The family page: counts of the family store's records and its queue of jobs waiting for review. Every
// changing op carries the generation shown; approving needs the item's approval token. Global: TolvaFamily.
(function (root) {
  'use strict';
  var NO_TOKEN = 'Approval token unavailable.';
  var KINDS = ['accounts', 'interests', 'projects', 'products', 'plugins', 'policies'];
  var state = null;

  function accept(a) {
    if (!a || typeof a !== 'object' || typeof a.generation !== 'number') return false;
    if (state && a.generation < state.generation) return false;
    state = a;
    return true;
  }

  function client(invoke) {
    function change(req) {
      if (!state) return Promise.reject('Family data is not loaded.');
      req.expected_generation = state.generation;
      return invoke('tolva_family', { request: req }).then(function (a) { accept(a); return a; });
    }
    return {
      get: function () { return invoke('tolva_family', { request: { op: 'get' } }).then(function (a) { accept(a); return a; }); },
      approve: function (item) {
        if (!item || typeof item.approval_token !== 'string' || !item.approval_token) return Promise.reject(NO_TOKEN);
        return change({ op: 'approve', id: item.id, approval_token: item.approval_token });
      },
      cancel: function (item) { return change({ op: 'cancel', id: item.id }); },
      retry: function (item) { return change({ op: 'retry', id: item.id }); }
    };
  }

  function render(el, c, note) {
    var Dom = root.TolvaBus.need('TolvaDom');
    el.textContent = '';
    el.appendChild(Dom.el('h3', { text: 'Family' }));
    if (note) el.appendChild(Dom.el('p', { className: 'muted', text: note }));
    if (!state) return;
    el.appendChild(Dom.el('ul', null, KINDS.map(function (k) {
      return Dom.el('li', { text: k + ': ' + (Array.isArray(state[k]) ? state[k].length : 0) });
    })));
    var queue = Array.isArray(state.queue) ? state.queue : [];
    queue.forEach(function (item) {
      if (!item || typeof item !== 'object') return;
      var row = Dom.el('div', { className: 'family-job' }, [Dom.el('span', { skip: true, text: String(item.title || item.id || '') })]);
      function act(label, f) {
        row.appendChild(Dom.el('button', {
          type: 'button', className: 'ghost', text: label,
          on: {
            click: function () {
              f(item).then(function () { render(el, c); }, function (e) { render(el, c, typeof e === 'string' ? e : 'The family store did not accept this.'); });
            }
          }
        }));
      }
      if (item.state === 'AWAITING_REVIEW') { act('Approve', c.approve); act('Cancel', c.cancel); }
      if (item.state === 'APPROVED_NEEDS_CONNECTOR') {
        if (item.retry_available === true) act('Retry', c.retry);
        act('Cancel', c.cancel);
      }
      el.appendChild(row);
    });
  }

  root.TolvaFamily = Object.freeze({ NO_TOKEN: NO_TOKEN, client: client });
  function boot() {
    var el = document.getElementById('brask-family');
    var P = root.TolvaBus.need('TolvaPreview');
    if (!el || !P || P.active) return;
    var c = client(P.invoke);
    c.get().then(function () { render(el, c); }, function (e) { render(el, c, typeof e === 'string' ? e : 'Family data is unavailable.'); });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
