'use strict';
// The page's module lifecycle: which listing rows may run in the page, the integrity each payload file is
// loaded with, and when a module's hooks are called. The document is a small stand-in that records every
// file the lifecycle asks for and answers load, or error for the files a test refuses.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

const HEX = 'ab'.repeat(32);
const B64 = Buffer.from(HEX, 'hex').toString('base64');

function fakeDocument(refused = new Set()) {
  const loaded = [];
  const head = {
    appendChild(node) {
      loaded.push(node);
      const outcome = refused.has(node.src || node.href) ? 'error' : 'load';
      setTimeout(() => (node.listeners[outcome] || []).forEach((f) => f()), 0);
    },
  };
  return {
    loaded,
    head,
    createElement(tag) {
      return {
        tag, listeners: {}, attributes: {},
        setAttribute(name, value) { this.attributes[name] = value; },
        addEventListener(name, f) { (this.listeners[name] = this.listeners[name] || []).push(f); },
        remove() {},
      };
    },
  };
}

function lifecycle(refused) {
  const document = fakeDocument(refused);
  const window = { TolvaI18n: loadPage(['tolva-i18n.js']).TolvaI18n };
  const g = loadPage(['tolva-module-lifecycle.js'], { window, document, btoa: (s) => Buffer.from(s, 'binary').toString('base64') });
  return { L: window.TolvaModuleLifecycle, document, g };
}

function row(over = {}) {
  return Object.assign({
    module_id: 'tolva.weather', state: 'READY', hash_verified: true, permissions_bound: true, health: 'RUNNING',
    entrypoints: { service: 'service/x', ui: ['payload/card.css', 'payload/card.js'] },
    manifest: { files: { 'payload/card.css': HEX, 'payload/card.js': HEX, 'payload/extra.js': HEX, 'payload/bad.js': 'AB'.repeat(32) } },
  }, over);
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 5));

test('only a verified, bound, running READY or ACTIVE module may run in the page', () => {
  const { L } = lifecycle();
  const cases = [
    { name: 'READY', over: {}, want: true },
    { name: 'ACTIVE', over: { state: 'ACTIVE' }, want: true },
    { name: 'QUIET', over: { state: 'QUIET' }, want: false },
    { name: 'held', over: { state: 'HOLD' }, want: false },
    { name: 'manifest not verified', over: { hash_verified: false }, want: false },
    { name: 'permissions not bound', over: { permissions_bound: false }, want: false },
    { name: 'service stopped', over: { health: 'STOPPED' }, want: false },
    { name: 'id outside the built-in form', over: { module_id: 'other.weather' }, want: false },
    { name: 'id with a capital', over: { module_id: 'tolva.Weather' }, want: false },
  ];
  for (const c of cases) assert.equal(L.runnable(row(c.over)), c.want, c.name);
});

test('a file loads only with the digest its manifest declares, under a safe relative path', async () => {
  const { L } = lifecycle();
  L.sync([row()]);
  const cases = [
    { path: 'payload/extra.js', want: 'sha256-' + B64 },
    { path: 'payload/missing.js', want: null },
    { path: 'payload/bad.js', want: null },
    { path: '/payload/extra.js', want: null },
    { path: 'payload/../payload/extra.js', want: null },
    { path: 'payload//extra.js', want: null },
    { path: 'payload\\extra.js', want: null },
    { path: 'c:payload/extra.js', want: null },
    { path: '', want: null },
  ];
  for (const c of cases) assert.equal(L.assetIntegrity('tolva.weather', c.path), c.want, c.path);
  assert.equal(L.assetIntegrity('tolva.clocks', 'payload/extra.js'), null, 'another module\'s manifest');
  await assert.rejects(L.loadAsset('tolva.weather', 'payload/missing.js'), (e) => e === L.UNDECLARED);
});

test('the entry points load in order with their integrity, and the hooks follow the listing', async () => {
  const { L, document } = lifecycle();
  const calls = [];
  L.register('tolva.weather', {
    mount: () => calls.push('mount'), quiet: () => calls.push('quiet'), disconnect: () => calls.push('disconnect'),
  });
  L.sync([row()]);
  await settle();
  assert.deepEqual(document.loaded.map((n) => [n.tag, n.src || n.href, n.integrity]), [
    ['link', 'modules/tolva.weather/payload/card.css', 'sha256-' + B64],
    ['script', 'modules/tolva.weather/payload/card.js', 'sha256-' + B64],
  ]);
  const steps = [
    { name: 'a reload of the same listing mounts nothing twice', rows: [row({ state: 'ACTIVE' })], want: ['mount'] },
    { name: 'quiet', rows: [row({ state: 'QUIET' })], want: ['mount', 'quiet'] },
    { name: 'running again', rows: [row()], want: ['mount', 'quiet', 'mount'] },
    { name: 'disconnected', rows: [row({ state: 'DISCONNECTED', health: 'STOPPED' })], want: ['mount', 'quiet', 'mount', 'disconnect'] },
    { name: 'running again', rows: [row()], want: ['mount', 'quiet', 'mount', 'disconnect', 'mount'] },
    { name: 'gone from the listing', rows: [], want: ['mount', 'quiet', 'mount', 'disconnect', 'mount', 'disconnect'] },
  ];
  for (const s of steps) {
    L.sync(s.rows);
    await settle();
    assert.deepEqual(calls, s.want, s.name);
  }
  assert.equal(document.loaded.length, 2, 'files load once per page');
});

test('a module whose file the browser refuses never mounts', async () => {
  const { L } = lifecycle(new Set(['modules/tolva.weather/payload/card.js']));
  const calls = [];
  L.sync([row()]);
  L.register('tolva.weather', { mount: () => calls.push('mount') });
  await settle();
  assert.deepEqual(calls, []);
  assert.equal(L.mounted('tolva.weather'), false);
});
