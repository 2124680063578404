'use strict';
// A copy of the built program with a catalogue of built-in modules of its own beside it: the build's
// catalogue, with the weather service program in its test build (whose forecast comes from the loopback
// port written into "forecast-port" of its module folder), and any file changes a test asks for. Every
// changed manifest gets its file digests and seal again and the catalogue its seals, so the module host
// verifies the copy as it verifies the build's own.

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { homeIn } = require('./session');
const { logStep } = require('./steps');

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// The registry's canonical JSON: compact, object members in byte order of their names.
function canonical(value) {
  if (Array.isArray(value)) return '[' + value.map(canonical).join(',') + ']';
  if (value && typeof value === 'object') {
    const keys = Object.keys(value).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    return '{' + keys.map((k) => JSON.stringify(k) + ':' + canonical(value[k])).join(',') + '}';
  }
  return JSON.stringify(value);
}

function seal(manifest) {
  const copy = { ...manifest };
  delete copy.module_sha256;
  return sha256('TOLVA_MODULE_SEAL_V1\n' + canonical(copy));
}

// Module services refuse to run as root: started as root, the copy runs as the unprivileged user 65534
// through setpriv, with a home of its own that this user owns.
const PLAIN_USER = 65534;
const asRoot = typeof process.geteuid === 'function' && process.geteuid() === 0;

// `changes`: {moduleId: {relative path: Buffer or string}}. Answers {app (what to start), env (the home
// folders to start it with), root, cleanup}.
function makeModuleInstall({ forecastPort, changes = {} }) {
  const app = process.env.TOLVA_APP;
  const service = process.env.TOLVA_WEATHER_SERVICE_TEST;
  if (!app || !service) throw new Error('TOLVA_APP and TOLVA_WEATHER_SERVICE_TEST must be set');
  // In the temporary folder, which the test run removes also after a test ended at its time limit. The
  // program is a hard link where the build lies on the same file system (the build's one is large).
  const root = fs.mkdtempSync(path.join(fs.realpathSync(os.tmpdir()), 'tolva-module-install-'));
  logStep(`making a copy of the program with its modules in ${root}`);
  fs.chmodSync(root, 0o755);
  const copy = path.join(root, path.basename(app));
  try { fs.linkSync(app, copy); } catch { fs.copyFileSync(app, copy); fs.chmodSync(copy, 0o755); }
  const modules = path.join(root, 'resources', 'modules');
  fs.mkdirSync(path.dirname(modules), { mode: 0o755 });
  fs.cpSync(path.join(path.dirname(app), 'resources', 'modules'), modules, { recursive: true });

  const all = {
    ...changes,
    'tolva.weather': {
      'service/tolva-weather-service': fs.readFileSync(service),
      'forecast-port': forecastPort + '\n',
      ...(changes['tolva.weather'] || {}),
    },
  };
  const catalogue = JSON.parse(fs.readFileSync(path.join(modules, 'registry.json'), 'utf8'));
  for (const [id, files] of Object.entries(all)) {
    const folder = path.join(modules, id);
    const manifest = JSON.parse(fs.readFileSync(path.join(folder, 'module.json'), 'utf8'));
    for (const [file, bytes] of Object.entries(files)) {
      const target = path.join(folder, file);
      fs.rmSync(target, { force: true });
      fs.writeFileSync(target, bytes, { mode: file.startsWith('service/') ? 0o755 : 0o644 });
      fs.chmodSync(target, file.startsWith('service/') ? 0o755 : 0o644);
      manifest.files[file] = sha256(fs.readFileSync(target));
    }
    const sorted = {};
    for (const k of Object.keys(manifest.files).sort()) sorted[k] = manifest.files[k];
    manifest.files = sorted;
    manifest.module_sha256 = seal(manifest);
    fs.writeFileSync(path.join(folder, 'module.json'), JSON.stringify(manifest, null, 2) + '\n');
    catalogue.modules.find((m) => m.module_id === id).module_sha256 = manifest.module_sha256;
  }
  fs.writeFileSync(path.join(modules, 'registry.json'), JSON.stringify(catalogue, null, 2) + '\n');

  const home = path.join(root, 'home');
  fs.mkdirSync(home, { mode: 0o700 });
  const env = homeIn(home);
  let start = copy;
  if (asRoot) {
    fs.chownSync(home, PLAIN_USER, PLAIN_USER);
    start = path.join(root, 'run-as-plain-user');
    fs.writeFileSync(start, '#!/bin/sh\nexec /usr/bin/setpriv --reuid=' + PLAIN_USER + ' --regid=' + PLAIN_USER +
      ' --clear-groups -- ' + JSON.stringify(copy) + ' "$@"\n', { mode: 0o755 });
  }
  return { app: start, env, root, cleanup: () => fs.rmSync(root, { recursive: true, force: true }) };
}

// A loopback forecast server answering every forecast request with one of the weather tests' fixtures.
async function startForecast(fixture = 'forecast-berlin.json') {
  const http = require('node:http');
  const body = fs.readFileSync(path.join(__dirname, '..', '..', 'weather', 'fixtures', fixture));
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    res.writeHead(req.url.startsWith('/v1/forecast?') ? 200 : 404, { 'Content-Type': 'application/json' });
    res.end(req.url.startsWith('/v1/forecast?') ? body : '{}');
  });
  logStep('starting the forecast server');
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { port: server.address().port, requests, stop: () => new Promise((resolve) => server.close(resolve)) };
}

// Core setup to COMPLETE through the command layer, reviewing the modules the host lists.
async function completeCoreSetup(bridge) {
  const steps = [
    { action: 'status' },
    { action: 'check_machine' },
    { action: 'configure_array', mode: 'LOCAL_ONLY', devices: [],
      selection: { product: 'APP', segment: 'PERSONAL', tier: 'starter' } },
    { action: 'prepare_bundled' },
    { action: 'accept_disclosures', acknowledged: true },
    { action: 'complete' },
  ];
  for (const request of steps) {
    const answer = await bridge.call('tolva_core_request', { request });
    if (answer.outcome !== 'resolve' || answer.value.ok !== true) {
      throw new Error(request.action + ': ' + JSON.stringify(answer.value));
    }
  }
}

module.exports = { makeModuleInstall, startForecast, completeCoreSetup, sha256 };
