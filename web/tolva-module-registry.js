// The module list and lifecycle controls in "module-registry". Active modules' payload files are loaded
// only with the integrity digests of their manifest. Reloads on "tolva-modules-changed".
// Global: TolvaModuleRegistry.
(function (root) {
  'use strict';
  var ID = /^tolva\.[a-z][a-z0-9.-]*$/;
  var STATES = ['READY', 'ACTIVE', 'QUIET', 'DISCONNECTED', 'REINSTALL'];
  var loaded = Object.create(null);
  var Dom = root.TolvaBus.need('TolvaDom');

  function validId(id) { return typeof id === 'string' && ID.test(id); }
  function validAssetPath(p) {
    if (typeof p !== 'string' || !p || p.charAt(0) === '/' || /[\\:]/.test(p)) return false;
    return p.split('/').every(function (part) { return part !== '' && part !== '.' && part !== '..'; });
  }
  function hexToBase64(hex) {
    if (typeof hex !== 'string' || !/^[0-9a-f]{64}$/.test(hex)) return null;
    var bin = '';
    for (var i = 0; i < 64; i += 2) bin += String.fromCharCode(parseInt(hex.slice(i, i + 2), 16));
    return btoa(bin);
  }
  function fileDigest(entry) {
    if (typeof entry === 'string') return entry;
    return entry && typeof entry === 'object' && typeof entry.sha256 === 'string' ? entry.sha256 : null;
  }

  // Loads the .css and .js payload files of one module with their integrity digests.
  function loadPayload(row) {
    var files = row && row.manifest && row.manifest.files;
    if (!validId(row.module_id) || !files || typeof files !== 'object' || loaded[row.module_id]) return 0;
    loaded[row.module_id] = true;
    var count = 0;
    Object.keys(files).sort().forEach(function (path) {
      var b64 = hexToBase64(fileDigest(files[path]));
      if (!b64 || !validAssetPath(path) || !/^payload\//.test(path)) return;
      var src = 'modules/' + row.module_id + '/' + path;
      var integrity = 'sha256-' + b64;
      var node;
      if (/\.js$/.test(path)) node = Dom.el('script', { src: src, integrity: integrity });
      else if (/\.css$/.test(path)) node = Dom.el('link', { rel: 'stylesheet', href: src, integrity: integrity });
      else return;
      document.head.appendChild(node);
      count++;
    });
    return count;
  }

  function mount(el, invoke) {
    var ticket = 0;
    function render(rows, note) {
      el.textContent = '';
      el.appendChild(Dom.el('h3', { text: 'Modules' }));
      if (note) el.appendChild(Dom.el('p', { className: 'muted', text: note }));
      var ul = Dom.el('ul', { className: 'module-list' });
      rows.forEach(function (row) {
        if (!row || !validId(row.module_id)) return;
        var li = Dom.el('li', null, [Dom.el('span', { skip: true, text: row.module_id + ' \u00b7 ' + String(row.state || '') })]);
        ['READY', 'ACTIVE', 'QUIET'].forEach(function (state) {
          if (row.state === state || row.state === 'HOLD') return;
          li.appendChild(Dom.el('button', {
            type: 'button', className: 'ghost', text: state === 'ACTIVE' ? 'Turn on' : state === 'QUIET' ? 'Quiet' : 'Ready',
            on: {
              click: function () {
                invoke('tolva_module_transition', { moduleId: row.module_id, state: state }).then(null, function (e) {
                  render(rows, typeof e === 'string' ? e : 'Module transition failed.');
                });
              }
            }
          }));
        });
        ul.appendChild(li);
        if (row.state === 'ACTIVE' && row.hash_verified === true) loadPayload(row);
      });
      el.appendChild(ul);
    }
    function reload() {
      var mine = ++ticket;
      invoke('tolva_modules_list', {}).then(function (a) {
        if (mine !== ticket) return;
        render(a && Array.isArray(a.modules) ? a.modules : [], a && typeof a.error === 'string' ? a.error : '');
      }, function (e) {
        if (mine === ticket) render([], typeof e === 'string' ? e : 'Module registry request failed.');
      });
    }
    reload();
    return reload;
  }

  root.TolvaModuleRegistry = Object.freeze({ STATES: STATES, validId: validId, validAssetPath: validAssetPath,
    hexToBase64: hexToBase64, mount: mount });
  function boot() {
    var el = document.getElementById('module-registry');
    var P = root.TolvaBus.need('TolvaPreview');
    if (!el || !P || P.active) return;
    var reload = mount(el, P.invoke);
    P.listen('tolva-modules-changed', reload).then(null, function () {});
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
