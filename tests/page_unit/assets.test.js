'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { WEB } = require('./load');

function read(p) { return fs.readFileSync(path.join(WEB, p)); }

test('the framed face loads its script with the digest of the script as it is', () => {
  const html = read('tolva-core-face.html').toString();
  const m = /<script src="tolva-home-face\.js" integrity="(sha256-[A-Za-z0-9+/=]+)"><\/script>/.exec(html);
  assert.ok(m, 'integrity attribute');
  const want = 'sha256-' + crypto.createHash('sha256').update(read('tolva-home-face.js')).digest('base64');
  assert.equal(m[1], want);
  assert.match(html, /connect-src 'none'/);
});

test('no page file carries an inline script or an event handler attribute', () => {
  for (const file of ['index.html', 'approval.html', 'tolva-core-face.html']) {
    const html = read(file).toString();
    for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)) {
      assert.match(m[1], /\ssrc="/, `${file}: script without src`);
      assert.equal(m[2].trim(), '', `${file}: inline script body`);
    }
    assert.doesNotMatch(html, /\son[a-z]+\s*=/i, `${file}: event handler attribute`);
    assert.doesNotMatch(html, /(src|href)="(https?:)?\/\//, `${file}: a network address`);
  }
});

test('every script and style sheet the page names exists, and no page script is empty', () => {
  const file = 'index.html';
  const html = read(file).toString();
  const refs = [...html.matchAll(/(?:src|href)="([^"#?]+)"/g)].map((m) => m[1]);
  assert.ok(refs.length > 60);
  for (const ref of refs) {
    assert.ok(fs.existsSync(path.join(WEB, ref)), ref);
    if (ref.endsWith('.js')) assert.ok(read(ref).length > 200, `${ref} is a real script`);
  }
  const scripts = [...html.matchAll(/<script src="([^"]+)"/g)].map((m) => m[1]);
  const i18n = scripts.indexOf('tolva-i18n.js');
  const firstSheet = html.indexOf('rel="stylesheet"');
  assert.equal(i18n, 0, 'the language layer loads first');
  assert.ok(html.indexOf('locales/tolva-locale-ar.js') < firstSheet, 'the packs load before any style sheet');
  const body = scripts.slice(scripts.indexOf('kill-button.js'));
  assert.equal(body[0], 'kill-button.js');
  assert.ok(body.indexOf('ui-model.js') < body.indexOf('realm-native.js'));
  assert.ok(body.indexOf('approval-pane.js') < body.indexOf('realm-native.js'));
  assert.ok(body.indexOf('routing-panel.js') < body.indexOf('realm-native.js'));
  assert.equal(body[body.length - 1], 'tolva-transmit.js');
});
