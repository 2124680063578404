// What Tolva is holding for the owner, in one line under the presence: the decisions waiting for the
// owner and the drafts not yet sent from this desktop. It repaints from the main controller's
// "tolva:activity" snapshot. Global: TolvaPresenceWork.
(function (root) {
  'use strict';

  var TEXT = Object.freeze({ decisions: 'Waiting for you', drafts: 'Drafts on this desktop', nothing: 'Nothing waiting' });

  // The parts of the line: each count above zero with its label, in this order.
  function parts(openDecisions, drafts) {
    var out = [];
    if (openDecisions > 0) out.push({ key: 'decisions', value: openDecisions, label: TEXT.decisions });
    if (drafts > 0) out.push({ key: 'drafts', value: drafts, label: TEXT.drafts });
    return out;
  }

  function fromSnapshot(snapshot) {
    var s = snapshot || {};
    var items = s.proposals && Array.isArray(s.proposals.items) ? s.proposals.items.length : 0;
    return parts(items, Array.isArray(s.drafts) ? s.drafts.length : 0);
  }

  function lineElement() {
    var M = root.TolvaBoardMounts;
    var presence = M ? M.element('rail.presence') : null;
    if (!presence) return null;
    var line = presence.querySelector('.presence-work');
    if (!line) {
      line = document.createElement('p');
      line.className = 'presence-work';
      line.setAttribute('role', 'status');
      var after = presence.querySelector('#presence-line');
      if (after) after.after(line); else presence.appendChild(line);
    }
    return line;
  }

  function render(line, list) {
    if (!line) return;
    line.textContent = '';
    if (!list.length) {
      var none = document.createElement('span');
      none.className = 'muted';
      none.textContent = TEXT.nothing;
      line.appendChild(none);
      return;
    }
    list.forEach(function (p) {
      var item = document.createElement('span');
      item.className = 'work-item';
      item.setAttribute('data-work', p.key);
      var n = document.createElement('strong');
      n.setAttribute('data-i18n-skip', '');
      n.textContent = String(p.value);
      var label = document.createElement('span');
      label.textContent = p.label;
      item.append(n, label);
      line.appendChild(item);
    });
  }

  var shown = null;
  function take(snapshot) {
    var list = fromSnapshot(snapshot);
    var key = JSON.stringify(list);
    var line = lineElement();
    if (!line || (key === shown && line.firstChild)) return;
    shown = key;
    render(line, list);
  }

  root.TolvaPresenceWork = Object.freeze({ TEXT: TEXT, parts: parts, fromSnapshot: fromSnapshot, render: render });

  if (typeof document === 'undefined' || !root.addEventListener) return;
  root.TolvaBus.on('tolva:activity', take);
  root.TolvaBus.mounted('presence-work');
})(typeof window !== 'undefined' ? window : globalThis);
