'use strict';
// The built-in modules through the browser bridge: the module list answers both built-in modules from
// the catalogue beside the program, and the page's embedded copies (catalogue, manifests, payloads and
// the service program) are byte for byte the built ones, so the digests the page checks payloads
// against are the digests the module host verified.

const test = require('node:test');
const assert = require('node:assert/strict');
const { useBridgeAndBrowser } = require('./support/harness');
const { sha256Hex } = require('./support/fixtures');

const app = useBridgeAndBrowser(test, { windows: ['other'] });

async function asset(path) {
  const res = await fetch(app.bridge.origin + '/' + path);
  assert.equal(res.status, 200, path);
  return Buffer.from(await res.arrayBuffer());
}

test('the page lists both built-in modules, held until core setup is complete', async () => {
  const page = await app.browser.context.newPage();
  await page.goto(app.bridge.url);
  await page.waitForFunction(() => window.__TOLVA__ && window.__TOLVA__.available);
  const listing = await page.evaluate(() => window.__TOLVA__.core.invoke('tolva_modules_list', {}));
  await page.close();

  assert.equal(listing.schema, 'TOLVA_CONSTELLATION_REGISTRY_V1');
  const rows = Object.fromEntries(listing.modules.map((m) => [m.module_id, m]));
  assert.deepEqual(Object.keys(rows).sort(), ['tolva.clocks', 'tolva.weather']);
  const versions = { 'tolva.clocks': '1.0.0', 'tolva.weather': '1.2.1' };
  for (const [id, row] of Object.entries(rows)) {
    assert.equal(row.module_version, versions[id], id);
    assert.equal(row.manifest_status, 'VERIFIED', id);
    assert.equal(row.hash_verified, true, id);
    assert.equal(row.state, 'HOLD', id);
    assert.equal(row.hold_reason, 'CORE_SETUP_INCOMPLETE', id);
    assert.equal(row.permissions_bound, false, id);
    assert.equal(row.service_pid, null, id);
  }
  assert.equal(rows['tolva.weather'].entrypoints.service, 'service/tolva-weather-service');
});

test('the embedded modules are the ones the host verified', async () => {
  const listed = await app.bridge.call('tolva_modules_list', {});
  assert.equal(listed.outcome, 'resolve', JSON.stringify(listed.value));

  const catalogue = JSON.parse((await asset('modules/registry.json')).toString('utf8'));
  const catalogued = Object.fromEntries(catalogue.modules.map((m) => [m.module_id, m.module_sha256]));
  for (const row of listed.value.modules) {
    assert.equal(catalogued[row.module_id], row.module_sha256, row.module_id);
    const manifest = JSON.parse((await asset('modules/' + row.module_id + '/module.json')).toString('utf8'));
    assert.deepEqual(manifest.files, row.manifest.files, row.module_id);
    // Every payload and the service program, as the page would load them.
    for (const [file, digest] of Object.entries(manifest.files)) {
      assert.equal(sha256Hex(await asset('modules/' + row.module_id + '/' + file)), digest, row.module_id + '/' + file);
    }
  }
});

test('the listing says whether the program runs as root, and as root the weather card says services do not run', async () => {
  const asRoot = process.geteuid() === 0;
  const listed = await app.bridge.call('tolva_modules_list', {});
  assert.equal(listed.value.runs_as_root, asRoot);
  const page = await app.browser.context.newPage();
  await page.goto(app.bridge.url);
  await page.waitForSelector('#module-registry li[data-module-id="tolva.weather"]', { state: 'attached' });
  const notes = (id) => page.$$eval('#module-registry li[data-module-id="' + id + '"] .module-row-note', (l) => l.map((p) => p.textContent));
  assert.deepEqual(await notes('tolva.weather'), asRoot
    ? ['Module services do not run for the root user, so Tolva cannot start this module. Start Tolva as your own user.']
    : []);
  assert.deepEqual(await notes('tolva.clocks'), [], 'the world clocks have no service');
  await page.close();
});

test("a module's name, state and note stand apart when its row wraps", async () => {
  const page = await app.browser.context.newPage();
  await page.goto(app.bridge.url);
  // The held rows of a fresh start carry a note: in a narrow list their words wrap onto several lines.
  await page.waitForSelector('#module-registry li[data-module-id="tolva.weather"] .module-why', { state: 'attached' });
  const gaps = await page.evaluate(() => {
    const list = document.createElement('ul');
    list.className = 'module-list';
    list.style.cssText = 'position: fixed; top: 0; left: 0; width: 160px; z-index: 1000';
    list.append(document.querySelector('#module-registry li[data-module-id="tolva.weather"]').cloneNode(true));
    document.body.append(list);
    const words = [...list.querySelectorAll('.module-words > *')].map((e) => e.getBoundingClientRect());
    const out = [];
    for (let i = 1; i < words.length; i++) {
      const [a, b] = [words[i - 1], words[i]];
      out.push(Math.max(Math.max(a.left, b.left) - Math.min(a.right, b.right), Math.max(a.top, b.top) - Math.min(a.bottom, b.bottom)));
    }
    const lines = new Set(words.map((r) => Math.round(r.top))).size;
    list.remove();
    return { out, lines };
  });
  assert.ok(gaps.lines > 1, 'the words wrap ' + JSON.stringify(gaps));
  for (const gap of gaps.out) assert.ok(gap >= 6, 'each word stands apart from the one before ' + JSON.stringify(gaps));
  await page.close();
});

test('another window is refused', async () => {
  const answer = await app.bridge.call('tolva_modules_list', {}, app.bridge.keys.other);
  assert.deepEqual(answer, { status: 200, outcome: 'reject', value: 'Modules are available only in the main Tolva window.' });
});
