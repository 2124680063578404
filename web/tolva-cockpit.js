// The cockpit: a read-only snapshot of the controller's state for support, shown with Alt+Shift+K.
// Global: TolvaCockpit.
(function (root) {
  'use strict';
  function snapshot() {
    var realm = root.TolvaBus.need('TolvaRealm').state();
    return {
      view: document.documentElement.getAttribute('data-view'),
      language: root.TolvaI18n ? root.TolvaI18n.current() : null,
      preview: !!root.TolvaBus.need('TolvaPreview').active,
      realm: realm
    };
  }
  var box = null;
  root.addEventListener('keydown', function (e) {
    if (!(e.altKey && e.shiftKey && (e.key === 'K' || e.key === 'k'))) return;
    if (box) { box.remove(); box = null; return; }
    box = root.TolvaBus.need('TolvaDom').el('pre', { className: 'cockpit', skip: true, text: JSON.stringify(snapshot(), null, 2) });
    document.body.appendChild(box);
  });
  root.TolvaCockpit = Object.freeze({ snapshot: snapshot });
})(window);
