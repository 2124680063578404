// The page's side of running modules. A module's user-interface files are loaded only while the
// registry listing shows it "READY" or "ACTIVE" with its manifest verified, its permissions bound and its
// service running; every file, the entry points and the files a payload asks for later, is loaded with
// the integrity digest its verified manifest declares, so the browser refuses a file whose bytes differ.
// Each payload registers mount, quiet and disconnect hooks under its module id. Global:
// TolvaModuleLifecycle.
(function (root) {
  'use strict';
  var ID = /^tolva\.[a-z][a-z0-9.-]*$/;
  var UNDECLARED = 'Undeclared local module asset';
  var RUNNABLE = { READY: true, ACTIVE: true };

  // module id -> {files (the manifest's), hooks, wanted, mounted, loading, loaded (entry points all in)}
  var modules = Object.create(null);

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

  // Whether the listing row lets the module's files run in the page.
  function runnable(row) {
    return !!row && validId(row.module_id) && RUNNABLE[row.state] === true && row.hash_verified === true &&
      row.permissions_bound === true && row.health === 'RUNNING';
  }

  function entry(id) {
    return modules[id] || (modules[id] = { files: null, hooks: null, wanted: false, mounted: false, loading: null, loaded: false });
  }

  // "sha256-<base64>" for a safe relative path that the module's verified manifest declares with a digest
  // of 64 lower-case hex characters; null otherwise.
  function assetIntegrity(id, path) {
    var m = modules[id];
    if (!validId(id) || !m || !m.files || !validAssetPath(path)) return null;
    if (!Object.prototype.hasOwnProperty.call(m.files, path)) return null;
    var b64 = hexToBase64(m.files[path]);
    return b64 ? 'sha256-' + b64 : null;
  }

  // Loads one declared .js or .css file of a module; rejects with "Undeclared local module asset" before
  // anything is fetched, or with the path when the browser refused or could not load it.
  function loadAsset(id, path) {
    var integrity = assetIntegrity(id, path);
    var isScript = /\.js$/.test(String(path));
    if (!integrity || (!isScript && !/\.css$/.test(String(path)))) return Promise.reject(UNDECLARED);
    return new Promise(function (resolve, reject) {
      var src = 'modules/' + id + '/' + path;
      var node = document.createElement(isScript ? 'script' : 'link');
      if (isScript) { node.src = src; node.async = false; } else { node.rel = 'stylesheet'; node.href = src; }
      node.integrity = integrity;
      node.setAttribute('data-tolva-module', id);
      node.addEventListener('load', function () { resolve(path); });
      node.addEventListener('error', function () { node.remove(); reject(root.TolvaI18n.fill('Module asset refused: {path}', { path: path })); });
      document.head.appendChild(node);
    });
  }

  function callHook(m, name) {
    var hook = m.hooks && m.hooks[name];
    if (typeof hook !== 'function') return;
    var at = document.activeElement;
    var around = [];
    for (var p = at && at.parentElement; p; p = p.parentElement) around.push(p);
    try { hook(); } catch (e) { if (root.console) root.console.error(e); }
    if (at && at !== document.body && !at.isConnected) focusWhereItStood(around);
  }

  // A quiet or disconnect hook takes away what the module showed, and with it the focus, which would fall to
  // the body. It lands where the module stood instead: on the next control of the panel after what is left
  // of the module's place (its emptied slot), else on the panel's heading, else on the page's main heading.
  function focusWhereItStood(around) {
    var Modal = root.TolvaBus.need('TolvaModal');
    var stood = around.filter(function (p) { return p.isConnected; })[0];
    if (!stood) return;
    var panel = stood.closest('.panel, .view') || document.body;
    if (Modal.focusOn(Modal.controlAfter(stood, panel))) return;
    if (Modal.focusOn(panel.querySelector('h1, h2'))) return;
    Modal.focusOn(Modal.mainHeading());
  }

  function settle(id) {
    var m = modules[id];
    if (!m || !m.hooks || !m.loaded) return;
    if (m.wanted && !m.mounted) {
      m.mounted = true;
      callHook(m, 'mount');
    }
  }

  function register(id, hooks) {
    if (!validId(id) || !hooks || typeof hooks !== 'object') return false;
    var m = entry(id);
    m.hooks = hooks;
    settle(id);
    return true;
  }

  // The user-interface entry points, in the order the manifest gives them.
  function loadEntryPoints(id, row) {
    var ui = row.entrypoints && Array.isArray(row.entrypoints.ui) ? row.entrypoints.ui : [];
    var m = entry(id);
    if (!m.loading) {
      m.loading = ui.reduce(function (chain, path) {
        return chain.then(function () { return loadAsset(id, path); });
      }, Promise.resolve()).then(function () { m.loaded = true; return true; }, function (e) {
        if (root.console) root.console.error(String(e));
        m.loading = null;
        return false;
      });
    }
    return m.loading;
  }

  // Brings the page in line with a registry listing: mounts what may run, quiets or disconnects what no
  // longer may. A module that stays mounted is left alone, so a listing reload never mounts it twice.
  function sync(rows) {
    var seen = Object.create(null);
    (Array.isArray(rows) ? rows : []).forEach(function (row) {
      if (!row || !validId(row.module_id)) return;
      var id = row.module_id;
      seen[id] = true;
      var m = entry(id);
      if (runnable(row)) {
        var files = row.manifest && row.manifest.files;
        if (!files || typeof files !== 'object') return;
        m.files = files;
        m.wanted = true;
        loadEntryPoints(id, row).then(function (ok) { if (ok && m.wanted) settle(id); });
        return;
      }
      m.wanted = false;
      if (m.mounted) {
        m.mounted = false;
        callHook(m, row.state === 'QUIET' ? 'quiet' : 'disconnect');
      }
    });
    Object.keys(modules).forEach(function (id) {
      var m = modules[id];
      if (seen[id] || !m.mounted) return;
      m.wanted = false;
      m.mounted = false;
      callHook(m, 'disconnect');
    });
  }

  function mounted(id) { return !!(modules[id] && modules[id].mounted); }

  root.TolvaModuleLifecycle = Object.freeze({
    UNDECLARED: UNDECLARED, validId: validId, validAssetPath: validAssetPath, hexToBase64: hexToBase64,
    runnable: runnable, assetIntegrity: assetIntegrity, loadAsset: loadAsset, register: register, sync: sync,
    mounted: mounted
  });
})(window);
