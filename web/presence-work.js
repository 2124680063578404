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
    var M = root.TolvaBus.need('TolvaBoardMounts');
    var presence = M ? M.element('rail.presence') : null;
    if (!presence) return null;
    var line = presence.querySelector('.presence-work');
    if (!line) {
      line = root.TolvaBus.need('TolvaDom').el('p', { className: 'presence-work', attrs: { role: 'status' } });
      var after = presence.querySelector('#presence-line');
      if (after) after.after(line); else presence.appendChild(line);
    }
    return line;
  }

  function render(line, list) {
    if (!line) return;
    var Dom = root.TolvaBus.need('TolvaDom');
    line.textContent = '';
    if (!list.length) {
      line.appendChild(Dom.el('span', { className: 'muted', text: TEXT.nothing }));
      return;
    }
    list.forEach(function (p) {
      line.appendChild(Dom.el('span', { className: 'work-item', attrs: { 'data-work': p.key } }, [
        Dom.el('strong', { skip: true, text: String(p.value) }),
        Dom.el('span', { text: p.label })
      ]));
    });
  }

  var shown = null;
  function take(snapshot) {
    var list = fromSnapshot(snapshot);
    var key = JSON.stringify(list);
    var line = lineElement();
    if (!line || (key === shown && line.firstChild)) return;
    shown = key;
    // Drawn apart and then brought into the page's line, changing only what differs.
    var Dom = root.TolvaBus.need('TolvaDom');
    var fresh = Dom.el('p');
    render(fresh, list);
    Dom.sync(line, fresh);
  }

  root.TolvaPresenceWork = Object.freeze({ TEXT: TEXT, parts: parts, fromSnapshot: fromSnapshot, render: render });

  if (typeof document === 'undefined' || !root.addEventListener) return;
  root.TolvaBus.on('tolva:activity', take);
  root.TolvaBus.mounted('presence-work');
})(typeof window !== 'undefined' ? window : globalThis);
